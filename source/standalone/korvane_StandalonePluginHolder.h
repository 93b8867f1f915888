#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>

#include <memory>

namespace korvane
{
class PluginProcessor;

// Connects the application's one processor to the computer's audio and MIDI
// devices: owns the processor, the device manager and the player, restores and
// stores the device set-up in the shell's settings and opens the settings dialog.
class StandalonePluginHolder : public juce::AudioIODeviceCallback
{
public:
    static constexpr const char* audioSetupKey = "audioSetup";
    static constexpr const char* shouldMuteInputKey = "shouldMuteInput";

    // settings (not owned) may be null.
    explicit StandalonePluginHolder (juce::PropertiesFile* settings);
    ~StandalonePluginHolder() override;

    void audioDeviceIOCallbackWithContext (const float* const* inputChannelData, int numInputChannels,
                                           float* const* outputChannelData, int numOutputChannels, int numSamples,
                                           const juce::AudioIODeviceCallbackContext& context) override;
    void audioDeviceAboutToStart (juce::AudioIODevice* device) override;
    void audioDeviceStopped() override;

    virtual void createPlugin();
    virtual void deletePlugin();

    void init (bool enableAudioInput, const juce::String& preferredDefaultDeviceName);
    void startPlaying();
    void stopPlaying();
    void showAudioSettingsDialog();

    PluginProcessor* getProcessor() const noexcept { return processor.get(); }

    // The component of the "Audio/MIDI Settings" dialog.
    class SettingsComponent : public juce::Component
    {
    public:
        SettingsComponent (StandalonePluginHolder& holder, juce::AudioDeviceManager& deviceManager,
                           int minInputChannels, int maxInputChannels, int minOutputChannels, int maxOutputChannels);
        void paint (juce::Graphics&) override;
        void resized() override;

    private:
        StandalonePluginHolder& owner;
        juce::AudioDeviceSelectorComponent deviceSelector;
    };

    juce::PropertiesFile* settings = nullptr;
    std::unique_ptr<PluginProcessor> processor;
    juce::AudioDeviceManager deviceManager;
    juce::AudioProcessorPlayer player { false };
    juce::Value shouldMuteInput { juce::var (true) };
    juce::AudioBuffer<float> emptyBuffer;

private:
    // The open settings dialog works on the device manager: it goes first.
    juce::Component::SafePointer<juce::DialogWindow> settingsDialog;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandalonePluginHolder)
};
} // namespace korvane
