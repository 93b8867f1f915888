/*
 * Embeds a web page with a text editor in a JUCE component; the page runs in a helper process
 * whose window sits in an XEmbed socket. The socket object starts the helper the first time the
 * component is on screen, sends it scripts under numbered ids and matches the replies to stored
 * callbacks. Language and text set before the page reports that it has loaded wait in queues,
 * which that report flushes. Edits and key presses come back as messages and go out to the
 * listeners. The last language and text are remembered, so a helper started after a crash or hang
 * can be given them again.
 */
#include "editor/korvane_WebCodeEditorComponent.h"

#include "core/korvane_PluginProcessor.h"
#include "editor/webview/korvane_WebViewHelperProcess.h"

#include <map>
#include <string>

namespace korvane
{
namespace
{
// GDK's key symbols and modifier bits, as the helper reports them.
namespace gdk
{
constexpr uint32_t shiftMask = 1, controlMask = 4, altMask = 8;
// With Shift held, X reports the Tab key as isoLeftTab, so both symbols have to lead to the same
// key.
constexpr uint32_t tab = 0xff09, isoLeftTab = 0xfe20, returnKey = 0xff0d, escape = 0xff1b, backSpace = 0xff08;
constexpr uint32_t home = 0xff50, left = 0xff51, up = 0xff52, right = 0xff53, down = 0xff54, pageUp = 0xff55,
                   pageDown = 0xff56, end = 0xff57, insert = 0xff63, deleteKey = 0xffff;
// The digits kp0 to kp9 and the function keys f1 to f35 are consecutive, so keyPressFromGdk tests
// them as ranges from the two ends given here.
constexpr uint32_t kpEnter = 0xff8d, kpMultiply = 0xffaa, kpAdd = 0xffab, kpSubtract = 0xffad, kpDecimal = 0xffae,
                   kpDivide = 0xffaf, kp0 = 0xffb0, kp9 = 0xffb9, f1 = 0xffbe, f35 = 0xffe0;
} // namespace gdk

constexpr int extendedKey = 0x10000000; // JUCE's flag on Linux for keys without a character

// The text character is 0, which juce::KeyPress treats as a wildcard when comparing: such a key
// equals a press with the same code and modifiers whatever text that press carries.
juce::KeyPress key (int code, int modifiers) { return juce::KeyPress (code, juce::ModifierKeys (modifiers), 0); }

// Cancels the browser's own context menu. It is an attribute of the page's body, so it is lost
// with the page and has to be set again after each load.
const juce::String contextMenuSuppression = "document.body.setAttribute ('oncontextmenu', 'event.preventDefault();');";

// Uses the processor's logger when the component sits inside that processor's editor and the
// logger exists, otherwise JUCE's global log. The lookup goes up through the parents, so a
// component outside an editor takes the second way.
void logHelperFailure (juce::Component& component, const juce::String& message)
{
    if (auto* editor = component.findParentComponentOfClass<juce::AudioProcessorEditor>())
        if (auto* processor = dynamic_cast<PluginProcessor*> (editor->getAudioProcessor()))
            if (processor->logger != nullptr)
            {
                // The message is passed as an argument and not as the format, so braces in it are
                // not read as placeholders.
                processor->logger->error ("{}", message.toStdString());
                return;
            }

    juce::Logger::writeToLog (message);
}
} // namespace

//==============================================================================
// The embedded view: an XEmbed socket holding the helper's plug, and the helper.
class WebCodeEditorComponent::Pimpl : public juce::XEmbedComponent,
                                      public WebViewHelperProcess::Callbacks,
                                      private juce::ComponentMovementWatcher
{
public:
    // The embedded view may take the keyboard focus (true) but may not resize this component
    // (false); its bounds come from the owner. The watcher observes the owner and not this object,
    // which has no parent while hidden.
    explicit Pimpl (WebCodeEditorComponent& o)
        : juce::XEmbedComponent (true, false), juce::ComponentMovementWatcher (&o), owner (o)
    {
    }

    ~Pimpl() override
    {
        // The helper holds this object as its callback target, so it goes before the maps that
        // those callbacks use.
        helper.reset();
        failPendingCalls();
    }

    // An opaque token, compared but not dereferenced, by which keyPressedInternal recognises
    // presses from the current view.
    void* getViewIdentity() { return this; }
    int getProcessId() const { return helper != nullptr ? helper->getProcessId() : 0; }
    // A running helper is not enough: until its page has sent editorDidLoad, the page's functions
    // cannot be counted on, and the setters queue instead.
    bool isReady() const { return helper != nullptr && pageReady; }

    using Completion = std::function<void (bool succeeded, const juce::String& result)>;

    void evaluate (const juce::String& javaScript, Completion onDone)
    {
        // Without a helper no reply would ever come, so the completion is posted as failed. It
        // does not run inside this call, and the caller need not be ready for it yet.
        if (helper == nullptr)
        {
            runLater (std::move (onDone));
            return;
        }

        const auto id = nextId++;
        // Calls without a completion use up an id but leave no entry, so their replies are dropped
        // in evaluated().
        if (onDone != nullptr)
            completions[id] = std::move (onDone);
        helper->evaluate (id, javaScript);
    }

    void snapshot (std::function<void (const juce::Image&)> onImage)
    {
        // With no helper the caller gets a null image, posted to the message thread, provided the
        // component still exists by then.
        if (helper == nullptr)
        {
            juce::MessageManager::callAsync ([weak = juce::WeakReference<WebCodeEditorComponent> (&owner), onImage]
            {
                if (weak != nullptr && weak->pimpl != nullptr && onImage != nullptr)
                    onImage ({});
            });
            return;
        }

        const auto id = nextId++;
        snapshots[id] = std::move (onImage);
        helper->snapshot (id);
    }

    // The text the page holds, to give a restarted helper.
    juce::String lastLanguage, lastValue;

private:
    // The native window follows whether the component is on screen: XEmbed itself
    // keeps the window up even when the component is hidden.
    void componentMovedOrResized (bool, bool) override {}
    void componentPeerChanged() override { updateShowing(); }
    void componentVisibilityChanged() override { updateShowing(); }

    // Brings the socket and the helper in line with the owner's visibility. Having a parent is the
    // record of the current state, so repeated notifications change nothing. Hiding only takes the
    // socket out of the owner; the helper and its page keep running and are there again at the
    // next showing.
    void updateShowing()
    {
        const bool showing = owner.isShowing() && owner.getPeer() != nullptr;

        if (showing && getParentComponent() == nullptr)
        {
            owner.addAndMakeVisible (this);
            setBounds (owner.getLocalBounds());
        }
        else if (! showing && getParentComponent() != nullptr)
        {
            owner.removeChildComponent (this);
        }

        // Also the retry: if an earlier start failed or the helper has gone, the next change of
        // visibility or peer that finds the owner showing tries again.
        if (showing && helper == nullptr)
            startHelper();
    }

    void startHelper()
    {
        const auto page = getPageFile();
        if (! page.existsAsFile())
            return;

        // Kept in a local until it has started, so that a non-null helper means one whose start
        // succeeded. On failure it is destroyed on return.
        auto process = std::make_unique<WebViewHelperProcess> (*this);
        juce::String error;
        if (! process->start (getHostWindowID(), error))
        {
            logHelperFailure (owner, error);
            return;
        }

        helper = std::move (process);
        pageReady = false;

        if (restarting)
        {
            // A new page knows nothing: give it what the old one showed.
            if (lastLanguage.isNotEmpty())
                owner.pendingLanguages.push_front (lastLanguage);
            // Put at the front, so that texts queued since the old page went away are applied
            // after it and the newest one stays. The queues are sent when the new page reports
            // editorDidLoad.
            owner.pendingValues.push_front (lastValue);
        }

        helper->load (page);
    }

    void failPendingCalls()
    {
        // Both maps are emptied before anything is posted, so each waiting call is failed once,
        // and calls made by the callbacks later go into fresh maps. The explicit clear is needed
        // because a moved-from map has no guaranteed content.
        auto done = std::move (completions);
        auto images = std::move (snapshots);
        completions.clear();
        snapshots.clear();

        for (auto& [id, callback] : done)
            runLater (std::move (callback));


        for (auto& [id, callback] : images)
            juce::MessageManager::callAsync ([weak = juce::WeakReference<WebCodeEditorComponent> (&owner), callback]
            {
                if (weak != nullptr && weak->pimpl != nullptr && callback != nullptr)
                    callback ({});
            });
    }

    // A call that could not reach the page still completes, as having failed.
    void runLater (Completion callback)
    {
        if (callback == nullptr)
            return;

        // The weak reference is checked when the message arrives: if the component has been
        // deleted in between, the callback is dropped instead of run.
        juce::MessageManager::callAsync ([weak = juce::WeakReference<WebCodeEditorComponent> (&owner), callback]
        {
            if (weak != nullptr && weak->pimpl != nullptr)
                callback (false, {});
        });
    }

    //==============================================================================
    void pageCommitted (const juce::String& url) override { owner.pageAboutToLoad (url); }

    void pageFinished (const juce::String& url) override
    {
        // Tells whether the owner, and with it this object, outlived the call below. It has to be
        // tested before helper, which is a member of this object.
        const juce::WeakReference<WebCodeEditorComponent> weak (&owner);
        owner.pageFinishedLoading (url);
        if (weak != nullptr && helper != nullptr)
            helper->evaluate (nextId++, contextMenuSuppression);
    }

    void scriptMessage (const juce::String& json) override
    {
        // Parsed once: a change message carries the whole text.
        const auto body = juce::JSON::parse (json);
        if (body.getProperty ("name", {}).toString() == "editorDidLoad")
        {
            // Only the first message of each page counts.
            if (pageReady)
                return;
            // Set before the message is passed on: the owner flushes its queues in response, and
            // the setters would queue everything again if isReady() were still false.
            pageReady = true;
        }

        owner.handleScriptMessage (body);
    }

    void keyPressed (uint32_t keySymbol, uint32_t state, juce::juce_wchar character) override
    {
        // Passes the view's identity along, since the owner ignores presses that do not come from
        // its current view.
        owner.keyPressedInternal (keyPressFromGdk (keySymbol, state, character), getViewIdentity());
    }

    void evaluated (uint32_t id, bool succeeded, const juce::String& result) override
    {
        // An unknown id is normal: it belongs to a call made without a completion, such as the
        // context menu script.
        const auto found = completions.find (id);
        if (found == completions.end())
            return;

        // Taken out of the map before it runs, so the callback may start further calls, and
        // nothing of this object is touched after it.
        auto callback = std::move (found->second);
        completions.erase (found);
        callback (succeeded, result);
    }

    void snapshotTaken (uint32_t id, const juce::MemoryBlock& png) override
    {
        const auto found = snapshots.find (id);
        if (found == snapshots.end())
            return;

        auto callback = std::move (found->second);
        snapshots.erase (found);

        juce::Image image;
        // A block of four bytes or fewer is not decoded. The callback still runs, with a null
        // image, as it does when decoding fails.
        if (png.getSize() > 4)
            image = juce::ImageFileFormat::loadFrom (png.getData(), png.getSize());
        if (callback != nullptr)
            callback (image);
    }

    // Clears up after a helper that has ended. An exit in order stops there. After a crash the
    // next helper waits until the component is next shown, which avoids a loop of crashes; after a
    // hang it is started at once if the component is showing.
    void helperExited (bool inOrder) override
    {
        // Must be read before the next line destroys the helper that knows it.
        const auto hung = helper != nullptr && helper->hasStoppedAnswering();
        helper.reset();
        pageReady = false;
        failPendingCalls();

        if (inOrder)
            return;

        restarting = true;
        // Detaches the old helper's window from the socket, leaving it free for the next helper's.
        removeClient();

        if (! hung)
        {
            logHelperFailure (owner, "The code editor's web view stopped unexpectedly; it starts again when the editor is next shown.");
            return;
        }

        // A hung helper is no crash that would come back at once: a new one
        // starts straight away, once the old one's callbacks have returned.
        logHelperFailure (owner, "The code editor's web view stopped answering and was started again.");
        juce::MessageManager::callAsync ([weak = juce::WeakReference<WebCodeEditorComponent> (&owner)]
        {
            if (weak != nullptr && weak->pimpl != nullptr)
                weak->pimpl->updateShowing();
        });
    }

    WebCodeEditorComponent& owner;
    // Null before the first showing, after a failed start and after an exit.
    std::unique_ptr<WebViewHelperProcess> helper;
    bool pageReady = false;
    // Set by the first exit out of order and kept from then on, so every later start hands over
    // the remembered language and text.
    bool restarting = false;
    // Shared by scripts and snapshots and not reset for a new helper. A script sent first gets 1
    // and a snapshot after it gets 2, so a reply fits one map only.
    uint32_t nextId = 1;
    std::map<uint32_t, Completion> completions;
    std::map<uint32_t, std::function<void (const juce::Image&)>> snapshots;
};

//==============================================================================
WebCodeEditorComponent::WebCodeEditorComponent()
{
    // A promise to JUCE that paint() covers the whole area, which its fill with a solid colour
    // keeps.
    setOpaque (true);
    pimpl = std::make_unique<Pimpl> (*this);
}

WebCodeEditorComponent::~WebCodeEditorComponent()
{
    // Cleared first, so that callbacks already posted to the message thread find a null reference
    // and do nothing.
    masterReference.clear();
    listeners.clear();
    pimpl.reset();
}

void WebCodeEditorComponent::addListener (WebCodeEditorComponentListener* listener) { listeners.add (listener); }
void WebCodeEditorComponent::removeListener (WebCodeEditorComponentListener* listener) { listeners.remove (listener); }

void WebCodeEditorComponent::setModelLanguage (const juce::String& language)
{
    // Remembered even when the call is only queued, so a restarted helper gets the latest choice.
    pimpl->lastLanguage = language;

    if (! pimpl->isReady())
    {
        pendingLanguages.push_back (language);
        return;
    }

    callPage ("setModelLanguage (\"" + language + "\")", {});
}

void WebCodeEditorComponent::setEditorValue (const juce::String& text, std::function<void()> onDone)
{
    pimpl->lastValue = text;

    if (! pimpl->isReady())
    {
        pendingValues.push_back (text);
        return;
    }

    callPage ("setEditorValue (`" + escapeForTemplateLiteral (text) + "`);", std::move (onDone));
}

void WebCodeEditorComponent::undo (std::function<void()> onDone) { callPage ("undo()", std::move (onDone)); }
void WebCodeEditorComponent::redo (std::function<void()> onDone) { callPage ("redo()", std::move (onDone)); }
void WebCodeEditorComponent::increaseFontSize (std::function<void()> onDone) { callPage ("increaseFontSize()", std::move (onDone)); }
void WebCodeEditorComponent::decreaseFontSize (std::function<void()> onDone) { callPage ("decreaseFontSize()", std::move (onDone)); }

void WebCodeEditorComponent::snapshot (std::function<void (const juce::Image&)> onImage) { pimpl->snapshot (std::move (onImage)); }

void WebCodeEditorComponent::callPage (const juce::String& javaScript, std::function<void()> onDone)
{
    // An empty function must stay empty: wrapped in the lambda it would count as a completion and
    // be called. When there is one, it runs whether the script succeeded or failed.
    if (onDone == nullptr)
        pimpl->evaluate (javaScript, {});
    else
        pimpl->evaluate (javaScript, [onDone] (bool, const juce::String&) { onDone(); });
}

// Unlike the setters this does not wait for the page: the script goes straight to a running
// helper, and without one the result is a failure.
void WebCodeEditorComponent::evaluateJavaScript (const juce::String& javaScript,
                                                 std::function<void (bool succeeded, const juce::String& result)> onResult)
{
    pimpl->evaluate (javaScript, std::move (onResult));
}

int WebCodeEditorComponent::getHelperProcessId() const { return pimpl->getProcessId(); }

void WebCodeEditorComponent::flushPending()
{
    // The queues are moved out before the loops because the setters append to them whenever the
    // page is not ready. Languages go first, then the texts in the order they were set, so the
    // last text is the one that remains.
    auto languages = std::move (pendingLanguages);
    auto values = std::move (pendingValues);
    pendingLanguages.clear();
    pendingValues.clear();

    for (auto& language : languages)
        setModelLanguage (language);
    for (auto& value : values)
        setEditorValue (value, {});
}

void WebCodeEditorComponent::handleScriptMessage (const juce::var& body)
{
    if (! body.isObject())
        return;

    const auto name = body.getProperty ("name", {});
    if (! name.isString())
        return;

    if (name == "editorDidLoad")
    {
        // Listeners hear of the load once in the component's life. A page loaded by a restarted
        // helper only gets its queues flushed.
        const bool first = ! pageLoaded;
        pageLoaded = true;
        const juce::WeakReference<WebCodeEditorComponent> weak (this);

        if (first)
            listeners.call ([this] (auto& l) { l.editorDidLoad (this); });

        // A listener may have deleted the component during the call above.
        if (weak != nullptr)
            flushPending();
    }
    else if (name == "editorDidChangeModelContent")
    {
        const auto value = body.getProperty ("value", {});
        if (! value.isString())
            return;

        // Keeps up with what the user types, so a restarted helper shows the edited text and not
        // the one last set from here.
        pimpl->lastValue = value.toString();
        listeners.call ([this, &value] (auto& l) { l.editorValueChanged (this, value.toString()); });
    }
    else if (name == "onContextMenu")
    {
        // A request for the context menu travels to the listeners as a key press with code -1.
        keyPressedInternal (juce::KeyPress (-1, juce::ModifierKeys (0x22), 0), pimpl->getViewIdentity());
    }
    else if (name == "editorDidPressCommandKey")
    {
        // Comes after the edits of every key typed before it.
        const auto keyName = body.getProperty ("key", {}).toString();
        // Accepts exactly one of these five lower-case letters; an empty, longer or upper-case
        // name is dropped.
        if (keyName.length() == 1 && juce::String ("srqno").containsChar (keyName[0]))
            keyPressedInternal (key (keyName[0], juce::ModifierKeys::commandModifier), pimpl->getViewIdentity());
    }
    else if (name == "editorDidPressEscapeKey")
    {
        keyPressedInternal (juce::KeyPress (juce::KeyPress::escapeKey, juce::ModifierKeys(), 0), pimpl->getViewIdentity());
    }
}

// Tells the listeners of every press from the current view, then returns whether it counts as
// handled. The result does not depend on what the listeners did, and a null or different view
// gives false without telling them.
bool WebCodeEditorComponent::keyPressedInternal (const juce::KeyPress& keyPress, void* view)
{
    if (view == nullptr || view != pimpl->getViewIdentity())
        return false;

    listeners.call ([this, &keyPress] (auto& l) { l.editorKeyPressed (this, keyPress); });

    using juce::ModifierKeys;
    const int command = ModifierKeys::commandModifier;
    const juce::KeyPress handled[] = {
        key ('q', command),
        key ('s', command),
        key ('z', command),
        key ('z', command | ModifierKeys::shiftModifier),
        key ('+', command),
        key ('+', command | ModifierKeys::shiftModifier),
        key ('-', command),
        key ('=', command),
        key (juce::KeyPress::escapeKey, 0),
    };

    // The modifiers must match exactly: Command+Z and Command+Shift+Z are both listed, but
    // Command+Shift+S is not and falls through to the test below.
    for (const auto& k : handled)
        if (keyPress == k)
            return true;

    const auto mods = keyPress.getModifiers();
    // Command with Alt counts as handled whatever the key. The Ctrl part matters only where
    // Command is a separate key; on Linux the two are the same bit, so plain Ctrl+T gives false
    // and Ctrl+Alt+T true.
    return mods.isCommandDown() && (mods.isAltDown() || (ModifierKeys::ctrlModifier != ModifierKeys::commandModifier && mods.isCtrlDown()));
}

void WebCodeEditorComponent::paint (juce::Graphics& g) { g.fillAll (juce::Colours::darkgrey); }

void WebCodeEditorComponent::resized()
{
    pimpl->setBounds (getLocalBounds());
    repaint();
}

// Claims every press that JUCE delivers here, so none travels on to the parent components.
bool WebCodeEditorComponent::keyPressed (const juce::KeyPress&) { return true; }

void WebCodeEditorComponent::pageAboutToLoad (const juce::String&) {}
void WebCodeEditorComponent::pageFinishedLoading (const juce::String&) {}

juce::File WebCodeEditorComponent::getPageFile()
{
    const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    // Looks beside the executable's folder first: for /app/bin/tool that is /app/Resources, and
    // the fallback below is /app/bin/Resources. If neither has the page, this first path is
    // returned, so callers must check that it exists.
    const auto page = folder.getSiblingFile ("Resources").getChildFile ("monaco-editor-release").getChildFile ("index.html");

    // A plug-in bundle carries its resources inside itself.
    if (! page.existsAsFile())
    {
        const auto inBundle = folder.getChildFile ("Resources").getChildFile ("monaco-editor-release").getChildFile ("index.html");
        if (inBundle.existsAsFile())
            return inBundle;
    }

    return page;
}

juce::String WebCodeEditorComponent::escapeForTemplateLiteral (const juce::String& text)
{
    // Built as bytes: appending to a juce::String looks for its end every time,
    // which made a long text take minutes. The escaped characters are all ASCII,
    // and ASCII bytes never occur inside a longer UTF-8 sequence.
    const auto* utf8 = text.toRawUTF8();
    const auto size = text.getNumBytesAsUTF8();

    std::string escaped;
    // Leaves room for some escapes without growing: 1600 bytes of text reserve 1716. More escapes
    // than that only cost a reallocation.
    escaped.reserve (size + size / 16 + 16);

    for (size_t i = 0; i < size; ++i)
    {
        const auto c = utf8[i];
        // A backtick would end the literal, a dollar sign could begin a substitution and a
        // backslash would start an escape. So ${x} becomes \${x} and reaches the editor as the
        // text ${x}.
        if (c == '\\' || c == '`' || c == '$' || c == '"')
            escaped.push_back ('\\');
        escaped.push_back (c);
    }

    return juce::String::fromUTF8 (escaped.data(), (int) escaped.size());
}

// Turns a GDK key event into the key press JUCE would report. The code starts as the typed
// character, and the symbol overrides it for keys whose character is missing or unsuitable.
juce::KeyPress WebCodeEditorComponent::keyPressFromGdk (uint32_t sym, uint32_t state, juce::juce_wchar character)
{
    int modifiers = 0;
    if ((state & gdk::shiftMask) != 0) modifiers |= juce::ModifierKeys::shiftModifier;
    if ((state & gdk::controlMask) != 0) modifiers |= juce::ModifierKeys::ctrlModifier;
    if ((state & gdk::altMask) != 0) modifiers |= juce::ModifierKeys::altModifier;

    int code = (int) character;
    // Control characters below 0x20 are not text.
    bool hasText = character >= 0x20;

    // The same codes JUCE's own Linux windows give these keys.
    switch (sym)
    {
        case gdk::kpAdd: code = '+'; break;
        case gdk::kpSubtract: code = '-'; break;
        case gdk::kpMultiply: code = '*'; break;
        case gdk::kpDivide: code = '/'; break;
        case gdk::kpDecimal: code = '.'; break;
        case gdk::tab: case gdk::isoLeftTab: code = juce::KeyPress::tabKey; hasText = false; break;
        case gdk::returnKey: case gdk::kpEnter: code = juce::KeyPress::returnKey; hasText = false; break;
        case gdk::escape: code = juce::KeyPress::escapeKey; hasText = false; break;
        case gdk::backSpace: code = juce::KeyPress::backspaceKey; hasText = false; break;
        case gdk::home: case gdk::left: case gdk::up: case gdk::right: case gdk::down: case gdk::pageUp:
        case gdk::pageDown: case gdk::end: case gdk::insert: case gdk::deleteKey:
            // JUCE's code is the symbol's low byte with the flag: Home, 0xff50, becomes
            // 0x10000050.
            code = (int) (sym & 0xff) | extendedKey;
            hasText = false;
            break;
        default:
            // Keypad digits become ordinary ones: 0xffb5 gives '5'.
            if (sym >= gdk::kp0 && sym <= gdk::kp9)
                code = '0' + (int) (sym - gdk::kp0);
            else if (sym >= gdk::f1 && sym <= gdk::f35)
            {
                code = (int) (sym & 0xff) | extendedKey;
                hasText = false;
            }
            else if (code == 0 && sym < 0x100)
                code = (int) sym;
            break;
    }

    // Shift+Z arrives as 'Z' (90) and gets the code 'z' (122); the shift bit and the text
    // character keep the difference. Flagged codes lie above this range and are left alone.
    if (code > 0 && code < 256)
        code = (int) juce::CharacterFunctions::toLowerCase ((juce::juce_wchar) code);

    const bool commandDown = (modifiers & juce::ModifierKeys::commandModifier) != 0;
    // A press with Command held is a shortcut and carries no text, even if the event named a
    // character.
    return juce::KeyPress (code, juce::ModifierKeys (modifiers), hasText && ! commandDown ? character : 0);
}
} // namespace korvane
