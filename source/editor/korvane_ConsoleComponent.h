#pragma once

#include "core/korvane_ConsoleLog.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <spdlog/spdlog.h>

#include <memory>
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

// The console page of the output panel: the processor's console log (every line
// of its loggers "korvane" and "soul" since the last clear), coloured by level,
// in a read-only code editor with a trash button that empties it. It shows the
// log from the moment it is made, what was logged before it included.
class ConsoleComponent : public juce::Component,
                         public ConsoleLog::View
{
public:
    static constexpr const char* soulMessageIdTag = ConsoleLog::soulMessageIdTag;

    // The text restarts when it holds more characters than this.
    static constexpr int maxCharacters = 65536;

    using Message = ConsoleLog::Message;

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

    explicit ConsoleComponent (PluginProcessor& processor);
    ~ConsoleComponent() override;

    void paint (juce::Graphics&) override {}
    void resized() override;
    void parentHierarchyChanged() override;

    // Message thread.
    void addText (const juce::String& text);
    // Empties the console: the log starts a new generation.
    void clearText();
    // Takes the SOUL message with this id out of the log, and so out of the text.
    void removeMessage (int id);

    // What the console shows and holds; message thread.
    juce::String getText() const { return document.getAllContent(); }
    const std::vector<Message>& getMessages() const noexcept { return messages; }
    spdlog::level::level_enum getLastLevel() const;
    Editor& getEditor() noexcept { return *editor; }
    juce::DrawableButton& getTrashButton() noexcept { return *trashButton; }

    // Shows what the log holds beyond what the console shows already.
    void consoleLogChanged() override;

private:
    void appendTexts (const juce::StringArray& texts);
    void showLevel();

    PluginProcessor& processor;
    ConsoleLog& log;
    ConsoleLog::Cursor cursor;
    spdlog::level::level_enum shownLevel = spdlog::level::off;
    juce::CodeDocument document;
    std::unique_ptr<Editor> editor;
    std::unique_ptr<Tokeniser> tokeniser;
    std::unique_ptr<juce::DrawableButton> trashButton;
    std::vector<Message> messages;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ConsoleComponent)
};
} // namespace korvane
