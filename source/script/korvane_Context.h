#pragma once

#include "script/korvane_ArrayBufferAllocator.h"
#include "script/korvane_EmbedderData.h"
#include "script/korvane_IsolateLock.h"

#include <juce_core/juce_core.h>
#include <spdlog/spdlog.h>
#include <v8.h>

#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvane
{
class PluginProcessor;
}

namespace korvane::scripting::js
{
class AudioUnit;
class Graph;
class Pattern;

// The script engine host of one plug-in processor: the isolate and the one engine
// context every script of that processor runs in, the graph left by the last
// successful run, the module cache, the run and callback time limits.
class Context : public EmbedderData
{
public:
    static const int EmbedderDataIndex;

    // Present in its slot while a run assigns the run's graph to `korvane.graph`,
    // which lets the assignment past the global object's guard.
    class GraphPropertyAssignmentContext : public EmbedderData
    {
    public:
        static const int EmbedderDataIndex;
    };

    // The engine platform, set up once per process and shared by every Context.
    // Each Context adds its own memory limits to the creation parameters.
    struct SharedV8Platform
    {
        SharedV8Platform();
        ~SharedV8Platform();

        std::unique_ptr<v8::Platform> platform;
        v8::Isolate::CreateParams createParams;
    };

    // What one Context's scripts may hold: the engine heap, and the backing
    // stores of all script buffers together. A script that reaches the heap
    // limit is stopped and given just enough headroom to unwind; a buffer
    // beyond the budget fails with a RangeError the script can catch.
    static constexpr size_t heapLimitBytes = (size_t) 1024 * 1024 * 1024;
    static constexpr size_t arrayBufferBudgetBytes = (size_t) 1024 * 1024 * 1024;
    static constexpr size_t heapHeadroomBytes = (size_t) 64 * 1024 * 1024;

    // Limits a run to its time limit (3000 ms), counted from the start of the run
    // job, the wait for the isolate lock included; a run that becomes active
    // only after the limit passed is stopped when it does. The thread lives as
    // long as the Context and is armed for each run: it sleeps between runs, and
    // a limit that passes only ever stops the run it was armed for.
    class TimeoutThread : public juce::Thread
    {
    public:
        explicit TimeoutThread (Context& owner);
        ~TimeoutThread() override;
        void run() override;

        // The run with this serial starts now; disarming ends its count.
        void arm (uint32_t runSerial) noexcept;
        void disarm (uint32_t runSerial) noexcept;

        // The limit does not count the time the run spends with the engine let
        // go (ScopedEngineRelease): it is for what the script itself does.
        void pause() noexcept;
        void resume() noexcept;

        Context& context;
        int32_t timeLimit = 3000;

    private:
        juce::SpinLock lock;
        bool armed = false;
        bool limited = true;
        bool paused = false;
        uint32_t armedRun = 0;
        uint32_t limitPoint = 0;
        uint32_t pausedAt = 0;
    };

    // Limits script callbacks made on the audio thread to `timeout` milliseconds.
    class ExecutionProcess
    {
    public:
        class Watcher : public juce::Thread
        {
        public:
            explicit Watcher (ExecutionProcess& owner);
            ~Watcher() override;
            void run() override;

            ExecutionProcess& process;
        };

        explicit ExecutionProcess (v8::Isolate* isolate);
        ~ExecutionProcess();

        // Ends the watcher thread, asleep or not.
        void stopWatcher();

        // Arming sets the deadline to now plus the timeout; disarming clears it.
        // Both are ordered against the watcher's termination request, so a request
        // only ever stops the callback whose deadline passed. Disarming tells
        // whether a stop was asked for since the last disarm (by the watcher, or
        // by the heap limit), so the caller cancels a stop only when there is one.
        void arm() noexcept;
        bool disarm() noexcept;

        // Asks the engine to stop the script running now, and notes it for disarm().
        void requestTermination() noexcept;

        // The armed deadline has passed. For native loops inside a call, which
        // the engine's termination does not reach.
        bool hasExpired() const noexcept;

        std::atomic<double> timeout { 5.0 };

        // Test seam: tests that are not about the callback limit stretch it, so
        // a slow, loaded machine never stops their callbacks. The product keeps 1.
        double timeoutScale = 1.0;

        // Polls without a deadline before the watcher sleeps until the next arm:
        // while callbacks come block after block it keeps polling, so arming
        // wakes it only at the first callback after a quiet second.
        static constexpr int idlePollsBeforeSleeping = 500;

        v8::Isolate* isolate;
        std::atomic<double> deadline { 0.0 };
        // Set by the watcher while it sleeps; the arm that clears it wakes it by
        // a semaphore's post, which takes no lock on the audio thread (a
        // thread's notify signals a condition variable under a mutex).
        std::atomic<bool> watcherSleeping { false };
        sem_t wake;
        std::atomic<bool> terminationRequested { false };
        juce::SpinLock lock;
        std::unique_ptr<Watcher> watcher;
    };

    explicit Context (PluginProcessor& processor);
    ~Context() override;

    // The Context that owns an engine context, or an empty reference.
    static juce::WeakReference<Context> context (v8::Local<v8::Context> engineContext);

    // Queues a run of `file`: compile it as an ES module, instantiate and evaluate
    // it, and on success make its graph current, fill `patternIds` and call `done`
    // (on the parse thread). Returns at once. The caller keeps `file` and
    // `patternIds` alive and untouched until the run has ended.
    void parse (const juce::File& file, std::vector<uint32_t>& patternIds, bool clearModuleCache, std::function<void()> done);

    // Blocks until no run is queued or running and every log line has been
    // written, or until the timeout passes. For hosts and tests that need runs to
    // have ended; never called on the audio thread.
    bool waitUntilIdle (int timeoutMs);

    // The serial of the run whose main module is being evaluated now (each run
    // has a new one), 0 when none is. For tests that stop a run at a chosen moment.
    uint32_t getEvaluatingRun() const noexcept;

    // The pattern with this id in the current graph, or null. Audio thread.
    Pattern* getPattern (uint32_t id);

    // Whether the current graph has this global MIDI callback, asked without
    // the isolate lock and without waiting (the audio thread asks before it
    // tries the engine); empty while another thread is replacing the graph.
    std::optional<bool> tryHasCallback (std::string_view name) const noexcept;

    // The units of the current graph by id. The caller holds the isolate lock and
    // a handle scope.
    std::map<uint32_t, AudioUnit*> getUnits();

    // Turns a path a script gives into a file: home-relative, absolute, or
    // relative to the main script's folder.
    juce::File resolveFile (const juce::String& path) const;

    // `name` when it was not used yet in this run, else the first free "name(n)".
    // The result is recorded as used.
    juce::String getNonexistentObjectName (const juce::String& name);

    // Reads a callback's result inside the call: reading a returned value can
    // run script code too (getters, proxies). A plain function and its state.
    // A reader whose own loops pass the deadline (ExecutionProcess::hasExpired)
    // stops, and the call counts as terminated.
    struct ResultReader
    {
        void (*read) (void* state, v8::Local<v8::Value> result);
        void* state;
    };

    // The callback call: places `callbackContext` in `slot`, arms the deadline,
    // calls `function` with `receiver`, lets `readResult` read the result, logs
    // a failure and only then disarms: a thrown value's conversion to text runs
    // script code as well. A call whose result reading threw or was stopped
    // counts as failed (empty result). The caller holds the isolate lock, a
    // handle scope and the entered engine context.
    v8::MaybeLocal<v8::Value> callFunction (int slot, EmbedderData& callbackContext, v8::Local<v8::Function> function,
                                            v8::Local<v8::Value> receiver, int argc, v8::Local<v8::Value>* argv,
                                            ResultReader readResult = { nullptr, nullptr });

    template <class CallbackContextType>
    v8::MaybeLocal<v8::Value> callFunction (v8::Local<v8::Function> function, v8::Local<v8::Value> receiver, int argc,
                                            v8::Local<v8::Value>* argv)
    {
        CallbackContextType callbackContext;
        return callFunction (CallbackContextType::EmbedderDataIndex, callbackContext, function, receiver, argc, argv);
    }

    template <class CallbackContextType, class Read>
    v8::MaybeLocal<v8::Value> callFunction (v8::Local<v8::Function> function, v8::Local<v8::Value> receiver, int argc,
                                            v8::Local<v8::Value>* argv, Read& readResult)
    {
        CallbackContextType callbackContext;
        const ResultReader reader { [] (void* state, v8::Local<v8::Value> value) { (*static_cast<Read*> (state)) (value); },
                                    &readResult };
        return callFunction (CallbackContextType::EmbedderDataIndex, callbackContext, function, receiver, argc, argv, reader);
    }

    // The script time one block gives its callbacks, together: a share of the
    // block's length with a floor (both stretched by the execution process's
    // timeoutScale). Once it is spent the block's later callbacks are skipped,
    // not called, so that many callbacks (each within its own limit) cannot
    // make a block late; the skipped ones are counted and told in one warning,
    // then at most once per interval of audio. Offline blocks have no budget.
    static constexpr double blockBudgetShare = 0.25;
    static constexpr double minBlockBudgetMs = 0.5;
    static constexpr double budgetWarningIntervalSeconds = 10.0;

    // Around the processing of each block, on the audio thread. Callbacks made
    // outside a block have no budget.
    void beginBlock (int numSamples, double sampleRate, bool realtime);
    void endBlock() noexcept;

    // Whether the callbacks of this block took share of its script time
    // already; never outside a block or offline. Audio thread.
    bool hasSpentBlockBudget (double share) const noexcept
    {
        const auto limit = blockBudget.limitMs.load (std::memory_order_relaxed);
        return limit > 0.0 && blockBudget.spentMs >= share * limit;
    }

    // What one console line may hold; a longer one is cut, with a note that says so.
    static constexpr size_t maxLogLineBytes = (size_t) 16 * 1024;

    // Writes a message through the log pool, so the calling thread (the audio
    // thread included) never waits for the logger's sinks.
    void logMessage (spdlog::level::level_enum level, std::string text) { queueLog (level, std::move (text)); }

    // The function `log` of the global `console`.
    static void log (const v8::FunctionCallbackInfo<v8::Value>& info);

    // Turns a failed script step into an error report (error level, written by the
    // log pool) or the warning "execution terminated" (written at once).
    static void logException (v8::Isolate* isolate, v8::Local<v8::Context> context, v8::TryCatch& tryCatch,
                              std::shared_ptr<spdlog::logger> logger);

    // The engine's module-resolve callback: built-in modules and files beside the
    // main script.
    static v8::MaybeLocal<v8::Module> moduleResolveCallback (v8::Local<v8::Context> context, v8::Local<v8::String> specifier,
                                                             v8::Local<v8::FixedArray> importAssertions,
                                                             v8::Local<v8::Module> referrer);

    // Builds the process-wide object data (the note-name table) once per process.
    static void initializeObjectData();

    // Registers the whole script API on the engine context.
    void bind (v8::Local<v8::Context> engineContext);

    // Takes the isolate lock, enters the isolate, opens a handle scope and enters
    // the engine context, for as long as it lives.
    struct Scope
    {
        explicit Scope (Context& context);

        IsolateLock locker;
        v8::Isolate::Scope isolateScope;
        v8::HandleScope handleScope;
        v8::Local<v8::Context> engineContext;
        v8::Context::Scope contextScope;
    };

    // As Scope, for the audio thread: enters only when nobody else holds the
    // isolate lock (or this thread already does), and never waits.
    struct TryScope
    {
        explicit TryScope (Context& context);
        bool isEntered() const noexcept { return locker.isLocked(); }

        IsolateLock locker;
        std::optional<v8::Isolate::Scope> isolateScope;
        std::optional<v8::HandleScope> handleScope;
        v8::Local<v8::Context> engineContext;
        std::optional<v8::Context::Scope> contextScope;
    };

    // Inside a script call on the thread that holds the isolate lock: lets the
    // engine go for work that needs none of it and may take seconds (a SOUL
    // compile), so callbacks go on meanwhile. A run's time limit pauses, and a
    // stop asked for meanwhile takes effect once the engine is back.
    class ScopedEngineRelease
    {
    public:
        explicit ScopedEngineRelease (Context& context);
        ~ScopedEngineRelease();

    private:
        Context& context;
        bool pausedRun = false;
        std::optional<IsolateUnlock> unlock;

        JUCE_DECLARE_NON_COPYABLE (ScopedEngineRelease)
    };

    std::shared_ptr<spdlog::logger> logger;
    PluginProcessor& processor;
    // Taken before the engine's lock by every IsolateLock on the isolate.
    IsolateMutex isolateMutex;
    // Outlives the isolate, which frees its buffers through it.
    std::unique_ptr<ArrayBufferAllocator> arrayBufferAllocator;
    v8::Isolate* isolate = nullptr;
    v8::Global<v8::Context> engineContext;
    std::unique_ptr<Graph> currentGraph;
    juce::CriticalSection graphLock;
    // Held, besides graphLock and the isolate lock, only while currentGraph
    // changes hands, so that the audio thread can look at it with a try-lock.
    mutable juce::SpinLock graphPointerLock;
    std::string mainScriptPath;
    std::map<std::string, v8::Global<v8::Module>> moduleCache;
    juce::ThreadPool parsePool { 1 };
    juce::ThreadPool logPool { 1 };
    uint32_t identifierCounter = 4294967295u;
    std::set<juce::String> usedNames;
    std::unique_ptr<TimeoutThread> timeoutThread;
    std::unique_ptr<ExecutionProcess> executionProcess;

private:
    // Audio thread only, but for the limit, which callers on other threads read
    // (and find 0 outside blocks).
    struct BlockBudget
    {
        std::atomic<double> limitMs { 0.0 }; // 0: none
        double spentMs = 0.0;
        double lastLimitMs = 0.0;
        double lastBlockMs = 0.0;
        uint64_t skipped = 0;
        double sinceWarningSeconds = 0.0;
        bool warned = false;
    };
    BlockBudget blockBudget;

    void run (const juce::File& file, std::vector<uint32_t>& patternIds, bool clearModuleCache, const std::function<void()>& done);
    void queueLog (spdlog::level::level_enum level, std::string text);

    // Where an error report points: file name, line (from 1), columns (from 0)
    // and the source line.
    struct ReportLocation
    {
        std::string resourceName;
        int line = -1;
        int startColumn = -1;
        int endColumn = -1;
        std::string sourceLine;
        bool wasm = false;
    };

    static std::optional<ReportLocation> locationOf (v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                     v8::Local<v8::Message> message);
    static void logReport (v8::Isolate* isolate, v8::Local<v8::Context> context, v8::Local<v8::Value> exception,
                           const std::optional<ReportLocation>& location, v8::Local<v8::Value> stackTrace,
                           std::shared_ptr<spdlog::logger> logger);

    // The resolver raises its errors outside any script frame, so the engine's
    // report would point nowhere; it records the failing import statement here.
    void recordImportLocation (v8::Local<v8::Context> context, v8::Local<v8::Module> referrer, const std::string& specifier);
    v8::Local<v8::Module> compileModule (const std::string& fileName, const std::string& source);
    struct ModuleSource
    {
        std::string fileName;
        std::string source;
    };
    std::unordered_map<int, ModuleSource> moduleSources;
    std::optional<ReportLocation> importLocation;

    // The engine calls this, on the thread running the script, when the heap
    // nears its limit: it stops the script and raises the limit a little.
    static size_t nearHeapLimit (void* data, size_t currentHeapLimit, size_t initialHeapLimit);

    // Once the stopped script has unwound (and released the isolate lock), a
    // job on the parse thread hands what it held back to the system, off the
    // audio thread.
    void queueCollection();
    std::atomic<bool> collectionQueued { false };
    std::atomic<bool> memoryStopped { false };

    // A run marks itself active while it holds the isolate lock, so that the
    // run limit and a newer parse terminate only a run that is executing.
    void setRunActive (bool active, uint32_t serial) noexcept;
    // Stops the run when it is active (any run, or only the one with this
    // serial); returns whether it was. The stop is noted, and while the run
    // evaluates its script takes it at its next step (requestRunStop); before
    // that, the run does not evaluate.
    bool terminateActiveRun (std::optional<uint32_t> serial = std::nullopt) noexcept;
    // Has the evaluating run stop itself, through the engine's interrupt.
    void requestRunStop() noexcept;
    static void stopRunInterrupt (v8::Isolate* isolate, void* data);
    // Called right before evaluation: false when a stop was noted meanwhile.
    bool beginEvaluation() noexcept;
    bool runActive = false;
    bool runEvaluating = false;
    bool runReleased = false;
    bool stopRequested = false;
    uint32_t activeRun = 0;
    uint32_t runSerial = 0;
    std::atomic<bool> shuttingDown { false };

    // The built-in modules are synthetic: their exports are set from the
    // exported object before every run evaluates, so that a cached built-in
    // module always gives the current run's members (its `graph` above all).
    // By cache key: the module's name and its export names.
    struct BuiltInModule
    {
        std::string name;
        std::vector<std::string> exports;
    };
    std::map<std::string, BuiltInModule> builtInModules;
    void refreshBuiltInModules (v8::Local<v8::Context> context);
    void setBuiltInExports (v8::Local<v8::Context> context, v8::Local<v8::Module> module, const BuiltInModule& builtIn);
    static v8::MaybeLocal<v8::Value> evaluateBuiltInModule (v8::Local<v8::Context> context, v8::Local<v8::Module> module);

    JUCE_DECLARE_WEAK_REFERENCEABLE (Context)
    JUCE_DECLARE_NON_COPYABLE (Context)
};

// What a built-in module exports: every enumerable property of the exported
// object, its own and its prototypes', in the engine's order, but the ignored ones.
struct ModuleResolveHelpers
{
    static std::vector<std::string> exports (v8::Local<v8::Context> context, v8::Local<v8::Object> object);

    // The object a built-in module exports (the global property of its name,
    // else the member of `korvane`), or an empty handle.
    static v8::Local<v8::Object> exportedObject (v8::Local<v8::Context> context, const std::string& moduleName);
};
} // namespace korvane::scripting::js
