#pragma once

namespace kvtest {

// Where other processes find this process's windows that have a class name,
// and how many entries one such window makes there: on Linux its socket and
// its info file in the runtime folder (two), on Windows the window itself
// among the desktop's top-level windows (one).
[[nodiscard]] int PublishedWindowEntries();
[[nodiscard]] int EntriesPerPublishedWindow();

}  // namespace kvtest
