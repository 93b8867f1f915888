#include "core/korvane_FileHelpers.h"
#include "core/korvane_FileModificationDetector.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>

#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

using namespace korvane;

namespace
{
int64_t hashOf (const std::string& bytes)
{
    juce::MemoryInputStream stream (bytes.data(), bytes.size(), false);
    return FileHelpers::calculateStreamHashCode (stream);
}

// Moves a file's modification time, as an edit a second later would.
void touch (const juce::File& file, int64_t milliseconds)
{
    file.setLastModificationTime (juce::Time (file.getLastModificationTime().toMilliseconds() + milliseconds));
}
} // namespace

TEST (FileHelpers, IsAbsolutePath)
{
    const std::vector<std::pair<const char*, bool>> cases {
        { "/usr/x", true },  { "~", true },        { "~bob/x", true },   { "$HOME/x", true },  { "C:\\x", true },
        { "c:", true },      { "SMB://host/x", true }, { "smb:x", true }, { "x/y", false },     { "./x", false },
        { "../x", false },   { "1:x", false },     { ":x", false },      { "", false },        { "smbx", false },
    };

    for (const auto& [path, expected] : cases)
        EXPECT_EQ (FileHelpers::isAbsolutePath (juce::String::fromUTF8 (path)), expected) << path;

    EXPECT_TRUE (FileHelpers::isAbsolutePath (juce::String::fromUTF8 ("\xc3\xa9:x"))); // any letter, then ':'
}

TEST (FileHelpers, ContentHash)
{
    EXPECT_EQ (hashOf (""), 0);
    EXPECT_EQ (hashOf ("a"), 97);
    EXPECT_EQ (hashOf ("ab"), 97 * 65599 + 98);
    // Bytes count unsigned.
    EXPECT_EQ (hashOf ("\xff"), 255);

    // A stream longer than one 4096-byte block wraps around 2^64.
    std::string long_ (10000, 'z');
    uint64_t expected = 0;
    for (unsigned char c : long_)
        expected = expected * 65599u + c;
    EXPECT_EQ ((uint64_t) hashOf (long_), expected);

    EXPECT_EQ (FileHelpers::calculateFileHashCode (juce::File ("/nonexistent/file")), 0);
}

TEST (FileHelpers, OverwriteOnlyWhenDifferent)
{
    const auto folder = test::freshTestFolder ("overwrite");
    const auto file = folder.getChildFile ("a.txt");

    ASSERT_TRUE (FileHelpers::overwriteFileWithNewDataIfDifferent (file, "hello", 5));
    EXPECT_EQ (file.loadFileAsString(), "hello");

    // The same bytes again leave the file alone.
    const auto old = juce::Time (file.getLastModificationTime().toMilliseconds() - 10000);
    file.setLastModificationTime (old);
    EXPECT_TRUE (FileHelpers::overwriteFileWithNewDataIfDifferent (file, "hello", 5));
    EXPECT_EQ (file.getLastModificationTime(), old);

    // Same length, other content: rewritten.
    EXPECT_TRUE (FileHelpers::overwriteFileWithNewDataIfDifferent (file, "world", 5));
    EXPECT_EQ (file.loadFileAsString(), "world");

    // Zero bytes to a missing file: nothing is created, not even the folder.
    const auto nowhere = folder.getChildFile ("new/deeper/empty.txt");
    EXPECT_TRUE (FileHelpers::overwriteFileWithNewDataIfDifferent (nowhere, "", 0));
    EXPECT_FALSE (nowhere.getParentDirectory().exists());

    // A missing folder chain is created first.
    EXPECT_TRUE (FileHelpers::overwriteFileWithNewDataIfDifferent (nowhere, "x", 1));
    EXPECT_EQ (nowhere.loadFileAsString(), "x");
}

// Rewriting an existing file goes through a temporary file beside its real
// target: empty data leave an empty file, and a link stays a link.
TEST (FileHelpers, ReplacingAFileKeepsItAndItsLinks)
{
    const auto folder = test::freshTestFolder ("replace");
    const auto file = folder.getChildFile ("a.txt");
    file.replaceWithText ("content");

    EXPECT_TRUE (FileHelpers::overwriteFileWithNewDataIfDifferent (file, "", 0));
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getSize(), 0);

    const auto target = folder.getChildFile ("real/target.txt");
    target.getParentDirectory().createDirectory();
    target.replaceWithText ("old");
    const auto link = folder.getChildFile ("link.txt");
    ASSERT_TRUE (target.createSymbolicLink (link, false));

    EXPECT_TRUE (FileHelpers::overwriteFileWithNewDataIfDifferent (link, "new text", 8));
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (target.loadFileAsString(), "new text");
    EXPECT_EQ (folder.getChildFile ("real").getNumberOfChildFiles (juce::File::findFiles), 1); // no temporary left

    // A link whose target does not exist yet still ends up pointing at the new file.
    const auto dangling = folder.getChildFile ("dangling.txt");
    ASSERT_TRUE (folder.getChildFile ("real/later.txt").createSymbolicLink (dangling, false));
    EXPECT_TRUE (FileHelpers::replaceFileContent (dangling, [] (juce::OutputStream& out) { return out.writeText ("x", false, false, nullptr); }));
    EXPECT_TRUE (dangling.isSymbolicLink());
    EXPECT_EQ (folder.getChildFile ("real/later.txt").loadFileAsString(), "x");
}

TEST (FileHelpers, ContainsAnyNonHiddenFiles)
{
    const auto folder = test::freshTestFolder ("hidden");
    EXPECT_FALSE (FileHelpers::containsAnyNonHiddenFiles (folder));
    EXPECT_FALSE (FileHelpers::containsAnyNonHiddenFiles (folder.getChildFile ("missing")));

    folder.getChildFile ("sub").createDirectory();
    folder.getChildFile ("sub/visible.txt").replaceWithText ("x");
    folder.getChildFile (".hidden").replaceWithText ("x");
    EXPECT_FALSE (FileHelpers::containsAnyNonHiddenFiles (folder));

    folder.getChildFile ("visible.txt").replaceWithText ("x");
    EXPECT_TRUE (FileHelpers::containsAnyNonHiddenFiles (folder));
}

TEST (FileModificationDetector, ReportsChangesByTimeSizeAndContent)
{
    const auto folder = test::freshTestFolder ("detector");
    const auto file = folder.getChildFile ("script.js");

    // A file that never existed is not reported; once it exists it is.
    FileModificationDetector detector (file);
    EXPECT_FALSE (detector.hasBeenModified());
    file.replaceWithText ("abc");
    EXPECT_TRUE (detector.hasBeenModified());
    detector.updateHash();
    EXPECT_FALSE (detector.hasBeenModified());

    // A new modification time with the same size and content is not a change.
    touch (file, 2000);
    EXPECT_FALSE (detector.hasBeenModified());

    // Same size, other content: a change.
    file.replaceWithText ("abd");
    touch (file, 4000);
    EXPECT_TRUE (detector.hasBeenModified());
    detector.updateHash();

    // Other size: a change.
    file.replaceWithText ("abcd");
    touch (file, 6000);
    EXPECT_TRUE (detector.hasBeenModified());
    detector.updateHash();

    // A second save of the same size within the same second: a change (the
    // framework would read both times as one second; the file system's clock
    // moves in ticks of up to 10 ms).
    file.replaceWithText ("abce");
    detector.updateHash();
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    file.replaceWithText ("abcf");
    EXPECT_TRUE (detector.hasBeenModified());
    detector.updateHash();

    // A second save within one tick of that clock carries the very same time:
    // still a change (a render's edit right after the script was written went
    // unseen this way).
    struct stat saved {};
    ASSERT_EQ (::stat (file.getFullPathName().toRawUTF8(), &saved), 0);
    file.replaceWithText ("abcg");
    const struct timespec sameTimes[2] { saved.st_atim, saved.st_mtim };
    ASSERT_EQ (::utimensat (AT_FDCWD, file.getFullPathName().toRawUTF8(), sameTimes, 0), 0);
    EXPECT_TRUE (detector.hasBeenModified());
    detector.updateHash();
    EXPECT_FALSE (detector.hasBeenModified());

    // Deleted after updateHash: a change.
    file.deleteFile();
    EXPECT_TRUE (detector.hasBeenModified());
}

TEST (FileModificationDetector, EdgeCases)
{
    const auto folder = test::freshTestFolder ("detector-edges");
    const auto empty = folder.getChildFile ("empty.js");
    empty.create();

    // A fresh detector reports an existing file, even an empty one, by its
    // content and by its status; a missing one by neither.
    EXPECT_TRUE (FileModificationDetector (empty).hasBeenModified());
    EXPECT_TRUE (FileModificationDetector (empty).hasStatusChanged());
    EXPECT_FALSE (FileModificationDetector (folder.getChildFile ("missing.js")).hasStatusChanged());

    // After updateHash on a missing file, an empty file appearing there is not
    // reported: size 0 and hash 0 both match.
    const auto later = folder.getChildFile ("later.js");
    FileModificationDetector detector (later);
    detector.updateHash();
    later.create();
    EXPECT_FALSE (detector.hasBeenModified());

    // A rename compares the new file against the old file's stored state.
    const auto original = folder.getChildFile ("original.js");
    original.replaceWithText ("same");
    FileModificationDetector renamed (original);
    renamed.updateHash();
    const auto moved = folder.getChildFile ("moved.js");
    moved.replaceWithText ("same");
    moved.setLastModificationTime (juce::Time (original.getLastModificationTime().toMilliseconds() + 1000));
    renamed.fileHasBeenRenamed (moved);
    EXPECT_EQ (renamed.getFile(), moved);
    EXPECT_FALSE (renamed.hasBeenModified());
    moved.replaceWithText ("different");
    moved.setLastModificationTime (juce::Time (original.getLastModificationTime().toMilliseconds() + 2000));
    EXPECT_TRUE (renamed.hasBeenModified());
}
