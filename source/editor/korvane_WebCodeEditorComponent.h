#pragma once

#include <juce_gui_extra/juce_gui_extra.h>

#include <deque>
#include <functional>
#include <memory>

namespace korvane
{
class WebCodeEditorComponent;

class WebCodeEditorComponentListener
{
public:
    virtual ~WebCodeEditorComponentListener() = default;
    virtual void editorDidLoad (WebCodeEditorComponent* editor) = 0;
    virtual void editorValueChanged (WebCodeEditorComponent* editor, const juce::String& value) = 0;
    virtual void editorKeyPressed (WebCodeEditorComponent* editor, const juce::KeyPress& key) = 0;
};

// The code-editor page in a web view. The view runs in the korvane-webview helper
// process, embedded here; the helper is started when the component is first
// shown, started again at the next show after it crashed, and ended with the
// component. Message thread only.
class WebCodeEditorComponent : public juce::Component
{
public:
    WebCodeEditorComponent();
    ~WebCodeEditorComponent() override;

    void addListener (WebCodeEditorComponentListener* listener);
    void removeListener (WebCodeEditorComponentListener* listener);

    void setModelLanguage (const juce::String& language);
    void setEditorValue (const juce::String& text, std::function<void()> onDone);
    void undo (std::function<void()> onDone);
    void redo (std::function<void()> onDone);
    void increaseFontSize (std::function<void()> onDone);
    void decreaseFontSize (std::function<void()> onDone);

    // Evaluates any script in the page; `onResult` hears whether it ran and its
    // result as text. For tests and tools.
    void evaluateJavaScript (const juce::String& javaScript,
                             std::function<void (bool succeeded, const juce::String& result)> onResult);

    // A picture of the web view, handed over later on the message thread; a null
    // image when none could be taken.
    void snapshot (std::function<void (const juce::Image&)> onImage);

    // A key the web view saw; `view` tells which view it came from. True when the
    // program takes the key for itself.
    bool keyPressedInternal (const juce::KeyPress& key, void* view);

    void paint (juce::Graphics& g) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress& key) override;

    virtual void pageAboutToLoad (const juce::String& url);
    virtual void pageFinishedLoading (const juce::String& url);

    bool isPageLoaded() const { return pageLoaded; }
    // The helper's process id while it runs (0 otherwise), for measuring its cost.
    int getHelperProcessId() const;

    // "index.html" in "monaco-editor-release" of the "Resources" folder beside
    // the folder of the program (or of the plug-in library).
    static juce::File getPageFile();
    // The text as it goes between the backticks of a template literal.
    static juce::String escapeForTemplateLiteral (const juce::String& text);
    // The key press a GDK key symbol, modifier state and character stand for.
    static juce::KeyPress keyPressFromGdk (uint32_t keySymbol, uint32_t state, juce::juce_wchar character);

    class Pimpl;

private:
    friend class Pimpl;
    void handleScriptMessage (const juce::var& body);
    void callPage (const juce::String& javaScript, std::function<void()> onDone);
    void flushPending();

    bool pageLoaded = false;
    std::deque<juce::String> pendingLanguages;
    std::deque<juce::String> pendingValues;
    std::unique_ptr<Pimpl> pimpl;
    juce::ListenerList<WebCodeEditorComponentListener> listeners;

    JUCE_DECLARE_WEAK_REFERENCEABLE (WebCodeEditorComponent)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (WebCodeEditorComponent)
};
} // namespace korvane
