/*
 * Makes console output comparable in tests by stripping time stamps and by pairing generated
 * scripts with the text expected from them.
 */
#include "support/korvane_ConsoleTestSupport.h"

#include <regex>

namespace korvane::test
{
juce::String withoutTimeStamps (const juce::String& consoleText)
{
    static const std::regex stamp (R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] )");
    return std::regex_replace (consoleText.toStdString(), stamp, "");
}

SavedScript savedScript (int save)
{
    const auto n = juce::String (save);
    if (save % 5 != 0)
        return { "console.log('save " + n + "');\n", "[info] save " + n + "\n" };

    const auto line = "let y" + n + " = ;";
    // For save 5 the line is "let y5 = ;": the semicolon has index 9, so column 10 is reported and
    // nine spaces precede the caret.
    const auto column = line.indexOfChar (';');
    return { "// save " + n + "\n" + line + "\n",
             "[error] main.js:2:" + juce::String (column + 1) + " SyntaxError: Unexpected token ';'\n" + line + "\n"
                 + juce::String::repeatedString (" ", column) + "^\nSyntaxError: Unexpected token ';'\n\n" };
}
} // namespace korvane::test
