#pragma once

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_PluginEditor.h"
#include "support/korvane_TestEnvironment.h"
#include "support/korvane_TestProcesses.h"
#include "support/korvane_VirtualDisplay.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace korvane::test
{
// A processor made as the application (standalone) or the plug-in host makes it.
inline std::unique_ptr<PluginProcessor> makeProcessor (bool standalone)
{
    juce::AudioProcessor::setTypeOfNextNewPlugin (standalone ? juce::AudioProcessor::wrapperType_Standalone
                                                             : juce::AudioProcessor::wrapperType_LV2);
    auto processor = std::make_unique<PluginProcessor>();
    juce::AudioProcessor::setTypeOfNextNewPlugin (juce::AudioProcessor::wrapperType_Undefined);
    return processor;
}

// Runs the message loop until the condition holds or a generous time has passed.
inline bool dispatchWindowsUntil (const std::function<bool()>& condition, int limitMs = generousMs)
{
    return runMessageLoopUntil (condition, limitMs);
}

// The message thread, for every test of a program on a virtual display.
class WindowTest : public ::testing::Test
{
protected:
    // Before the framework opens the display and looks its atoms up.
    const bool atoms = (provideWindowManagerAtoms(), true);
    juce::ScopedJuceInitialiser_GUI juce;
};

// Answers the alert windows the program shows as a user would: it waits for a
// shown alert (also while the alert runs its own modal loop), notes its title
// and buttons, and presses the button of the given text. One answer per alert;
// `answers` may be changed between alerts.
class PromptAnswerer : private juce::Timer
{
public:
    explicit PromptAnswerer (juce::String buttonToPress) : button (std::move (buttonToPress)) { startTimer (10); }
    ~PromptAnswerer() override { stopTimer(); }

    void answerWith (juce::String buttonToPress) { button = std::move (buttonToPress); }

    // "title|button|button|..." of every alert answered so far.
    juce::StringArray prompts;

private:
    void timerCallback() override
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
        {
            auto* alert = dynamic_cast<juce::AlertWindow*> (desktop.getComponent (i));
            if (alert == nullptr || ! alert->isShowing() || alert == answered || ! alert->isCurrentlyModal())
                continue;

            juce::StringArray seen { alert->getName() };
            for (auto* child : alert->getChildren())
                if (auto* b = dynamic_cast<juce::TextButton*> (child))
                    seen.add (b->getButtonText());
            prompts.add (seen.joinIntoString ("|"));

            answered = alert;
            alert->triggerButtonClick (button);
            return;
        }
    }

    juce::String button;
    juce::Component::SafePointer<juce::AlertWindow> answered;
};

// The colour of one pixel of a component drawn into an image.
inline juce::Colour pixelAt (const juce::Image& image, int x, int y)
{
    return image.getPixelAt (x, y);
}
} // namespace korvane::test
