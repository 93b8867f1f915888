/*
 * Carries audio and MIDI between the devices and the one processor by way of an
 * AudioProcessorPlayer. This object sits in front of the player as the audio callback, so it can
 * swap the device's input for silence. Construction creates the processor, registers the
 * callbacks, opens a device from the stored set-up and then gives the processor to the player.
 * Destruction takes the processor away first and stores the set-up while the device manager still
 * exists. The sample callback runs on the audio thread, so it must not block.
 */
#include "standalone/korvane_StandalonePluginHolder.h"

#include "core/korvane_PluginProcessor.h"
#include "core/korvane_XmlReader.h"

#include <limits>

namespace korvane
{
StandalonePluginHolder::StandalonePluginHolder (juce::PropertiesFile* settingsToUse)
    : settings (settingsToUse)
{
    // Input starts muted and stays so when there are no settings. A missing key counts as muted
    // too, since init() reads it with a default of 1.
    shouldMuteInput = true;
    createPlugin();

    auto* input = processor->getBus (true, 0);
    // A processor with no input bus, or with one that has no channels, opens the device without
    // inputs.
    init (input != nullptr && input->getNumberOfChannels() > 0, {});
}

StandalonePluginHolder::~StandalonePluginHolder()
{
    // The close button does not wait for the dialog; it must not outlive the
    // device manager it shows.
    delete settingsDialog.getComponent();

    deletePlugin();

    if (settings != nullptr)
    {
        // The device manager gives no XML when no set-up was chosen explicitly. An empty text is
        // stored then, replacing whatever was there.
        const auto state = deviceManager.createStateXml();
        settings->setValue (audioSetupKey, state != nullptr ? state->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                                            : juce::String());
        settings->setValue (shouldMuteInputKey, (bool) shouldMuteInput.getValue() ? "1" : "0");
    }

    // The player is declared after the device manager and so is destroyed before it. Both
    // callbacks must be removed here, or a running device could call into destroyed members.
    deviceManager.removeMidiInputDeviceCallback ({}, &player);
    deviceManager.removeAudioCallback (this);
}

// The bus loop counts down and stops before index 0: with three buses it disables 2 and then 1,
// and leaves the main bus alone.
void StandalonePluginHolder::createPlugin()
{
    // The AudioProcessor constructor reads this type, so it is set just before and reset just
    // after, keeping it from later processors.
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Standalone);
    auto created = std::make_unique<PluginProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);

    processor = std::move (created);

    // Only the main input and output buses stay enabled.
    for (bool isInput : { true, false })
        for (int i = processor->getBusCount (isInput); --i > 0;)
            processor->getBus (isInput, i)->enable (false);

    // The rate and block size are only starting values. The player prepares the processor with the
    // device's own once one runs.
    processor->setPlayConfigDetails (processor->getMainBusNumInputChannels(), processor->getMainBusNumOutputChannels(), 44100.0, 512);
}

void StandalonePluginHolder::deletePlugin()
{
    // The player holds a plain pointer, so it must let go before the processor is deleted.
    stopPlaying();
    processor.reset();
}

void StandalonePluginHolder::init (bool enableAudioInput, const juce::String& preferredDefaultDeviceName)
{
    // Registering before the device opens means that audioDeviceAboutToStart() is called as it
    // starts. The empty identifier below stands for all enabled MIDI inputs.
    deviceManager.addAudioCallback (this);
    deviceManager.addMidiInputDeviceCallback ({}, &player);

    std::unique_ptr<juce::XmlElement> savedState;
    if (settings != nullptr)
    {
        savedState = XmlReader::parse (settings->getValue (audioSetupKey)).xml;
        shouldMuteInput = settings->getIntValue (shouldMuteInputKey, 1) != 0;
    }

    const int inputs = enableAudioInput ? processor->getMainBusNumInputChannels() : 0;
    // The saved set-up may be null. The true argument lets the manager fall back to a default
    // device when the saved one cannot be opened.
    deviceManager.initialise (inputs, processor->getMainBusNumOutputChannels(), savedState.get(), true,
                              preferredDefaultDeviceName, nullptr);

    // By now the player knows the rate and block size of an opened device and can prepare the
    // processor at once. Without a device, that waits until one starts.
    startPlaying();
}

void StandalonePluginHolder::startPlaying()
{
    player.setProcessor (processor.get());
}

void StandalonePluginHolder::stopPlaying()
{
    player.setProcessor (nullptr);
}

void StandalonePluginHolder::audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                                               float* const* outputChannelData, int numOutputChannels,
                                                               int numSamples, const juce::AudioIODeviceCallbackContext& context)
{
    if ((bool) shouldMuteInput.getValue())
    {
        // clear() does nothing when the buffer is known to be clear already.
        emptyBuffer.clear();
        // The silent buffer was sized when the device started, so nothing is allocated on the
        // audio thread.
        inputChannelData = emptyBuffer.getArrayOfReadPointers();
        numInputChannels = emptyBuffer.getNumChannels();
    }

    player.audioDeviceIOCallbackWithContext (inputChannelData, numInputChannels, outputChannelData, numOutputChannels,
                                             numSamples, context);
}

void StandalonePluginHolder::audioDeviceAboutToStart (juce::AudioIODevice* device)
{
    // One silent channel is kept for each active input: two inputs at 512 samples give a buffer of
    // 2 by 512.
    emptyBuffer.setSize (device->getActiveInputChannels().countNumberOfSetBits(), device->getCurrentBufferSizeSamples());
    emptyBuffer.clear();

    player.audioDeviceAboutToStart (device);
    // The output belongs to the device manager and may be null. The player drops it when the
    // device stops and gets the current one at the next start.
    player.setMidiOutput (deviceManager.getDefaultMidiOutput());
}

void StandalonePluginHolder::audioDeviceStopped()
{
    player.setMidiOutput (nullptr);
    player.audioDeviceStopped();
    emptyBuffer.setSize (0, 0);
}

void StandalonePluginHolder::showAudioSettingsDialog()
{
    // The minimum starts at the largest int so that the first bus replaces it: a stereo bus gives
    // 2 and 2. With no bus it would stay there, so the jmin calls below bring it down to the
    // maximum, 0.
    int minIn = std::numeric_limits<int>::max(), maxIn = 0;
    int minOut = std::numeric_limits<int>::max(), maxOut = 0;
    const auto fold = [] (int channels, int& low, int& high)
    {
        low = juce::jmin (low, channels);
        high = juce::jmax (high, channels);
    };
    if (auto* bus = processor->getBus (true, 0))
        fold (bus->getDefaultLayout().size(), minIn, maxIn);
    if (auto* bus = processor->getBus (false, 0))
        fold (bus->getDefaultLayout().size(), minOut, maxOut);
    minIn = juce::jmin (minIn, maxIn);
    minOut = juce::jmin (minOut, maxOut);

    juce::DialogWindow::LaunchOptions options;
    options.content.setOwned (new SettingsComponent (*this, deviceManager, minIn, maxIn, minOut, maxOut));
    options.content->setSize (500, 550);
    options.dialogTitle = TRANS ("Audio/MIDI Settings");
    options.dialogBackgroundColour = options.content->getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    // Only one dialog is kept at a time. The safe pointer is null once a dialog has closed and
    // deleted itself, and deleting null does nothing.
    delete settingsDialog.getComponent();
    settingsDialog = options.launchAsync();
}

//==============================================================================
StandalonePluginHolder::SettingsComponent::SettingsComponent (StandalonePluginHolder& holder, juce::AudioDeviceManager& manager,
                                                              int minIn, int maxIn, int minOut, int maxOut)
    : owner (holder),
      deviceSelector (manager, minIn, maxIn, minOut, maxOut, true, holder.processor != nullptr && holder.processor->producesMidi(),
                      true, false)
{
    // An opaque component must fill its whole area, which paint() does.
    setOpaque (true);
    addAndMakeVisible (deviceSelector);
}

void StandalonePluginHolder::SettingsComponent::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId));
}

void StandalonePluginHolder::SettingsComponent::resized()
{
    deviceSelector.setBounds (getLocalBounds());
}
} // namespace korvane
