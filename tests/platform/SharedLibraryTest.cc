/*
 * Loads a small test library that is built next to this program, through SharedLibrary::OpenPath
 * and SharedLibrary::OpenByName. A loaded library must resolve KvTestLibraryAnswer to a function
 * returning 42. A bare name given as a path is looked for only in the working directory, while
 * OpenByName also finds it in the program's folder. Every failed load must test false, give a
 * non-empty Error and resolve no symbols. Moving, by construction or assignment, must leave the
 * source false and the target usable.
 */
#include "platform/SharedLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/Process.h"
#include "support/TempDir.h"

using platform::SharedLibrary;
namespace fs = std::filesystem;

namespace {

using AnswerFunction = int (*)();

// The test library, built beside this program.
const std::string kName = KV_TEST_LIBRARY_NAME;

fs::path BesideThisProgram() { return fs::path(platform::Process::ProgramFolder()) / kName; }

// The library's answer, or -1 when it is not loaded or lacks the function.
int AnswerOf(const SharedLibrary& library) {
    const auto answer = library.Resolve<AnswerFunction>("KvTestLibraryAnswer");
    // The -1 can never equal 42, so a failed load or missing symbol shows up as a failed
    // expectation rather than a call through a null pointer.
    return answer != nullptr ? answer() : -1;
}

}  // namespace

TEST(SharedLibraryTest, PathLoadsThatFileAndFindsItsSymbols) {
    const SharedLibrary library = SharedLibrary::OpenPath(BesideThisProgram().string());
    ASSERT_TRUE(library) << library.Error();
    EXPECT_EQ(library.Error(), "");
    EXPECT_EQ(AnswerOf(library), 42);
    EXPECT_EQ(library.Symbol("KvTestLibraryNoSuchFunction"), nullptr);
    EXPECT_EQ(library.Symbol(nullptr), nullptr);
}

TEST(SharedLibraryTest, BareNameAsAPathIsTakenFromTheCurrentDirectoryAlone) {
    kvtest::ScopedWorkDir work;
    // Not here: the copy beside this program is not looked for.
    const SharedLibrary missing = SharedLibrary::OpenPath(kName);
    // The working directory set by ScopedWorkDir does not hold the library yet, so this load must
    // fail even though the file exists beside the program; the copy below then makes the same call
    // succeed.
    EXPECT_FALSE(missing);
    EXPECT_NE(missing.Error(), "");
    fs::copy_file(BesideThisProgram(), work.Path() / kName);
    const SharedLibrary here = SharedLibrary::OpenPath(kName);
    ASSERT_TRUE(here) << here.Error();
    EXPECT_EQ(AnswerOf(here), 42);
}

TEST(SharedLibraryTest, BareNameIsFoundInTheProgramsFolder) {
    // The working directory is moved away from the program's folder, so a successful load can only
    // come from OpenByName searching that folder.
    kvtest::ScopedWorkDir elsewhere;
    const SharedLibrary library = SharedLibrary::OpenByName(kName);
    ASSERT_TRUE(library) << library.Error();
    EXPECT_EQ(AnswerOf(library), 42);
}

TEST(SharedLibraryTest, WhatCannotBeLoadedSaysWhy) {
    kvtest::ScopedWorkDir work;
    kvtest::WriteFile(work.Path() / "broken.lib", "not a library");
    // All five loads happen while the array is built, before any check, so each Error text must
    // still be readable afterwards.
    const struct {
        const char* what;
        SharedLibrary library;
    } cases[] = {
        {"missing by name", SharedLibrary::OpenByName("KvNoSuchLibrary.dll")},
        {"missing by path", SharedLibrary::OpenPath((work.Path() / "KvNoSuchLibrary.dll").string())},
        {"not a library", SharedLibrary::OpenPath("broken.lib")},
        {"empty name", SharedLibrary::OpenByName("")},
        {"empty path", SharedLibrary::OpenPath("")},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.library) << c.what;
        EXPECT_NE(c.library.Error(), "") << c.what;
        EXPECT_EQ(c.library.Symbol("KvTestLibraryAnswer"), nullptr) << c.what;
    }
}

TEST(SharedLibraryTest, MovingHandsTheLibraryOver) {
    SharedLibrary first = SharedLibrary::OpenPath(BesideThisProgram().string());
    ASSERT_TRUE(first);
    // Both the move constructor and the move assignment below are checked, each leaving its source
    // false.
    SharedLibrary second = std::move(first);
    EXPECT_FALSE(first);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(AnswerOf(second), 42);
    SharedLibrary third;
    third = std::move(second);
    EXPECT_FALSE(second);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(AnswerOf(third), 42);
}
