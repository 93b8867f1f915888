#include "script/korvane_Context.h"

#include "core/korvane_ConsoleLog.h"
#include "core/korvane_FileHelpers.h"
#include "core/korvane_PluginProcessor.h"
#include "script/binding/korvane_BindingConvert.h"
#include "script/korvane_AudioUnit.h"
#include "script/korvane_BoundedFileReader.h"
#include "script/korvane_File.h"
#include "script/korvane_Graph.h"
#include "script/korvane_MidiFile.h"
#include "script/korvane_MidiMessage.h"
#include "script/korvane_MidiOut.h"
#include "script/korvane_Module.h"
#include "script/korvane_Names.h"
#include "script/korvane_NodeAndChannel.h"
#include "script/korvane_OSCMessage.h"
#include "script/korvane_OSCReceiver.h"
#include "script/korvane_OSCSender.h"
#include "script/korvane_Pattern.h"
#include "script/korvane_SOULPatch.h"
#include "script/korvane_PatternContext.h"
#include "script/korvane_Sampler.h"
#include "script/korvane_Settings.h"
#include "script/korvane_Sound.h"
#include "script/korvane_Step.h"

#include <libplatform/libplatform.h>

#include <cerrno>
#include <cmath>
#include <mutex>
#include <optional>

namespace korvane::scripting::js
{
const int Context::EmbedderDataIndex = EmbedderData::next_index();
const int Context::GraphPropertyAssignmentContext::EmbedderDataIndex = EmbedderData::next_index();

//==============================================================================
Context::SharedV8Platform::SharedV8Platform()
{
    platform = v8::platform::NewDefaultPlatform (0, v8::platform::IdleTaskSupport::kDisabled,
                                                 v8::platform::InProcessStackDumping::kDisabled, nullptr);
    v8::V8::InitializePlatform (platform.get());
    // Every function is compiled when its module is (--no-lazy) and keeps its
    // bytecode: a callback on the audio thread never pays for compiling the
    // function it calls, which could take more than its whole deadline.
    v8::V8::SetFlagsFromString (fmt::format ("--stack-size={} --no-lazy --no-flush-bytecode", 256).c_str());
    v8::V8::Initialize();
}

Context::SharedV8Platform::~SharedV8Platform()
{
    v8::V8::Dispose();
    v8::V8::DisposePlatform();
}

namespace
{
// Set up while the program image is loaded, before any Context exists.
juce::SharedResourcePointer<Context::SharedV8Platform> sharedPlatform;

uint32_t millisecondCounter() noexcept
{
    return juce::Time::getMillisecondCounter();
}

std::string utf8 (v8::Isolate* isolate, v8::Local<v8::Value> value, const char* fallback = "<string conversion failed>")
{
    if (value.IsEmpty())
        return fallback;

    v8::TryCatch tryCatch (isolate);
    v8::String::Utf8Value text (isolate, value);
    if (*text == nullptr)
        return fallback;
    return std::string (*text, (size_t) text.length());
}

v8::Local<v8::String> v8String (v8::Isolate* isolate, const std::string& text)
{
    return v8::String::NewFromUtf8 (isolate, text.data(), v8::NewStringType::kNormal, (int) text.size()).ToLocalChecked();
}

v8::Local<v8::Object> korvaneObject (v8::Local<v8::Context> context)
{
    auto* isolate = context->GetIsolate();
    v8::Local<v8::Value> value;
    if (context->Global()->Get (context, v8String (isolate, module::korvane_t)).ToLocal (&value) && value->IsObject())
        return value.As<v8::Object>();
    return {};
}

v8::Local<v8::Object> settingsObject (v8::Local<v8::Context> context)
{
    auto* isolate = context->GetIsolate();
    auto korvane = korvaneObject (context);
    v8::Local<v8::Value> value;
    if (! korvane.IsEmpty() && korvane->Get (context, v8String (isolate, type::settings_t)).ToLocal (&value)
        && value->IsObject())
        return value.As<v8::Object>();
    return {};
}

// A rejection value carries a usable location only when the engine recorded
// one for it (an Error object); thrown strings and numbers have none.
v8::Local<v8::Message> messageFor (v8::Isolate* isolate, v8::Local<v8::Value> exception)
{
    if (exception.IsEmpty() || ! exception->IsObject())
        return {};

    auto message = v8::Exception::CreateMessage (isolate, exception);
    if (message.IsEmpty() || message->GetScriptResourceName()->IsUndefined())
        return {};
    return message;
}

v8::MaybeLocal<v8::Promise> refuseDynamicImport (v8::Local<v8::Context> context, v8::Local<v8::Data>, v8::Local<v8::Value>,
                                                 v8::Local<v8::String>, v8::Local<v8::FixedArray>)
{
    auto* isolate = context->GetIsolate();
    isolate->ThrowException (v8::Exception::Error (v8String (isolate, "Dynamic import is not supported.")));
    return {};
}
} // namespace

//==============================================================================
Context::TimeoutThread::TimeoutThread (Context& owner) : juce::Thread ("Context Timeout Thread"), context (owner) {}

Context::TimeoutThread::~TimeoutThread()
{
    stopThread (5000);
}

void Context::TimeoutThread::arm (uint32_t runSerial) noexcept
{
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        armed = true;
        paused = false;
        armedRun = runSerial;
        limited = timeLimit >= 0;
        limitPoint = millisecondCounter() + (uint32_t) timeLimit;
    }
    // An arm between the thread's look and its wait still ends that wait: the
    // signal stays set until a wait takes it.
    notify();
}

void Context::TimeoutThread::disarm (uint32_t runSerial) noexcept
{
    const juce::SpinLock::ScopedLockType sl (lock);
    if (armedRun == runSerial)
        armed = false;
}

void Context::TimeoutThread::run()
{
    while (! threadShouldExit())
    {
        bool counting = false;
        bool passed = false;
        uint32_t runSerial = 0;
        {
            const juce::SpinLock::ScopedLockType sl (lock);
            counting = armed;
            runSerial = armedRun;
            // A signed difference keeps the comparison right when the 32-bit
            // millisecond counter wraps during the run.
            passed = armed && limited && ! paused && (int32_t) (millisecondCounter() - limitPoint) > 0;
        }

        if (! counting)
        {
            wait (-1);
            continue;
        }

        // A run still waiting for the isolate lock when the limit passes is
        // stopped as soon as it is active; a run that has ended is left alone.
        if (passed && context.terminateActiveRun (runSerial))
            disarm (runSerial);
        else
            wait (2);
    }
}

void Context::TimeoutThread::pause() noexcept
{
    const juce::SpinLock::ScopedLockType sl (lock);
    paused = true;
    pausedAt = millisecondCounter();
}

void Context::TimeoutThread::resume() noexcept
{
    // The limit point moves on by the pause.
    const juce::SpinLock::ScopedLockType sl (lock);
    if (! paused)
        return;
    paused = false;
    limitPoint += millisecondCounter() - pausedAt;
}

//==============================================================================
Context::ExecutionProcess::Watcher::Watcher (ExecutionProcess& owner)
    : juce::Thread ("Execution Process Watcher"), process (owner)
{
}

Context::ExecutionProcess::Watcher::~Watcher()
{
    stopThread (5000);
}

void Context::ExecutionProcess::Watcher::run()
{
    int idlePolls = 0;
    while (! threadShouldExit())
    {
        {
            const juce::SpinLock::ScopedLockType sl (process.lock);
            // Asked again at every poll until the call disarms: once a stopped
            // piece of script has unwound, the call may still run more (a
            // thrown value's conversion to text), which must stop as well.
            const auto deadline = process.deadline.load();
            if (deadline != 0.0 && juce::Time::getMillisecondCounterHiRes() > deadline)
                process.requestTermination();
        }

        idlePolls = process.deadline.load() == 0.0 ? idlePolls + 1 : 0;
        if (idlePolls < idlePollsBeforeSleeping)
        {
            wait (2);
            continue;
        }

        // Nothing to watch: polling every 2 ms would keep an idle program busy.
        // An arm between the flag and the wait still ends the wait at once,
        // since the post it gives is counted until the wait takes it.
        process.watcherSleeping.store (true);
        if (process.deadline.load() == 0.0 && ! threadShouldExit())
            while (sem_wait (&process.wake) != 0 && errno == EINTR)
            {
            }
        process.watcherSleeping.store (false);
        idlePolls = 0;
    }
}

Context::ExecutionProcess::ExecutionProcess (v8::Isolate* i) : isolate (i)
{
    sem_init (&wake, 0, 0);
    watcher = std::make_unique<Watcher> (*this);
    watcher->startThread();
}

Context::ExecutionProcess::~ExecutionProcess()
{
    stopWatcher();
    watcher.reset();
    sem_destroy (&wake);
}

void Context::ExecutionProcess::stopWatcher()
{
    // A sleeping watcher waits on the semaphore, which the thread's own stop
    // does not post.
    watcher->signalThreadShouldExit();
    sem_post (&wake);
    watcher->stopThread (5000);
}

void Context::ExecutionProcess::arm() noexcept
{
    {
        const juce::SpinLock::ScopedLockType sl (lock);
        deadline.store (juce::Time::getMillisecondCounterHiRes() + timeout.load());
    }
    // After the deadline is stored: a watcher that goes to sleep now either
    // sees the deadline or is woken here. Only the first callback after a
    // quiet second pays for the wake-up.
    if (watcherSleeping.exchange (false))
        sem_post (&wake);
}

bool Context::ExecutionProcess::disarm() noexcept
{
    const juce::SpinLock::ScopedLockType sl (lock);
    deadline.store (0.0);
    return terminationRequested.exchange (false);
}

void Context::ExecutionProcess::requestTermination() noexcept
{
    terminationRequested.store (true);
    isolate->TerminateExecution();
}

bool Context::ExecutionProcess::hasExpired() const noexcept
{
    const auto armed = deadline.load();
    return armed != 0.0 && juce::Time::getMillisecondCounterHiRes() > armed;
}

//==============================================================================
Context::Scope::Scope (Context& c)
    : locker (c.isolate),
      isolateScope (c.isolate),
      handleScope (c.isolate),
      engineContext (c.engineContext.Get (c.isolate)),
      contextScope (engineContext)
{
}

Context::TryScope::TryScope (Context& c) : locker (c.isolate, std::try_to_lock)
{
    if (! locker.isLocked())
        return;

    isolateScope.emplace (c.isolate);
    handleScope.emplace (c.isolate);
    engineContext = c.engineContext.Get (c.isolate);
    contextScope.emplace (engineContext);
}

Context::ScopedEngineRelease::ScopedEngineRelease (Context& c) : context (c)
{
    {
        const juce::SpinLock::ScopedLockType sl (context.executionProcess->lock);
        pausedRun = context.runActive && ! context.runReleased;
        if (pausedRun)
            context.runReleased = true;
    }

    if (pausedRun)
        context.timeoutThread->pause();

    unlock.emplace (context.isolate);
}

Context::ScopedEngineRelease::~ScopedEngineRelease()
{
    unlock.reset();

    if (! pausedRun)
        return;

    context.timeoutThread->resume();

    // A stop asked for while the engine was let go: other threads may have
    // run script meanwhile, so it was only noted.
    const juce::SpinLock::ScopedLockType sl (context.executionProcess->lock);
    context.runReleased = false;
    if (context.stopRequested && context.runEvaluating)
        context.requestRunStop();
}

//==============================================================================
Context::Context (PluginProcessor& p)
    : logger (p.logger),
      processor (p),
      arrayBufferAllocator (std::make_unique<ArrayBufferAllocator> (arrayBufferBudgetBytes, [this] { queueCollection(); })),
      timeoutThread (std::make_unique<TimeoutThread> (*this))
{
    // Made here, once: the audio thread and the parse thread both take weak
    // references, and neither may be the one to make the master lazily.
    masterReference.getSharedPointer (this);

    auto createParams = sharedPlatform->createParams;
    createParams.array_buffer_allocator = arrayBufferAllocator.get();
    createParams.constraints.set_max_old_generation_size_in_bytes (heapLimitBytes);
    isolate = v8::Isolate::New (createParams);
    isolateMutex.attach (isolate);
    isolate->AddNearHeapLimitCallback (&Context::nearHeapLimit, this);
    // The headroom a stopped script was given goes once the heap is small again.
    isolate->AutomaticallyRestoreInitialHeapLimit (0.5);

    {
        IsolateLock locker (isolate);
        v8::Isolate::Scope isolateScope (isolate);
        v8::HandleScope handleScope (isolate);

        auto context = v8::Context::New (isolate);
        engineContext.Reset (isolate, context);
        EmbedderData::initialiseSlots (context);
        EmbedderData::set (context, EmbedderDataIndex, this);

        executionProcess = std::make_unique<ExecutionProcess> (isolate);

        initializeObjectData();
        bind (context);
    }

    // Armed by each run; asleep in between.
    timeoutThread->startThread();
}

Context::~Context()
{
    shuttingDown = true;
    terminateActiveRun();

    parsePool.removeAllJobs (true, 5000);
    logPool.removeAllJobs (true, 5000);

    masterReference.clear();

    timeoutThread->stopThread (5000);
    executionProcess->stopWatcher();

    {
        IsolateLock locker (isolate);
        v8::Isolate::Scope isolateScope (isolate);
        v8::HandleScope handleScope (isolate);
        {
            v8::Context::Scope contextScope (engineContext.Get (isolate));
            const juce::ScopedLock sl (graphLock);
            std::unique_ptr<Graph> gone;
            {
                const juce::SpinLock::ScopedLockType pl (graphPointerLock);
                std::swap (gone, currentGraph);
            }
            gone.reset();
            moduleCache.clear();
            binding::Registry::destroy (isolate);
        }
        engineContext.Reset();
    }

    executionProcess.reset();
    timeoutThread.reset();
    isolate->Dispose();
    logger.reset();
}

juce::WeakReference<Context> Context::context (v8::Local<v8::Context> engineContext)
{
    if (auto* owner = EmbedderData::get<Context> (engineContext))
        return owner;
    return {};
}

//==============================================================================
size_t Context::nearHeapLimit (void* data, size_t currentHeapLimit, size_t)
{
    // Called on the thread that allocates, which holds the engine: when that
    // is the run's, the run is stopped the run's way; otherwise it is a callback.
    auto& owner = *static_cast<Context*> (data);
    if (owner.executionProcess == nullptr)
        return currentHeapLimit + heapHeadroomBytes; // still being made: no script runs

    bool inRun = false;
    {
        const juce::SpinLock::ScopedLockType sl (owner.executionProcess->lock);
        inRun = owner.runActive && ! owner.runReleased;
    }
    if (inRun)
        owner.terminateActiveRun();
    else
        owner.executionProcess->requestTermination();

    if (! owner.memoryStopped.exchange (true))
        owner.queueLog (spdlog::level::err,
                        fmt::format ("script stopped: out of memory (limit {} MB)", heapLimitBytes / (1024 * 1024)));

    owner.queueCollection();
    return currentHeapLimit + heapHeadroomBytes;
}

void Context::queueCollection()
{
    if (collectionQueued.exchange (true))
        return;

    parsePool.addJob ([this] {
        collectionQueued = false;
        if (shuttingDown)
            return;

        IsolateLock locker (isolate);
        v8::Isolate::Scope isolateScope (isolate);
        isolate->LowMemoryNotification();
        memoryStopped = false;
    });
}

//==============================================================================
void Context::setRunActive (bool active, uint32_t serial) noexcept
{
    const juce::SpinLock::ScopedLockType sl (executionProcess->lock);
    runActive = active;
    activeRun = serial;
    runEvaluating = false;
    stopRequested = false;
}

bool Context::beginEvaluation() noexcept
{
    const juce::SpinLock::ScopedLockType sl (executionProcess->lock);
    runEvaluating = ! stopRequested && ! shuttingDown;
    return runEvaluating;
}

uint32_t Context::getEvaluatingRun() const noexcept
{
    const juce::SpinLock::ScopedLockType sl (executionProcess->lock);
    return runActive && runEvaluating ? activeRun : 0;
}

bool Context::terminateActiveRun (std::optional<uint32_t> serial) noexcept
{
    const juce::SpinLock::ScopedLockType sl (executionProcess->lock);
    if (serial.has_value() && *serial != activeRun)
        return false;
    if (runActive)
    {
        stopRequested = true;
        if (runEvaluating && ! runReleased)
            requestRunStop();
    }
    return runActive;
}

void Context::requestRunStop() noexcept
{
    // Never the engine's stop itself, from outside the run: one that lands in
    // the first steps of the main module's evaluation, before the engine has
    // marked the module as evaluating, aborts the process. The engine runs an
    // interrupt only where script code runs, which in an evaluation is after
    // those steps; there the run stops itself.
    isolate->RequestInterrupt (&Context::stopRunInterrupt, this);
}

void Context::stopRunInterrupt (v8::Isolate* isolate, void* data)
{
    // Also met by script that runs after the run it was for has ended, or by a
    // callback while the run has let the engine go: those go on.
    auto& owner = *static_cast<Context*> (data);
    const juce::SpinLock::ScopedLockType sl (owner.executionProcess->lock);
    if (owner.runActive && owner.runEvaluating && ! owner.runReleased && std::exchange (owner.stopRequested, false))
        isolate->TerminateExecution();
}

void Context::parse (const juce::File& file, std::vector<uint32_t>& patternIds, bool clearModuleCache, std::function<void()> done)
{
    terminateActiveRun();

    parsePool.addJob ([this, &file, &patternIds, clearModuleCache, done = std::move (done)] {
        if (! shuttingDown)
            run (file, patternIds, clearModuleCache, done);
    });
}

bool Context::waitUntilIdle (int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    const auto timeLeft = [end] { return (int32_t) (end - juce::Time::getMillisecondCounter()) > 0; };

    while (parsePool.getNumJobs() > 0 || logPool.getNumJobs() > 0)
    {
        if (! timeLeft())
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

void Context::run (const juce::File& file, std::vector<uint32_t>& patternIds, bool clearModuleCache,
                   const std::function<void()>& done)
{
    // The run's time counts from here, the wait for the isolate lock included.
    const auto serial = ++runSerial;
    timeoutThread->arm (serial);

    Scope scope (*this);
    auto context = scope.engineContext;
    setRunActive (true, serial);

    mainScriptPath = file.getFullPathName().toStdString();

    if (clearModuleCache)
    {
        moduleCache.clear();
        builtInModules.clear();
    }
    usedNames.clear();

    const auto fileName = file.getFileName().toStdString();
    // A missing script is an empty one; one that is no text file, cannot be
    // read (/proc/self/mem opens, then fails) or could not be read without end
    // fails the run, saying so.
    std::string content, refusal;
    {
        const auto read = BoundedFileReader::read (file, BoundedFileReader::scriptLimitBytes);
        if (read.status == BoundedFileReader::Status::read)
        {
            if (auto text = BoundedFileReader::asText (read.bytes))
                content = std::move (*text);
            else
                refusal = "is not text (it holds a NUL byte)";
        }
        else if (read.status != BoundedFileReader::Status::missing)
        {
            refusal = BoundedFileReader::describe (read.status, BoundedFileReader::scriptLimitBytes);
        }
    }

    // The previous graph's script object no longer reaches it; the graph itself
    // stays current until this run succeeds.
    if (currentGraph != nullptr)
        binding::forget (isolate, currentGraph.get());

    auto graph = std::make_unique<Graph>();
    auto graphObject = binding::wrap (isolate, graph.get(), false);
    graph->addMidiOut (isolate);

    {
        GraphPropertyAssignmentContext marker;
        ScopedEmbedderData<GraphPropertyAssignmentContext> assigning (context, marker);
        if (auto korvane = korvaneObject (context); ! korvane.IsEmpty())
            korvane->Set (context, v8String (isolate, Module::graphProperty), graphObject).Check();
    }

    if (auto settings = settingsObject (context); ! settings.IsEmpty())
        settings->Set (context, v8String (isolate, attribute::latch), v8::False (isolate)).Check();

    // Modules already cached before this run; only those this run's evaluation
    // leaves broken by a termination are dropped from the cache afterwards.
    std::set<std::string> brokenBefore;
    for (const auto& [path, cached] : moduleCache)
        if (cached.Get (isolate)->GetStatus() == v8::Module::kErrored)
            brokenBefore.insert (path);

    const auto fail = [&] (v8::TryCatch& tryCatch) { logException (isolate, context, tryCatch, logger); };

    bool succeeded = false;
    bool terminated = false;

    // Only the sources of cached modules are still needed for reports.
    {
        std::set<int> cachedHashes;
        for (const auto& entry : moduleCache)
            cachedHashes.insert (entry.second.Get (isolate)->GetIdentityHash());
        for (auto it = moduleSources.begin(); it != moduleSources.end();)
            it = cachedHashes.count (it->first) != 0 ? std::next (it) : moduleSources.erase (it);
        importLocation.reset();
    }

    if (! refusal.empty())
    {
        queueLog (spdlog::level::err, fmt::format ("{}: the main script {}\n", fileName, refusal));
    }
    else
    {
        v8::TryCatch compileScope (isolate);
        auto module = compileModule (fileName, content);
        if (module.IsEmpty())
        {
            fail (compileScope);
        }
        else
        {
            v8::TryCatch instantiateScope (isolate);
            if (module->InstantiateModule (context, &Context::moduleResolveCallback).IsNothing())
            {
                fail (instantiateScope);
            }
            else
            {
                isolate->SetHostImportModuleDynamicallyCallback (&refuseDynamicImport);

                // A built-in module cached by an earlier run exports this run's members.
                refreshBuiltInModules (context);

                v8::TryCatch evaluateScope (isolate);
                v8::Local<v8::Value> result;
                if (! beginEvaluation())
                {
                    // Stopped before it began: as a terminated run ends.
                    if (logger != nullptr)
                        logger->warn ("execution terminated");
                }
                else if (! module->Evaluate (context).ToLocal (&result))
                {
                    terminated = evaluateScope.HasTerminated();
                    fail (evaluateScope);
                }
                else
                {
                    // Evaluation gives a promise: settle what can settle now.
                    isolate->PerformMicrotaskCheckpoint();
                    auto promise = result.As<v8::Promise>();

                    if (evaluateScope.HasTerminated())
                    {
                        terminated = true;
                        fail (evaluateScope);
                    }
                    else if (promise->State() == v8::Promise::kRejected)
                    {
                        // The location comes from the error's recorded frames, which
                        // reading its stack trace afterwards would discard.
                        auto exception = promise->Result();
                        auto message = messageFor (isolate, exception);
                        auto stack = v8::TryCatch::StackTrace (context, exception);
                        logReport (isolate, context, exception, locationOf (isolate, context, message),
                                   stack.IsEmpty() ? v8::Local<v8::Value>() : stack.ToLocalChecked(), logger);
                    }
                    else if (promise->State() == v8::Promise::kPending)
                    {
                        queueLog (spdlog::level::err,
                                  fmt::format ("{}: evaluation did not complete (a top-level await never settled)\n", fileName));
                    }
                    else
                    {
                        succeeded = true;
                    }
                }
            }
        }
    }

    if (terminated)
    {
        // A module whose evaluation was terminated stays errored in the engine
        // for good, or is left in the middle of its evaluation, which the
        // engine cannot evaluate again (it aborts the process): the next run
        // must import it afresh.
        for (auto it = moduleCache.begin(); it != moduleCache.end();)
        {
            if (brokenBefore.count (it->first) == 0 && it->second.Get (isolate)->GetStatus() != v8::Module::kEvaluated)
                it = moduleCache.erase (it);
            else
                ++it;
        }
    }

    if (! succeeded)
    {
        // The failed run's graph goes; the current one stays.
        binding::forget (isolate, graph.get());
        graph.reset();
    }
    else
    {
        double timeout = 5.0;
        {
            v8::TryCatch ignored (isolate);
            if (auto settings = settingsObject (context); ! settings.IsEmpty())
            {
                v8::Local<v8::Value> value;
                if (settings->Get (context, v8String (isolate, attribute::executionTimeout)).ToLocal (&value)
                    && value->IsNumber())
                {
                    const auto number = value.As<v8::Number>()->Value();
                    if (std::isfinite (number))
                        timeout = number;
                }
            }
        }

        {
            const juce::ScopedLock sl (graphLock);
            {
                const juce::SpinLock::ScopedLockType pl (graphPointerLock);
                std::swap (currentGraph, graph);
            }
            graph.reset();
            currentGraph->setReadonly();
            patternIds = currentGraph->getPatternIds();
            executionProcess->timeout = timeout > 0 ? timeout * executionProcess->timeoutScale : timeout;
        }

        if (done)
            done();
    }

    setRunActive (false, serial);
    isolate->CancelTerminateExecution();
    timeoutThread->disarm (serial);
}

//==============================================================================
void Context::initializeObjectData()
{
    // The note-name table is built here, before any script can run, so no
    // lookup ever builds it on the audio thread.
    static std::once_flag filled;
    std::call_once (filled, [] { Note::noteNameLookup(); });
}

void Context::bind (v8::Local<v8::Context> context)
{
    binding::Registry::destroy (isolate);
    v8::Context::Scope contextScope (context);

    // Classes in registration order; each one's bases are registered before it.
    auto korvane = v8::ObjectTemplate::New (isolate);
    registerObjectBase (isolate, korvane);
    MidiMessage::registerClass (isolate, korvane);
    GraphNode::registerClass (isolate, korvane);
    AudioUnit::registerClass (isolate, korvane);
    Sampler::registerClass (isolate, korvane);
    SOULPatch::registerClass (isolate, korvane);
    MidiOut::registerClass (isolate, korvane);
    OSCSender::registerClass (isolate, korvane);
    OSCReceiver::registerClass (isolate, korvane);
    AfterTouch::registerClass (isolate, korvane);
    ChannelPressure::registerClass (isolate, korvane);
    Controller::registerClass (isolate, korvane);
    Graph::registerClass (isolate, korvane);
    MidiFile::registerClass (isolate, korvane);
    Note::registerClass (isolate, korvane);
    OSCMessage::registerClass (isolate, korvane);
    Pattern::registerClass (isolate, korvane);
    PatternContext::registerClass (isolate, korvane);
    PitchBend::registerClass (isolate, korvane);
    Sound::registerClass (isolate, korvane);
    Step::registerClass (isolate, korvane);
    Settings::registerClass (isolate, korvane);
    File::registerClass (isolate, korvane);
    Module::registerMembers (isolate, korvane);
    registerNodeAndChannel (isolate, korvane);

    auto korvaneInstance = korvane->NewInstance (context).ToLocalChecked();
    context->Global()->Set (context, v8String (isolate, module::korvane_t), korvaneInstance).Check();
    Settings::initialiseStatics (context, korvaneInstance);

    // The engine's own console is replaced: "log" is all scripts get.
    auto console = v8::ObjectTemplate::New (isolate);
    console->Set (v8String (isolate, "log"), v8::FunctionTemplate::New (isolate, &Context::log));
    binding::Registry::get (isolate).recordMember ("console", "log", binding::Registry::Member::Kind::function);
    context->Global()->Set (context, v8String (isolate, "console"), console->NewInstance (context).ToLocalChecked()).Check();
}

//==============================================================================
Pattern* Context::getPattern (uint32_t id)
{
    // The graph is replaced only under the isolate lock, so holding it is
    // enough to read the graph; no handle is made. The audio thread asks only
    // while it holds the lock already, and takes no engine lock again.
    const auto read = [this, id] { return currentGraph == nullptr ? nullptr : currentGraph->getPattern (id); };
    if (const auto* mutex = IsolateMutex::of (isolate); mutex != nullptr && mutex->isHeldByCurrentThread())
        return read();
    const IsolateLock lock (isolate);
    return read();
}

std::optional<bool> Context::tryHasCallback (std::string_view name) const noexcept
{
    const juce::SpinLock::ScopedTryLockType pl (graphPointerLock);
    if (! pl.isLocked())
        return std::nullopt;
    return currentGraph != nullptr && currentGraph->hasCallback (name);
}

std::map<uint32_t, AudioUnit*> Context::getUnits()
{
    std::map<uint32_t, AudioUnit*> units;
    const juce::ScopedLock sl (graphLock);
    if (currentGraph != nullptr)
        currentGraph->collectUnits (isolate, units);
    return units;
}

//==============================================================================
v8::MaybeLocal<v8::Value> Context::callFunction (int slot, EmbedderData& callbackContext, v8::Local<v8::Function> function,
                                                 v8::Local<v8::Value> receiver, int argc, v8::Local<v8::Value>* argv,
                                                 ResultReader readResult)
{
    // A block whose script time is spent calls nothing more.
    const auto budget = blockBudget.limitMs.load (std::memory_order_relaxed);
    if (budget > 0.0 && blockBudget.spentMs >= budget)
    {
        ++blockBudget.skipped;
        return {};
    }

    auto context = engineContext.Get (isolate);
    v8::TryCatch tryCatch (isolate);

    // Also when a reader throws: the deadline, a pending stop and the slot all
    // belong to this call, which is over, and its time counts against the block.
    struct CallScope
    {
        ~CallScope()
        {
            // Cancelling takes the engine's own lock: only when there is a stop.
            if (owner.executionProcess->disarm() || owner.isolate->IsExecutionTerminating())
                owner.isolate->CancelTerminateExecution();
            EmbedderData::clear (context, slot);
            if (started > 0.0)
                owner.blockBudget.spentMs += juce::Time::getMillisecondCounterHiRes() - started;
        }

        Context& owner;
        v8::Local<v8::Context> context;
        int slot;
        double started;
    };

    EmbedderData::set (context, slot, &callbackContext);
    executionProcess->arm();
    const CallScope callScope { *this, context, slot, budget > 0.0 ? juce::Time::getMillisecondCounterHiRes() : 0.0 };

    auto result = function->Call (context, receiver, argc, argv);

    v8::Local<v8::Value> value;
    if (readResult.read != nullptr && result.ToLocal (&value))
    {
        readResult.read (readResult.state, value);
        if (tryCatch.HasCaught())
        {
            result = {};
        }
        else if (executionProcess->hasExpired())
        {
            if (logger != nullptr)
                logger->warn ("execution terminated");
            return {};
        }
    }

    if (result.IsEmpty())
        logException (isolate, context, tryCatch, logger);

    return result;
}

void Context::beginBlock (int numSamples, double sampleRate, bool realtime)
{
    auto& b = blockBudget;
    const auto blockMs = sampleRate > 0.0 ? numSamples * 1000.0 / sampleRate : 0.0;

    // What was cut is told once, and then at most once in every interval of
    // audio, with the count since: never a line per skipped callback.
    b.sinceWarningSeconds += blockMs / 1000.0;
    if (b.skipped > 0 && (! b.warned || b.sinceWarningSeconds >= budgetWarningIntervalSeconds))
    {
        queueLog (spdlog::level::warn,
                  fmt::format ("{} script callback{} skipped: the callbacks of a block may take {:.1f} ms of its {:.1f} ms", b.skipped,
                               b.skipped == 1 ? " was" : "s were", b.lastLimitMs, b.lastBlockMs));
        b.skipped = 0;
        b.warned = true;
        b.sinceWarningSeconds = 0.0;
    }

    // Offline a block may take as long as it needs.
    const auto limit = realtime && blockMs > 0.0
                         ? juce::jmax (minBlockBudgetMs, blockBudgetShare * blockMs) * executionProcess->timeoutScale
                         : 0.0;
    b.spentMs = 0.0;
    b.lastBlockMs = blockMs;
    b.lastLimitMs = limit;
    b.limitMs.store (limit, std::memory_order_relaxed);
}

void Context::endBlock() noexcept
{
    blockBudget.limitMs.store (0.0, std::memory_order_relaxed);
}

//==============================================================================
juce::File Context::resolveFile (const juce::String& path) const
{
    if (path.isEmpty())
        return {};

    if (path[0] == '~')
    {
        auto rest = path;
        while (rest.startsWithChar ('~') || rest.startsWithChar ('/'))
            rest = rest.substring (1);
        return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (rest);
    }

    const auto forwardSlashes = path.replaceCharacter ('\\', '/');
    if (FileHelpers::isAbsolutePath (path))
        return juce::File::createFileWithoutCheckingPath (forwardSlashes);

    return juce::File (juce::String::fromUTF8 (mainScriptPath.c_str())).getSiblingFile (forwardSlashes);
}

juce::String Context::getNonexistentObjectName (const juce::String& name)
{
    auto result = name;

    if (usedNames.count (name) != 0)
    {
        auto base = name;
        uint64_t n = 0;

        if (name.trim().endsWithChar (')'))
        {
            const auto open = name.lastIndexOfChar ('(');
            const auto close = name.lastIndexOfChar (')');
            const auto digits = open >= 0 && close > open ? name.substring (open + 1, close) : juce::String();

            if (open > 0 && close > open && digits.containsOnly ("0123456789"))
            {
                // Very long digit runs saturate instead of wrapping.
                for (auto c : digits)
                    n = n > (UINT64_MAX - 9) / 10 ? UINT64_MAX - 1 : n * 10 + (uint64_t) (c - '0');
                base = name.substring (0, open);
            }
        }

        for (;; ++n)
        {
            result = base + "(" + juce::String (n + 1) + ")";
            if (usedNames.count (result) == 0)
                break;
        }
    }

    usedNames.insert (result);
    return result;
}

//==============================================================================
void Context::queueLog (spdlog::level::level_enum level, std::string text)
{
    // One line never floods the console: the rest is cut, not a character split.
    if (text.size() > maxLogLineBytes)
    {
        auto end = maxLogLineBytes;
        while (end > 0 && (static_cast<unsigned char> (text[end]) & 0xc0) == 0x80)
            --end;
        text.resize (end);
        text += fmt::format (" [cut: a console line holds at most {} KB]", maxLogLineBytes / 1024);
    }

    // The line belongs to the console generation it was logged in, not to the
    // one current when the log pool gets to it: a clear in between takes it.
    logPool.addJob ([log = logger, level, text = std::move (text), generation = processor.consoleLog->getGeneration()] {
        const ConsoleLog::Stamp stamp (generation);
        if (log != nullptr)
            log->log (level, "{}", text);
    });
}

void Context::log (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    if (info.Length() == 0)
        return;

    auto* isolate = info.GetIsolate();
    v8::HandleScope handleScope (isolate);
    auto engineContext = isolate->GetCurrentContext();
    auto owner = Context::context (engineContext);
    if (owner == nullptr)
        return;

    std::string text;
    bool first = true;
    for (int i = 0; i < info.Length(); ++i)
    {
        auto argument = info[i];
        std::string piece;

        if (argument->IsFunction())
        {
            piece = "function";
        }
        else
        {
            // An argument whose conversion throws is left out; the rest of
            // the line is still written.
            v8::TryCatch conversionScope (isolate);
            v8::Local<v8::String> converted;
            if (! argument->ToString (engineContext).ToLocal (&converted))
            {
                if (conversionScope.HasTerminated())
                {
                    conversionScope.ReThrow();
                    return;
                }
                continue;
            }

            if (converted->Length() == 0)
                continue;

            // Only what the line can hold is copied out of the engine, whatever
            // the string's size; a character more than that (at most 4 bytes)
            // lets the line's cut see that there was more, and note it.
            const auto room = maxLogLineBytes + 1 - std::min (text.size(), maxLogLineBytes + 1);
            const auto wanted = std::min ((size_t) converted->Length() * 3, room + 3);
            piece.resize (wanted);
            piece.resize ((size_t) converted->WriteUtf8 (isolate, piece.data(), (int) wanted, nullptr,
                                                         v8::String::NO_NULL_TERMINATION | v8::String::REPLACE_INVALID_UTF8));
        }

        if (! first)
            text += ' ';
        text += piece;
        first = false;
    }

    owner->queueLog (spdlog::level::info, std::move (text));
}

void Context::logException (v8::Isolate* isolate, v8::Local<v8::Context> context, v8::TryCatch& tryCatch,
                            std::shared_ptr<spdlog::logger> logger)
{
    if (tryCatch.HasTerminated())
    {
        if (logger != nullptr)
            logger->warn ("execution terminated");
        return;
    }

    IsolateLock locker (isolate);
    v8::Isolate::Scope isolateScope (isolate);
    v8::HandleScope handleScope (isolate);
    std::optional<v8::Context::Scope> entered;
    if (! isolate->InContext())
        entered.emplace (context);

    auto location = locationOf (isolate, context, tryCatch.Message());
    if (location.has_value() && location->resourceName == "undefined")
        if (auto owner = Context::context (isolate->GetCurrentContext()); owner != nullptr && owner->importLocation.has_value())
            location = owner->importLocation;

    v8::Local<v8::Value> stack;
    if (! tryCatch.StackTrace (context).ToLocal (&stack))
        stack.Clear();
    logReport (isolate, context, tryCatch.Exception(), location, stack, std::move (logger));
}

std::optional<Context::ReportLocation> Context::locationOf (v8::Isolate* isolate, v8::Local<v8::Context> context,
                                                           v8::Local<v8::Message> message)
{
    if (message.IsEmpty())
        return std::nullopt;

    ReportLocation location;
    location.wasm = message->GetScriptOrigin().Options().IsWasm();
    location.resourceName = utf8 (isolate, message->GetScriptResourceName());
    location.line = message->GetLineNumber (context).FromMaybe (-1);
    location.startColumn = message->GetStartColumn (context).FromMaybe (-1);
    location.endColumn = message->GetEndColumn (context).FromMaybe (-1);

    v8::Local<v8::String> sourceLine;
    if (message->GetSourceLine (context).ToLocal (&sourceLine))
        location.sourceLine = utf8 (isolate, sourceLine);
    return location;
}

void Context::logReport (v8::Isolate* isolate, v8::Local<v8::Context>, v8::Local<v8::Value> exception,
                         const std::optional<ReportLocation>& location, v8::Local<v8::Value> stackTrace,
                         std::shared_ptr<spdlog::logger> logger)
{
    const auto exceptionText = utf8 (isolate, exception);
    std::string report;

    if (! location.has_value())
    {
        report += exceptionText + "\n";
    }
    else if (location->wasm)
    {
        report += fmt::format ("wasm-function[{}]:{}: {}\n", location->line - 1, location->startColumn, exceptionText);
    }
    else
    {
        const auto start = location->startColumn;
        report += fmt::format ("{}:{}:{} {}\n", location->resourceName, location->line, start < 0 ? -1 : start + 1,
                               exceptionText);

        if (! location->sourceLine.empty())
        {
            report += location->sourceLine + "\n";
            report += std::string ((size_t) std::max (0, start), ' ');
            report += std::string ((size_t) std::max (0, location->endColumn - std::max (0, start)), '^');
            report += "\n";
        }
    }

    if (! stackTrace.IsEmpty() && stackTrace->IsString())
        report += utf8 (isolate, stackTrace) + "\n";

    if (logger == nullptr)
        return;

    if (auto owner = Context::context (isolate->GetCurrentContext()); owner != nullptr)
        owner->queueLog (spdlog::level::err, std::move (report));
}

//==============================================================================
v8::Local<v8::Module> Context::compileModule (const std::string& fileName, const std::string& source)
{
    v8::ScriptOrigin origin (isolate, v8String (isolate, fileName), 0, 0, false, -1, v8::Local<v8::Value>(), false, false,
                             true);
    v8::ScriptCompiler::Source compileSource (v8String (isolate, source), origin);

    v8::Local<v8::Module> module;
    if (! v8::ScriptCompiler::CompileModule (isolate, &compileSource).ToLocal (&module))
        return {};

    moduleSources[module->GetIdentityHash()] = { fileName, source };
    return module;
}

void Context::recordImportLocation (v8::Local<v8::Context> context, v8::Local<v8::Module> referrer, const std::string& specifier)
{
    importLocation.reset();
    const auto source = moduleSources.find (referrer->GetIdentityHash());
    if (source == moduleSources.end())
        return;

    auto requests = referrer->GetModuleRequests();
    for (int i = 0; i < requests->Length(); ++i)
    {
        auto request = requests->Get (context, i).As<v8::ModuleRequest>();
        if (utf8 (isolate, request->GetSpecifier(), "") != specifier)
            continue;

        auto where = referrer->SourceOffsetToLocation (request->GetSourceOffset());
        ReportLocation location;
        location.resourceName = source->second.fileName;
        location.line = where.GetLineNumber() + 1;
        location.startColumn = where.GetColumnNumber();
        // The specifier's string literal, quotes included.
        location.endColumn = location.startColumn + (int) specifier.size() + 2;

        const auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (source->second.source.c_str()));
        location.sourceLine = lines[where.GetLineNumber()].toStdString();
        importLocation = location;
        return;
    }
}

v8::MaybeLocal<v8::Module> Context::moduleResolveCallback (v8::Local<v8::Context> context, v8::Local<v8::String> specifier,
                                                           v8::Local<v8::FixedArray>, v8::Local<v8::Module> referrer)
{
    auto* isolate = context->GetIsolate();
    auto owner = Context::context (context);
    if (owner == nullptr)
        return {};

    const auto spec = utf8 (isolate, specifier, "");
    const auto throwError = [&] (const std::string& text) {
        owner->recordImportLocation (context, referrer, spec);
        isolate->ThrowException (v8::Exception::Error (v8String (isolate, text)));
        return v8::MaybeLocal<v8::Module>();
    };

    const auto specString = juce::String::fromUTF8 (spec.c_str());

    // Built-in module names: korvane, korvane.js, korvane.mjs (extension in any case).
    std::string moduleName;
    {
        const auto lastComponent = specString.fromLastOccurrenceOf ("/", false, false);
        const auto extension = lastComponent.containsChar ('.') ? lastComponent.fromLastOccurrenceOf (".", true, false)
                                                                : juce::String();
        if (extension.isEmpty() || extension.equalsIgnoreCase (".js") || extension.equalsIgnoreCase (".mjs"))
        {
            const auto name = extension.isEmpty() ? specString : specString.replace (extension, "");
            juce::StringArray pieces;
            pieces.addTokens (name, "/", "\"");

            bool allBuiltIn = ! pieces.isEmpty();
            for (const auto& piece : pieces)
                allBuiltIn = allBuiltIn
                          && std::find (module::modules.begin(), module::modules.end(), piece.toStdString())
                                 != module::modules.end();

            if (allBuiltIn)
            {
                const auto last = pieces[pieces.size() - 1].toStdString();
                const auto path = module::module_path_map.find (last);
                if (path != module::module_path_map.end() && path->second == name.toStdString())
                    moduleName = last;
            }
        }
    }
    const auto builtIn = ! moduleName.empty();

    juce::File file;
    if (FileHelpers::isAbsolutePath (specString))
        file = juce::File (specString);
    else
        file = juce::File (juce::String::fromUTF8 (owner->mainScriptPath.c_str()))
                   .getSiblingFile (specString.replaceCharacter ('\\', '/'));

    if (! builtIn && (file.getFullPathName().isEmpty() || ! file.exists() || file.isDirectory()))
        return throwError (fmt::format ("The requested module '{}' does not exist", spec));

    const auto moduleError = [&] {
        return throwError (fmt::format ("module resolve: '{}' {} module error", spec, module::korvane_t));
    };
    const auto cachedModule = [&] (const std::string& key) -> v8::Local<v8::Module> {
        if (const auto cached = owner->moduleCache.find (key); cached != owner->moduleCache.end() && ! cached->second.IsEmpty())
            return cached->second.Get (isolate);
        return {};
    };

    if (builtIn)
    {
        file = file.withFileExtension ("mjs");
        // A real file beside the main script may carry the same name.
        const auto cacheKey = "builtin:" + file.getFullPathName().toStdString();

        const auto exported = ModuleResolveHelpers::exportedObject (context, moduleName);
        auto names = exported.IsEmpty() ? std::vector<std::string>() : ModuleResolveHelpers::exports (context, exported);
        if (names.empty())
            return moduleError();

        if (auto cached = cachedModule (cacheKey); ! cached.IsEmpty())
            return cached;

        std::vector<v8::Local<v8::String>> exportNames;
        for (const auto& name : names)
            exportNames.push_back (v8String (isolate, name));
        auto module = v8::Module::CreateSyntheticModule (isolate, v8String (isolate, file.getFileName().toStdString()),
                                                         exportNames, &Context::evaluateBuiltInModule);
        owner->moduleCache[cacheKey].Reset (isolate, module);
        owner->builtInModules[cacheKey] = { moduleName, std::move (names) };
        return module;
    }

    const auto cacheKey = file.getFullPathName().toStdString();
    std::string source;
    {
        const auto read = BoundedFileReader::read (file, BoundedFileReader::scriptLimitBytes);
        if (read.status == BoundedFileReader::Status::notRegular || read.status == BoundedFileReader::Status::tooLarge)
            return throwError (fmt::format ("The requested module '{}' {}", spec,
                                            BoundedFileReader::describe (read.status, BoundedFileReader::scriptLimitBytes)));
        if (read.status == BoundedFileReader::Status::read)
        {
            auto text = BoundedFileReader::asText (read.bytes);
            if (! text.has_value())
                return throwError (fmt::format ("The requested module '{}' is not text (it holds a NUL byte)", spec));
            source = std::move (*text);
        }
    }
    if (source.empty())
        return moduleError();

    if (auto cached = cachedModule (cacheKey); ! cached.IsEmpty())
        return cached;

    v8::TryCatch tryCatch (isolate);
    auto module = owner->compileModule (file.getFileName().toStdString(), source);
    if (module.IsEmpty())
    {
        tryCatch.ReThrow();
        return {};
    }

    const auto isMainScript = file.getFullPathName().equalsIgnoreCase (juce::String::fromUTF8 (owner->mainScriptPath.c_str()));
    if (! isMainScript)
        owner->moduleCache[cacheKey].Reset (isolate, module);

    return module;
}

void Context::setBuiltInExports (v8::Local<v8::Context> context, v8::Local<v8::Module> module, const BuiltInModule& builtIn)
{
    const auto exported = ModuleResolveHelpers::exportedObject (context, builtIn.name);
    v8::TryCatch tryCatch (isolate);
    for (const auto& name : builtIn.exports)
    {
        // A member whose getter throws exports undefined.
        v8::Local<v8::Value> value = v8::Undefined (isolate);
        if (! exported.IsEmpty() && ! exported->Get (context, v8String (isolate, name)).ToLocal (&value))
            value = v8::Undefined (isolate);
        // Every name is one of the module's own exports: this cannot fail.
        static_cast<void> (module->SetSyntheticModuleExport (isolate, v8String (isolate, name), value).IsNothing());
        tryCatch.Reset();
    }
}

void Context::refreshBuiltInModules (v8::Local<v8::Context> context)
{
    for (const auto& [key, builtIn] : builtInModules)
    {
        const auto cached = moduleCache.find (key);
        if (cached == moduleCache.end() || cached->second.IsEmpty())
            continue;

        // Exports exist once the module is instantiated.
        auto module = cached->second.Get (isolate);
        const auto status = module->GetStatus();
        if (status != v8::Module::kUninstantiated && status != v8::Module::kInstantiating && status != v8::Module::kErrored)
            setBuiltInExports (context, module, builtIn);
    }
}

v8::MaybeLocal<v8::Value> Context::evaluateBuiltInModule (v8::Local<v8::Context> context, v8::Local<v8::Module> module)
{
    auto* isolate = context->GetIsolate();
    if (auto owner = Context::context (context); owner != nullptr)
        for (const auto& [key, builtIn] : owner->builtInModules)
            if (const auto cached = owner->moduleCache.find (key);
                cached != owner->moduleCache.end() && cached->second.Get (isolate) == module)
                owner->setBuiltInExports (context, module, builtIn);

    v8::Local<v8::Promise::Resolver> resolver;
    if (! v8::Promise::Resolver::New (context).ToLocal (&resolver) || resolver->Resolve (context, v8::Undefined (isolate)).IsNothing())
        return {};
    return resolver->GetPromise();
}

std::vector<std::string> ModuleResolveHelpers::exports (v8::Local<v8::Context> context, v8::Local<v8::Object> object)
{
    auto* isolate = context->GetIsolate();
    v8::Local<v8::Array> names;
    if (! object->GetPropertyNames (context).ToLocal (&names))
        return {};

    std::vector<std::string> exported;
    for (uint32_t i = 0; i < names->Length(); ++i)
    {
        v8::Local<v8::Value> name;
        if (! names->Get (context, i).ToLocal (&name) || ! name->IsString())
            continue;

        auto text = utf8 (isolate, name, "");
        if (type::ignored_export.count (text) == 0 && std::find (exported.begin(), exported.end(), text) == exported.end())
            exported.push_back (std::move (text));
    }
    return exported;
}

v8::Local<v8::Object> ModuleResolveHelpers::exportedObject (v8::Local<v8::Context> context, const std::string& moduleName)
{
    auto* isolate = context->GetIsolate();
    const auto name = v8String (isolate, moduleName);
    v8::Local<v8::Value> exported;
    if (context->Global()->Get (context, name).ToLocal (&exported) && exported->IsObject())
        return exported.As<v8::Object>();

    if (auto korvane = korvaneObject (context); ! korvane.IsEmpty())
        if (korvane->Get (context, name).ToLocal (&exported) && exported->IsObject())
            return exported.As<v8::Object>();
    return {};
}
} // namespace korvane::scripting::js
