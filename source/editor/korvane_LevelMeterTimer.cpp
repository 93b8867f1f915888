/*
 * Passes each tick of a fixed-rate timer on to registered listeners, which it does not own.
 */
#include "editor/korvane_LevelMeterTimer.h"

namespace korvane
{
LevelMeterTimer::LevelMeterTimer()
{
    startTimer (1000 / rate);
}

LevelMeterTimer::~LevelMeterTimer()
{
    stopTimer();
}

void LevelMeterTimer::addListener (Listener* listener)
{
    listeners.addIfNotAlreadyThere (listener);
}

void LevelMeterTimer::removeListener (Listener* listener)
{
    listeners.removeFirstMatchingValue (listener);
}

void LevelMeterTimer::timerCallback()
{
    // If a callback removes several listeners, jmin pulls the index back inside the shortened
    // list.
    for (int i = listeners.size() - 1; i >= 0 && getReferenceCount() > 0; i = juce::jmin (i - 1, listeners.size() - 1))
        listeners.getUnchecked (i)->timerCallback (this);
}
} // namespace korvane
