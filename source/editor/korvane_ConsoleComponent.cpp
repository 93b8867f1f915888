#include "editor/korvane_ConsoleComponent.h"

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_DarkLookAndFeel.h"

#include <KorvaneBinaryData.h>
#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>

#include <cerrno>
#include <climits>
#include <regex>

namespace korvane
{
namespace
{
bool isWordCharacter (juce::juce_wchar c) noexcept
{
    return juce::CharacterFunctions::isLetter (c);
}

// The "soul" logger's tag and the digits that end the payload.
const std::regex& soulMessageIdPattern()
{
    static const std::regex pattern (fmt::format ("{}([0-9]+$)", ConsoleComponent::soulMessageIdTag), std::regex::ECMAScript);
    return pattern;
}

std::unique_ptr<juce::Drawable> trashIcon()
{
    auto icon = juce::Drawable::createFromImageData (BinaryData::trash2_svg, (size_t) BinaryData::trash2_svgSize);
    if (icon == nullptr)
        return std::make_unique<juce::DrawablePath>();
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
    const auto now = juce::Time::getCurrentTime();
    return juce::String (fmt::format ("[{:02}:{:02}:{:02}.{:03}] [warning] {} console messages were dropped\n",
                                      now.getHours(), now.getMinutes(), now.getSeconds(), now.getMilliseconds(), count));
}

std::shared_ptr<spdlog::sinks::dist_sink_mt> distributingSink (spdlog::logger& logger)
{
    for (const auto& sink : logger.sinks())
        if (auto dist = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt> (sink))
            return dist;
    return nullptr;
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

// Shared by the console and its sinks: a sink reaches the console only under
// this lock, and the console's destructor takes itself out under it.
struct ConsoleComponent::Link
{
    std::mutex mutex;
    ConsoleComponent* console = nullptr;
};

//==============================================================================
int ConsoleComponent::Tokeniser::readNextToken (juce::CodeDocument::Iterator& source)
{
    source.skipWhitespace();
    if (source.nextChar() != '[')
        return tokenType_string;

    if (! isWordCharacter (source.peekNextChar()))
        return tokenType_string;

    juce::String word;
    while (isWordCharacter (source.peekNextChar()))
    {
        word << juce::String::charToString (source.nextChar());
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

    if (type != tokenType_string)
        source.skip();
    return type;
}

juce::CodeEditorComponent::ColourScheme ConsoleComponent::Tokeniser::getDefaultColourScheme()
{
    juce::CodeEditorComponent::ColourScheme scheme;
    scheme.set ("String", juce::Colour (0xffd4d4d4));
    scheme.set ("Info", juce::Colour (0xffd4d4d4));
    scheme.set ("Warning", juce::Colours::orange);
    scheme.set ("Error", juce::Colours::crimson);
    return scheme;
}

void ConsoleComponent::Editor::addPopupMenuItems (juce::PopupMenu& menu, const juce::MouseEvent*)
{
    menu.addItem (juce::StandardApplicationCommandIDs::copy, TRANS ("Copy"), ! getHighlightedRegion().isEmpty());
    menu.addSeparator();
    menu.addItem (juce::StandardApplicationCommandIDs::selectAll, TRANS ("Select All"));
}

//==============================================================================
ConsoleComponent::Sink::Sink (ConsoleComponent* console)
    : link (console != nullptr ? console->link : std::make_shared<Link>())
{
}

void ConsoleComponent::Sink::sink_it_ (const spdlog::details::log_msg& msg)
{
    spdlog::memory_buf_t formatted;
    formatter_->format (msg, formatted);

    Message message;
    message.text = juce::String::fromUTF8 (formatted.data(), (int) formatted.size());
    message.payload = juce::String::fromUTF8 (msg.payload.data(), (int) msg.payload.size());

    const bool isSoul = msg.logger_name == "soul";
    if (isSoul)
    {
        const std::string payload (msg.payload.data(), msg.payload.size());
        std::smatch match;
        if (std::regex_search (payload, match, soulMessageIdPattern()))
        {
            // Digits beyond an int's range are no id the SOUL processor gave.
            const auto digits = match[1].str();
            errno = 0;
            const auto value = std::strtoll (digits.c_str(), nullptr, 10);
            if (errno == 0 && value <= INT_MAX)
                message.id = (int) value;
        }
    }

    if (message.id >= 0)
    {
        const auto tagged = juce::String (soulMessageIdTag) + juce::String (message.id);
        message.payload = message.payload.replace (tagged, {});
        message.text = message.text.replace (tagged, {});
    }

    ConsoleComponent* onMessageThread = nullptr;
    {
        const std::lock_guard<std::mutex> sl (link->mutex);
        auto* console = link->console;
        if (console == nullptr)
            return;

        console->queue (std::move (message), msg.level, isSoul);

        if (juce::MessageManager::existsAndIsCurrentThread())
            onMessageThread = console;
        else
            console->triggerAsyncUpdate();
    }

    // On the message thread the console cannot go meanwhile.
    if (onMessageThread != nullptr)
        onMessageThread->handleAsyncUpdate();
}

//==============================================================================
ConsoleComponent::ConsoleComponent (PluginProcessor& p)
    : processor (p),
      link (std::make_shared<Link>())
{
    link->console = this;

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
    const auto over = recoloured (*normal, 0xcc);
    const auto down = normal->createCopy();
    const auto disabled = recoloured (*normal, 0x7f);
    trashButton->setImages (normal.get(), over.get(), down.get(), disabled.get(), normal.get(), over.get(), down.get(), nullptr);
    addAndMakeVisible (*trashButton);
    trashButton->setEdgeIndent (15);
    trashButton->setColour (juce::DrawableButton::backgroundColourId, juce::Colours::transparentBlack);
    trashButton->onClick = [this] { clearText(); };
}

ConsoleComponent::~ConsoleComponent()
{
    {
        const std::lock_guard<std::mutex> sl (link->mutex);
        link->console = nullptr;
    }
    masterReference.clear();
    cancelPendingUpdate();
}

void ConsoleComponent::resized()
{
    editor->setBounds (4, 0, getWidth() - 4, getHeight());

    const auto indent = trashButton->getEdgeIndent();
    trashButton->setBounds (getWidth() - (indent / 2 + indent) - 14, -(indent / 2), indent + 18, indent + 18);
}

spdlog::level::level_enum ConsoleComponent::getLastLevel() const
{
    const std::lock_guard<std::mutex> sl (lock);
    return lastLevel;
}

void ConsoleComponent::queue (Message message, spdlog::level::level_enum level, bool isSoul)
{
    const std::lock_guard<std::mutex> sl (lock);

    if (isSoul && shownPayloads.count (message.payload) > 0)
    {
        message.text.clear();
    }
    else
    {
        shownPayloads.insert (message.payload);
        payloadsById.emplace (message.id, message.payload);
    }

    lastLevel = level;

    if (message.payload.isEmpty())
        return;

    // A logger that outruns the message thread loses its oldest lines, never
    // its time: the queue stays bounded whatever the rate.
    pendingMessages.push_back (std::move (message));
    if (pendingMessages.size() > maxPendingMessages)
    {
        pendingMessages.pop_front();
        ++droppedMessages;
    }
}

void ConsoleComponent::handleAsyncUpdate()
{
    std::deque<Message> taken;
    size_t dropped = 0;
    {
        const std::lock_guard<std::mutex> sl (lock);
        taken.swap (pendingMessages);
        dropped = std::exchange (droppedMessages, 0);
    }

    juce::StringArray texts;
    texts.ensureStorageAllocated ((int) taken.size() + 1);

    if (dropped > 0)
    {
        Message line;
        line.text = droppedMessagesLine (dropped);
        texts.add (line.text);
        messages.push_back (std::move (line));
    }

    for (auto& message : taken)
    {
        texts.add (message.text);
        messages.push_back (std::move (message));
    }

    appendTexts (texts);

    if (auto* target = findParentComponentOfClass<LogLevelTarget>())
        target->setLastLogLevel (getLastLevel());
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
        if (length > maxCharacters)
        {
            restart = true;
            chunk.clear();
            length = 0;
        }
        chunk << text;
        length += text.length();
    }

    if (restart)
        document.replaceAllContent (chunk);
    else if (chunk.isNotEmpty())
        document.insertText (document.getNumCharacters(), chunk);
    else
        return;

    // Nobody undoes a log: keep no history of it.
    document.clearUndoHistory();
    editor->moveCaretToEnd (false);
}

void ConsoleComponent::clearText()
{
    {
        const std::lock_guard<std::mutex> sl (lock);
        payloadsById.clear();
        shownPayloads.clear();
    }
    messages.clear();
    editor->loadContent ({});
}

void ConsoleComponent::removeMessage (int id)
{
    // The message may still wait in the queue: it must not come back later.
    handleUpdateNowIfNeeded();

    const auto found = id < 0 ? messages.end()
                              : std::find_if (messages.begin(), messages.end(), [id] (const Message& m) { return m.id == id; });
    if (found != messages.end())
    {
        {
            const std::lock_guard<std::mutex> sl (lock);
            shownPayloads.erase (found->payload);
            payloadsById.erase (id);
        }
        messages.erase (found);
    }

    editor->loadContent ({});

    juce::StringArray texts;
    texts.ensureStorageAllocated ((int) messages.size());
    for (const auto& message : messages)
        texts.add (message.text);
    appendTexts (texts);
}

//==============================================================================
std::shared_ptr<ConsoleComponent::Sink> attachConsoleSink (PluginProcessor& processor, ConsoleComponent& console)
{
    auto sink = std::make_shared<ConsoleComponent::Sink> (&console);
    sink->set_pattern (ConsoleComponent::pattern);

    for (auto* logger : { processor.logger.get(), processor.soulLogger.get() })
    {
        if (logger == nullptr)
            continue;

        // The loggers' distributing sink takes sinks in and out while other
        // threads log; the logger's own list may only change before they do.
        if (auto dist = distributingSink (*logger))
            dist->add_sink (sink);
        else
            logger->sinks().push_back (sink);
    }
    return sink;
}

void detachConsoleSink (PluginProcessor& processor, const std::shared_ptr<ConsoleComponent::Sink>& sink)
{
    if (sink == nullptr)
        return;

    for (auto* logger : { processor.logger.get(), processor.soulLogger.get() })
    {
        if (logger == nullptr)
            continue;

        if (auto dist = distributingSink (*logger))
            dist->remove_sink (sink);

        auto& sinks = logger->sinks();
        sinks.erase (std::remove (sinks.begin(), sinks.end(), sink), sinks.end());
    }
}
} // namespace korvane
