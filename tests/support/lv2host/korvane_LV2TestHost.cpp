// A small LV2 host on lilv for the plug-in's tests. It finds the plug-in through
// LV2_PATH, instantiates it at 44100 Hz and plays it block by block: blocks
// carry a time:Position with the tempo, and the given MIDI events at their
// frames. It prints each MIDI event the plug-in sends as "@SAMPLE HEX" (position
// from the start of the played part, bytes in lower-case hex).
//
// By default every block carries the position. With --positions change only
// the first block and the block in which the tempo changes do, as real hosts
// send one only when their transport changes (jalv: start, stop, locate and
// tempo; Ardour the same). --tempo SAMPLE:BPM changes the tempo from the first
// block of the played part that starts at or after SAMPLE; --stopped gives a
// stopped transport (speed 0, a frame that does not move) instead of a rolling one.
//
// A script runs only once the plug-in has compiled it, which takes the time it
// takes. Before the played part the host therefore sends a probe, note 0 on
// channel 1, now and then, until the plug-in answers on another channel (the
// test scripts route note 0 to a MIDI output on channel 2 or above); then it
// plays on until a second of audio has passed without output.
//
//   korvane-lv2-host URI [--block N] [--bpm BPM] [--render SECONDS]
//                    [--positions every|change] [--tempo SAMPLE:BPM]... [--stopped]
//                    [--event SAMPLE:HEX]... [--restore-text FILE]...
//                    [--save-text FILE] [--save-state FILE] [--restore-state FILE]
//                    [--instances N] [--no-wait] [--paced] [--edit SAMPLE:FROM:TO]...
//   korvane-lv2-host URI --describe
//
// The host plays as a real-time host does (the plug-in's freeWheeling port is
// 0), as fast as the plug-in renders; --paced plays the part at the pace of the
// sample rate, as an audio device would. --edit copies the file FROM over TO
// before the block of the played part that holds SAMPLE, as a user saving a
// script does.
//
// --restore-text gives the plug-in the text its wrapper stores as its state
// (given more than once, the texts are restored in turn; a refused one is
// reported and the instance plays on); --save-text writes it. --save-state and --restore-state save and restore through lilv's state
// API (Turtle). --instances N plays N instances one after
// another in this process, each freed before the next is made; every instance
// after the first restores the state the one before it saved. Each instance's
// output starts with the line "instance K".
//
// --describe prints the plug-in's class and one line per port: "SYMBOL",
// "input" or "output", its port classes and what an atom port supports.
//
// Exit codes: 0 played, 1 the plug-in could not be found, made or made ready,
// 2 bad arguments.

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
constexpr double sampleRate = 44100.0;
constexpr size_t atomBufferBytes = 1 << 16;

struct Settings
{
    std::string uri;
    int blockSize = 512;
    double bpm = 120.0;
    double seconds = 1.0;
    std::multimap<int64_t, std::vector<uint8_t>> events;
    std::map<int64_t, double> tempoChanges;
    bool positionsOnChange = false;
    bool rolling = true;
    std::vector<std::string> restoreTexts;
    std::string saveText, saveState, restoreState;
    int instances = 1;
    bool wait = true;
    bool describe = false;
    bool paced = false;
    std::multimap<int64_t, std::pair<std::string, std::string>> edits;
};

class URIDMap
{
public:
    URIDMap()
    {
        mapFeature.handle = this;
        mapFeature.map = [] (LV2_URID_Map_Handle h, const char* uri) { return static_cast<URIDMap*> (h)->map (uri); };
        unmapFeature.handle = this;
        unmapFeature.unmap = [] (LV2_URID_Unmap_Handle h, LV2_URID urid) { return static_cast<URIDMap*> (h)->unmap (urid); };
    }

    LV2_URID map (const char* uri)
    {
        const auto found = ids.find (uri);
        if (found != ids.end())
            return found->second;
        uris.push_back (std::make_unique<std::string> (uri));
        return ids[uri] = (LV2_URID) uris.size();
    }

    const char* unmap (LV2_URID urid) const
    {
        return urid >= 1 && urid <= uris.size() ? uris[urid - 1]->c_str() : nullptr;
    }

    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};

private:
    std::map<std::string, LV2_URID> ids;
    std::vector<std::unique_ptr<std::string>> uris;
};

std::string hex (const uint8_t* bytes, uint32_t size)
{
    static const char* digits = "0123456789abcdef";
    std::string text;
    for (uint32_t i = 0; i < size; ++i)
    {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}

bool parseHex (const std::string& text, std::vector<uint8_t>& bytes)
{
    if (text.empty() || text.size() % 2 != 0)
        return false;
    for (size_t i = 0; i < text.size(); i += 2)
    {
        char* end = nullptr;
        const auto pair = text.substr (i, 2);
        const auto value = std::strtoul (pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2)
            return false;
        bytes.push_back ((uint8_t) value);
    }
    return true;
}

bool readFile (const std::string& path, std::string& content)
{
    std::ifstream in (path, std::ios::binary);
    if (! in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

bool writeFile (const std::string& path, const std::string& content)
{
    std::ofstream out (path, std::ios::binary);
    out << content;
    return bool (out);
}

class Host
{
public:
    Host (LilvWorld* w, const LilvPlugin* p, const Settings& s) : world (w), plugin (p), settings (s)
    {
        options[0] = { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t),
                       urids.map (LV2_ATOM__Int), &blockLength };
        options[1] = { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t),
                       urids.map (LV2_ATOM__Int), &minBlockLength };
        options[2] = { LV2_OPTIONS_INSTANCE, 0, urids.map (LV2_BUF_SIZE__sequenceSize), sizeof (int32_t),
                       urids.map (LV2_ATOM__Int), &sequenceSize };
        options[3] = { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr };

        blockLength = settings.blockSize;
        features[0] = { LV2_URID__map, &urids.mapFeature };
        features[1] = { LV2_URID__unmap, &urids.unmapFeature };
        features[2] = { LV2_OPTIONS__options, options };
        features[3] = { LV2_BUF_SIZE__boundedBlockLength, nullptr };
        for (int i = 0; i < 4; ++i)
            featureList[i] = &features[i];
        featureList[4] = nullptr;

        lv2_atom_forge_init (&forge, &urids.mapFeature);
        midiEvent = urids.map (LV2_MIDI__MidiEvent);
        atomChunk = urids.map (LV2_ATOM__Chunk);
        atomString = urids.map (LV2_ATOM__String);
        stateKey = urids.map ((settings.uri + ":StateString").c_str());
        bpm = settings.bpm;
    }

    ~Host()
    {
        if (instance != nullptr)
            lilv_instance_free (instance);
    }

    bool instantiate()
    {
        instance = lilv_plugin_instantiate (plugin, sampleRate, featureList);
        if (instance == nullptr)
            return false;

        LilvNode* inputClass = lilv_new_uri (world, LV2_CORE__InputPort);
        LilvNode* atomClass = lilv_new_uri (world, LV2_ATOM__AtomPort);
        LilvNode* controlClass = lilv_new_uri (world, LV2_CORE__ControlPort);

        const auto numPorts = lilv_plugin_get_num_ports (plugin);
        controls.assign (numPorts, 0.0f);
        std::vector<float> defaults (numPorts, 0.0f);
        lilv_plugin_get_port_ranges_float (plugin, nullptr, nullptr, defaults.data());

        bool ok = true;
        for (uint32_t i = 0; i < numPorts; ++i)
        {
            const auto* port = lilv_plugin_get_port_by_index (plugin, i);
            const auto isInput = lilv_port_is_a (plugin, port, inputClass);
            if (lilv_port_is_a (plugin, port, atomClass))
            {
                lilv_instance_connect_port (instance, i, isInput ? (void*) input.data() : (void*) output.data());
            }
            else if (lilv_port_is_a (plugin, port, controlClass))
            {
                controls[i] = std::isnan (defaults[i]) ? 0.0f : defaults[i];
                lilv_instance_connect_port (instance, i, &controls[i]);
            }
            else
            {
                std::cerr << "unexpected port " << i << "\n";
                ok = false;
            }
        }

        lilv_node_free (inputClass);
        lilv_node_free (atomClass);
        lilv_node_free (controlClass);

        lilv_instance_activate (instance);
        return ok;
    }

    // Runs one block with the given events (frame, bytes); returns what came out.
    std::vector<std::pair<uint32_t, std::string>> runBlock (const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& blockEvents)
    {
        lv2_atom_forge_set_buffer (&forge, (uint8_t*) input.data(), atomBufferBytes);
        LV2_Atom_Forge_Frame sequence;
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);

        // The transport: in every block, or only when it changed.
        if (! settings.positionsOnChange || positionDue)
        {
            lv2_atom_forge_frame_time (&forge, 0);
            LV2_Atom_Forge_Frame object;
            lv2_atom_forge_object (&forge, &object, 0, urids.map (LV2_TIME__Position));
            lv2_atom_forge_key (&forge, urids.map (LV2_TIME__frame));
            lv2_atom_forge_long (&forge, settings.rolling ? position : 0);
            lv2_atom_forge_key (&forge, urids.map (LV2_TIME__speed));
            lv2_atom_forge_float (&forge, settings.rolling ? 1.0f : 0.0f);
            lv2_atom_forge_key (&forge, urids.map (LV2_TIME__beatsPerMinute));
            lv2_atom_forge_float (&forge, (float) bpm);
            lv2_atom_forge_key (&forge, urids.map (LV2_TIME__beatsPerBar));
            lv2_atom_forge_float (&forge, 4.0f);
            lv2_atom_forge_key (&forge, urids.map (LV2_TIME__beatUnit));
            lv2_atom_forge_int (&forge, 4);
            lv2_atom_forge_pop (&forge, &object);
            positionDue = false;
        }

        for (const auto& [frame, bytes] : blockEvents)
        {
            lv2_atom_forge_frame_time (&forge, frame);
            lv2_atom_forge_atom (&forge, (uint32_t) bytes.size(), midiEvent);
            lv2_atom_forge_write (&forge, bytes.data(), (uint32_t) bytes.size());
        }
        lv2_atom_forge_pop (&forge, &sequence);

        auto* out = reinterpret_cast<LV2_Atom_Sequence*> (output.data());
        out->atom.type = atomChunk;
        out->atom.size = (uint32_t) (atomBufferBytes - sizeof (LV2_Atom));

        lilv_instance_run (instance, (uint32_t) settings.blockSize);
        position += settings.blockSize;

        std::vector<std::pair<uint32_t, std::string>> result;
        LV2_ATOM_SEQUENCE_FOREACH (out, event)
        {
            if (event->body.type == midiEvent)
                result.emplace_back ((uint32_t) event->time.frames,
                                     hex (static_cast<const uint8_t*> (LV2_ATOM_BODY_CONST (&event->body)), event->body.size));
        }
        return result;
    }

    // Plays probe blocks until the script answers, then until a second passes quietly.
    bool waitUntilReady()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes (3);
        bool ready = false;
        for (int block = 0; ! ready; ++block)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;

            std::vector<std::pair<uint32_t, std::vector<uint8_t>>> probe;
            if (block % 32 == 0)
                probe = { { 0, { 0x90, 0x00, 0x64 } }, { 1, { 0x80, 0x00, 0x00 } } };

            for (const auto& [frame, bytes] : runBlock (probe))
                ready = ready || (bytes.size() >= 2 && bytes[1] != '0');

            // Compiling goes on in the plug-in's own threads meanwhile.
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }

        int64_t quiet = 0;
        for (int64_t played = 0; quiet < (int64_t) sampleRate; played += settings.blockSize)
        {
            if (played > 60 * (int64_t) sampleRate)
                return false;
            quiet = runBlock ({}).empty() ? quiet + settings.blockSize : 0;
        }
        return true;
    }

    void play()
    {
        const auto total = (int64_t) (settings.seconds * sampleRate);
        const auto began = std::chrono::steady_clock::now();
        for (int64_t start = 0; start < total; start += settings.blockSize)
        {
            for (auto it = settings.edits.lower_bound (start); it != settings.edits.end() && it->first < start + settings.blockSize; ++it)
            {
                std::string text;
                if (! readFile (it->second.first, text) || ! writeFile (it->second.second, text))
                    std::cerr << "the edit " << it->second.first << " could not be made\n";
            }

            if (settings.paced)
                std::this_thread::sleep_until (began + std::chrono::microseconds ((int64_t) ((double) start * 1.0e6 / sampleRate)));

            for (auto change = settings.tempoChanges.upper_bound (start - settings.blockSize);
                 change != settings.tempoChanges.end() && change->first <= start; ++change)
            {
                positionDue = positionDue || change->second != bpm;
                bpm = change->second;
            }

            std::vector<std::pair<uint32_t, std::vector<uint8_t>>> blockEvents;
            for (auto it = settings.events.lower_bound (start); it != settings.events.end() && it->first < start + settings.blockSize; ++it)
                blockEvents.emplace_back ((uint32_t) (it->first - start), it->second);

            for (const auto& [frame, bytes] : runBlock (blockEvents))
                std::cout << "@" << start + frame << " " << bytes << "\n";
        }
        std::cout.flush();
    }

    const LV2_State_Interface* stateInterface() const
    {
        return static_cast<const LV2_State_Interface*> (lilv_instance_get_extension_data (instance, LV2_STATE__interface));
    }

    bool restoreText (const std::string& text)
    {
        const auto* state = stateInterface();
        if (state == nullptr)
            return false;

        struct Source
        {
            const std::string& text;
            LV2_URID key, type;
        } source { text, stateKey, atomString };

        const auto retrieve = [] (LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void*
        {
            auto* s = static_cast<Source*> (handle);
            if (key != s->key)
                return nullptr;
            *size = s->text.size() + 1;
            *type = s->type;
            *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
            return s->text.c_str();
        };
        return state->restore (lilv_instance_get_handle (instance), retrieve, &source, 0, featureList) == LV2_STATE_SUCCESS;
    }

    bool saveText (std::string& text)
    {
        const auto* state = stateInterface();
        if (state == nullptr)
            return false;

        struct Sink
        {
            std::string& text;
            LV2_URID key;
            bool stored = false;
        } sink { text, stateKey };

        const auto store = [] (LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t, uint32_t) -> LV2_State_Status
        {
            auto* s = static_cast<Sink*> (handle);
            if (key == s->key && size > 0)
            {
                s->text.assign (static_cast<const char*> (value), strnlen (static_cast<const char*> (value), size));
                s->stored = true;
            }
            return LV2_STATE_SUCCESS;
        };
        return state->save (lilv_instance_get_handle (instance), store, &sink, 0, featureList) == LV2_STATE_SUCCESS && sink.stored;
    }

    std::string saveLilvState()
    {
        auto* state = lilv_state_new_from_instance (plugin, instance, &urids.mapFeature, nullptr, nullptr, nullptr, nullptr,
                                                    portValue, this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, featureList);
        if (state == nullptr)
            return {};
        char* text = lilv_state_to_string (world, &urids.mapFeature, &urids.unmapFeature, state, "urn:korvane:test-state", nullptr);
        std::string result = text != nullptr ? text : "";
        lilv_free (text);
        lilv_state_free (state);
        return result;
    }

    bool restoreLilvState (const std::string& text)
    {
        auto* state = lilv_state_new_from_string (world, &urids.mapFeature, text.c_str());
        if (state == nullptr)
            return false;
        lilv_state_restore (state, instance, nullptr, nullptr, 0, featureList);
        lilv_state_free (state);
        return true;
    }

private:
    static const void* portValue (const char* symbol, void* userData, uint32_t* size, uint32_t* type)
    {
        auto* self = static_cast<Host*> (userData);
        auto* node = lilv_new_string (self->world, symbol);
        const auto* port = lilv_plugin_get_port_by_symbol (self->plugin, node);
        lilv_node_free (node);
        if (port == nullptr)
            return nullptr;
        *size = sizeof (float);
        *type = self->urids.map (LV2_ATOM__Float);
        return &self->controls[lilv_port_get_index (self->plugin, port)];
    }

    LilvWorld* world;
    const LilvPlugin* plugin;
    const Settings& settings;
    URIDMap urids;
    int32_t blockLength = 512, minBlockLength = 1, sequenceSize = (int32_t) atomBufferBytes;
    LV2_Options_Option options[4] {};
    LV2_Feature features[4] {};
    const LV2_Feature* featureList[5] {};
    LV2_Atom_Forge forge {};
    LV2_URID midiEvent = 0, atomChunk = 0, atomString = 0, stateKey = 0;
    LilvInstance* instance = nullptr;
    std::vector<uint64_t> input = std::vector<uint64_t> (atomBufferBytes / sizeof (uint64_t));
    std::vector<uint64_t> output = std::vector<uint64_t> (atomBufferBytes / sizeof (uint64_t));
    std::vector<float> controls;
    int64_t position = 0;
    double bpm = 120.0;
    bool positionDue = true;
};

void describe (LilvWorld* world, const LilvPlugin* plugin)
{
    std::cout << "class " << lilv_node_as_string (lilv_plugin_class_get_label (lilv_plugin_get_class (plugin))) << "\n";

    auto* supports = lilv_new_uri (world, LV2_ATOM__supports);
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports (plugin); ++i)
    {
        const auto* port = lilv_plugin_get_port_by_index (plugin, i);
        std::cout << lilv_node_as_string (lilv_port_get_symbol (plugin, port));

        std::vector<std::string> classes;
        LILV_FOREACH (nodes, c, lilv_port_get_classes (plugin, port))
            classes.push_back (lilv_node_as_uri (lilv_nodes_get (lilv_port_get_classes (plugin, port), c)));
        std::sort (classes.begin(), classes.end());
        for (const auto& c : classes)
            std::cout << " " << c.substr (c.find ('#') + 1);

        auto* supported = lilv_port_get_value (plugin, port, supports);
        std::vector<std::string> kinds;
        LILV_FOREACH (nodes, s, supported)
            kinds.push_back (lilv_node_as_uri (lilv_nodes_get (supported, s)));
        std::sort (kinds.begin(), kinds.end());
        for (const auto& kind : kinds)
            std::cout << " supports=" << kind;
        lilv_nodes_free (supported);
        std::cout << "\n";
    }
    lilv_node_free (supports);
}

bool parseArguments (int argc, char** argv, Settings& settings)
{
    if (argc < 2)
        return false;
    settings.uri = argv[1];
    for (int i = 2; i < argc; ++i)
    {
        const std::string option = argv[i];
        if (option == "--no-wait" || option == "--describe")
        {
            (option == "--describe" ? settings.describe : settings.wait) = option == "--describe";
            continue;
        }
        if (option == "--stopped" || option == "--paced")
        {
            (option == "--paced" ? settings.paced : settings.rolling) = option == "--paced";
            continue;
        }
        if (i + 1 >= argc)
            return false;
        const std::string value = argv[++i];
        if (option == "--block")
            settings.blockSize = std::atoi (value.c_str());
        else if (option == "--bpm")
            settings.bpm = std::atof (value.c_str());
        else if (option == "--render")
            settings.seconds = std::atof (value.c_str());
        else if (option == "--positions" && (value == "every" || value == "change"))
            settings.positionsOnChange = value == "change";
        else if (option == "--tempo")
        {
            const auto colon = value.find (':');
            const auto tempo = colon != std::string::npos ? std::atof (value.c_str() + colon + 1) : 0.0;
            if (tempo <= 0.0)
                return false;
            settings.tempoChanges[std::atoll (value.substr (0, colon).c_str())] = tempo;
        }
        else if (option == "--instances")
            settings.instances = std::atoi (value.c_str());
        else if (option == "--restore-text")
            settings.restoreTexts.push_back (value);
        else if (option == "--save-text")
            settings.saveText = value;
        else if (option == "--save-state")
            settings.saveState = value;
        else if (option == "--restore-state")
            settings.restoreState = value;
        else if (option == "--edit")
        {
            const auto first = value.find (':');
            const auto second = first != std::string::npos ? value.find (':', first + 1) : std::string::npos;
            if (second == std::string::npos)
                return false;
            settings.edits.emplace (std::atoll (value.substr (0, first).c_str()),
                                    std::make_pair (value.substr (first + 1, second - first - 1), value.substr (second + 1)));
        }
        else if (option == "--event")
        {
            const auto colon = value.find (':');
            std::vector<uint8_t> bytes;
            if (colon == std::string::npos || ! parseHex (value.substr (colon + 1), bytes))
                return false;
            settings.events.emplace (std::atoll (value.substr (0, colon).c_str()), bytes);
        }
        else
            return false;
    }
    return settings.blockSize > 0 && settings.blockSize <= 8192 && settings.instances > 0 && settings.bpm > 0.0;
}
} // namespace

int main (int argc, char** argv)
{
    Settings settings;
    if (! parseArguments (argc, argv, settings))
    {
        std::cerr << "usage: korvane-lv2-host URI [--block N] [--bpm BPM] [--render SECONDS] [--event SAMPLE:HEX]...\n"
                     "       [--positions every|change] [--tempo SAMPLE:BPM]... [--stopped]\n"
                     "       [--restore-text FILE]... [--save-text FILE] [--save-state FILE] [--restore-state FILE]\n"
                     "       [--instances N] [--no-wait] [--paced] [--edit SAMPLE:FROM:TO]...\n";
        return 2;
    }

    auto* world = lilv_world_new();
    lilv_world_load_all (world);
    auto* uri = lilv_new_uri (world, settings.uri.c_str());
    const auto* plugin = lilv_plugins_get_by_uri (lilv_world_get_all_plugins (world), uri);
    lilv_node_free (uri);

    if (plugin != nullptr && settings.describe)
    {
        describe (world, plugin);
        lilv_world_free (world);
        return 0;
    }

    int result = 0;
    std::string savedState;
    for (int n = 1; n <= settings.instances && plugin != nullptr && result == 0; ++n)
    {
        Host host (world, plugin, settings);
        if (! host.instantiate())
        {
            std::cerr << "the plug-in could not be instantiated\n";
            result = 1;
            break;
        }

        // A state the plug-in refuses is what a host meets with a damaged
        // preset: it says so and plays on.
        std::string text;
        for (const auto& file : n == 1 ? settings.restoreTexts : std::vector<std::string>())
        {
            if (! readFile (file, text))
            {
                std::cerr << "the state could not be read\n";
                result = 1;
                break;
            }
            if (! host.restoreText (text))
                std::cerr << "the plug-in refused the state\n";
        }
        if (result != 0)
            break;
        if (n == 1 && ! settings.restoreState.empty() && ! (readFile (settings.restoreState, text) && host.restoreLilvState (text)))
        {
            std::cerr << "the lilv state could not be restored\n";
            result = 1;
            break;
        }
        if (n > 1 && ! host.restoreLilvState (savedState))
        {
            std::cerr << "the previous instance's state could not be restored\n";
            result = 1;
            break;
        }

        if (settings.wait && ! host.waitUntilReady())
        {
            std::cerr << "the plug-in's script did not answer\n";
            result = 1;
            break;
        }

        std::cout << "instance " << n << "\n";
        host.play();

        savedState = host.saveLilvState();
        if (savedState.empty())
        {
            std::cerr << "the state could not be saved\n";
            result = 1;
        }
        if (! settings.saveState.empty() && ! writeFile (settings.saveState, savedState))
            result = 1;
        if (! settings.saveText.empty() && ! (host.saveText (text) && writeFile (settings.saveText, text)))
            result = 1;
    }

    if (plugin == nullptr)
    {
        std::cerr << "no plug-in " << settings.uri << " in LV2_PATH\n";
        result = 1;
    }

    lilv_world_free (world);
    return result;
}
