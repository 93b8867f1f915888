#pragma once

#include <juce_graphics/juce_graphics.h>

#include <initializer_list>

namespace korvane::test
{
// Keys and clicks as a user makes them, through the X server. Keys are X key
// symbols (<X11/keysym.h>, which clashes with JUCE's names and stays out of here).
class FakeInput
{
public:
    FakeInput();
    ~FakeInput();

    void click (juce::Point<int> screenPosition);
    void move (juce::Point<int> screenPosition);
    // The left button pressed there and held until `releaseButton`.
    void holdButton (juce::Point<int> screenPosition);
    void releaseButton();
    // One key with the modifier keys held around it.
    void press (unsigned long key, std::initializer_list<unsigned long> modifiers = {});
    // A key held down until `releaseKey`; the server repeats it meanwhile, as
    // its auto-repeat is set.
    void holdKey (unsigned long key);
    void releaseKey (unsigned long key);
    // Whether the server repeats held keys at all (its global auto-repeat).
    bool repeatsHeldKeys() const;
    // Printable ASCII text, as a US keyboard types it.
    void type (const char* text);

    static const unsigned long control, shift, escape, equal, minus, up, right, enter, backspace;

private:
    void* display;
};
} // namespace korvane::test
