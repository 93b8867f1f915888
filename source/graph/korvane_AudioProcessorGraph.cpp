/*
 * Holds a set of processors as shared nodes joined by connections and renders audio and MIDI
 * blocks through them. Edits change the node lists and send a change message; a build turns the
 * lists into two render sequences, one for float and one for double, and swaps them in under
 * sequenceLock, which a block holds while it renders. Removed nodes are parked in removedNodes
 * until a build has replaced the sequences that may still use them. Sequences and nodes given up
 * on the rendering thread go to releaseQueue, to be destroyed by a later build off that thread or
 * by the destructor. The boundary processors carry data between the sequence's current buffers and
 * the nodes inside.
 */
#include "graph/korvane_AudioProcessorGraph.h"

#include "graph/korvane_GraphRenderSequence.h"
#include "processors/korvane_MidiBlockWriter.h"

#include <algorithm>
#include <optional>

namespace korvane
{
using namespace juce;

namespace
{
// A count rather than a flag, because scopes nest: a block raises it to 1, a build inside that
// block to 2, and the end of the build brings it back to 1, so the thread still counts as
// rendering.
thread_local int renderingScopeDepth = 0;

bool isMidiChannel (int channel) noexcept
{
    return channel == AudioProcessorGraph::midiChannelIndex;
}
} // namespace

//==============================================================================
AudioProcessorGraph::Node::Node (NodeID id, std::unique_ptr<AudioProcessor> p) noexcept
    : nodeID (id), processor (std::move (p))
{
}

AudioProcessorGraph::Node::~Node() = default;

AudioProcessorGraph::ScopedRenderingThread::ScopedRenderingThread() noexcept
{
    ++renderingScopeDepth;
}

AudioProcessorGraph::ScopedRenderingThread::~ScopedRenderingThread()
{
    --renderingScopeDepth;
}

//==============================================================================
AudioProcessorGraph::AudioProcessorGraph() = default;

// Takes the graph apart in a fixed order: sequences first, since they may render the nodes, then
// the nodes, then whatever earlier builds left in the queue.
AudioProcessorGraph::~AudioProcessorGraph()
{
    std::unique_ptr<RenderSequenceFloat> oldFloat;
    std::unique_ptr<RenderSequenceDouble> oldDouble;

    {
        // The lock covers just the pointer moves; the sequences themselves are destroyed after it
        // is released.
        const SpinLock::ScopedLockType sl (sequenceLock);
        oldFloat = std::move (renderSequenceFloat);
        oldDouble = std::move (renderSequenceDouble);
    }

    oldDouble.reset();
    oldFloat.reset();

    // Moves every node into removedNodes, which the loop below walks, so it has to come first.
    clear();

    // Outside holders may keep a boundary node alive; it must not point back here.
    for (auto& node : removedNodes)
        if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (node->getProcessor()))
            io->graph = nullptr;

    removedNodes.clear();
    releaseQueue.drain();
}

bool AudioProcessorGraph::isCalledOnRenderingThread() const noexcept
{
    // The depth covers threads that are inside a scope now, such as one that prepares a nested
    // graph during a build. The stored thread id outlasts the block that set it, so the thread
    // that rendered last still counts between its blocks.
    return renderingScopeDepth > 0 || renderingThread.load() == Thread::getCurrentThreadId();
}

//==============================================================================
AudioProcessorGraph::Node* AudioProcessorGraph::findNode (NodeID id) const noexcept
{
    for (auto& node : nodes)
        if (node->nodeID == id)
            return node.get();

    return nullptr;
}

// Takes ownership of the processor and returns its node, or null when it is refused. An id of 0
// asks for the next free count; any other id is used as given and must not be in the graph yet.
AudioProcessorGraph::Node::Ptr AudioProcessorGraph::addNode (std::unique_ptr<AudioProcessor> processor, NodeID id)
{
    if (processor == nullptr)
        return {};

    // Someone else owns these: refuse without destroying them.
    if (processor.get() == this)
    {
        processor.release();
        return {};
    }

    if (id == 0)
    {
        // 0 names no node, so the count skips it when it wraps around.
        id = ++lastNodeID;

        if (id == 0)
            id = ++lastNodeID;
    }

    for (auto& node : nodes)
    {
        // The processor already belongs to a node here. Letting the argument destroy it would
        // leave that node with a dangling pointer, so it is released instead.
        if (node->getProcessor() == processor.get())
        {
            processor.release();
            return {};
        }

        // Unlike the refusals that release the processor, this one leaves it in the argument, so a
        // processor offered under a taken id is destroyed on return.
        if (node->nodeID == id)
            return {};
    }

    // Keeps automatic ids clear of explicit ones: with the count at 3, adding id 10 moves it to
    // 10, and the next automatic id is 11.
    if (id > lastNodeID)
        lastNodeID = id;

    processor->setPlayHead (getPlayHead());
    // setNonRealtime reaches just the nodes present when it is called, so a new node is given the
    // current mode here.
    processor->setNonRealtime (isNonRealtime());

    Node::Ptr node (new Node (id, std::move (processor)));
    nodes.push_back (node);

    // Gives a boundary processor its channel counts at once; addConnection checks against them, so
    // it can be wired up before the first build prepares it.
    if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (node->getProcessor()))
        io->setParentGraph (this);

    sendChangeMessage();
    return node;
}

// Looks at the source's outputs alone, which is enough because each connection is stored at both
// ends.
bool AudioProcessorGraph::hasConnection (const Connection& c) const noexcept
{
    auto* source = findNode (c.source.nodeID);
    auto* destination = findNode (c.destination.nodeID);

    if (source == nullptr || destination == nullptr)
        return false;

    // An entry reads as other node, other channel, this channel. A connection from node 1 channel
    // 0 to node 2 channel 1 is { node 2, 1, 0 } among node 1's outputs and { node 1, 0, 1 } among
    // node 2's inputs.
    const Node::Connection entry { destination, c.destination.channelIndex, c.source.channelIndex };
    return std::find (source->outputs.begin(), source->outputs.end(), entry) != source->outputs.end();
}

// Returns false and changes nothing when an end is unknown, the connection does not fit or it
// exists already. Just the direct loop from a node to itself is refused; a loop through several
// nodes passes these checks.
bool AudioProcessorGraph::addConnection (const Connection& c)
{
    auto* source = findNode (c.source.nodeID);
    auto* destination = findNode (c.destination.nodeID);

    if (source == nullptr || destination == nullptr)
        return false;

    const auto sourceChannel = c.source.channelIndex;
    const auto destinationChannel = c.destination.channelIndex;

    // MIDI has a reserved channel index, so both ends must use it or neither may.
    if (isMidiChannel (sourceChannel) != isMidiChannel (destinationChannel))
        return false;

    if (source == destination || sourceChannel < 0 || destinationChannel < 0)
        return false;

    // The MIDI index is no position among the audio channels, so it is checked against what the
    // processors accept and produce instead of their channel counts.
    if (isMidiChannel (sourceChannel))
    {
        if (! source->getProcessor()->producesMidi() || ! destination->getProcessor()->acceptsMidi())
            return false;
    }
    else
    {
        // Channels count from 0: a source with two outputs offers 0 and 1, and 2 is refused.
        if (sourceChannel >= source->getProcessor()->getTotalNumOutputChannels()
            || destinationChannel >= destination->getProcessor()->getTotalNumInputChannels())
            return false;
    }

    if (hasConnection (c))
        return false;

    // Both ends are written together. hasConnection, removeConnection and disconnectNode rely on
    // the two lists mirroring each other.
    source->outputs.push_back ({ destination, destinationChannel, sourceChannel });
    destination->inputs.push_back ({ source, sourceChannel, destinationChannel });

    sendChangeMessage();
    return true;
}

void AudioProcessorGraph::removeConnection (const Connection& c)
{
    auto* source = findNode (c.source.nodeID);
    auto* destination = findNode (c.destination.nodeID);

    // An unknown connection ends here, so no change message goes out when nothing changed.
    if (source == nullptr || destination == nullptr || ! hasConnection (c))
        return;

    const Node::Connection outputEntry { destination, c.destination.channelIndex, c.source.channelIndex };
    const Node::Connection inputEntry { source, c.source.channelIndex, c.destination.channelIndex };

    auto& outputs = source->outputs;
    outputs.erase (std::remove (outputs.begin(), outputs.end(), outputEntry), outputs.end());

    auto& inputs = destination->inputs;
    inputs.erase (std::remove (inputs.begin(), inputs.end(), inputEntry), inputs.end());

    sendChangeMessage();
}

void AudioProcessorGraph::disconnectNode (NodeID id)
{
    auto* node = findNode (id);

    if (node == nullptr)
        return;

    // A copy is needed because removeConnection erases from the very lists the two loops walk.
    std::vector<Connection> connections;
    connections.reserve (node->inputs.size() + node->outputs.size());

    for (auto& input : node->inputs)
        connections.push_back ({ { input.otherNode->nodeID, input.otherChannel }, { id, input.thisChannel } });

    for (auto& output : node->outputs)
        connections.push_back ({ { id, output.thisChannel }, { output.otherNode->nodeID, output.otherChannel } });

    for (auto& c : connections)
        removeConnection (c);
}

void AudioProcessorGraph::removeNode (NodeID id)
{
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
    {
        if ((*it)->nodeID == id)
        {
            // Must run while the node is still in the list, since disconnectNode finds it by id.
            // Afterwards no remaining node has a connection to it.
            disconnectNode (id);

            // Kept until the next build: the current sequence may still render it,
            // and its processor must not be destroyed by an edit.
            auto position = std::next (it).base();
            // A reverse iterator's base lies one past its element, hence the step: for a match at
            // index 1 of three nodes, it.base() is at index 2 and next (it).base() at index 1. The
            // moved-from slot is erased at once, and the loop returns before its invalidated
            // iterator is used again.
            removedNodes.push_back (std::move (*position));
            nodes.erase (position);

            sendChangeMessage();
            return;
        }
    }
}

// Parks all nodes for the next build, as removeNode does with one. Their connections need no
// undoing, because no node stays behind that could refer to a removed one.
void AudioProcessorGraph::clear()
{
    const ScopedLock sl (getCallbackLock());

    if (nodes.empty())
        return;

    removedNodes.reserve (removedNodes.size() + nodes.size());

    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
        removedNodes.push_back (std::move (*it));

    // Swapping with a temporary also gives back the vector's memory, which clear() would keep.
    std::vector<Node::Ptr>().swap (nodes);
    sendChangeMessage();
}

std::vector<AudioProcessorGraph::Connection> AudioProcessorGraph::getConnections() const
{
    std::vector<Connection> connections;

    for (auto& node : nodes)
    {
        // Each connection turns up twice, as an output of its source and as an input of its
        // destination. Sorting puts the two equal copies side by side so that unique can drop one.
        for (auto& input : node->inputs)
            connections.push_back ({ { input.otherNode->nodeID, input.otherChannel }, { node->nodeID, input.thisChannel } });

        for (auto& output : node->outputs)
            connections.push_back ({ { node->nodeID, output.thisChannel }, { output.otherNode->nodeID, output.otherChannel } });
    }

    std::sort (connections.begin(), connections.end());
    connections.erase (std::unique (connections.begin(), connections.end()), connections.end());
    return connections;
}

//==============================================================================
int AudioProcessorGraph::getNumChannelsForBuffers() const noexcept
{
    // The same buffer brings the input in and takes the output out, so it must hold the larger
    // count: 1 in and 2 out need 2 channels.
    return jmax (getTotalNumInputChannels(), getTotalNumOutputChannels());
}

// Builds new sequences from the current nodes, prepares the nodes that need it and swaps the
// sequences in. It may run on the rendering thread, when a block finds the graph unprepared;
// there, old objects are queued instead of destroyed and the callback lock is not taken.
void AudioProcessorGraph::buildRenderingSequence()
{
    const bool onRenderingThread = isCalledOnRenderingThread();

    // Nested graphs prepared by this build must see the rendering thread too.
    std::optional<ScopedRenderingThread> renderingScope;

    if (onRenderingThread)
        renderingScope.emplace();
    else
        releaseQueue.drain();

    // Both precisions are built each time, so either processBlock overload finds a sequence that
    // matches the current nodes.
    auto newFloat = std::make_unique<RenderSequenceFloat>();
    auto newDouble = std::make_unique<RenderSequenceDouble>();

    buildRenderSequence (*this, *newFloat);
    buildRenderSequence (*this, *newDouble);

    {
        // The lock keeps a configuration change elsewhere from landing halfway;
        // on the rendering thread none can, and it must not take a mutex.
        std::optional<ScopedLock> sl;
        if (! onRenderingThread)
            sl.emplace (getCallbackLock());

        newFloat->prepareBuffers (getBlockSize(), getNumChannelsForBuffers());
        newDouble->prepareBuffers (getBlockSize(), getNumChannelsForBuffers());
    }

    // When every node is prepared already, as after a change of connections alone, the old
    // sequence can go on rendering until the swap.
    const bool anyNodeNeedsPreparing = std::any_of (nodes.begin(), nodes.end(),
                                                    [] (const Node::Ptr& n) { return ! n->isPrepared(); });

    if (anyNodeNeedsPreparing)
    {
        // No sequence renders while processors are being prepared.
        std::unique_ptr<RenderSequenceFloat> oldFloat;
        std::unique_ptr<RenderSequenceDouble> oldDouble;

        {
            // A block holds this lock for as long as it renders, so taking it waits for a block
            // under way; later blocks find no sequence.
            const SpinLock::ScopedLockType sl (sequenceLock);
            oldFloat = std::move (renderSequenceFloat);
            oldDouble = std::move (renderSequenceDouble);
        }

        letGoOf (std::move (oldFloat), std::move (oldDouble), onRenderingThread);

        for (auto& node : nodes)
            if (! node->isPrepared())
                prepareNode (*node);
    }

    {
        // After the swap the two locals hold the former sequences, or null when those were taken
        // out above.
        const SpinLock::ScopedLockType sl (sequenceLock);
        std::swap (newFloat, renderSequenceFloat);
        std::swap (newDouble, renderSequenceDouble);
    }

    letGoOf (std::move (newFloat), std::move (newDouble), onRenderingThread);

    // The new sequences no longer render the removed nodes.
    if (onRenderingThread)
    {
        for (auto& node : removedNodes)
            releaseQueue.push (std::move (node));
    }

    // Off the rendering thread this drops the graph's references, which destroys the nodes nobody
    // else holds. It must stay after the swap, since until then a block could still be rendering
    // them.
    removedNodes.clear();
}

// Ends the life of sequences taken out under the lock. Destroying them frees memory, which the
// rendering thread leaves to a later drain of the queue. Either pointer may be null.
void AudioProcessorGraph::letGoOf (std::unique_ptr<RenderSequenceFloat> oldFloat,
                                   std::unique_ptr<RenderSequenceDouble> oldDouble,
                                   bool onRenderingThread)
{
    if (onRenderingThread)
    {
        releaseQueue.push (std::move (oldDouble));
        releaseQueue.push (std::move (oldFloat));
    }
    else
    {
        oldDouble.reset();
        oldFloat.reset();
    }
}

void AudioProcessorGraph::prepareNode (Node& node)
{
    node.prepared = true;

    auto* processor = node.getProcessor();

    // Set again on each preparation, because the graph's channel counts may have changed since the
    // node was added.
    if (auto* io = dynamic_cast<AudioGraphIOProcessor*> (processor))
        io->setParentGraph (this);

    // Precision, rate and block size are set before prepareToPlay so that the processor can
    // allocate for them. prepareToPlay of the graph later compares these same values to tell
    // whether a node is out of date.
    processor->setProcessingPrecision (processor->supportsDoublePrecisionProcessing() ? getProcessingPrecision()
                                                                                      : singlePrecision);
    processor->setRateAndBufferSizeDetails (getSampleRate(), getBlockSize());
    processor->prepareToPlay (getSampleRate(), getBlockSize());
}

void AudioProcessorGraph::handleAsyncUpdate()
{
    buildRenderingSequence();
    // Set after the build, so a block that sees 1 finds the sequences in place.
    isPrepared.exchange (1);
}

//==============================================================================
const String AudioProcessorGraph::getName() const { return "Audio Graph"; }

void AudioProcessorGraph::prepareToPlay (double sampleRate, int blockSize)
{
    setRateAndBufferSizeDetails (sampleRate, blockSize);

    // Nodes prepared for other settings are prepared again by the build below, so
    // that no processor renders blocks longer than it was prepared for.
    for (auto& node : nodes)
    {
        auto* processor = node->getProcessor();
        // Must follow the same rule as prepareNode. In a double precision graph, a processor
        // limited to single precision is compared with single and stays prepared; compared with
        // the graph's own precision it would be prepared anew every time.
        const auto precision = processor->supportsDoublePrecisionProcessing() ? getProcessingPrecision() : singlePrecision;

        // A node prepared for 44100 Hz and 512 samples is marked when the graph moves to 48000 Hz;
        // one whose settings all match keeps its state.
        if (processor->getSampleRate() != sampleRate || processor->getBlockSize() != blockSize
            || processor->getProcessingPrecision() != precision)
            node->prepared = false;
    }

    std::unique_ptr<RenderSequenceFloat> oldFloat;
    std::unique_ptr<RenderSequenceDouble> oldDouble;

    {
        // The old sequences have buffers for the former block size, so they are taken away before
        // the build starts.
        const SpinLock::ScopedLockType sl (sequenceLock);
        oldFloat = std::move (renderSequenceFloat);
        oldDouble = std::move (renderSequenceDouble);
    }

    letGoOf (std::move (oldFloat), std::move (oldDouble), isCalledOnRenderingThread());

    // Builds directly in this call, so the graph is ready to render when prepareToPlay returns.
    handleAsyncUpdate();
}

void AudioProcessorGraph::releaseResources()
{
    const ScopedLock sl (getCallbackLock());
    // Held to the end, so no block renders while processors and buffers are released; a real-time
    // block that comes meanwhile fails to get it and is silent.
    const SpinLock::ScopedLockType sequence (sequenceLock);

    // Makes the next block or prepareToPlay build again; the sequences stay in place but have lost
    // their buffers.
    isPrepared = 0;

    // The exchange clears the mark and reads it in one step, so a node that was not prepared, or
    // was released before, is skipped.
    for (auto& node : nodes)
        if (node->prepared.exchange (false))
            node->getProcessor()->releaseResources();

    // On the rendering thread the memory stays: shrinking would allocate there.
    const bool freeMemory = ! isCalledOnRenderingThread();

    if (renderSequenceFloat != nullptr)
        renderSequenceFloat->releaseBuffers (freeMemory);

    if (renderSequenceDouble != nullptr)
        renderSequenceDouble->releaseBuffers (freeMemory);
}

// Renders one block with the sequence of its precision. Offline it waits for whatever it needs, so
// no block is lost; in real time it never waits for the lock.
template <typename FloatType>
void AudioProcessorGraph::processBlockWith (AudioBuffer<FloatType>& buffer, MidiBuffer& midiMessages,
                                            std::unique_ptr<GraphRenderSequence<FloatType>>& sequence)
{
    // Comes before any build, because the build asks isCalledOnRenderingThread to decide whether
    // it may lock and free memory.
    renderingThread.store (Thread::getCurrentThreadId());
    const ScopedRenderingThread renderingScope;

    if (isPrepared.load() == 0)
        handleAsyncUpdate();

    if (isNonRealtime())
    {
        // The flag was set just above if it was missing, so this waits only when another thread
        // releases the resources in between.
        while (isPrepared.load() == 0)
            Thread::sleep (1);

        const SpinLock::ScopedLockType sl (sequenceLock);

        if (sequence != nullptr)
            sequence->perform (buffer, midiMessages, getPlayHead());

        return;
    }

    // In real time the block never waits: a sequence being swapped in or
    // resources being released make it silent instead.
    const SpinLock::ScopedTryLockType sl (sequenceLock);

    // The flag is read again under the lock: releaseResources clears it while holding the same
    // lock, so it cannot change during the rendering below.
    if (sl.isLocked() && isPrepared.load() != 0)
    {
        if (sequence != nullptr)
            sequence->perform (buffer, midiMessages, getPlayHead());
    }
    else
    {
        buffer.clear();
        midiMessages.clear();
    }
}

void AudioProcessorGraph::processBlock (AudioBuffer<float>& buffer, MidiBuffer& midiMessages)
{
    // The member is passed by reference, so the pointer is read once the lock is held and not
    // here, where a build could still swap it.
    processBlockWith (buffer, midiMessages, renderSequenceFloat);
}

void AudioProcessorGraph::processBlock (AudioBuffer<double>& buffer, MidiBuffer& midiMessages)
{
    processBlockWith (buffer, midiMessages, renderSequenceDouble);
}

bool AudioProcessorGraph::supportsDoublePrecisionProcessing() const { return true; }
double AudioProcessorGraph::getTailLengthSeconds() const { return 0; }
bool AudioProcessorGraph::acceptsMidi() const { return true; }
bool AudioProcessorGraph::producesMidi() const { return true; }

void AudioProcessorGraph::reset()
{
    const ScopedLock sl (getCallbackLock());

    for (auto& node : nodes)
        node->getProcessor()->reset();
}

void AudioProcessorGraph::setNonRealtime (bool isProcessingNonRealtime) noexcept
{
    // No lock: the audio thread says it between two of its own blocks, and
    // whoever edits the nodes keeps out of those (the host says nothing while
    // it prepares the graph).
    AudioProcessor::setNonRealtime (isProcessingNonRealtime);

    for (auto& node : nodes)
        node->getProcessor()->setNonRealtime (isProcessingNonRealtime);
}

AudioProcessorEditor* AudioProcessorGraph::createEditor() { return nullptr; }
bool AudioProcessorGraph::hasEditor() const { return false; }
int AudioProcessorGraph::getNumPrograms() { return 0; }
int AudioProcessorGraph::getCurrentProgram() { return 0; }
void AudioProcessorGraph::setCurrentProgram (int) {}
const String AudioProcessorGraph::getProgramName (int) { return {}; }
void AudioProcessorGraph::changeProgramName (int, const String&) {}
// Stores nothing: the nodes and connections are not part of the state that a host gets from this
// processor.
void AudioProcessorGraph::getStateInformation (MemoryBlock&) {}
void AudioProcessorGraph::setStateInformation (const void*, int) {}

//==============================================================================
AudioProcessorGraph::AudioGraphIOProcessor::AudioGraphIOProcessor (IODeviceType deviceType)
    : type (deviceType)
{
}

AudioProcessorGraph::AudioGraphIOProcessor::~AudioGraphIOProcessor() = default;

// Ties a boundary processor to its graph and takes over the graph's channel counts. Null detaches
// it and leaves the counts as they were.
void AudioProcessorGraph::AudioGraphIOProcessor::setParentGraph (AudioProcessorGraph* newGraph)
{
    graph = newGraph;

    if (graph == nullptr)
        return;

    // Seen from inside, the directions are reversed: the graph's outputs are what the audio output
    // node takes in. For a graph with 1 input and 2 outputs, the audio input node gets 0 in and 1
    // out, the audio output node 2 in and 0 out, and the MIDI nodes none.
    const auto ins = type == audioOutput ? graph->getTotalNumOutputChannels() : 0;
    const auto outs = type == audioInput ? graph->getTotalNumInputChannels() : 0;

    setPlayConfigDetails (ins, outs, getSampleRate(), getBlockSize());
    updateHostDisplay();
}

const String AudioProcessorGraph::AudioGraphIOProcessor::getName() const
{
    switch (type)
    {
        case audioInput:  return "Audio Input";
        case audioOutput: return "Audio Output";
        case midiInput:   return "Midi Input";
        case midiOutput:  return "Midi Output";
        default:          break;
    }

    return {};
}

void AudioProcessorGraph::AudioGraphIOProcessor::prepareToPlay (double, int) {}
void AudioProcessorGraph::AudioGraphIOProcessor::releaseResources() {}

template <typename FloatType>
void AudioProcessorGraph::AudioGraphIOProcessor::process (AudioBuffer<FloatType>& buffer, MidiBuffer& midiMessages,
                                                          GraphRenderSequence<FloatType>* sequence)
{
    // Without a graph or a sequence there is nothing to exchange, and the node's buffers stay
    // untouched.
    if (sequence == nullptr)
        return;

    const auto numSamples = buffer.getNumSamples();

    switch (type)
    {
        case audioInput:
        {
            if (auto* input = sequence->currentAudioInputBuffer)
            {
                // The counts may differ, so just the channels both buffers have are copied: with 2
                // in the input and 1 here, channel 0 alone.
                for (int i = jmin (input->getNumChannels(), buffer.getNumChannels()); --i >= 0;)
                {
                    // A buffer flagged as cleared holds silence, so clearing the target saves
                    // reading it.
                    if (input->hasBeenCleared())
                        buffer.clear (i, 0, numSamples);
                    else
                        buffer.copyFrom (i, 0, *input, i, 0, numSamples);
                }
            }

            break;
        }

        case audioOutput:
        {
            auto& output = sequence->currentAudioOutputBuffer;

            // Adds instead of copying, so that several audio output nodes in one graph are mixed
            // rather than the last one winning.
            for (int i = jmin (output.getNumChannels(), buffer.getNumChannels()); --i >= 0;)
                output.addFrom (i, 0, buffer, i, 0, numSamples);

            break;
        }

        case midiInput:
            if (auto* input = sequence->currentMidiInputBuffer)
                MidiBlockWriter::appendEvents (midiMessages, *input, 0, numSamples, 0);

            break;

        case midiOutput:
            MidiBlockWriter::appendEvents (sequence->currentMidiOutputBuffer, midiMessages, 0, numSamples, 0);
            break;

        default:
            break;
    }
}

void AudioProcessorGraph::AudioGraphIOProcessor::processBlock (AudioBuffer<float>& buffer, MidiBuffer& midiMessages)
{
    // Takes no lock for the pointer: processBlockWith holds sequenceLock around the whole
    // rendering, and a spin lock cannot be taken twice by one thread.
    process (buffer, midiMessages, graph != nullptr ? graph->renderSequenceFloat.get() : nullptr);
}

void AudioProcessorGraph::AudioGraphIOProcessor::processBlock (AudioBuffer<double>& buffer, MidiBuffer& midiMessages)
{
    process (buffer, midiMessages, graph != nullptr ? graph->renderSequenceDouble.get() : nullptr);
}

bool AudioProcessorGraph::AudioGraphIOProcessor::supportsDoublePrecisionProcessing() const { return true; }
double AudioProcessorGraph::AudioGraphIOProcessor::getTailLengthSeconds() const { return 0; }
// Named from outside the graph, so the MIDI output node is the one that accepts MIDI and the MIDI
// input node the one that produces it. addConnection relies on this to refuse connections in the
// wrong direction.
bool AudioProcessorGraph::AudioGraphIOProcessor::acceptsMidi() const { return type == midiOutput; }
bool AudioProcessorGraph::AudioGraphIOProcessor::producesMidi() const { return type == midiInput; }
AudioProcessorEditor* AudioProcessorGraph::AudioGraphIOProcessor::createEditor() { return nullptr; }
bool AudioProcessorGraph::AudioGraphIOProcessor::hasEditor() const { return false; }
int AudioProcessorGraph::AudioGraphIOProcessor::getNumPrograms() { return 0; }
int AudioProcessorGraph::AudioGraphIOProcessor::getCurrentProgram() { return 0; }
void AudioProcessorGraph::AudioGraphIOProcessor::setCurrentProgram (int) {}
const String AudioProcessorGraph::AudioGraphIOProcessor::getProgramName (int) { return {}; }
void AudioProcessorGraph::AudioGraphIOProcessor::changeProgramName (int, const String&) {}
void AudioProcessorGraph::AudioGraphIOProcessor::getStateInformation (MemoryBlock&) {}
void AudioProcessorGraph::AudioGraphIOProcessor::setStateInformation (const void*, int) {}

void AudioProcessorGraph::AudioGraphIOProcessor::fillInPluginDescription (PluginDescription& d) const
{
    d.name = getName();
    d.category = "I/O devices";
    d.pluginFormatName = "Internal";
    d.manufacturerName = "JUCE";
    d.version = "1.0";
    d.isInstrument = false;

    // hash = 31 * hash + character, wrapping at 32 bits
    std::uint32_t hash = 0;

    // For a name "ab" the steps give 31 * 0 + 97 = 97, then 31 * 97 + 98 = 3105. The id follows
    // from the name alone, so renaming a boundary processor changes its id. The arithmetic is
    // unsigned because signed overflow would be undefined.
    for (auto t = d.name.getCharPointer(); ! t.isEmpty();)
        hash = 31u * hash + (std::uint32_t) t.getAndAdvance();

    d.uniqueId = d.deprecatedUid = (int) hash;

    // The processor's own counts, which its parent set.
    d.numInputChannels = getTotalNumInputChannels();
    d.numOutputChannels = getTotalNumOutputChannels();
}
} // namespace korvane
