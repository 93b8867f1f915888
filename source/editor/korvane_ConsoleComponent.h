#pragma once

#include "processors/korvane_ScriptSOULProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace korvane
{
class PluginProcessor;

namespace TokeniserFunctions
{
bool isInfoKeyword (const juce::String& word) noexcept;
bool isWarnKeyword (const juce::String& word) noexcept;
bool isErrorKeyword (const juce::String& word) noexcept;
} // namespace TokeniserFunctions

// The console page of the output panel: every line of the processor's loggers
// "korvane" and "soul", coloured by level, in a read-only code editor with a
// trash button that empties it.
class ConsoleComponent : public juce::Component,
                         public juce::AsyncUpdater,
                         public SOULMessageConsole
{
    struct Link;

public:
    // Tagged onto a SOUL compile error so that the console can take it away again.
    static constexpr const char* soulMessageIdTag = "__soul_log_msg_id__:";

    // The line format of every sink.
    static constexpr const char* pattern = "[%H:%M:%S.%e] [%l] %v";

    // Messages waiting for the message thread; beyond this many the oldest go,
    // and one line says how many went.
    static constexpr size_t maxPendingMessages = 4096;

    // The text restarts when it holds more characters than this.
    static constexpr int maxCharacters = 65536;

    struct Message
    {
        int id = -1;
        juce::String text;
        juce::String payload;
    };

    // The component among the console's ancestors that shows the level of the
    // newest message (the project view's status bar).
    class LogLevelTarget
    {
    public:
        virtual ~LogLevelTarget() = default;
        virtual void setLastLogLevel (spdlog::level::level_enum level) = 0;
    };

    class Tokeniser : public juce::CodeTokeniser
    {
    public:
        enum TokenType
        {
            tokenType_string = 0,
            tokenType_info,
            tokenType_warning,
            tokenType_error
        };

        int readNextToken (juce::CodeDocument::Iterator& source) override;
        juce::CodeEditorComponent::ColourScheme getDefaultColourScheme() override;
    };

    class Editor : public juce::CodeEditorComponent
    {
    public:
        using juce::CodeEditorComponent::CodeEditorComponent;
        void addPopupMenuItems (juce::PopupMenu& menu, const juce::MouseEvent* event) override;
    };

    // Receives log messages on whatever thread logs and hands them to the
    // console on the message thread. It may outlive the console, and then drops
    // every message.
    class Sink : public spdlog::sinks::base_sink<std::mutex>
    {
    public:
        explicit Sink (ConsoleComponent* console);

    protected:
        void sink_it_ (const spdlog::details::log_msg& msg) override;
        void flush_() override {}

    private:
        // What the console shares with its sinks, so that a logging thread never
        // reaches a console that is being destroyed.
        std::shared_ptr<Link> link;
    };

    explicit ConsoleComponent (PluginProcessor& processor);
    ~ConsoleComponent() override;

    void paint (juce::Graphics&) override {}
    void resized() override;

    // Message thread.
    void addText (const juce::String& text);
    void clearText();
    void removeMessage (int id) override;

    // What the console shows and holds; message thread.
    juce::String getText() const { return document.getAllContent(); }
    const std::vector<Message>& getMessages() const noexcept { return messages; }
    spdlog::level::level_enum getLastLevel() const;
    Editor& getEditor() noexcept { return *editor; }
    juce::DrawableButton& getTrashButton() noexcept { return *trashButton; }

    // Hands over what the sinks queued at once, as the next async update would.
    void handleAsyncUpdate() override;

private:
    friend class Sink;

    void queue (Message message, spdlog::level::level_enum level, bool isSoul);
    void appendTexts (const juce::StringArray& texts);

    PluginProcessor& processor;
    juce::CodeDocument document;
    std::unique_ptr<Editor> editor;
    std::unique_ptr<Tokeniser> tokeniser;
    std::unique_ptr<juce::DrawableButton> trashButton;
    std::deque<Message> pendingMessages;
    size_t droppedMessages = 0;
    std::vector<Message> messages;
    std::set<juce::String> shownPayloads;
    std::map<int, juce::String> payloadsById;
    spdlog::level::level_enum lastLevel = spdlog::level::info;
    std::shared_ptr<Link> link;
    mutable std::mutex lock;

    JUCE_DECLARE_WEAK_REFERENCEABLE (ConsoleComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleComponent)
};

// The console's sink on both of the processor's loggers, as the project view
// keeps it while it lives; detachConsoleSink takes it off both again.
std::shared_ptr<ConsoleComponent::Sink> attachConsoleSink (PluginProcessor& processor, ConsoleComponent& console);
void detachConsoleSink (PluginProcessor& processor, const std::shared_ptr<ConsoleComponent::Sink>& sink);
} // namespace korvane
