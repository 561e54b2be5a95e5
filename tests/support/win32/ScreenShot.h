#pragma once

#include <filesystem>

namespace kvtest {

// Saves what the screen shows now as a 24-bit BMP file (the desktop tests'
// artifacts, for a person to look at); false when it cannot be read or
// written. Under Wine's X11 driver the screen is the X display's.
bool SaveScreenShot(const std::filesystem::path& file);

// The folder the Windows build's tests leave their artifacts in:
// test-artifacts/ in the build folder (beside bin/), made when missing.
[[nodiscard]] std::filesystem::path ArtifactsFolder();

}  // namespace kvtest
