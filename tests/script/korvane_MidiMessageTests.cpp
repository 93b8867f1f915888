/*
 * Checks the script message classes from both sides: scripts build and change messages, and the
 * tests compare the fields a script reads with the raw MIDI bytes the C++ objects give. The
 * constructor table runs as one script that leaves its objects in the global array `messages`,
 * from which the C++ side unwraps them to read each pair. Constructors and setters treat input of
 * a wrong kind differently, so each has its own table. The note name table and the cost of taking
 * a pair are tested on the C++ classes directly, without a harness.
 */
#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_MidiMessage.h"
#include "support/korvane_AllocationCounter.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

using namespace korvane::scripting;
using korvane::test::OutcomeCase;
using korvane::test::ScriptHarness;

namespace
{
// Gives the raw bytes as two-digit upper-case hex with single spaces between them, such as "90 3C
// 64". The timestamp is not among these bytes, so pairsOfMessages checks it separately.
std::string hex (const juce::MidiMessage& message)
{
    std::string text;
    for (int i = 0; i < message.getRawDataSize(); ++i)
        text += (i > 0 ? " " : "") + juce::String::toHexString (message.getRawData()[i]).paddedLeft ('0', 2).toUpperCase().toStdString();
    return text;
}

// The two messages of each object in the global array `messages`, "first | second".
std::vector<std::string> pairsOfMessages (ScriptHarness& harness)
{
    // Reading the global and its elements needs an entered engine context, so the scope stays open
    // until the last message is unwrapped.
    js::Context::Scope scope (harness.getContext());
    auto* isolate = harness.getContext().isolate;
    // Only a property of the global object is found this way. The script therefore assigns
    // globalThis.messages, as a top-level const would not show up here.
    auto value = scope.engineContext->Global()->Get (scope.engineContext, binding::toV8String (isolate, "messages")).ToLocalChecked();

    std::vector<std::string> pairs;
    auto array = value.As<v8::Array>();
    for (uint32_t i = 0; i < array->Length(); ++i)
    {
        auto* message = binding::unwrap<js::MidiMessage> (isolate, array->Get (scope.engineContext, i).ToLocalChecked());
        if (message == nullptr)
        {
            // A placeholder keeps the index of later pairs equal to that of their case, so one
            // wrong object fails one row and does not shift the rest.
            pairs.push_back ("not a message");
            continue;
        }
        const auto pair = message->messagePair();
        pairs.push_back (hex (pair.first) + " | " + hex (pair.second));
        EXPECT_EQ (pair.first.getTimeStamp(), 0.0);
        EXPECT_EQ (pair.second.getTimeStamp(), 0.0);
    }
    return pairs;
}
} // namespace

TEST (MidiMessage, ConstructorsFieldsAndMessagePairs)
{
    struct Case
    {
        std::string expression;
        std::string fields;
        std::string pair;
    };

    // A note name counts twelve keys an octave from C-2 = 0, so C3 is 5 * 12 = 60 (3C) and G8 is
    // 127. A8 would be 129 and gives 0, as do E#3 and DB3; the flat sign has to be a small b.
    // Arguments of a wrong kind take the default instead of throwing: 'loud' gives velocity 127.
    // Numbers are clamped, with 1 as the lowest controller number. A pitch bend is sent as seven
    // low bits, then seven high bits: 1000 is 7 * 128 + 104, hence 68 07.
    const std::vector<Case> cases {
        { "new Note()", "1 0 127 true", "90 00 7F | 80 00 7F" },
        { "new Note('C3', 100)", "1 60 100 true", "90 3C 64 | 80 3C 64" },
        { "new Note('c#3')", "1 61 127 true", "90 3D 7F | 80 3D 7F" },
        { "new Note('Db3')", "1 61 127 true", "90 3D 7F | 80 3D 7F" },
        { "new Note('db3')", "1 61 127 true", "90 3D 7F | 80 3D 7F" },
        { "new Note('C-2')", "1 0 127 true", "90 00 7F | 80 00 7F" },
        { "new Note('G8')", "1 127 127 true", "90 7F 7F | 80 7F 7F" },
        { "new Note('  E3 ')", "1 64 127 true", "90 40 7F | 80 40 7F" },
        { "new Note('DB3')", "1 0 127 true", "90 00 7F | 80 00 7F" },
        { "new Note('E#3')", "1 0 127 true", "90 00 7F | 80 00 7F" },
        { "new Note('A8')", "1 0 127 true", "90 00 7F | 80 00 7F" },
        { "new Note(200)", "1 127 127 true", "90 7F 7F | 80 7F 7F" },
        { "new Note(-3)", "1 0 127 true", "90 00 7F | 80 00 7F" },
        { "new Note(60.9)", "1 60 127 true", "90 3C 7F | 80 3C 7F" },
        { "new Note(true)", "1 0 127 true", "90 00 7F | 80 00 7F" },
        { "new Note(60, 'loud', 2)", "2 60 127 true", "91 3C 7F | 81 3C 7F" },
        { "new Note(60, 300, 0)", "1 60 127 true", "90 3C 7F | 80 3C 7F" },
        { "new Note(60, -1, 99)", "16 60 0 true", "9F 3C 00 | 8F 3C 00" },
        { "new Note(60, 100, {}, 5)", "1 60 100 true", "90 3C 64 | 80 3C 64" },
        { "new Controller()", "1 1 0", "B0 01 00 | B0 01 00" },
        { "new Controller(0, 64)", "1 1 64", "B0 01 40 | B0 01 40" },
        { "new Controller(7, 200, 3)", "3 7 127", "B2 07 7F | B2 07 7F" },
        { "new Controller(500, -5, '3')", "1 127 0", "B0 7F 00 | B0 7F 00" },
        { "new PitchBend()", "1 8192", "E0 00 40 | E0 00 40" },
        { "new PitchBend(16383)", "1 16383", "E0 7F 7F | E0 7F 7F" },
        { "new PitchBend(20000, 16)", "16 16383", "EF 7F 7F | EF 7F 7F" },
        { "new PitchBend(-1)", "1 0", "E0 00 00 | E0 00 00" },
        { "new PitchBend(1000)", "1 1000", "E0 68 07 | E0 68 07" },
        { "new AfterTouch('C3', 50, 10)", "10 60 50", "A9 3C 32 | A9 3C 32" },
        { "new AfterTouch(null, 300)", "1 0 127", "A0 00 7F | A0 00 7F" },
        { "new ChannelPressure(100, 16)", "16 100", "DF 64 | DF 64" },
        { "new ChannelPressure(-4, 17)", "16 0", "DF 00 | DF 00" },
        { "new MidiMessage(1, 2, 3)", "1", "F0 F7 | F0 F7" },
    };

    // The last return is for a plain MidiMessage, which has just its channel compared and whose
    // pair is the empty system exclusive message F0 F7.
    std::string script = R"(
        const { Note, Controller, PitchBend, AfterTouch, ChannelPressure, MidiMessage } = korvane;
        const fields = (m) => {
            if (m instanceof korvane.Note) return [m.channel, m.key, m.velocity, m.on].join(" ");
            if (m instanceof korvane.Controller) return [m.channel, m.number, m.value].join(" ");
            if (m instanceof korvane.PitchBend) return [m.channel, m.value].join(" ");
            if (m instanceof korvane.AfterTouch) return [m.channel, m.key, m.amount].join(" ");
            if (m instanceof korvane.ChannelPressure) return [m.channel, m.pressure].join(" ");
            return String(m.channel);
        };
        globalThis.messages = [];
    )";
    // Each case adds one object and one logged line, so case i belongs to text i and pair i in the
    // comparison below.
    for (const auto& c : cases)
        script += "messages.push(" + c.expression + "); console.log(fields(messages[messages.length - 1]));\n";

    ScriptHarness harness;
    const auto succeeded = harness.runScript (script);
    // Taken before the assertion, so that a script that fails can show its last logged text as the
    // reason.
    const auto texts = harness.takeTexts();
    ASSERT_TRUE (succeeded) << (texts.empty() ? std::string() : texts.back());
    const auto pairs = pairsOfMessages (harness);
    ASSERT_EQ (texts.size(), cases.size());
    ASSERT_EQ (pairs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ (texts[i], cases[i].fields) << cases[i].expression;
        EXPECT_EQ (pairs[i], cases[i].pair) << cases[i].expression;
    }
}

TEST (MidiMessage, SettersClampAndRefuseWrongKinds)
{
    // The statements share the objects of the setup script and run in order: n.key is still 61 in
    // the undefined case because the case before set it. A key of a wrong kind is ignored and an
    // unknown name gives 0, while the number fields throw on a wrong kind. Bb2 is 4 * 12 + 10 = 58
    // and G#4 is 6 * 12 + 8 = 80. Setting n.on to false leaves it true.
    const std::vector<OutcomeCase> cases {
        { "n.channel = 0; return n.channel", "ok:1" },
        { "n.channel = 99; return n.channel", "ok:16" },
        { "n.velocity = 300; return n.velocity", "ok:127" },
        { "n.velocity = -2; return n.velocity", "ok:0" },
        { "n.key = 61; n.key = {}; return n.key", "ok:61" },
        { "n.key = undefined; return n.key", "ok:61" },
        { "n.key = 'Bb2'; return n.key", "ok:58" },
        { "n.key = 'H2'; return n.key", "ok:0" },
        { "n.key = 1e10; return n.key", "ok:127" },
        { "n.velocity = '5'", "string:expected Number, typeof=string" },
        { "n.channel = null", "string:expected Number, typeof=object" },
        { "n.on = false; return n.on", "ok:true" },
        { "c.number = 0; return c.number", "ok:1" },
        { "c.number = 128; return c.number", "ok:127" },
        { "c.value = 128; return c.value", "ok:127" },
        { "c.value = true", "string:expected Number, typeof=boolean" },
        { "p.value = 99999; return p.value", "ok:16383" },
        { "a.key = 'G#4'; a.amount = -1; return [a.key, a.amount].join()", "ok:80,0" },
        { "cp.pressure = 1000; return cp.pressure", "ok:127" },
        { "return [korvane.PitchBend.min, korvane.PitchBend.max, korvane.PitchBend.none].join()", "ok:0,16383,8192" },
        { "try { korvane.PitchBend.max = 1; } catch (e) {} return korvane.PitchBend.max", "ok:16383" },
        { "delete korvane.PitchBend.none", "TypeError:Cannot delete property 'none' of function PitchBend() { [native code] }" },
        { "return new korvane.Note().id", "ok" },
        { "return n instanceof korvane.MidiMessage && n instanceof korvane.ObjectBase", "ok:true" },
    };

    ScriptHarness harness;
    korvane::test::expectOutcomes (harness, R"(
        const n = new korvane.Note();
        const c = new korvane.Controller();
        const p = new korvane.PitchBend();
        const a = new korvane.AfterTouch();
        const cp = new korvane.ChannelPressure();
    )", cases);
}

TEST (MidiMessage, NoteNameTable)
{
    const auto& names = js::Note::noteNameLookup();
    // The count fits 17 spellings an octave, sharps and flats included, each in two letter cases:
    // 34 * 10 = 340 for the octaves -2 to 7, then 11 * 2 = 22 from C8 to G8.
    EXPECT_EQ (names.size(), 362u);
    EXPECT_EQ (names.at ("C3"), 60);
    EXPECT_EQ (names.at ("c3"), 60);
    EXPECT_EQ (names.at ("C-1"), 12);
    EXPECT_EQ (names.at ("bb-2"), 10);
    EXPECT_EQ (names.at ("G8"), 127);
    EXPECT_EQ (names.count ("G#8"), 0u);
}

TEST (MidiMessage, OnFlagDoesNotChangeTheNotePair)
{
    // The weak reference is empty, so this note has no script context; setters and messagePair
    // have to work without one.
    js::Note note { juce::WeakReference<js::Context>() };
    note.setKey (64);
    note.setVelocity (33);
    note.setChannel (5);

    // The step timing takes pairs on the audio thread.
    korvane::test::AllocationCounter counter;
    const auto on = note.messagePair();
    note.setOn (false);
    const auto off = note.messagePair();
    const auto pressure = js::ChannelPressure().messagePair();
    // Read before the calls to hex below, since building their strings may allocate and would
    // spoil the count.
    EXPECT_EQ (counter.count(), 0u);
    EXPECT_EQ (pressure.first.getRawDataSize(), 2);

    // The status byte holds the channel counted from zero, so channel 5 gives 94 and 84. Key 64 is
    // 40 and velocity 33 is 21.
    EXPECT_EQ (hex (on.first), "94 40 21");
    EXPECT_EQ (hex (on.second), "84 40 21");
    EXPECT_EQ (hex (off.first), hex (on.first));
    EXPECT_EQ (hex (off.second), hex (on.second));
}
