#include "core/korvane_PluginProcessor.h"
#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_ObjectBase.h"

#include <benchmark/benchmark.h>

#include <atomic>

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
    }

    ~Engine() { file.deleteFile(); }

    js::Context& context() { return processor.getContext(); }

    // Parse to done: returns once the run's completion function was called.
    bool run (bool clearModuleCache)
    {
        juce::WaitableEvent done;
        context().parse (file, patternIds, clearModuleCache, [&done] { done.signal(); });
        return done.wait (10000);
    }

    // The callback call of an audio-thread caller, from taking the isolate lock on.
    bool call (const char* name)
    {
        js::Context::Scope scope (context());
        v8::Local<v8::Value> function;
        if (! scope.engineContext->Global()->Get (scope.engineContext, binding::toV8String (context().isolate, name)).ToLocal (&function))
            return false;
        return ! context()
                     .callFunction<BenchCallbackContext> (function.As<v8::Function>(), scope.engineContext->Global(), 0, nullptr)
                     .IsEmpty();
    }

    PluginProcessor processor;
    juce::File file;
    std::vector<uint32_t> patternIds;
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
