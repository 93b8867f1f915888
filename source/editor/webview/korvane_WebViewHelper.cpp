// korvane-webview: one WebKit web view in a GTK plug, embedded into a window of
// the program and driven by it over a socket (see korvane_WebViewProtocol.h).
//
//     korvane-webview --socket FD --embed WINDOW-ID
//
// The web view lives in its own process because GTK and WebKit cannot share a
// process with the program's own toolkit, least of all inside a plug-in host.
// The helper ends when the socket closes, so it never outlives the program.

#include "editor/webview/korvane_WebViewProtocol.h"

#include <cairo.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>
#include <webkit2/webkit2.h>
#include <X11/Xlib.h>

#include <algorithm>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace korvane::webview
{
class WebViewHelper
{
public:
    WebViewHelper (int socketFd, unsigned long embedWindow) : fd (socketFd), socketWindow ((Window) embedWindow)
    {
        fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) | O_NONBLOCK);
        // The web processes WebKit starts must not hold the program's socket open.
        fcntl (fd, F_SETFD, FD_CLOEXEC);

        plug = gtk_plug_new ((Window) embedWindow);
        g_signal_connect (plug, "destroy", G_CALLBACK (onPlugDestroyed), this);

        contentManager = webkit_user_content_manager_new();
        g_signal_connect (contentManager, "script-message-received::observe", G_CALLBACK (onScriptMessage), this);
        webkit_user_content_manager_register_script_message_handler (contentManager, "observe");

        view = WEBKIT_WEB_VIEW (webkit_web_view_new_with_user_content_manager (contentManager));
        g_object_unref (contentManager);

        // Dark behind the page, as the program paints around it.
        GdkRGBA background { 30.0 / 255.0, 30.0 / 255.0, 30.0 / 255.0, 1.0 };
        webkit_web_view_set_background_color (view, &background);

        g_signal_connect (view, "load-changed", G_CALLBACK (onLoadChanged), this);
        g_signal_connect (view, "decide-policy", G_CALLBACK (onDecidePolicy), this);
        g_signal_connect (view, "context-menu", G_CALLBACK (onContextMenu), this);
        g_signal_connect (view, "key-press-event", G_CALLBACK (onKeyPress), this);
        g_signal_connect (view, "web-process-terminated", G_CALLBACK (onWebProcessTerminated), this);

        gtk_container_add (GTK_CONTAINER (plug), GTK_WIDGET (view));

        channel = g_io_channel_unix_new (fd);
        g_io_channel_set_encoding (channel, nullptr, nullptr);
        readWatch = g_io_add_watch (channel, (GIOCondition) (G_IO_IN | G_IO_HUP | G_IO_ERR), onReadable, this);

        followSocketSize();
        gtk_widget_show_all (plug);
        send (Message::ready, withId ((uint32_t) getpid()));
    }

    ~WebViewHelper()
    {
        gdk_window_remove_filter (nullptr, onXEvent, this);
        if (readWatch != 0)
            g_source_remove (readWatch);
        if (writeWatch != 0)
            g_source_remove (writeWatch);
        g_io_channel_unref (channel);
    }

    int run()
    {
        gtk_main();

        // A web process left to itself goes on loading the page after the
        // helper is gone, and logs each load it can no longer make as "WebKit
        // encountered an internal error" (editors closed while their page still
        // loads, as a host's preset switches do). It ends first, by our hand.
        g_signal_handlers_disconnect_by_func (view, (gpointer) onWebProcessTerminated, this);
        webkit_web_view_terminate_web_process (view);

        if (socketOpen)
        {
            send (Message::exiting);
            flushBlocking();
        }

        return exitCode;
    }

private:
    void stop (int code)
    {
        exitCode = code;
        if (gtk_main_level() > 0)
            gtk_main_quit();
    }

    //==============================================================================
    // The plug keeps the size of the window it is embedded in. The program sizes
    // the plug as well, but misses the plug's own first resize when the two
    // cross, and the view then stays at its default size in a corner.
    void followSocketSize()
    {
        auto* display = gdk_display_get_default();
        auto* xDisplay = GDK_DISPLAY_XDISPLAY (display);
        gdk_window_add_filter (nullptr, onXEvent, this);

        gdk_x11_display_error_trap_push (display);
        XWindowAttributes attributes {};
        if (XGetWindowAttributes (xDisplay, socketWindow, &attributes) != 0)
        {
            XSelectInput (xDisplay, socketWindow, attributes.your_event_mask | StructureNotifyMask);
            resizeToSocket (attributes.width, attributes.height);
        }
        gdk_x11_display_error_trap_pop_ignored (display);
    }

    void resizeToSocket (int width, int height)
    {
        const auto scale = std::max (1, gtk_widget_get_scale_factor (plug));
        if (width >= scale && height >= scale)
            gtk_window_resize (GTK_WINDOW (plug), width / scale, height / scale);
    }

    static GdkFilterReturn onXEvent (GdkXEvent* native, GdkEvent*, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        const auto& event = *static_cast<XEvent*> (native);
        if (event.type == ConfigureNotify && event.xconfigure.window == self.socketWindow)
            self.resizeToSocket (event.xconfigure.width, event.xconfigure.height);
        return GDK_FILTER_CONTINUE;
    }

    //==============================================================================
    void send (Message type, std::string_view payload = {})
    {
        if (! socketOpen)
            return;

        outgoing += makeFrame (type, payload);
        flush();

        if (! outgoing.empty() && writeWatch == 0)
            writeWatch = g_io_add_watch (channel, G_IO_OUT, onWritable, this);
    }

    void flush()
    {
        while (! outgoing.empty())
        {
            const auto written = ::send (fd, outgoing.data(), outgoing.size(), MSG_NOSIGNAL);
            if (written > 0)
            {
                outgoing.erase (0, (size_t) written);
                continue;
            }

            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;

            socketOpen = false;
            outgoing.clear();
            stop (0);
            return;
        }
    }

    // The last words before the process ends; the program may be slow to read.
    void flushBlocking()
    {
        fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) & ~O_NONBLOCK);
        flush();
    }

    static gboolean onWritable (GIOChannel*, GIOCondition, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        self.flush();

        if (self.outgoing.empty())
        {
            self.writeWatch = 0;
            return G_SOURCE_REMOVE;
        }

        return G_SOURCE_CONTINUE;
    }

    static gboolean onReadable (GIOChannel*, GIOCondition, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        char buffer[65536];

        for (;;)
        {
            const auto got = ::read (self.fd, buffer, sizeof (buffer));
            if (got > 0)
            {
                self.reader.append (buffer, (size_t) got);
                continue;
            }

            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;

            // The program closed its end: it is gone or done with us.
            self.socketOpen = false;
            self.readWatch = 0;
            self.stop (0);
            return G_SOURCE_REMOVE;
        }

        Message type;
        std::string payload;
        while (self.reader.next (type, payload))
            self.handle (type, payload);

        if (self.reader.broken)
        {
            self.readWatch = 0;
            self.stop (2);
            return G_SOURCE_REMOVE;
        }

        return G_SOURCE_CONTINUE;
    }

    void handle (Message type, const std::string& payload)
    {
        switch (type)
        {
            case Message::load:
            {
                const auto split = payload.find ('\0');
                pageUrl = payload.substr (0, split);
                readableFolder = split == std::string::npos ? std::string() : payload.substr (split + 1);
                if (! readableFolder.empty() && readableFolder.back() != '/')
                    readableFolder += '/';

                webkit_web_view_stop_loading (view);
                webkit_web_view_load_uri (view, pageUrl.c_str());
                break;
            }

            case Message::evaluate:
            {
                auto* request = new Request { this, readU32 (payload) };
                const auto script = payload.size() > 4 ? payload.substr (4) : std::string();
                webkit_web_view_evaluate_javascript (view, script.data(), (gssize) script.size(), nullptr, nullptr,
                                                     nullptr, onEvaluated, request);
                break;
            }

            case Message::snapshot:
                webkit_web_view_get_snapshot (view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                                              nullptr, onSnapshot, new Request { this, readU32 (payload) });
                break;

            case Message::quit:
                stop (0);
                break;

            default:
                break;
        }
    }

    //==============================================================================
    struct Request
    {
        WebViewHelper* helper;
        uint32_t id;
    };

    static void onEvaluated (GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* request = static_cast<Request*> (data);
        GError* error = nullptr;
        auto* value = webkit_web_view_evaluate_javascript_finish (WEBKIT_WEB_VIEW (source), result, &error);

        std::string text;
        if (value != nullptr)
        {
            if (! jsc_value_is_undefined (value) && ! jsc_value_is_null (value))
            {
                auto* str = jsc_value_to_string (value);
                text = str != nullptr ? str : "";
                g_free (str);
            }
            g_object_unref (value);
        }
        else if (error != nullptr)
        {
            text = error->message;
        }

        std::string rest (1, value != nullptr ? '\1' : '\0');
        rest += text;
        request->helper->send (Message::evaluated, withId (request->id, rest));

        if (error != nullptr)
            g_error_free (error);
        delete request;
    }

    static cairo_status_t appendPng (void* closure, const unsigned char* data, unsigned int length)
    {
        static_cast<std::string*> (closure)->append ((const char*) data, length);
        return CAIRO_STATUS_SUCCESS;
    }

    static void onSnapshot (GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* request = static_cast<Request*> (data);
        auto* surface = webkit_web_view_get_snapshot_finish (WEBKIT_WEB_VIEW (source), result, nullptr);

        std::string png;
        if (surface != nullptr)
        {
            if (cairo_surface_write_to_png_stream (surface, appendPng, &png) != CAIRO_STATUS_SUCCESS)
                png.clear();
            cairo_surface_destroy (surface);
        }

        request->helper->send (Message::snapshotTaken, withId (request->id, png));
        delete request;
    }

    //==============================================================================
    static void onPlugDestroyed (GtkWidget*, gpointer data)
    {
        // The program's window went away under us.
        static_cast<WebViewHelper*> (data)->stop (0);
    }

    static void onLoadChanged (WebKitWebView* view, WebKitLoadEvent event, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        const auto* uri = webkit_web_view_get_uri (view);
        const std::string url = uri != nullptr ? uri : "";

        if (event == WEBKIT_LOAD_COMMITTED)
            self.send (Message::committed, url);
        else if (event == WEBKIT_LOAD_FINISHED)
            self.send (Message::finished, url);
    }

    // The page may navigate only inside the folder it was given.
    static gboolean onDecidePolicy (WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);

        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
        {
            auto* action = webkit_navigation_policy_decision_get_navigation_action (WEBKIT_NAVIGATION_POLICY_DECISION (decision));
            const auto* uri = webkit_uri_request_get_uri (webkit_navigation_action_get_request (action));
            const std::string url = uri != nullptr ? uri : "";

            if (! self.readableFolder.empty() && url.rfind (self.readableFolder, 0) != 0 && url != "about:blank")
            {
                webkit_policy_decision_ignore (decision);
                return TRUE;
            }
        }
        else if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        {
            webkit_policy_decision_ignore (decision);
            return TRUE;
        }

        return FALSE;
    }

    static gboolean onContextMenu (WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
    {
        return TRUE; // the browser's own menu is never shown
    }

    static bool isDocumentKey (guint lowerKeyval)
    {
        switch (lowerKeyval)
        {
            case GDK_KEY_s: case GDK_KEY_r: case GDK_KEY_q: case GDK_KEY_n: case GDK_KEY_o: return true;
            default: return false;
        }
    }

    // Keys with Ctrl or Alt go to the program first; the ones it takes for itself
    // (saving, undo and redo, font size, its window commands) never reach the page.
    static gboolean onKeyPress (GtkWidget*, GdkEventKey* event, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        const auto state = event->state & (GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK);
        const bool ctrl = (state & GDK_CONTROL_MASK) != 0;
        const bool alt = (state & GDK_MOD1_MASK) != 0;

        if (! ctrl && ! alt)
            return FALSE;

        // Plain Ctrl with a key that saves or closes documents goes on to the
        // page, behind the keys typed before it; the page reports it once it
        // has reported their edits, so a save holds every key typed before it.
        if (state == GDK_CONTROL_MASK && isDocumentKey (gdk_keyval_to_lower (event->keyval)))
            return FALSE;

        std::string payload;
        appendU32 (payload, event->keyval);
        appendU32 (payload, state);
        appendU32 (payload, gdk_keyval_to_unicode (event->keyval));
        self.send (Message::keyPressed, payload);

        if (ctrl && alt)
            return TRUE;

        if (! ctrl)
            return FALSE;

        switch (gdk_keyval_to_lower (event->keyval))
        {
            case GDK_KEY_s: case GDK_KEY_q: case GDK_KEY_z: case GDK_KEY_r: case GDK_KEY_n: case GDK_KEY_o:
            case GDK_KEY_plus: case GDK_KEY_minus: case GDK_KEY_equal: case GDK_KEY_KP_Add: case GDK_KEY_KP_Subtract:
                return TRUE;
            default:
                return FALSE;
        }
    }

    static void onScriptMessage (WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data)
    {
        auto& self = *static_cast<WebViewHelper*> (data);
        auto* value = webkit_javascript_result_get_js_value (result);
        auto* json = jsc_value_to_json (value, 0);

        if (json != nullptr)
        {
            self.send (Message::scriptMessage, json);
            g_free (json);
        }
    }

    static void onWebProcessTerminated (WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data)
    {
        // Without its page the helper is of no use; the program starts a new one.
        auto& self = *static_cast<WebViewHelper*> (data);
        self.socketOpen = false;
        self.stop (3);
    }

    //==============================================================================
    int fd;
    Window socketWindow;
    bool socketOpen = true;
    int exitCode = 0;
    GtkWidget* plug = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    WebKitWebView* view = nullptr;
    GIOChannel* channel = nullptr;
    guint readWatch = 0, writeWatch = 0;
    FrameReader reader;
    std::string outgoing;
    std::string pageUrl, readableFolder;
};
} // namespace korvane::webview

int main (int argc, char** argv)
{
    int fd = -1;
    unsigned long embedWindow = 0;
    bool detached = false;

    for (int i = 1; i < argc; ++i)
    {
        if (std::strcmp (argv[i], "--detached") == 0)
            detached = true;
        else if (std::strcmp (argv[i], "--socket") == 0 && i + 1 < argc)
            fd = std::atoi (argv[++i]);
        else if (std::strcmp (argv[i], "--embed") == 0 && i + 1 < argc)
            embedWindow = std::strtoul (argv[++i], nullptr, 0);
    }

    if (fd < 0 || embedWindow == 0)
    {
        std::fprintf (stderr, "usage: korvane-webview --socket FD --embed WINDOW-ID\n");
        return 1;
    }

    // Detach at once: the program then only waits for this short-lived first
    // process and never has to reap the helper itself. The helper is this
    // program started again, not a fork of it: WebKit's allocator runs a
    // thread from the moment its library loads, and a fork taken while that
    // thread held one of its locks would keep the lock held for ever.
    if (! detached)
    {
        std::vector<char*> args (argv, argv + argc);
        args.push_back (const_cast<char*> ("--detached"));
        args.push_back (nullptr);
        pid_t helper = 0;
        const auto spawned = posix_spawn (&helper, "/proc/self/exe", nullptr, nullptr, args.data(), environ);
        _exit (spawned == 0 ? 0 : 1);
    }

    // The program learns who to end before the toolkit and the engine start:
    // they are what may hang.
    const auto started = korvane::webview::makeFrame (korvane::webview::Message::started,
                                                      korvane::webview::withId ((uint32_t) getpid()));
    if (::send (fd, started.data(), started.size(), MSG_NOSIGNAL) != (ssize_t) started.size())
        return 1;

    gtk_init (&argc, &argv);

    int code = 0;
    {
        korvane::webview::WebViewHelper helper (fd, embedWindow);
        code = helper.run();
    }
    return code;
}
