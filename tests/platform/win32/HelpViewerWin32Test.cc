// The HTML Help library found through its class key, or by name, and an
// address handed to its entry number 14.

#include "platform/HelpViewer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <windows.h>

#include "RegistryValues.h"

namespace {

using platform::HelpViewer;

// The viewer reads the default value of this class key first; each test sets or removes it.
constexpr const char* kHtmlHelpClass = "CLSID\\{ADB880A6-D8FF-11CF-9377-00AA003B7A11}\\InprocServer32";
// ShownBy must read back this exact text.
constexpr const char* kAddress = "mk:@MSITStore:C:\\Jynet\\help.chm::/status.htm";

std::string ProgramFolder() {
    std::string path(MAX_PATH, '\0');
    // GetModuleFileNameA returns the number of characters copied, so the resize drops the spare
    // zeros.
    path.resize(GetModuleFileNameA(nullptr, path.data(), MAX_PATH));
    return std::filesystem::path(path).parent_path().string();
}

// What the stand-in library was last asked to show.
std::string ShownBy(const std::string& library) {
    // Finds only a module already loaded, so "<not loaded>" means Show never loaded the library.
    const HMODULE module = GetModuleHandleA(library.c_str());
    if (module == nullptr) {
        return "<not loaded>";
    }
    using Shown = const char* (*)();
    // Going through void* turns the generic export pointer into the exported function's real
    // signature.
    const auto shown = reinterpret_cast<Shown>(reinterpret_cast<void*>(GetProcAddress(module, "KvTestShownAddress")));
    return shown != nullptr ? shown() : "<no KvTestShownAddress>";
}

class HelpViewerRegistry : public testing::Test {
protected:
    const std::string m_library = ProgramFolder() + "\\" + KV_TEST_HELP_LIBRARY_NAME;
    kvtest::SavedRegistryValues m_class{HKEY_CLASSES_ROOT, kHtmlHelpClass, {""}};
};

TEST_F(HelpViewerRegistry, TheClassKeyNamesTheLibrary) {
    ASSERT_TRUE(std::filesystem::exists(m_library)) << m_library;
    ASSERT_TRUE(m_class.SetText("", m_library));
    // This name exists nowhere, so only the class key can supply the library, and Find returns the
    // key's value unchanged.
    HelpViewer viewer({"kvtest-no-such-viewer.ocx"});
    EXPECT_EQ(viewer.Find(), m_library);
    EXPECT_EQ(viewer.Show(kAddress), HelpViewer::ShowResult::kShown);
    EXPECT_EQ(ShownBy(m_library), kAddress);
}

TEST_F(HelpViewerRegistry, ByNameWhenTheKeyNamesNoLibrary) {
    // A path to no file: the search must fall through to the names.
    ASSERT_TRUE(m_class.SetText("", "C:\\kvtest-nowhere\\hhctrl.ocx"));
    HelpViewer viewer({"kvtest-no-such-viewer.ocx", KV_TEST_HELP_LIBRARY_NAME});
    // A name found by loading is returned as given, not as a full path.
    EXPECT_EQ(viewer.Find(), std::string(KV_TEST_HELP_LIBRARY_NAME));
    EXPECT_EQ(viewer.Show(kAddress), HelpViewer::ShowResult::kShown);
    EXPECT_EQ(ShownBy(m_library), kAddress);
}

TEST_F(HelpViewerRegistry, NoneFoundIsRememberedUntilTheNamesChange) {
    m_class.Remove("");
    HelpViewer viewer({"kvtest-no-such-viewer.ocx"});
    EXPECT_EQ(viewer.Find(), std::nullopt);
    EXPECT_EQ(viewer.Show(kAddress), HelpViewer::ShowResult::kNoViewer);
    // The key naming a library now changes nothing: the search was made.
    ASSERT_TRUE(m_class.SetText("", m_library));
    // The failed search is remembered, not repeated.
    EXPECT_EQ(viewer.Find(), std::nullopt);
    // Setting the names, even to the same list, drops that result, so Find searches again and now
    // reads the key.
    viewer.SetNames({"kvtest-no-such-viewer.ocx"});
    EXPECT_EQ(viewer.Find(), m_library);
}

TEST_F(HelpViewerRegistry, ALibraryWithoutTheEntryIsNoViewer) {
    m_class.Remove("");
    // The tests' other library exports functions by name only.
    HelpViewer viewer({KV_TEST_LIBRARY_NAME});
    EXPECT_EQ(viewer.Find(), std::nullopt);
}

}  // namespace
