/*
 * Tests the OSC message class in both directions: a script builds messages from an address and
 * arguments, and the host hands a received juce message to a script. Both tests look at the result
 * through the script's addressPattern and arguments. The first covers what the constructor
 * accepts, converts or drops, the second covers argument kinds that arrive from outside.
 */
#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_OSCMessage.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

using namespace korvane::scripting;
using korvane::test::OutcomeCase;
using korvane::test::ScriptHarness;

TEST (OSCMessage, AddressPatternsAndArguments)
{
    // The address is trimmed before it is checked, so two spaces count as empty, and a trailing
    // slash is dropped. Arguments that are not a number, string or ArrayBuffer are left out
    // without an error: 1, true, null, [1], 's' leaves [1,"s"]. Numbers go through a 32-bit float,
    // whose 24 significant bits turn 0.1 into 0.10000000149011612 and lose the 1 in 2 ** 40 + 1. A
    // blob is a copy: writing 9 into the source afterwards still reads back 1,2,3,4.
    const std::vector<OutcomeCase> cases {
        { "new OSCMessage('synth')", "string:OSC format error: address string must start with a forward slash." },
        { "new OSCMessage('')", "string:OSC format error: address string cannot be empty." },
        { "new OSCMessage('  ')", "string:OSC format error: address string cannot be empty." },
        { "new OSCMessage('/a b')", "string:OSC format error: encountered characters not allowed in address string." },
        { "new OSCMessage(5)", "string:expected String, typeof=number" },
        { "new OSCMessage()", "string:expected String, typeof=undefined" },
        { "return new OSCMessage(' /a/b/ ').addressPattern", "ok:/a/b" },
        { "return new OSCMessage('/').addressPattern", "ok:" },
        { "return new OSCMessage('/a/*').addressPattern", "ok:/a/*" },
        { "return JSON.stringify(new OSCMessage('/synth/freq', 440).arguments)", "ok:[440]" },
        { "return JSON.stringify(new OSCMessage('/x', 1, true, null, [1], 's').arguments)", "ok:[1,\"s\"]" },
        { "return JSON.stringify(new OSCMessage('/x', undefined, {}, new Uint8Array(2), ' t ').arguments)", "ok:[\"t\"]" },
        { "return new OSCMessage('/x', 0.1).arguments[0]", "ok:0.10000000149011612" },
        { "return new OSCMessage('/x', 2 ** 40 + 1).arguments[0]", "ok:1099511627776" },
        { "const m = new OSCMessage('/x'); return m.arguments !== m.arguments && m.arguments.length === 0", "ok:true" },
        { R"(const bytes = new Uint8Array([1, 2, 3, 4]);
             const m = new OSCMessage('/blob', bytes.buffer);
             const blob = m.arguments[0];
             bytes[0] = 9;
             return blob instanceof ArrayBuffer && blob !== bytes.buffer && Array.from(new Uint8Array(blob)).join())",
          "ok:1,2,3,4" },
        { "return new OSCMessage('/blob', new ArrayBuffer(0)).arguments[0].byteLength", "ok:0" },
        { "return new OSCMessage('/x').id", "ok" },
    };

    ScriptHarness harness;
    korvane::test::expectOutcomes (harness, "const { OSCMessage } = korvane;", cases);
}

TEST (OSCMessage, ReceivedArgumentKindsReadBack)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (""));

    // As the OSC receiver unit makes them: integers and colours come only from
    // received messages.
    juce::OSCMessage received ("/in");
    received.addInt32 (7);
    received.addFloat32 (1.5f);
    received.addColour (juce::OSCColour::fromInt32 (0x11223344));
    // Follows the colour on purpose: it has to stay at index 3 although the script gets no value
    // for the colour.
    received.addFloat32 (2.5f);

    {
        js::Context::Scope scope (harness.getContext());
        auto* isolate = harness.getContext().isolate;
        auto* message = new js::OSCMessage (received);
        // A message made from a received one belongs to no script context.
        EXPECT_EQ (message->getContext(), nullptr);
        // The statements below find the message as the global `received`. Check aborts if the
        // property could not be set.
        scope.engineContext->Global()
            ->Set (scope.engineContext, binding::toV8String (isolate, "received"), binding::wrap (isolate, message, true))
            .Check();
    }

    // The colour leaves a hole in the array: the length is still 4, `2 in a` is false, and join
    // writes nothing between the two commas.
    korvane::test::expectOutcomes (harness, "", {
        { "return received.addressPattern", "ok:/in" },
        { "const a = received.arguments; return [a.length, a[0], a[1], 2 in a, a[2], a[3]].join()", "ok:4,7,1.5,false,,2.5" },
    });
}
