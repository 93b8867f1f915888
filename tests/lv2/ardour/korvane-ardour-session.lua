-- A headless Ardour session for the LV2 tests, run by ardour7-lua on the JACK
-- server JACK_DEFAULT_SERVER names: a MIDI track whose first processor is the
-- plug-in with a preset's state, monitoring its input, at a tempo, rolling or
-- stopped. It writes the READY file once it plays and ends when the DONE file
-- appears (or after a long limit).
local function need(name)
    local value = os.getenv(name)
    assert(value ~= nil and value ~= "", name .. " is not set")
    return value
end

local function exists(path)
    local file = io.open(path, "r")
    if file == nil then return false end
    file:close()
    return true
end

assert(AudioEngine:set_backend("JACK", need("KORVANE_ARDOUR_CLIENT"), ""), "no JACK backend")
assert(create_session(need("KORVANE_ARDOUR_SESSION"), "check", 44100), "no session")

local midi = ARDOUR.DataType("midi")
local tracks = Session:new_midi_track(ARDOUR.ChanCount(midi, 1), ARDOUR.ChanCount(midi, 1), true, ARDOUR.PluginInfo(), nil, nil, 1,
                                      "korvane", ARDOUR.PresentationInfo.max_order, ARDOUR.TrackMode.Normal, true, false)
assert(tracks:size() == 1, "no MIDI track")
local track = tracks:front()

local plugin = ARDOUR.LuaAPI.new_plugin(Session, need("KORVANE_ARDOUR_URI"), ARDOUR.PluginType.LV2, need("KORVANE_ARDOUR_PRESET"))
assert(not plugin:isnil(), "no plug-in")
assert(track:add_processor_by_index(plugin, 0, nil, true) == 0, "the plug-in was not added")

local bpm = tonumber(need("KORVANE_ARDOUR_BPM"))
local map = Temporal.TempoMap.write_copy()
map:set_tempo(Temporal.Tempo(bpm, bpm, 4), Temporal.timepos_t(0))
Temporal.TempoMap.update(map)

track:monitoring_control():set_value(ARDOUR.MonitorChoice.MonitorInput, PBD.GroupControlDisposition.NoGroup)
local rolling = need("KORVANE_ARDOUR_ROLLING") == "1"
if rolling then
    Session:request_roll(ARDOUR.TransportRequestSource.TRS_UI)
end

local ready = io.open(need("KORVANE_ARDOUR_READY"), "w")
ready:write("ready\n")
ready:close()

local done = need("KORVANE_ARDOUR_DONE")
for _ = 1, 36000 do
    if exists(done) then break end
    os.execute("sleep 0.1")
end
print("rolling " .. tostring(Session:transport_rolling()) .. ", expected " .. tostring(rolling))
close_session()
