/*
 * Runs CMake as a child process on a one-call project and judges the version check by exit code
 * and captured output. Three runs share one build folder, so each later run meets the cache of the
 * one before. Only the include directory changes between them.
 */
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_TestProcesses.h"

#include <gtest/gtest.h>

namespace
{
struct Configured
{
    int exitCode = -1;
    juce::String output;
};

// Configures a project of nothing but the V8 version check, in one build folder.
Configured configure (const juce::File& folder, const juce::File& includeDir)
{
    const auto output = folder.getChildFile ("configure.out");
    korvane::test::Process cmake ({ KORVANE_CMAKE, "-S", folder.getChildFile ("project").getFullPathName(), "-B",
                                    folder.getChildFile ("build").getFullPathName(),
                                    "-DINCLUDE_DIR=" + includeDir.getFullPathName(), "-DLIBRARY=" KORVANE_V8_LIBRARY },
                                  false, {}, output);
    // The exit is awaited before the log is read, so the text is complete.
    const auto code = cmake.waitForExit();
    return { code, output.loadFileAsString() };
}
} // namespace

// The build refuses V8 headers of another version than the linked libnode's:
// it says which two it found. The headers of the library itself pass, before
// and after.
TEST (V8VersionCheck, ConfigureFailsWhenTheHeadersAreNotTheLibrarysVersion)
{
    const auto folder = korvane::test::freshTestFolder ("v8-version-check");
    ASSERT_TRUE (folder.getChildFile ("project").createDirectory());
    ASSERT_TRUE (folder.getChildFile ("other-headers").createDirectory());
    // KORVANE_SOURCE_DIR is pasted in by the preprocessor, while ${INCLUDE_DIR} and ${LIBRARY}
    // stay literal for CMake to fill from the -D arguments.
    ASSERT_TRUE (folder.getChildFile ("project/CMakeLists.txt")
                     .replaceWithText ("cmake_minimum_required(VERSION 3.22)\nproject(check CXX)\n"
                                       "include(" KORVANE_SOURCE_DIR "/cmake/KorvaneV8Version.cmake)\n"
                                       "korvane_check_v8_version(\"${INCLUDE_DIR}\" \"${LIBRARY}\")\n"));

    const juce::File headers (KORVANE_V8_INCLUDE_DIR);
    const auto version = headers.getChildFile ("v8-version.h").loadFileAsString();
    // A header that can't be read loads as an empty string, which stops the test here.
    ASSERT_TRUE (version.contains ("#define V8_MINOR_VERSION "));
    const auto other = folder.getChildFile ("other-headers");
    // Puts a 9 before the build number's digits, so 123 would become 9123; major and minor stay
    // equal.
    ASSERT_TRUE (other.getChildFile ("v8-version.h").replaceWithText (
        version.replace ("#define V8_BUILD_NUMBER ", "#define V8_BUILD_NUMBER 9")));

    const auto matching = configure (folder, headers);
    EXPECT_EQ (matching.exitCode, 0) << matching.output;

    const auto differing = configure (folder, other);
    EXPECT_NE (differing.exitCode, 0);
    EXPECT_TRUE (differing.output.contains ("The V8 headers and the V8 library differ")) << differing.output;
    EXPECT_TRUE (differing.output.contains (other.getFullPathName())) << differing.output;

    // Shows that the failed configure leaves nothing behind in the build folder that blocks
    // matching headers.
    const auto again = configure (folder, headers);
    EXPECT_EQ (again.exitCode, 0) << again.output;
    folder.deleteRecursively();
}
