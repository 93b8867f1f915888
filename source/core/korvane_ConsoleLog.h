#pragma once

#include "processors/korvane_ScriptSOULProcessor.h"

#include <juce_events/juce_events.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace korvane
{
// What the console shows: every message of the processor's loggers "korvane" and
// "soul" since the console was last cleared. It lives in the processor, not in the
// editor, so that no line is lost while no console is open (at start-up, while a
// project view is replaced, while a plug-in's window is closed), and a console
// that opens shows what was logged before it.
//
// Clearing is a generation count: clear() only counts up, on any thread. A line
// belongs to the generation in which it was logged (a script's line to the one
// in which the script logged it, see Stamp), so a clear lands before every line
// logged after it and takes every line logged before it, whenever the message
// thread gets to either.
class ConsoleLog : public SOULMessageConsole,
                   private juce::AsyncUpdater
{
public:
    struct Message
    {
        int id = -1;          // the SOUL message id, -1 when there is none
        juce::String text;    // the formatted line, with its line end
        juce::String payload; // the message without its id tag
    };

    // Shows the log: the editor's console implements it. Message thread.
    class View
    {
    public:
        virtual ~View() = default;
        // New lines, a clear or a removed message: the view reads what it misses.
        virtual void consoleLogChanged() = 0;
    };

    // What a view has shown so far.
    struct Cursor
    {
        bool synced = false;
        uint32_t generation = 0;
        uint32_t revision = 0;
        uint64_t serial = 0;
    };

    // What a view misses since its cursor.
    struct Update
    {
        // The view starts over with these messages (a clear, a removed message,
        // or its first read); otherwise it appends them.
        bool restart = false;
        // Messages the log let go before the view took them.
        size_t dropped = 0;
        std::vector<Message> messages;
        // The level of the newest message since the last clear; off when none.
        spdlog::level::level_enum level = spdlog::level::off;
    };

    // The messages kept since the last clear; beyond this many the oldest go,
    // and the view is told how many went.
    static constexpr size_t maxMessages = 4096;

    // Tagged onto a SOUL compile error so that it can be taken away again.
    static constexpr const char* soulMessageIdTag = ScriptSOULProcessor::messageIdTag;

    // The line format.
    static constexpr const char* pattern = "[%H:%M:%S.%e] [%l] %v";

    ConsoleLog();
    ~ConsoleLog() override;

    // The sink each logger writes into.
    std::shared_ptr<spdlog::sinks::sink> getSink() const;

    // Starts a new generation: the console empties before the next line. Any
    // thread, the audio thread too: it counts up and posts a message.
    void clear();
    uint32_t getGeneration() const noexcept;

    // Takes away the first message with this SOUL id. Message thread.
    void removeMessage (int id) override;

    // Message thread.
    void addView (View* view);
    void removeView (View* view);
    Update read (Cursor& cursor);

    // The level of the newest message logged, also across clears.
    spdlog::level::level_enum getLastLevel() const;

    // While it lives, what the current thread logs belongs to this generation:
    // a log job writes a script's line in the generation the script logged it in.
    class Stamp
    {
    public:
        explicit Stamp (uint32_t generation) noexcept;
        ~Stamp();

    private:
        const bool previouslySet;
        const uint32_t previous;
    };

private:
    struct State;
    class Sink;

    void handleAsyncUpdate() override;
    void notifyViews();

    std::shared_ptr<State> state;
    std::shared_ptr<spdlog::sinks::sink> sink;
    juce::Array<View*> views;

    JUCE_DECLARE_NON_COPYABLE (ConsoleLog)
};
} // namespace korvane
