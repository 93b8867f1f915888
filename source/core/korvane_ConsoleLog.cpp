/*
 * Gathers the lines spdlog loggers write, from whichever thread, into one bounded record that
 * views on the message thread read in steps. The sink formats a line, takes the state's mutex,
 * applies pending clears and appends; then it tells the views directly on the message thread, or
 * by an async update from elsewhere. Views answer by calling read with their own cursor, which
 * yields either the new messages or a full restart. State is shared between log and sink, so a
 * logger that still holds the sink can write after the log has gone.
 */
#include "core/korvane_ConsoleLog.h"

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <regex>

namespace korvane
{
namespace
{
// The "soul" logger's tag and the digits that end the payload.
const std::regex& soulMessageIdPattern()
{
    // The tag goes into the expression unescaped, so it must hold no characters special to regular
    // expressions. The pattern is compiled once, on first use.
    static const std::regex pattern (fmt::format ("{}([0-9]+$)", ConsoleLog::soulMessageIdTag), std::regex::ECMAScript);
    return pattern;
}

// Set by Stamp for the current thread. While empty, a line counts as logged in the generation
// current when it reaches the sink.
thread_local std::optional<uint32_t> stampedGeneration;
} // namespace

struct ConsoleLog::State
{
    std::mutex mutex;
    // Cleared when the log goes: a logger may write into the sink after that.
    ConsoleLog* owner = nullptr;
    // Atomic and outside the mutex, so clear can count up without waiting for a thread that is
    // logging or reading.
    std::atomic<uint32_t> generation { 0 };

    // Guarded by the mutex.
    uint32_t recordGeneration = 0;
    // Counts removals. A cursor with an older count no longer matches, so its view starts over.
    // Clears leave it alone, since the generation covers those.
    uint32_t revision = 0;
    // Starts at 1 so that a cursor's serial of 0 means nothing taken yet. It runs on across
    // clears.
    uint64_t nextSerial = 1;
    std::deque<std::pair<uint64_t, Message>> record;
    size_t dropped = 0;
    std::set<juce::String> shownPayloads;
    std::map<int, juce::String> payloadsById;
    spdlog::level::level_enum lastLevel = spdlog::level::info;
    spdlog::level::level_enum levelSinceClear = spdlog::level::off;

    // Applies the clears counted since the last look.
    void catchUp()
    {
        // Call with the mutex held, before touching the record: clear itself empties nothing.
        // Several clears in a row are applied as one. lastLevel, revision and nextSerial are kept
        // on purpose.
        const auto latest = generation.load();
        if (latest == recordGeneration)
            return;

        recordGeneration = latest;
        record.clear();
        dropped = 0;
        shownPayloads.clear();
        payloadsById.clear();
        levelSinceClear = spdlog::level::off;
    }
};

class ConsoleLog::Sink : public spdlog::sinks::base_sink<std::mutex>
{
public:
    explicit Sink (std::shared_ptr<State> s) : state (std::move (s)) {}

protected:
    void sink_it_ (const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format (msg, formatted);

        Message message;
        // spdlog's buffers carry a length and no terminating zero, hence the explicit sizes.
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
                // strtoll sets errno on overflow but does not reset it on success, so an old error
                // would reject a good id. 2147483648 parses without error, yet exceeds INT_MAX and
                // leaves the id at -1.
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

        const bool onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
        ConsoleLog* toNotify = nullptr;
        {
            const std::lock_guard<std::mutex> sl (state->mutex);
            state->catchUp();

            // A line logged before a clear that has come since goes with it.
            const auto generation = stampedGeneration.value_or (state->recordGeneration);
            // The signed difference keeps the order right when the counter wraps. Stamp 4 against
            // record generation 5 gives -1, so the line is dropped; equal generations give 0 and
            // it stays.
            if ((int32_t) (generation - state->recordGeneration) < 0)
                return;

            if (isSoul && state->shownPayloads.count (message.payload) > 0)
            {
                // A repeated SOUL payload keeps its record entry and serial but loses its text, so
                // a view has nothing more to print for it. Its level still counts below.
                message.text.clear();
            }
            else
            {
                state->shownPayloads.insert (message.payload);
                state->payloadsById.emplace (message.id, message.payload);
            }

            state->lastLevel = msg.level;
            state->levelSinceClear = msg.level;

            if (message.payload.isNotEmpty())
            {
                // A logger that outruns the message thread loses its oldest
                // lines, never its time: the record stays bounded.
                state->record.emplace_back (state->nextSerial++, std::move (message));
                // With 4096 lines kept, the next makes 4097 and the oldest goes. The count lets a
                // restarting view learn how many are missing.
                if (state->record.size() > maxMessages)
                {
                    state->record.pop_front();
                    ++state->dropped;
                }
            }

            // The destructor clears owner under this same mutex, so the log is alive while the
            // update is triggered. Views are told only after the mutex is released, because read
            // locks it again and std::mutex is not recursive.
            if (state->owner != nullptr)
            {
                if (onMessageThread)
                    toNotify = state->owner;
                else
                    state->owner->triggerAsyncUpdate();
            }
        }

        // On the message thread the log cannot go meanwhile: logging there
        // shows the line at once.
        if (toNotify != nullptr)
            toNotify->notifyViews();
    }

    void flush_() override {}

private:
    std::shared_ptr<State> state;
};

//==============================================================================
ConsoleLog::ConsoleLog()
    : state (std::make_shared<State>()),
      sink (std::make_shared<Sink> (state))
{
    // No lock is needed yet: nobody else has the sink before the constructor ends.
    state->owner = this;
    sink->set_pattern (pattern);
}

std::shared_ptr<spdlog::sinks::sink> ConsoleLog::getSink() const
{
    return sink;
}

ConsoleLog::~ConsoleLog()
{
    {
        // Owner goes first, then the pending update: in the other order a logger could trigger a
        // new update after the cancel.
        const std::lock_guard<std::mutex> sl (state->mutex);
        state->owner = nullptr;
    }
    cancelPendingUpdate();
}

void ConsoleLog::clear()
{
    // The record is emptied later, by whoever next calls catchUp under the mutex.
    state->generation.fetch_add (1);

    if (juce::MessageManager::existsAndIsCurrentThread())
        notifyViews();
    else
        triggerAsyncUpdate();
}

uint32_t ConsoleLog::getGeneration() const noexcept
{
    return state->generation.load();
}

spdlog::level::level_enum ConsoleLog::getLastLevel() const
{
    const std::lock_guard<std::mutex> sl (state->mutex);
    return state->lastLevel;
}

void ConsoleLog::removeMessage (int id)
{
    {
        const std::lock_guard<std::mutex> sl (state->mutex);
        state->catchUp();

        auto& record = state->record;
        // Negative ids mark lines without a SOUL id, so they match nothing and the call returns
        // without telling the views.
        const auto found = id < 0 ? record.end()
                                  : std::find_if (record.begin(), record.end(), [id] (const auto& entry) { return entry.second.id == id; });
        if (found == record.end())
            return;

        // Forgetting the payload lets the same error show its text again when it is next logged.
        state->shownPayloads.erase (found->second.payload);
        state->payloadsById.erase (id);
        record.erase (found);
        ++state->revision;
    }
    notifyViews();
}

void ConsoleLog::addView (View* view)
{
    // Views are not owned, so each must be removed before it is destroyed.
    views.addIfNotAlreadyThere (view);
}

void ConsoleLog::removeView (View* view)
{
    views.removeFirstMatchingValue (view);
}

ConsoleLog::Update ConsoleLog::read (Cursor& cursor)
{
    Update update;
    const std::lock_guard<std::mutex> sl (state->mutex);
    state->catchUp();
    update.level = state->levelSinceClear;

    const auto& record = state->record;
    // A cursor is continued only if no clear and no removal came since its last read, as appending
    // cannot take lines away from a view.
    if (! cursor.synced || cursor.generation != state->recordGeneration || cursor.revision != state->revision)
    {
        update.restart = true;
        update.dropped = state->dropped;
        update.messages.reserve (record.size());
        for (const auto& entry : record)
            update.messages.push_back (entry.second);
    }
    else
    {
        // Serials count on without a gap within a generation: one missing
        // before the oldest kept message went before the view took it.
        if (! record.empty() && record.front().first > cursor.serial + 1)
            update.dropped = (size_t) (record.front().first - cursor.serial - 1);

        // Serials rise through the record, so a binary search finds the first message not yet
        // taken. With cursor serial 10 and an oldest kept serial of 14, messages 11 to 13 are
        // reported dropped and reading starts at 14.
        const auto first = std::upper_bound (record.begin(), record.end(), cursor.serial,
                                             [] (uint64_t serial, const auto& entry) { return serial < entry.first; });
        update.messages.reserve ((size_t) std::distance (first, record.end()));
        for (auto it = first; it != record.end(); ++it)
            update.messages.push_back (it->second);
    }

    // nextSerial - 1 is the newest serial given out, even when the record is empty, so the next
    // read starts right after it.
    cursor = { true, state->recordGeneration, state->revision, state->nextSerial - 1 };
    return update;
}

void ConsoleLog::handleAsyncUpdate()
{
    notifyViews();
}

void ConsoleLog::notifyViews()
{
    // A view may take itself out while it is told.
    const auto toldViews = views;
    // The loop runs over a copy, and the check against the live list skips a view that an earlier
    // callback removed.
    for (auto* view : toldViews)
        if (views.contains (view))
            view->consoleLogChanged();
}

//==============================================================================
ConsoleLog::Stamp::Stamp (uint32_t generation) noexcept
    : previouslySet (stampedGeneration.has_value()),
      previous (stampedGeneration.value_or (0))
{
    // The previous value is saved before this, so stamps nest: the inner one wins until it is
    // destroyed.
    stampedGeneration = generation;
}

ConsoleLog::Stamp::~Stamp()
{
    if (previouslySet)
        stampedGeneration = previous;
    else
        stampedGeneration.reset();
}
} // namespace korvane
