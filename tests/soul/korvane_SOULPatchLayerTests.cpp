/*
 * Exercises the SOUL patch layer at two levels. The first tests drive the plugin format, its
 * instances and the compiler cache directly, through makeInstance and a test loader library; the
 * later ones go through ScriptSOULProcessor, to see which library it finds and how it behaves when
 * that library is refused or absent. Patches are small texts written into a test folder, whose
 * directives fix the expected messages and sample values exactly. The loader in force is set by a
 * scoped object, which therefore has to exist before the processor or the search that should see
 * it.
 */
#include "processors/korvane_ScriptSOULProcessor.h"
#include "soulpatch/soulpatch_SOULPatchAudioPluginFormat.h"
#include "support/korvane_SOULTestSupport.h"
#include "support/korvane_ScriptHarness.h"
#include "support/korvane_TestEnvironment.h"

#include <gtest/gtest.h>

using namespace korvane;

namespace
{
// Goes through the format's own createInstance, as a host would, and hands the result over as the
// concrete type. The error text is dropped, so a caller sees a failure only as null; a patch that
// merely fails to compile still gives an instance, which carries its own messages.
std::unique_ptr<soul::patch::SOULPatchAudioProcessor> makeInstance (const juce::File& manifest,
                                                                     soul::patch::CompilerCacheFolder::Ptr cache = {})
{
    soul::patch::SOULPatchAudioPluginFormat format (test::testLoader(), cache, {});
    juce::PluginDescription description;
    description.pluginFormatName = "SOUL Patch";
    description.fileOrIdentifier = manifest.getFullPathName();

    juce::String error;
    auto instance = format.createInstance (description, 44100.0, 512, error);
    return std::unique_ptr<soul::patch::SOULPatchAudioProcessor> (
        dynamic_cast<soul::patch::SOULPatchAudioProcessor*> (instance.release()));
}
} // namespace

TEST (SOULCompilerCache, KeepsTheNewest32OfItsOwnFiles)
{
    const auto folder = test::freshTestFolder ("cache");
    const auto now = juce::Time::getCurrentTime();
    // File i is dated 40 - i minutes back, so file 0 is the oldest and file 39 the newest. The
    // times are set explicitly because files written this quickly could otherwise share one and
    // leave their order open.
    for (int i = 0; i < 40; ++i)
    {
        auto file = folder.getChildFile ("soul_patch_cache_" + juce::String (i));
        file.replaceWithText ("x");
        file.setLastModificationTime (now - juce::RelativeTime::minutes (40 - i));
    }
    // At ten days this is older than every cache file, so a cleanup that went by age without
    // looking at the name would delete it first.
    folder.getChildFile ("notes.txt").replaceWithText ("not a cache file");
    folder.getChildFile ("notes.txt").setLastModificationTime (now - juce::RelativeTime::days (10));

    // Constructing the folder object is what trims it: of 40 files the 8 oldest go, 0 to 7, and 8
    // to 39 stay.
    soul::patch::CompilerCacheFolder::Ptr cache (new soul::patch::CompilerCacheFolder (folder, 32));
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ (folder.getChildFile ("soul_patch_cache_" + juce::String (i)).existsAsFile(), i >= 8) << i;
    EXPECT_TRUE (folder.getChildFile ("notes.txt").existsAsFile());

    // Storing keeps the bound too, and what is stored reads back.
    cache->storeItemInCache ("key", "abc", 3);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "soul_patch_cache_*"), 32);
    // Zero-filled, so the three bytes read back are followed by a terminator and can be compared
    // as a string.
    char read[8] = {};
    EXPECT_EQ (cache->readItemFromCache ("key", read, sizeof (read)), 3u);
    EXPECT_STREQ (read, "abc");
    // An unknown key reads as size 0, and a null buffer of size 0 is accepted for asking.
    EXPECT_EQ (cache->readItemFromCache ("other", nullptr, 0), 0u);
    // The new entry made 33 files, so the oldest one left, number 8, had to go.
    EXPECT_FALSE (folder.getChildFile ("soul_patch_cache_8").existsAsFile());

    // A compile goes through the cache.
    const auto manifest = test::writePatch (test::freshTestFolder ("cached-patch"), "Cached", "effect\n");
    const auto instance = makeInstance (manifest, cache);
    ASSERT_NE (instance, nullptr);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFiles, "soul_patch_cache_*"), 32);
    // The count alone would also be 32 if the compile had stored nothing; the loss of file 9 shows
    // that it did add an entry.
    EXPECT_FALSE (folder.getChildFile ("soul_patch_cache_9").existsAsFile());
}

TEST (SOULPatchInstance, ReportsItsCompileMessages)
{
    const auto folder = test::freshTestFolder ("compile");
    struct Case
    {
        const char* source;
        bool playable;
        juce::String error;
    };
    const auto source = folder.getChildFile ("P.soul").getFullPathName();
    // A directive that can't be read is reported with path and line, blank lines counted, hence 3
    // for the third case. Text from an error directive appears bare, and a missing or repeated
    // declaration names the file without a line. Several messages are joined by newlines, with the
    // declaration message last.
    const Case cases[] = {
        { "// a comment\n\ninstrument\nparam gain 0 2 1\n", true, "" },
        { "effect\nerror Something is wrong\n", false, "Something is wrong" },
        { "effect\n\nnonsense here\n", false, source + ":3: unknown directive 'nonsense'" },
        { "param gain 0 1 1\n", false, source + ": a patch is declared once as instrument or effect" },
        { "instrument\neffect\nerror one\nerror two\n", false, "one\ntwo\n" + source + ": a patch is declared once as instrument or effect" },
    };

    for (const auto& c : cases)
    {
        const auto instance = makeInstance (test::writePatch (folder, "P", c.source));
        // A failed compile still has to give an instance, since that is where the messages are
        // read from.
        ASSERT_NE (instance, nullptr) << c.source;
        EXPECT_EQ (instance->isPlayable(), c.playable) << c.source;
        EXPECT_EQ (instance->getCompileError(), c.error) << c.source;
        EXPECT_EQ (instance->getName(), "P");
        EXPECT_EQ (instance->getPluginDescription().pluginFormatName, "SOUL Patch");
    }

    // A manifest that is no patch compiles to an unplayable player.
    const auto broken = folder.getChildFile ("Broken.soulpatch");
    broken.replaceWithText ("{ not json");
    const auto instance = makeInstance (broken);
    ASSERT_NE (instance, nullptr);
    EXPECT_FALSE (instance->isPlayable());
    EXPECT_EQ (instance->getCompileError(), broken.getFullPathName() + ": not a SOUL patch manifest");

    // Not a manifest, or none there: no instance.
    soul::patch::SOULPatchAudioPluginFormat format (test::testLoader(), {}, {});
    // P.soul is the source beside the manifest, left by the cases above. Unlike the broken
    // manifest, both paths fail in the format itself, so the reason arrives in the error argument.
    for (const auto& path : { folder.getChildFile ("P.soul").getFullPathName(), folder.getChildFile ("Gone.soulpatch").getFullPathName() })
    {
        juce::PluginDescription description;
        description.pluginFormatName = "SOUL Patch";
        description.fileOrIdentifier = path;
        juce::String error;
        EXPECT_EQ (format.createInstance (description, 44100.0, 512, error), nullptr) << path;
        EXPECT_TRUE (error.isNotEmpty());
    }
}

TEST (SOULPatchInstance, RendersTheLoadersLevelsAtTheEventPositions)
{
    const auto folder = test::freshTestFolder ("render");
    // The numbers after a parameter's id are its minimum, maximum and default, so this gain starts
    // at 0.5.
    const auto instrument = makeInstance (test::writePatch (folder, "Synth", "instrument\nparam gain 0 2 0.5\n"));
    const auto effect = makeInstance (test::writePatch (folder, "Fx", "effect\nparam gain 0 4 2\n"));
    ASSERT_NE (instrument, nullptr);
    ASSERT_NE (effect, nullptr);
    EXPECT_TRUE (instrument->getPluginDescription().isInstrument);
    EXPECT_FALSE (effect->getPluginDescription().isInstrument);
    ASSERT_EQ (instrument->getPatchParameters().size(), 1u);
    EXPECT_EQ (instrument->getPatchParameters()[0]->id, "gain");
    EXPECT_EQ (instrument->getPatchParameters()[0]->getValue(), 0.5f);

    juce::AudioBuffer<float> audio (2, 256);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 10);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 200);
    // A new AudioBuffer holds undefined samples, and the samples outside the note are compared
    // with zero.
    audio.clear();
    instrument->processBlock (audio, midi);
    // The level is velocity times gain, 100 / 127 * 0.5 or about 0.394, from sample 10 up to and
    // including 199. The note-off position itself is already silent.
    for (int i = 0; i < 256; ++i)
        for (int channel = 0; channel < 2; ++channel)
            ASSERT_EQ (audio.getSample (channel, i), i >= 10 && i < 200 ? 100.0f / 127.0f * 0.5f : 0.0f) << i;

    // The effect scales its input; a new value reaches the next block, within range.
    juce::MidiBuffer none;
    // 9 lies above the maximum of 4 and is held there, so the left input of 0.5 comes out as 2.0.
    for (const auto& [value, expected] : std::vector<std::pair<float, float>> { { 2.0f, 2.0f }, { 0.25f, 0.25f }, { 9.0f, 4.0f } })
    {
        effect->getPatchParameters()[0]->setValue (value);
        // The block is processed in place, so the input has to be written again for each value.
        for (int i = 0; i < 256; ++i)
            audio.setSample (0, i, 0.5f), audio.setSample (1, i, -0.25f);
        effect->processBlock (audio, none);
        EXPECT_EQ (audio.getSample (0, 100), 0.5f * expected) << value;
        EXPECT_EQ (audio.getSample (1, 255), -0.25f * expected) << value;
    }
}

TEST (SOULLibrary, RefusedLibrariesAreLoggedAndMakeNoInstances)
{
    const auto manifest = test::writePatch (test::freshTestFolder ("refused"), "Synth", "instrument\n");

    for (const auto* variant : { "wrong-version", "no-bundle", "not-a-library" })
    {
        const auto library = test::testLoader (variant);
        // Makes sure the refusal below comes from loading the file, not from a path that leads
        // nowhere.
        ASSERT_TRUE (library.existsAsFile()) << variant;
        const test::ScopedLoader loader (library);

        test::ScriptHarness harness;
        // Discards what starting the harness has logged, so the comparison below sees only the
        // lines of the processor made next.
        harness.takeLines (false);
        ScriptSOULProcessor soul (&harness.getContext());
        EXPECT_FALSE (soul.hasFormat()) << variant;
        EXPECT_EQ (soul.getPluginInstance (manifest, std::nullopt), nullptr) << variant;
        // Exactly one line, although an instance was also asked for: the refusal is logged once
        // and the request adds nothing.
        EXPECT_EQ (harness.takeLines (false),
                   (std::vector<test::LogLine> { { "error", "Failed to correctly load the patch DLL at " + library.getFullPathName().toStdString() } }))
            << variant;
    }

    // Without any library nothing is logged at start, and nothing is made.
    const test::ScopedLoader none ({});
    test::ScriptHarness harness;
    harness.takeLines (false);
    ScriptSOULProcessor soul (&harness.getContext());
    EXPECT_FALSE (soul.hasFormat());
    EXPECT_EQ (soul.getPluginInstance (manifest, std::nullopt), nullptr);
    EXPECT_TRUE (harness.takeLines (false).empty());
}

TEST (SOULLibrary, SearchFindsTheVariablesFileThenHomeThenDesktop)
{
    const test::ScopedLoader none ({});
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
    const auto desktop = juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
    // The test writes and deletes files in the home folder, so it stops here unless that folder
    // lies under the test root.
    ASSERT_TRUE (home.getFullPathName().startsWith (juce::String (test::testRoot().string())));
    desktop.createDirectory();
    const auto inHome = home.getChildFile ("SOUL_PatchLoader.so");
    const auto onDesktop = desktop.getChildFile ("SOUL_PatchLoader.so");

    EXPECT_EQ (ScriptSOULProcessor::lookForSOULPatchDLL(), juce::File());

    // The desktop copy comes first and is found while it is alone; once the home copy exists too,
    // the result must change to that one, which shows the order of the two places.
    ASSERT_TRUE (test::testLoader().copyFileTo (onDesktop));
    EXPECT_EQ (ScriptSOULProcessor::lookForSOULPatchDLL(), onDesktop);

    ASSERT_TRUE (test::testLoader().copyFileTo (inHome));
    EXPECT_EQ (ScriptSOULProcessor::lookForSOULPatchDLL(), inHome);

    {
        // Both usual places still hold a library here, so this shows that the named file wins over
        // them.
        const test::ScopedLoader named (test::testLoader ("no-bundle"));
        EXPECT_EQ (ScriptSOULProcessor::lookForSOULPatchDLL(), test::testLoader ("no-bundle"));
    }
    {
        // A variable naming nothing falls back to the usual places.
        const test::ScopedLoader named (home.getChildFile ("nothing-here.so"));
        EXPECT_EQ (ScriptSOULProcessor::lookForSOULPatchDLL(), inHome);
    }

    // A folder of that name is no library.
    inHome.deleteFile();
    onDesktop.deleteFile();
    onDesktop.createDirectory();
    EXPECT_EQ (ScriptSOULProcessor::lookForSOULPatchDLL(), juce::File());
    // Leaves neither place occupied, so a later search in the same home folder starts from
    // nothing.
    onDesktop.deleteRecursively();
}
