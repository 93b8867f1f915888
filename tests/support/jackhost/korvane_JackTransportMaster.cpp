// The JACK side of the tests that run the plug-in in a JACK host (jalv): the
// transport's timebase master, a keyboard and a MIDI listener, all on the
// server JACK_DEFAULT_SERVER names.
//
// It connects its keyboard to the host's MIDI input port and the host's MIDI
// output port to its listener, as soon as both exist. Then it probes, as the
// lilv test host does: note 0 on channel 1 now and then, until the plug-in
// answers on another channel, and waits for a second without output. Then it
// presses note 60 on channel 1 and holds it through the segments: each lasts
// SECONDS of JACK frames at BPM, with the transport rolling or stopped. A
// rolling transport's tempo changes with the timebase master's next cycle; a
// stopped one's through a locate to the frame it stands on, which is how a
// master is asked for the position again.
//
// With --no-transport it leaves the transport to the host (Ardour's own
// tempo map and transport): the segments only time the held key.
//
// When the last segment ends the key is released and, a second later, it
// prints, in frames from the press (the start of the cycle in which the key
// went down):
//   segment K @FRAME BPM rolling|stopped   the cycle in which segment K was asked for
//   @FRAME HEX                              each MIDI event heard, bytes in lower-case hex
//   end @FRAME
//
//   korvane-jack-transport --to PORT --from PORT --segment SECONDS:BPM:rolling|stopped...
//                          [--no-transport] [--deadline SECONDS]
//
// Exit codes: 0 played, 1 no JACK server, 2 bad arguments, 3 the ports never
// appeared, the plug-in never answered or the segments did not end in time
// (wall-clock seconds of --deadline, 600 by default).

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Segment
{
    double seconds = 0.0, bpm = 120.0;
    bool rolling = true;
};

struct Heard
{
    int64_t frame = 0;
    uint8_t size = 0;
    std::array<uint8_t, 3> bytes {};
};

enum class Phase
{
    probing,
    settling,
    playing,
    releasing,
    done
};

struct Session
{
    std::vector<Segment> segments;
    jack_client_t* keys = nullptr;
    jack_client_t* listener = nullptr;
    jack_port_t* keysOut = nullptr;
    jack_port_t* listenerIn = nullptr;
    double sampleRate = 44100.0;
    bool drivesTransport = true;

    std::atomic<Phase> phase { Phase::probing };
    std::atomic<double> bpm { 120.0 };
    std::atomic<bool> answered { false };
    std::atomic<int64_t> lastHeard { 0 };

    // Written by the keyboard's process callback only.
    int64_t probeDue = 0, settledFrom = 0, segmentEnd = 0, releaseAt = 0, finishAt = 0;
    size_t nextSegment = 0;
    std::atomic<int64_t> pressFrame { -1 };
    std::vector<int64_t> segmentFrames;

    // Written by the listener's process callback only; read after it is done.
    std::vector<Heard> heard;
    std::atomic<size_t> numHeard { 0 };
};

void sendNote (void* buffer, jack_nframes_t offset, uint8_t status, uint8_t key, uint8_t velocity)
{
    const uint8_t bytes[] = { status, key, velocity };
    jack_midi_event_write (buffer, offset, bytes, sizeof (bytes));
}

// Bars and beats of 4/4 at the current tempo; jalv passes the tempo on, and
// the position only when the frame, the state or the tempo changed.
void timebase (jack_transport_state_t, jack_nframes_t, jack_position_t* position, int, void* arg)
{
    auto& session = *static_cast<Session*> (arg);
    const auto bpm = session.bpm.load();
    const auto beats = (double) position->frame / session.sampleRate * bpm / 60.0;
    const auto wholeBeats = (int64_t) std::floor (beats);

    position->valid = JackPositionBBT;
    position->beats_per_bar = 4.0f;
    position->beat_type = 4.0f;
    position->ticks_per_beat = 1920.0;
    position->beats_per_minute = bpm;
    position->bar = (int32_t) (wholeBeats / 4 + 1);
    position->beat = (int32_t) (wholeBeats % 4 + 1);
    position->tick = (int32_t) ((beats - (double) wholeBeats) * 1920.0);
    position->bar_start_tick = (double) (wholeBeats / 4) * 4.0 * 1920.0;
}

void startSegment (Session& session, size_t index, int64_t frame)
{
    const auto& segment = session.segments[index];
    const auto wasRolling = index == 0 ? ! segment.rolling : session.segments[index - 1].rolling;
    session.bpm = segment.bpm;
    if (session.drivesTransport)
    {
        if (segment.rolling && ! wasRolling)
            jack_transport_start (session.keys);
        else if (! segment.rolling && wasRolling)
            jack_transport_stop (session.keys);
        else if (! segment.rolling)
            jack_transport_locate (session.keys, jack_get_current_transport_frame (session.keys));
    }

    session.segmentFrames[index] = frame;
    session.segmentEnd = frame + (int64_t) std::llround (segment.seconds * session.sampleRate);
}

int keysProcess (jack_nframes_t frames, void* arg)
{
    auto& session = *static_cast<Session*> (arg);
    auto* buffer = jack_port_get_buffer (session.keysOut, frames);
    jack_midi_clear_buffer (buffer);
    const auto now = (int64_t) jack_last_frame_time (session.keys);
    const auto second = (int64_t) session.sampleRate;

    switch (session.phase.load())
    {
        case Phase::probing:
            if (session.answered)
            {
                session.settledFrom = now;
                session.phase = Phase::settling;
            }
            else if (now >= session.probeDue)
            {
                sendNote (buffer, 0, 0x90, 0, 100);
                sendNote (buffer, 1, 0x80, 0, 0);
                session.probeDue = now + second / 4;
            }
            break;

        case Phase::settling:
            if (session.lastHeard.load() > session.settledFrom)
                session.settledFrom = session.lastHeard.load();
            if (now - session.settledFrom >= second)
            {
                session.pressFrame = now;
                sendNote (buffer, 0, 0x90, 60, 100);
                startSegment (session, 0, 0);
                session.nextSegment = 1;
                session.phase = Phase::playing;
            }
            break;

        case Phase::playing:
        {
            const auto frame = now - session.pressFrame;
            if (frame < session.segmentEnd)
                break;
            if (session.nextSegment < session.segments.size())
            {
                startSegment (session, session.nextSegment++, frame);
            }
            else
            {
                sendNote (buffer, 0, 0x80, 60, 0);
                session.releaseAt = frame;
                session.finishAt = frame + second;
                session.phase = Phase::releasing;
            }
            break;
        }

        case Phase::releasing:
            if (now - session.pressFrame >= session.finishAt)
                session.phase = Phase::done;
            break;

        case Phase::done:
            break;
    }
    return 0;
}

int listenerProcess (jack_nframes_t frames, void* arg)
{
    auto& session = *static_cast<Session*> (arg);
    auto* buffer = jack_port_get_buffer (session.listenerIn, frames);
    const auto now = (int64_t) jack_last_frame_time (session.listener);
    const auto press = session.pressFrame.load();
    const auto count = jack_midi_get_event_count (buffer);

    for (uint32_t i = 0; i < count; ++i)
    {
        jack_midi_event_t event;
        if (jack_midi_event_get (&event, buffer, i) != 0 || event.size == 0)
            continue;
        const auto at = now + (int64_t) event.time;
        session.lastHeard = at;

        // The probe's answer: a note-on on another channel than the probe's.
        if (event.size == 3 && (event.buffer[0] & 0xf0) == 0x90 && (event.buffer[0] & 0x0f) != 0 && event.buffer[2] > 0)
            session.answered = true;

        const auto n = session.numHeard.load();
        if (press < 0 || at < press || n >= session.heard.size() || session.phase.load() == Phase::done)
            continue;
        auto& entry = session.heard[n];
        entry.frame = at - press;
        entry.size = (uint8_t) std::min<size_t> (event.size, entry.bytes.size());
        std::memcpy (entry.bytes.data(), event.buffer, entry.size);
        session.numHeard = n + 1;
    }
    return 0;
}

bool parseSegment (const std::string& text, Segment& segment)
{
    char state[16] = {};
    if (std::sscanf (text.c_str(), "%lf:%lf:%15s", &segment.seconds, &segment.bpm, state) != 3)
        return false;
    segment.rolling = std::strcmp (state, "rolling") == 0;
    return (segment.rolling || std::strcmp (state, "stopped") == 0) && segment.seconds > 0.0 && segment.bpm > 0.0;
}

template <typename Condition>
bool waitUntil (const std::chrono::steady_clock::time_point deadline, const Condition& condition)
{
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    return true;
}
} // namespace

int main (int argc, char** argv)
{
    Session session;
    std::string to, from;
    double deadlineSeconds = 600.0;
    for (int i = 1; i < argc; ++i)
    {
        const std::string arg = argv[i];
        const auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--to")
            to = next();
        else if (arg == "--from")
            from = next();
        else if (arg == "--no-transport")
            session.drivesTransport = false;
        else if (arg == "--deadline")
            deadlineSeconds = std::atof (next().c_str());
        else if (arg == "--segment")
        {
            Segment segment;
            if (! parseSegment (next(), segment))
                return 2;
            session.segments.push_back (segment);
        }
        else
            return 2;
    }
    if (to.empty() || from.empty() || session.segments.empty())
        return 2;

    const auto deadline = std::chrono::steady_clock::now()
                          + std::chrono::milliseconds ((int64_t) (deadlineSeconds * 1000.0));
    session.heard.resize (1 << 16);
    session.segmentFrames.assign (session.segments.size(), 0);

    session.keys = jack_client_open ("korvane-keys", JackNoStartServer, nullptr);
    session.listener = jack_client_open ("korvane-listener", JackNoStartServer, nullptr);
    if (session.keys == nullptr || session.listener == nullptr)
        return 1;
    session.sampleRate = (double) jack_get_sample_rate (session.keys);
    session.keysOut = jack_port_register (session.keys, "keys", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    session.listenerIn = jack_port_register (session.listener, "notes", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (session.keysOut == nullptr || session.listenerIn == nullptr)
        return 1;

    // The first segment's tempo and state stand before the plug-in hears anything.
    session.bpm = session.segments.front().bpm;
    jack_set_process_callback (session.keys, keysProcess, &session);
    jack_set_process_callback (session.listener, listenerProcess, &session);
    if (session.drivesTransport)
    {
        if (jack_set_timebase_callback (session.keys, 0, timebase, &session) != 0)
            return 1;
        if (session.segments.front().rolling)
            jack_transport_start (session.keys);
        else
            jack_transport_stop (session.keys);
        jack_transport_locate (session.keys, 0);
    }
    if (jack_activate (session.keys) != 0 || jack_activate (session.listener) != 0)
        return 1;

    const auto connected = waitUntil (deadline, [&]
    {
        return jack_connect (session.keys, jack_port_name (session.keysOut), to.c_str()) == 0
               && jack_connect (session.listener, from.c_str(), jack_port_name (session.listenerIn)) == 0;
    });
    if (! connected)
    {
        std::fprintf (stderr, "the ports %s and %s never appeared\n", to.c_str(), from.c_str());
        return 3;
    }

    if (! waitUntil (deadline, [&] { return session.phase.load() == Phase::done; }))
    {
        std::fprintf (stderr, session.answered ? "the segments did not end in time\n" : "the plug-in never answered\n");
        return 3;
    }

    jack_deactivate (session.listener);
    jack_deactivate (session.keys);
    if (session.drivesTransport)
        jack_release_timebase (session.keys);

    for (size_t i = 0; i < session.segments.size(); ++i)
        std::printf ("segment %zu @%lld %g %s\n", i, (long long) session.segmentFrames[i], session.segments[i].bpm,
                     session.segments[i].rolling ? "rolling" : "stopped");
    for (size_t i = 0; i < session.numHeard.load(); ++i)
    {
        const auto& entry = session.heard[i];
        std::printf ("@%lld ", (long long) entry.frame);
        for (size_t b = 0; b < entry.size; ++b)
            std::printf ("%02x", entry.bytes[b]);
        std::printf ("\n");
    }
    std::printf ("end @%lld\n", (long long) session.releaseAt);

    jack_client_close (session.listener);
    jack_client_close (session.keys);
    return 0;
}
