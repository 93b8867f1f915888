#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

// The script engine, the graph, the processors and the core sit below the
// editor and the standalone shell: what they need of the user interface goes
// through interfaces of their own (the core's PluginProcessorEditor), never
// through the headers above them.
TEST (Layering, LowerLayersIncludeNoEditorOrStandaloneHeader)
{
    const juce::File top (KORVANE_SOURCE_DIR);
    juce::StringArray reaching;
    int files = 0;
    for (const auto* folder : { "source/script", "source/graph", "source/processors", "source/core", "modules" })
    {
        for (const auto& entry : juce::RangedDirectoryIterator (top.getChildFile (folder), true, "*.h;*.cpp"))
        {
            ++files;
            juce::StringArray lines;
            lines.addLines (entry.getFile().loadFileAsString());
            for (const auto& line : lines)
            {
                const auto trimmed = line.trimStart();
                if (trimmed.startsWith ("#include") && (trimmed.contains ("editor/") || trimmed.contains ("standalone/")))
                    reaching.add (entry.getFile().getRelativePathFrom (top) + ": " + trimmed);
            }
        }
    }
    EXPECT_GT (files, 50);
    EXPECT_TRUE (reaching.isEmpty()) << reaching.joinIntoString ("\n");
}
