#pragma once

#include <juce_events/juce_events.h>

namespace korvane
{
// The one timer of a mixer that drives all its meters and strips, 20 times a
// second. Counted: it stops when the last holder lets it go.
class LevelMeterTimer : public juce::ReferenceCountedObject,
                        public juce::Timer
{
public:
    using Ptr = juce::ReferenceCountedObjectPtr<LevelMeterTimer>;

    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void timerCallback (LevelMeterTimer* timer) = 0;
    };

    LevelMeterTimer();
    ~LevelMeterTimer() override;

    void addListener (Listener* listener);
    void removeListener (Listener* listener);

    // Calls every listener, the last added first; a listener may remove itself
    // or others meanwhile. Message thread.
    void timerCallback() override;

    const int rate = 20;

private:
    juce::Array<Listener*> listeners;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LevelMeterTimer)
};
} // namespace korvane
