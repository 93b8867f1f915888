#include "core/korvane_PluginProcessor.h"
#include "processors/korvane_ScriptAudioProcessor.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_ObjectBase.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <map>
#include <string_view>

using namespace korvane;
using namespace korvane::scripting;

namespace
{
class BenchCallbackContext : public EmbedderData
{
public:
    static const int EmbedderDataIndex;
};

const int BenchCallbackContext::EmbedderDataIndex = EmbedderData::next_index();

class Counter : public js::ObjectBase
{
public:
    int getValue() const { return value; }
    int increment (int by) { return value += by; }

private:
    int value = 0;
};

// A processor whose script defines the functions the benchmarks call.
struct Engine
{
    explicit Engine (const std::string& source)
    {
        {
            js::Context::Scope scope (context());
            binding::Class<Counter> counter (context().isolate, "Counter");
            counter.inherit<js::ObjectBase>()
                .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>&) { return new Counter(); })
                .property ("value", &Counter::getValue)
                .method ("increment", &Counter::increment);
            scope.engineContext->Global()
                ->Set (scope.engineContext, binding::toV8String (context().isolate, "Counter"),
                       counter.finish()->GetFunction (scope.engineContext).ToLocalChecked())
                .Check();
        }

        file = juce::File::createTempFile ("js");
        file.replaceWithText (source);
        run (true);

        // The script's functions, kept by name the way the graph and the
        // patterns keep the callbacks that audio-thread callers look up.
        js::Context::Scope scope (context());
        for (const auto* name : { "empty", "calls", "reads" })
        {
            v8::Local<v8::Value> value;
            if (scope.engineContext->Global()->Get (scope.engineContext, binding::toV8String (context().isolate, name)).ToLocal (&value)
                && value->IsFunction())
                functions[name].Reset (context().isolate, value.As<v8::Function>());
        }
    }

    ~Engine()
    {
        {
            js::Context::Scope scope (context());
            functions.clear();
        }
        file.deleteFile();
    }

    js::Context& context() { return processor.getContext(); }

    // Parse to done: returns once the run's completion function was called.
    bool run (bool clearModuleCache)
    {
        juce::WaitableEvent done;
        context().parse (file, patternIds, clearModuleCache, [&done] { done.signal(); });
        return done.wait (10000);
    }

    // The callback call of an audio-thread caller, from taking the isolate lock on:
    // the function looked up by name, called through the callback sequence.
    bool call (std::string_view name)
    {
        js::Context::Scope scope (context());
        const auto function = functions.find (name);
        if (function == functions.end())
            return false;
        return ! context()
                     .callFunction<BenchCallbackContext> (function->second.Get (context().isolate), scope.engineContext->Global(), 0, nullptr)
                     .IsEmpty();
    }

    PluginProcessor processor;
    juce::File file;
    std::vector<uint32_t> patternIds;
    std::map<std::string, v8::Global<v8::Function>, std::less<>> functions;
};

const char* const script = R"(
    globalThis.empty = function () {};
    const counter = new Counter();
    globalThis.calls = function () { for (let i = 0; i < 1000; ++i) counter.increment(1); };
    globalThis.reads = function () { let sum = 0; for (let i = 0; i < 1000; ++i) sum += counter.value; return sum; };
)";
} // namespace

static void CallbackEmptyFunction (benchmark::State& state)
{
    Engine engine (script);
    for (auto _ : state)
        benchmark::DoNotOptimize (engine.call ("empty"));
}
BENCHMARK (CallbackEmptyFunction);

// The baseline of the one above: the same empty function called through plain
// V8 (its own locker and scopes), none of our callback sequence.
static void CallbackRawV8Call (benchmark::State& state)
{
    Engine engine (script);
    auto* isolate = engine.context().isolate;
    v8::Global<v8::Function> function;
    {
        js::Context::Scope scope (engine.context());
        v8::Local<v8::Value> value;
        if (! scope.engineContext->Global()->Get (scope.engineContext, binding::toV8String (isolate, "empty")).ToLocal (&value)
            || ! value->IsFunction())
        {
            state.SkipWithError ("the script defines no function \"empty\"");
            return;
        }
        function.Reset (isolate, value.As<v8::Function>());
    }

    for (auto _ : state)
    {
        v8::Locker locker (isolate);
        v8::Isolate::Scope isolateScope (isolate);
        v8::HandleScope handleScope (isolate);
        auto context = engine.context().engineContext.Get (isolate);
        v8::Context::Scope contextScope (context);
        benchmark::DoNotOptimize (function.Get (isolate)->Call (context, context->Global(), 0, nullptr));
    }

    v8::Locker locker (isolate);
    function.Reset();
}
BENCHMARK (CallbackRawV8Call);

// How long one block with a note-on takes while a long run holds the isolate
// lock, with and without a global "noteOn" callback: without one the block
// does not wait for the run.
static void callbackMidiStallDuringRun (benchmark::State& state, bool withCallback)
{
    Engine engine (withCallback ? "korvane.noteOn = () => {};\n" : "\n");
    auto& context = engine.context();
    ScriptAudioProcessor processor (&context, juce::File(), nullptr);
    processor.setPlayConfigDetails (0, 0, 44100.0, 512);
    processor.prepareToPlay (44100.0, 512);

    const auto longRun = juce::File::createTempFile ("js");
    longRun.replaceWithText ("while (true) {}\n");
    context.timeoutThread->timeLimit = 20;

    juce::AudioBuffer<float> buffer (1, 512);
    std::vector<uint32_t> ids;
    for (auto _ : state)
    {
        state.PauseTiming();
        context.parse (longRun, ids, false, {});
        // Long enough for the run to hold the lock, well inside its 20 ms.
        juce::Thread::sleep (3);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        state.ResumeTiming();

        processor.processBlock (buffer, midi);

        state.PauseTiming();
        context.waitUntilIdle (10000);
        state.ResumeTiming();
    }
    longRun.deleteFile();
}

static void CallbackMidiStallDuringRunWithCallback (benchmark::State& state) { callbackMidiStallDuringRun (state, true); }
static void CallbackMidiStallDuringRunWithoutCallback (benchmark::State& state) { callbackMidiStallDuringRun (state, false); }
BENCHMARK (CallbackMidiStallDuringRunWithCallback)->Unit (benchmark::kMillisecond)->Iterations (20);
BENCHMARK (CallbackMidiStallDuringRunWithoutCallback)->Unit (benchmark::kMicrosecond)->Iterations (20);

static void CallbackParseSmallModule (benchmark::State& state)
{
    Engine engine ("import * as k from 'korvane';\nconst pattern = { name: 'x' };\nkorvane.noteOn = function () {};\nconsole.log(k.Graph !== undefined);\n");
    for (auto _ : state)
        benchmark::DoNotOptimize (engine.run (false));
}
BENCHMARK (CallbackParseSmallModule)->Unit (benchmark::kMicrosecond);

// 1000 calls of a bound method per iteration.
static void BindingMethodCall (benchmark::State& state)
{
    Engine engine (script);
    for (auto _ : state)
        benchmark::DoNotOptimize (engine.call ("calls"));
    state.SetItemsProcessed (state.iterations() * 1000);
}
BENCHMARK (BindingMethodCall)->Unit (benchmark::kMicrosecond);

// 1000 reads of a bound property per iteration.
static void BindingPropertyRead (benchmark::State& state)
{
    Engine engine (script);
    for (auto _ : state)
        benchmark::DoNotOptimize (engine.call ("reads"));
    state.SetItemsProcessed (state.iterations() * 1000);
}
BENCHMARK (BindingPropertyRead)->Unit (benchmark::kMicrosecond);
