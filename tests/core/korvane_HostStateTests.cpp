/*
 * Checks that a plug-in's state survives the trip through a host: the processor's project, main
 * target, window and view states are written as XML inside a binary frame, read back, and
 * compared. Small helpers convert between frame and XML, so a test can save a state, alter one
 * attribute or byte, and restore it into the same or another processor. The bad-input tests
 * compare what the processor holds before and after a restore, since a refused state has to leave
 * it alone. The last tests cover the text form of a state, a length, a dot and an encoding, which
 * is checked before the framework's decoder gets it.
 */
#include "core/korvane_HostStateText.h"
#include "core/korvane_PluginProcessor.h"
#include "project/korvane_ProjectTestSupport.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <random>

using namespace korvane;

namespace
{
juce::MemoryBlock stateOf (PluginProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

// Gives null when the block has no right magic number or its text does not parse, so callers test
// the result before they read from it.
std::unique_ptr<juce::XmlElement> xmlOf (const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}

// The reverse of xmlOf: a test takes a saved state apart, changes an attribute and frames it again
// with a right length and terminating zero, so that the attribute is all that differs.
juce::MemoryBlock frame (const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return block;
}

void restore (PluginProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

// A saved project with two scripts, the first its main target.
struct SavedProject
{
    // The second script goes in before the first, so being the main target comes from the flag and
    // not from being added first. The document is saved last, so the file on disk holds both
    // scripts. Failures use EXPECT because gtest's fatal ASSERT macros cannot be used in a
    // constructor.
    explicit SavedProject (const juce::String& folderName)
        : project (test::makeProject (folderName, "Two"))
    {
        const auto folder = project->getFile().getParentDirectory();
        first = folder.getChildFile ("first.js");
        second = folder.getChildFile ("second.js");
        first.replaceWithText ("// first\n");
        second.replaceWithText ("// second\n");
        auto group = project->getMainGroup();
        EXPECT_TRUE (group.addFileAtIndex (second, -1, false));
        EXPECT_TRUE (group.addFileAtIndex (first, -1, true));
        EXPECT_TRUE (project->saveDocument (project->getFile()).wasOk());
    }

    // Reads through `project`, so it has to be called before a test moves the project into a
    // processor; after the move the pointer is null.
    juce::String idOf (const juce::File& file) { return project->getMainGroup().findItemForFile (file).getId(); }

    std::unique_ptr<Project> project;
    // Still usable after `project` has been moved away, which is how tests compare the playing
    // script with these paths.
    juce::File first, second;
};

class HostState : public ::testing::Test
{
protected:
    // Declared first, so JUCE is running before the harness builds its processor and shuts down
    // after the harness is gone. The reference below binds to the harness and so has to follow it.
    juce::ScopedJuceInitialiser_GUI juce;
    test::ScriptHarness harness;
    PluginProcessor& processor = harness.getProcessor();
};
} // namespace

TEST_F (HostState, AFreshProcessorSavesOnlyItsUntitledProject)
{
    const auto xml = xmlOf (stateOf (processor));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "pluginState");
    // What has no value is left out rather than written empty: no project file, window state or
    // main target id appears until there is one.
    EXPECT_EQ (xml->getNumAttributes(), 0);
    ASSERT_EQ (xml->getNumChildElements(), 1);
    EXPECT_TRUE (juce::ValueTree::fromXml (*xml->getChildElement (0)).isEquivalentTo (processor.project->getProjectRoot()));
}

TEST_F (HostState, ASavedStateComesBackInANewInstance)
{
    SavedProject saved ("host-state-round-trip");
    // The id, the file and the tree are taken before the project is moved into the processor. The
    // tree is a deep copy because a ValueTree is a handle to shared data: a plain copy would
    // follow later changes and could not show them.
    const auto firstId = saved.idOf (saved.first);
    const auto projectFile = saved.project->getFile();
    const auto tree = saved.project->getProjectRoot().createCopy();
    processor.setProject (std::move (saved.project));
    processor.treeViewState = juce::parseXML ("<ProjectFileTreeState><OPEN id=\"x\"/></ProjectFileTreeState>");
    processor.documentListState = juce::parseXML ("<recent_documents><back/><forward/></recent_documents>");
    processor.windowState = juce::Rectangle<int> (0, 0, 900, 700);

    const auto state = stateOf (processor);
    const auto xml = xmlOf (state);
    ASSERT_NE (xml, nullptr);
    // Attributes are read by index here, so their order counts as well as their names; writing
    // them in another order fails the test.
    EXPECT_EQ (xml->getAttributeName (0), "projectFile");
    EXPECT_EQ (xml->getAttributeName (1), "windowState");
    EXPECT_EQ (xml->getAttributeName (2), "mainTargetIdKey");
    EXPECT_EQ (xml->getStringAttribute ("projectFile"), projectFile.getFullPathName());
    EXPECT_EQ (xml->getStringAttribute ("windowState"), "0 0 900 700");
    EXPECT_EQ (xml->getStringAttribute ("mainTargetIdKey"), firstId);
    ASSERT_EQ (xml->getNumChildElements(), 3);
    EXPECT_EQ (xml->getChildElement (1)->getTagName(), "treeViewState");
    EXPECT_EQ (xml->getChildElement (2)->getTagName(), "documentListState");

    // The fixed frame: magic number, length of the text, the text on one line, a zero.
    ASSERT_GT (state.getSize(), 9u);
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (state.getData()), 0x21324356u);
    // The frame is 4 bytes of magic number, 4 of length, the text and 1 zero, so the length field
    // holds the total less 9.
    EXPECT_EQ (juce::ByteOrder::littleEndianInt (static_cast<const char*> (state.getData()) + 4), state.getSize() - 9);
    EXPECT_EQ (static_cast<const char*> (state.getData())[state.getSize() - 1], 0);

    test::ScriptHarness other;
    auto& restored = other.getProcessor();
    // Preparing comes before the restore because a processor has no main script processor until
    // then, and the check of the playing file below needs one.
    restored.prepareToPlay (44100.0, 512);
    restore (restored, state);

    EXPECT_TRUE (restored.project->getProjectRoot().isEquivalentTo (tree));
    EXPECT_EQ (restored.project->getFile(), projectFile);
    EXPECT_EQ (restored.mainTargetId, std::optional<juce::String> (firstId));
    ASSERT_NE (restored.treeViewState, nullptr);
    // Kept under the tags the tree and the history read.
    EXPECT_EQ (restored.treeViewState->getTagName(), "OPEN");
    // The root element changes its tag twice: set as ProjectFileTreeState, saved as treeViewState,
    // restored as OPEN. Its children are untouched, so the OPEN element put in above is now a
    // child of a root that is also named OPEN.
    EXPECT_NE (restored.treeViewState->getChildByName ("OPEN"), nullptr);
    ASSERT_NE (restored.documentListState, nullptr);
    EXPECT_EQ (restored.documentListState->getTagName(), "recent_documents");
    EXPECT_EQ (restored.windowState, std::optional<juce::Rectangle<int>> ({ 0, 0, 900, 700 }));
    ASSERT_NE (restored.getMainScriptProcessor(), nullptr);
    EXPECT_EQ (restored.getMainScriptProcessor()->getFile(), saved.first);

    // A project file that has gone restores the embedded project without a file.
    projectFile.deleteFile();
    // A new instance, so neither the project nor its file can be left over from the restore
    // before. The state embeds the whole project tree, which is why the missing file costs nothing
    // but the link to it.
    test::ScriptHarness third;
    restore (third.getProcessor(), state);
    EXPECT_TRUE (third.getProcessor().project->getProjectRoot().isEquivalentTo (tree));
    EXPECT_EQ (third.getProcessor().project->getFile(), juce::File());
    restored.releaseResources();
}

TEST_F (HostState, TheRestoredMainTargetPlaysAndIsSavedAgain)
{
    // Two instances share one project file, each playing its own script: a
    // save and restore must bring back the script that played.
    SavedProject saved ("host-state-main-target");
    const auto secondId = saved.idOf (saved.second);
    processor.setProject (std::move (saved.project));
    auto xml = xmlOf (stateOf (processor));
    // The project itself names first.js as its main target, so second.js can only play if the id
    // in the state wins over the project's own choice.
    xml->setAttribute ("mainTargetIdKey", secondId);

    processor.prepareToPlay (44100.0, 512);
    restore (processor, frame (*xml));
    EXPECT_EQ (processor.getMainScriptProcessor()->getFile(), saved.second);
    EXPECT_EQ (xmlOf (stateOf (processor))->getStringAttribute ("mainTargetIdKey"), secondId);

    // An empty id keeps the one restored before.
    xml->setAttribute ("mainTargetIdKey", "");
    restore (processor, frame (*xml));
    // If the empty id had cleared the stored one, the project's main target would take over and
    // first.js would play.
    EXPECT_EQ (processor.mainTargetId, std::optional<juce::String> (secondId));
    EXPECT_EQ (processor.getMainScriptProcessor()->getFile(), saved.second);
    processor.releaseResources();
}

TEST_F (HostState, OnlyAnAbsolutePathToAnExistingProjectFileIsTheProjectsFile)
{
    SavedProject saved ("host-state-project-file");
    const auto folder = saved.project->getFile().getParentDirectory();
    const auto projectFile = saved.project->getFile();
    auto xml = xmlOf (stateOf (processor));

    // The folder and first.js both exist and have absolute paths, so existing is not enough to be
    // taken. An expected `{}` is the empty juce::File of a project without a file. The good path
    // comes first, so each later case also shows that the file from an earlier restore does not
    // linger.
    const struct
    {
        juce::String path;
        juce::File expected;
    } cases[] = {
        { projectFile.getFullPathName(), projectFile },
        { "Two.korvaneproj", {} },
        { "./Two.korvaneproj", {} },
        { "~/Two.korvaneproj", {} },
        { folder.getFullPathName(), {} },
        { saved.first.getFullPathName(), {} },
        { folder.getChildFile ("missing.korvaneproj").getFullPathName(), {} },
        { "", {} },
    };

    for (const auto& c : cases)
    {
        xml->setAttribute ("projectFile", c.path);
        restore (processor, frame (*xml));
        EXPECT_EQ (processor.project->getFile(), c.expected) << c.path;
    }
}

TEST_F (HostState, OnlyASensibleWindowStateIsTaken)
{
    auto xml = xmlOf (stateOf (processor));
    // Commas and semicolons separate numbers as spaces do, and width and height have to lie in 1
    // to 16384. 4294968096 is 2^32 + 800, which would pass as 800 if it were cut to 32 bits. A
    // position out of range is treated differently from a size: x = -99999999999 is clamped to
    // -2147483647 and the rectangle is still taken.
    const struct
    {
        const char* text;
        std::optional<juce::Rectangle<int>> expected;
    } cases[] = {
        { "10,20;800 600", juce::Rectangle<int> (10, 20, 800, 600) },
        { "  \t1 2 16384 16384", juce::Rectangle<int> (1, 2, 16384, 16384) },
        { "0 0 0 600", std::nullopt },
        { "0 0 800 -600", std::nullopt },
        { "0 0 16385 600", std::nullopt },
        { "0 0 800", std::nullopt },
        { "0 0 4294968096 600", std::nullopt },
        { "0 0 -2147483648 600", std::nullopt },
        { "-99999999999 7 300 200", juce::Rectangle<int> (-2147483647, 7, 300, 200) },
        { "junk", std::nullopt },
    };

    for (const auto& c : cases)
    {
        // A refused text leaves the old value in place, so without this reset a case that expects
        // nothing would find the rectangle of the case before.
        processor.windowState.reset();
        xml->setAttribute ("windowState", c.text);
        restore (processor, frame (*xml));
        EXPECT_EQ (processor.windowState, c.expected) << c.text;
    }

    // A bad one leaves the window state as it was.
    processor.windowState = juce::Rectangle<int> (0, 0, 300, 200);
    xml->setAttribute ("windowState", "0 0 0 0");
    restore (processor, frame (*xml));
    EXPECT_EQ (processor.windowState, std::optional<juce::Rectangle<int>> ({ 0, 0, 300, 200 }));
}

namespace
{
// What a restore may change, to see that a bad state changed none of it.
struct Snapshot
{
    // The tree is copied deeply, so a change made in place shows up as well as a replaced project.
    // The view state is kept as text because the processor owns the element and may delete it; no
    // element gives an empty string.
    explicit Snapshot (PluginProcessor& p)
        : project (p.project.get()),
          tree (p.project->getProjectRoot().createCopy()),
          mainTargetId (p.mainTargetId),
          windowState (p.windowState),
          treeViewState (p.treeViewState != nullptr ? p.treeViewState->toString() : juce::String())
    {
    }

    bool operator== (const Snapshot& other) const
    {
        return project == other.project && tree.isEquivalentTo (other.tree) && mainTargetId == other.mainTargetId
               && windowState == other.windowState && treeViewState == other.treeViewState;
    }

    // Held for comparing addresses and never followed: the processor owns the project and may have
    // replaced it since.
    Project* project;
    juce::ValueTree tree;
    std::optional<juce::String> mainTargetId;
    std::optional<juce::Rectangle<int>> windowState;
    juce::String treeViewState;
};

// The text in the frame.
juce::MemoryBlock framed (const void* text, size_t size)
{
    // Takes raw bytes, unlike `frame`, so text that is not XML or not UTF-8 can still get a right
    // header: "hello" becomes 4 + 4 + 5 + 1 = 14 bytes. The inner scope ends the stream before the
    // block is returned, because the stream's destructor trims the block to what was written.
    juce::MemoryBlock block;
    {
        juce::MemoryOutputStream out (block, false);
        out.writeInt (0x21324356);
        out.writeInt ((int) size);
        out.write (text, size);
        out.writeByte (0);
    }
    return block;
}

// A state whose project holds `depth` groups, each inside the one before.
juce::MemoryBlock deeplyNested (int depth)
{
    // Written as text, since building and deleting an element tree this deep would itself recurse.
    // The "/>" inside the quoted note does not end a tag, so a depth count that ignored quotes
    // would see each group close at once. With the three elements around the groups, a depth of
    // 500 nests 503 elements.
    juce::MemoryOutputStream text;
    text << "<pluginState><project name=\"Deep\"><maingroup name=\"Deep\">";
    for (int i = 0; i < depth; ++i)
        text << "<group name=\"g\" note=\"a/>b\">";
    for (int i = 0; i < depth; ++i)
        text << "</group>";
    text << "</maingroup></project></pluginState>";

    return framed (text.getData(), text.getDataSize());
}

juce::MemoryBlock bytes (const juce::MemoryBlock& source, size_t size)
{
    return juce::MemoryBlock (source.getData(), juce::jmin (size, source.getSize()));
}
} // namespace

TEST_F (HostState, ABadStateRestoresNothing)
{
    SavedProject saved ("host-state-bad");
    processor.setProject (std::move (saved.project));
    // The kept values differ from those in the state built below, 640 x 480 against 800 x 600 for
    // the window, so taking over even one of them shows in the snapshot.
    processor.mainTargetId = "keep";
    processor.windowState = juce::Rectangle<int> (0, 0, 640, 480);
    processor.treeViewState = juce::parseXML ("<treeViewState/>");

    // A good state of another project, then broken in each way.
    test::ScriptHarness other;
    other.getProcessor().windowState = juce::Rectangle<int> (0, 0, 800, 600);
    const auto good = stateOf (other.getProcessor());
    const auto goodXml = xmlOf (good);

    // `offset` counts bytes and has to be a multiple of 4: 0 is the magic number, 4 the length.
    // The value is stored little-endian, as the frame wants it on any machine.
    const auto withWord = [&good] (size_t offset, juce::uint32 value)
    {
        auto block = good;
        static_cast<juce::uint32*> (block.getData())[offset / 4] = juce::ByteOrder::swapIfBigEndian (value);
        return block;
    };
    // The text has to be well-formed XML, because the parsed result is dereferenced unchecked;
    // broken text goes through `framed` instead.
    const auto textOf = [] (const char* text)
    {
        return frame (*juce::parseXML (text));
    };
    auto noTerminator = good;
    static_cast<char*> (noTerminator.getData())[good.getSize() - 1] = ' ';
    auto longer = good;
    longer.append ("   ", 3);

    // The bytes ff and fe never occur in UTF-8. `sizeof` less 1 leaves out the literal's own zero,
    // since `framed` adds one.
    static const char notUtf8[] = "<pluginState name=\"\xff\xfe\"><project/></pluginState>";
    // "length beyond the data" claims the size of the whole frame, 9 more than its text has. The
    // zero at byte 20 falls 12 bytes into the text, after the 8 of the header. The states without
    // a loadable project carry a window state or a target id, so applying those before the project
    // is known to load would be caught.
    const struct
    {
        const char* name;
        juce::MemoryBlock block;
    } cases[] = {
        { "empty", {} },
        { "too short", bytes (good, 8) },
        { "wrong magic number", withWord (0, 0x21324357) },
        { "zero length", withWord (4, 0) },
        { "length beyond the data", withWord (4, (juce::uint32) good.getSize()) },
        { "length far beyond the data", withWord (4, 0xffffffff) },
        { "cut short", bytes (good, good.getSize() - 20) },
        { "no terminating zero", noTerminator },
        { "a zero inside the text", [&] { auto b = good; static_cast<char*> (b.getData())[20] = 0; return b; }() },
        { "not XML", framed ("hello", 5) },
        { "not UTF-8", framed (notUtf8, sizeof (notUtf8) - 1) },
        { "another root", textOf ("<otherState><project name=\"x\"/></otherState>") },
        { "no project", textOf ("<pluginState windowState=\"0 0 100 100\" mainTargetIdKey=\"abc\"/>") },
        { "a project that does not load", textOf ("<pluginState mainTargetIdKey=\"abc\"><PROJECT name=\"x\"/></pluginState>") },
        { "nesting deep enough to exhaust the parser's stack", deeplyNested (200000) },
    };

    // Taken once, before the loop, so a change made by one case cannot become the starting point
    // of the next.
    const Snapshot before (processor);
    for (const auto& c : cases)
    {
        restore (processor, c.block);
        EXPECT_TRUE (Snapshot (processor) == before) << c.name;
    }
    processor.setStateInformation (nullptr, 0);
    // The data is good here and the size alone is wrong: converted to an unsigned size, -1 would
    // be a huge length.
    processor.setStateInformation (good.getData(), -1);
    EXPECT_TRUE (Snapshot (processor) == before);

    // Why the project was kept is logged.
    const auto texts = harness.takeTexts();
    EXPECT_NE (std::find_if (texts.begin(), texts.end(), [] (const std::string& t) { return t.find ("The saved project could not be restored") == 0; }),
               texts.end());

    // Groups nested as deep as a project may go still restore.
    restore (processor, deeplyNested (500));
    EXPECT_EQ (processor.project->getDocumentTitle(), "Deep");
    processor.setProject (Project::create ("Untitled", {}));

    // Trailing bytes after the frame do no harm; the good state itself restores.
    restore (processor, longer);
    EXPECT_NE (processor.project.get(), before.project);
    // The 800 x 600 was set on the other processor, so it can only have come in with this state.
    EXPECT_EQ (processor.windowState, std::optional<juce::Rectangle<int>> ({ 0, 0, 800, 600 }));
}

TEST_F (HostState, RandomAndMutatedStatesRestoreNothingOrAWholeProject)
{
    SavedProject saved ("host-state-fuzz");
    processor.setProject (std::move (saved.project));
    processor.treeViewState = juce::parseXML ("<treeViewState><OPEN id=\"a\"/></treeViewState>");
    processor.windowState = juce::Rectangle<int> (0, 0, 640, 480);
    const auto good = stateOf (processor);

    // The fixed seed makes a failing round come up again with the same standard library, and the
    // messages print its number.
    std::mt19937 random (20261216);
    const auto byte = [&random] { return (char) std::uniform_int_distribution<int> (0, 255) (random); };

    for (int i = 0; i < 3000; ++i)
    {
        juce::MemoryBlock block;
        if (i % 3 == 0)
        {
            // Random bytes, a third of them behind a right magic number.
            block.setSize ((size_t) std::uniform_int_distribution<int> (0, 300) (random));
            for (size_t b = 0; b < block.getSize(); ++b)
                block[b] = byte();
            // Rounds 0, 6, 12 and so on get the right magic number, so they reach the checks
            // behind it. The block needs 8 bytes for a whole header, and the word written here
            // takes the first 4.
            if (i % 2 == 0 && block.getSize() >= 8)
                static_cast<juce::uint32*> (block.getData())[0] = juce::ByteOrder::swapIfBigEndian (0x21324356u);

            // Taken anew in each round, because a mutated state in an earlier round may rightly
            // have replaced the project or the window state.
            const Snapshot before (processor);
            restore (processor, block);
            ASSERT_TRUE (Snapshot (processor) == before) << i;
            continue;
        }

        // A good state with a few bytes changed, cut short or grown.
        block = good;
        // The bytes are changed before the block is cut: a cut may leave it empty, and the index
        // range would then run from 0 to -1.
        for (int n = std::uniform_int_distribution<int> (1, 8) (random); --n >= 0;)
            block[(size_t) std::uniform_int_distribution<int> (0, (int) block.getSize() - 1) (random)] = byte();
        if (i % 5 == 0)
            block.setSize ((size_t) std::uniform_int_distribution<int> (0, (int) block.getSize()) (random));

        // A mutated state may be good or bad, so no outcome is fixed in advance. The address tells
        // which it was: the same project means the state left it in place, another one has to pass
        // the checks below.
        const auto* before = processor.project.get();
        restore (processor, block);
        ASSERT_NE (processor.project, nullptr);
        if (processor.project.get() != before)
        {
            // What restored came in whole, and saves again.
            EXPECT_TRUE (processor.project->getMainGroup().isValid()) << i;
            EXPECT_NE (xmlOf (stateOf (processor)), nullptr) << i;
        }
        // Checked in each mutated round, whether or not the project changed: altered digits may
        // give another size, but not one outside 1 to 16384.
        if (processor.windowState.has_value())
        {
            EXPECT_GT (processor.windowState->getWidth(), 0);
            EXPECT_LE (processor.windowState->getWidth(), 16384);
            EXPECT_GT (processor.windowState->getHeight(), 0);
            EXPECT_LE (processor.windowState->getHeight(), 16384);
        }
    }
}

TEST (HostStateText, OnlyAWholeEncodingOfASaneLengthPasses)
{
    juce::MemoryBlock block;
    for (int i = 0; i < 100; ++i)
        block.append (&i, 1);
    const auto good = block.toBase64Encoding();

    // Each character carries 6 bits, so 3 bytes need 4 characters: "3.AAA" is one short, while a
    // surplus character is accepted. The length may have at most ten digits, so "00000000003" is
    // refused although its value is 3. The lengths near 2^31 and 2^32 are those that a signed or a
    // 32-bit conversion could get wrong.
    const struct
    {
        const char* name;
        std::string text;
        bool passes;
    } cases[] = {
        { "a state", good.toStdString(), true },
        { "an empty state", "0.", true },
        { "three bytes", "3.AAAA", true },
        { "a final newline", "3.AAAA\r\n", true },
        { "empty", "", false },
        { "no dot", "12", false },
        { "no length", ".AAAA", false },
        { "a sign", "-1.AAAA", false },
        { "a plus sign", "+3.AAAA", false },
        { "2^32 - 1 bytes", "4294967295.AAAA", false },
        { "2^31 - 1 bytes", "2147483647.AAAA", false },
        { "one byte beyond the bound", std::to_string (HostStateText::maxStateBytes + 1) + ".AAAA", false },
        { "eleven digits", "00000000003.AAAA", false },
        { "too few characters", "3.AAA", false },
        { "more characters than needed", "3.AAAAA", true },
        { "a character outside the encoding", "3.AA-A", false },
        { "white space inside", "3.AA A", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ (HostStateText::check (c.text.data(), c.text.size()).wasOk(), c.passes) << c.name;

    // A host may count the terminating zero, or more bytes after it; the
    // text ends at the first zero, and never beyond the size.
    const std::string zeroes ("3.AAAA\0\0junk", 12);
    EXPECT_TRUE (HostStateText::check (zeroes.data(), zeroes.size()).wasOk());
    // Five bytes end the text at "3.AAA", one character short. The missing A does lie in memory
    // just after, so a check that read past the given size would let this pass.
    EXPECT_FALSE (HostStateText::check (zeroes.data(), 5).wasOk());
    EXPECT_FALSE (HostStateText::check (nullptr, 4).wasOk());

    // The message says what is wrong.
    EXPECT_EQ (HostStateText::check ("-1.AAAA", 7).getErrorMessage(), "Its length is not a plain number followed by a dot.");
    EXPECT_EQ (HostStateText::check ("2147483647.AAAA", 15).getErrorMessage(),
               "It claims 2147483647 bytes, more than a state may hold (16777225).");
}

// Mutations of a state's text (its length prefix and its encoding changed, cut
// short or grown): whatever the check lets through, the framework's decoder
// takes whole and within the bound; the rest is refused with a reason.
TEST (HostStateText, MutatedTextsPassOnlyWhatTheDecoderTakesWhole)
{
    juce::MemoryBlock block;
    for (int i = 0; i < 300; ++i)
        block.append (&i, 1);
    const auto good = block.toBase64Encoding().toStdString();
    // Holds characters from outside the encoding too, such as the minus sign, the equals sign and
    // white space, so that edits produce both kinds of text. The terminating zero is left out of
    // the draw below by the `sizeof` less 1.
    const char alphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-= \n\r\t";

    std::mt19937 random (20261217);
    int passed = 0;
    for (int i = 0; i < 5000; ++i)
    {
        auto text = good;
        // Makes one to three edits and stops early once the text is empty, because the position
        // below is a remainder by the text's size.
        for (int edits = 1 + (int) (random() % 3); --edits >= 0 && ! text.empty();)
        {
            // Even rounds edit the first 12 characters, where the length stands. The text has 404
            // characters, "300." and 400 of encoding, so positions drawn from all of it would hit
            // the length about once in a hundred edits.
            const auto at = random() % std::min<size_t> (text.size(), i % 2 == 0 ? 12 : text.size());
            switch (random() % 4)
            {
                case 0: text[at] = alphabet[random() % (sizeof (alphabet) - 1)]; break;
                case 1: text.insert (at, 1, (char) ('0' + random() % 10)); break;
                case 2: text.erase (at, 1 + random() % 8); break;
                default: text.resize (at); break;
            }
        }

        const auto checked = HostStateText::check (text.data(), text.size());
        if (! checked.wasOk())
        {
            ASSERT_TRUE (checked.getErrorMessage().isNotEmpty()) << text;
            continue;
        }
        ++passed;
        juce::MemoryBlock decoded;
        ASSERT_TRUE (decoded.fromBase64Encoding (juce::String (text))) << text;
        ASSERT_LE (decoded.getSize(), HostStateText::maxStateBytes) << text;
        // Compares with the number in the text as it now stands, not with the 300 bytes it began
        // with: erasing a zero to give "30." still passes, and has to decode to 30 bytes.
        ASSERT_EQ ((juce::int64) decoded.getSize(), juce::String (text).upToFirstOccurrenceOf (".", false, false).getLargeIntValue()) << text;
    }
    // If every mutation were refused, the decoder checks above would never have run and the test
    // would prove nothing about them.
    EXPECT_GT (passed, 0);
}
