/*
 * Shows the processor's console log as coloured, read-only text with a button that clears it. The
 * log owns the messages and this component is one of its views: each consoleLogChanged reads what
 * is new for its cursor, appends it in one edit and passes the level on to the enclosing
 * LogLevelTarget. Clearing and removing go to the log alone, and the text on screen follows when a
 * later read reports a restart.
 */
#include "editor/korvane_ConsoleComponent.h"

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_DarkLookAndFeel.h"

#include <KorvaneBinaryData.h>
#include <fmt/format.h>

namespace korvane
{
namespace
{
bool isWordCharacter (juce::juce_wchar c) noexcept
{
    // Digits don't count, which lets the tokeniser tell "[warning]" from a time such as
    // "[09:05:03.007]".
    return juce::CharacterFunctions::isLetter (c);
}

std::unique_ptr<juce::Drawable> trashIcon()
{
    auto icon = juce::Drawable::createFromImageData (BinaryData::trash2_svg, (size_t) BinaryData::trash2_svgSize);
    // An empty drawable stands in for an icon that can't be made, so callers may use the result
    // without a null check.
    if (icon == nullptr)
        return std::make_unique<juce::DrawablePath>();
    // White is the colour that recoloured looks for, so this has to happen first.
    icon->replaceColour (juce::Colours::black, juce::Colours::white);
    return icon;
}

std::unique_ptr<juce::Drawable> recoloured (const juce::Drawable& icon, juce::uint8 alpha)
{
    auto copy = icon.createCopy();
    copy->replaceColour (juce::Colours::white, juce::Colours::white.withAlpha (alpha));
    return copy;
}

juce::String droppedMessagesLine (size_t count)
{
    // Built like a logged line, for instance "[09:05:03.007] [warning] 12 console messages were
    // dropped", so the tokeniser colours its level too. It brings its own line break because texts
    // are joined without one.
    const auto now = juce::Time::getCurrentTime();
    return juce::String (fmt::format ("[{:02}:{:02}:{:02}.{:03}] [warning] {} console messages were dropped\n",
                                      now.getHours(), now.getMinutes(), now.getSeconds(), now.getMilliseconds(), count));
}
} // namespace

namespace TokeniserFunctions
{
bool isInfoKeyword (const juce::String& word) noexcept
{
    static const char* const keywords[] = { "info" };
    return word == keywords[0];
}

bool isWarnKeyword (const juce::String& word) noexcept
{
    static const char* const keywords[] = { "warning" };
    return word == keywords[0];
}

bool isErrorKeyword (const juce::String& word) noexcept
{
    static const char* const keywords[] = { "error" };
    return word == keywords[0];
}
} // namespace TokeniserFunctions

//==============================================================================
int ConsoleComponent::Tokeniser::readNextToken (juce::CodeDocument::Iterator& source)
{
    // The next character is taken even when it is no bracket, so the editor moves on with each
    // call. The bracket of a time is followed by a digit and ends as plain text; scanning then
    // goes on until it meets the level.
    source.skipWhitespace();
    if (source.nextChar() != '[')
        return tokenType_string;

    if (! isWordCharacter (source.peekNextChar()))
        return tokenType_string;

    juce::String word;
    while (isWordCharacter (source.peekNextChar()))
    {
        word << juce::String::charToString (source.nextChar());
        // Longer than any level name, so there is no use in reading on.
        if (word.length() > 16)
            return tokenType_string;
    }

    int type = tokenType_string;
    if (TokeniserFunctions::isInfoKeyword (word))
        type = tokenType_info;
    else if (TokeniserFunctions::isWarnKeyword (word))
        type = tokenType_warning;
    else if (TokeniserFunctions::isErrorKeyword (word))
        type = tokenType_error;

    // The loop only peeked at the character after the word; taking it here gives "[error]" one
    // colour, brackets included.
    if (type != tokenType_string)
        source.skip();
    return type;
}

juce::CodeEditorComponent::ColourScheme ConsoleComponent::Tokeniser::getDefaultColourScheme()
{
    // The editor uses the token type as an index into this list, so the order of the calls must
    // match the tokenType values.
    juce::CodeEditorComponent::ColourScheme scheme;
    scheme.set ("String", juce::Colour (0xffd4d4d4));
    scheme.set ("Info", juce::Colour (0xffd4d4d4));
    scheme.set ("Warning", juce::Colours::orange);
    scheme.set ("Error", juce::Colours::crimson);
    return scheme;
}

void ConsoleComponent::Editor::addPopupMenuItems (juce::PopupMenu& menu, const juce::MouseEvent*)
{
    // These are the ids the base class acts on when an item is chosen. Items that would change the
    // text are left out, as it is read-only.
    menu.addItem (juce::StandardApplicationCommandIDs::copy, TRANS ("Copy"), ! getHighlightedRegion().isEmpty());
    menu.addSeparator();
    menu.addItem (juce::StandardApplicationCommandIDs::selectAll, TRANS ("Select All"));
}

//==============================================================================
ConsoleComponent::ConsoleComponent (PluginProcessor& p)
    : processor (p),
      log (*p.consoleLog)
{
    tokeniser = std::make_unique<Tokeniser>();
    editor = std::make_unique<Editor> (document, tokeniser.get());
    editor->setColour (juce::CodeEditorComponent::backgroundColourId, juce::Colour (0xff1e1e1e));
    editor->setColour (juce::CodeEditorComponent::defaultTextColourId, juce::Colours::white);
    editor->setColour (juce::CodeEditorComponent::highlightColourId, juce::Colour (0xff373b41));
    editor->setColour (juce::CaretComponent::caretColourId, juce::Colours::white);
    editor->setFont (DarkLookAndFeel::Font::robotoMonoRegular (15.0f));
    editor->setLineNumbersShown (false);
    editor->setReadOnly (true);
    editor->setScrollbarThickness (9);
    addAndMakeVisible (*editor);

    trashButton = std::make_unique<juce::DrawableButton> ("Trash", juce::DrawableButton::ImageFitted);
    const auto normal = trashIcon();
    // The hover image is white at 80 percent opacity (0xcc), the disabled one at about half
    // (0x7f). The button makes its own copies, so these may go when the constructor ends.
    const auto over = recoloured (*normal, 0xcc);
    const auto down = normal->createCopy();
    const auto disabled = recoloured (*normal, 0x7f);
    trashButton->setImages (normal.get(), over.get(), down.get(), disabled.get(), normal.get(), over.get(), down.get(), nullptr);
    // Added after the editor, so it lies on top of it.
    addAndMakeVisible (*trashButton);
    trashButton->setEdgeIndent (15);
    trashButton->setColour (juce::DrawableButton::backgroundColourId, juce::Colours::transparentBlack);
    trashButton->onClick = [this] { clearText(); };

    // What was logged before the console was made shows at once.
    log.addView (this);
    consoleLogChanged();
}

ConsoleComponent::~ConsoleComponent()
{
    // Otherwise the log would keep a pointer to a view that is gone.
    log.removeView (this);
}

void ConsoleComponent::resized()
{
    editor->setBounds (4, 0, getWidth() - 4, getHeight());

    const auto indent = trashButton->getEdgeIndent();
    // The button reaches past the top edge, so that its indent doesn't push the icon down. With an
    // indent of 15 and a width of 400 it is 33 wide at x = 364, y = -7.
    trashButton->setBounds (getWidth() - (indent / 2 + indent) - 14, -(indent / 2), indent + 18, indent + 18);
}

void ConsoleComponent::parentHierarchyChanged()
{
    // A view that takes the console in learns the level of what it shows.
    if (shownLevel != spdlog::level::off)
        showLevel();
}

spdlog::level::level_enum ConsoleComponent::getLastLevel() const
{
    return log.getLastLevel();
}

void ConsoleComponent::consoleLogChanged()
{
    auto update = log.read (cursor);

    // What is shown is out of date as a whole, so list and text are both emptied before the new
    // messages go in.
    if (update.restart)
    {
        messages.clear();
        editor->loadContent ({});
    }

    juce::StringArray texts;
    texts.ensureStorageAllocated ((int) update.messages.size() + 1);

    // The notice goes ahead of the messages that did arrive and is kept in the list like one of
    // them.
    if (update.dropped > 0)
    {
        Message line;
        line.text = droppedMessagesLine (update.dropped);
        texts.add (line.text);
        messages.push_back (std::move (line));
    }

    for (auto& message : update.messages)
    {
        // The text is copied before the next line moves the message away.
        texts.add (message.text);
        messages.push_back (std::move (message));
    }

    appendTexts (texts);

    shownLevel = update.level;
    showLevel();
}

void ConsoleComponent::showLevel()
{
    // Takes the nearest enclosing target; without one nothing happens, and shownLevel keeps the
    // value for later.
    if (auto* target = findParentComponentOfClass<LogLevelTarget>())
        target->setLastLogLevel (shownLevel);
}

void ConsoleComponent::addText (const juce::String& text)
{
    appendTexts (juce::StringArray (text));
}

void ConsoleComponent::appendTexts (const juce::StringArray& texts)
{
    // One edit for the whole batch, with the text starting over wherever adding
    // the lines one by one would have.
    auto length = document.getNumCharacters();
    bool restart = false;
    juce::String chunk;

    for (const auto& text : texts)
    {
        // Tested before a text is added, so the last one may go past the limit. If the limit were
        // 100 and the document held 90, texts of 20 and 30 would give 110, then a restart with
        // only the 30.
        if (length > maxCharacters)
        {
            restart = true;
            chunk.clear();
            length = 0;
        }
        chunk << text;
        length += text.length();
    }

    // A restart replaces the old content even if the chunk is short. With nothing to add, the
    // early return leaves caret and selection alone.
    if (restart)
        document.replaceAllContent (chunk);
    else if (chunk.isNotEmpty())
        document.insertText (document.getNumCharacters(), chunk);
    else
        return;

    // Nobody undoes a log: keep no history of it.
    document.clearUndoHistory();
    // Scrolls to the newest line; false means that nothing gets selected on the way.
    editor->moveCaretToEnd (false);
}

void ConsoleComponent::clearText()
{
    log.clear();
}

void ConsoleComponent::removeMessage (int id)
{
    log.removeMessage (id);
}
} // namespace korvane
