#include "korvane_EditorTestSupport.h"

#include "editor/korvane_CoordinateSystem.h"
#include "editor/korvane_LevelMeterComponent.h"
#include "editor/korvane_LevelMeterTimer.h"

#include <gtest/gtest.h>

using namespace korvane;
using korvane::test::pixelAt;

namespace
{
// A meter on screen, fed by a level meter of the test's own, on a clock the
// test moves.
struct ShownMeter
{
    ShownMeter()
    {
        window.setBounds (0, 0, 40, 120);
        meter.setBounds (0, 0, 10, 100);
        window.addAndMakeVisible (meter);
        window.addToDesktop (0);
        window.setVisible (true);
        meter.levelMeter = levels;
        meter.clock = [this] { return now; };
    }

    ~ShownMeter() { window.removeFromDesktop(); }

    void tick (juce::int64 at, float left, float right)
    {
        now = at;
        levels->levels[0] = left;
        levels->levels[1] = right;
        timer->timerCallback();
    }

    LevelMeter::Ptr levels { new LevelMeter() };
    LevelMeterTimer::Ptr timer { new LevelMeterTimer() };
    juce::Component window;
    LevelMeterComponent meter { timer };
    juce::int64 now = 1000000;
};

bool isLit (juce::Colour colour)
{
    return colour.getBrightness() > 0.5f;
}
} // namespace

TEST (LevelMeterComponent, PeaksHoldForASecondAndFollowTheLevelAfterwards)
{
    ShownMeter shown;
    const auto start = shown.now;
    auto& left = shown.meter.getChannel (0);
    auto& right = shown.meter.getChannel (1);

    shown.tick (start, 0.5f, 2.0f);
    EXPECT_EQ (left.level, 0.5f);
    EXPECT_EQ (left.peak, 0.5f);
    EXPECT_EQ (right.level, 1.0f); // limited to full scale
    EXPECT_EQ (left.peakHeldUntil, start + 1000);

    shown.tick (start + 999, 0.1f, 0.0f);
    EXPECT_EQ (left.level, 0.1f);
    EXPECT_EQ (left.peak, 0.5f);

    shown.tick (start + 1000, 0.1f, 0.0f);
    EXPECT_EQ (left.peak, 0.5f);

    // Past the hold the peak drops straight to the level.
    shown.tick (start + 1001, 0.1f, 0.0f);
    EXPECT_EQ (left.peak, 0.1f);
    EXPECT_EQ (right.peak, 0.0f);

    // An equal level renews the hold.
    shown.tick (start + 1500, 0.1f, 0.0f);
    EXPECT_EQ (left.peakHeldUntil, start + 2500);
    shown.tick (start + 2400, 0.05f, 0.0f);
    EXPECT_EQ (left.peak, 0.1f);

    // Off screen it shows nothing.
    shown.window.setVisible (false);
    shown.tick (start + 2500, 0.5f, 0.5f);
    EXPECT_EQ (left.level, 0.0f);
    EXPECT_EQ (left.peak, 0.0f);
}

TEST (LevelMeterComponent, BarsRiseOnTheDecibelScale)
{
    ShownMeter shown;
    auto& meter = shown.meter;

    // Left at -6 dB: lit from row 10 (a tenth down) to the bottom; right at
    // -60 dB: nothing above the bottom row.
    shown.tick (shown.now, 0.5f, 0.001f);
    EXPECT_EQ (meter.getYForDecibels (20.0 * std::log10 (0.5)), 10);
    EXPECT_FALSE (isLit (pixelAt (meter, 1, 8)));
    EXPECT_TRUE (isLit (pixelAt (meter, 1, 11)));
    EXPECT_TRUE (isLit (pixelAt (meter, 1, 99)));
    EXPECT_FALSE (isLit (pixelAt (meter, 7, 98)));

    // The two bars are 4 px wide with a 2 px gap.
    EXPECT_FALSE (isLit (pixelAt (meter, 4, 50)));
    EXPECT_FALSE (isLit (pixelAt (meter, 5, 50)));

    // Full scale reaches the top; the colours run green, yellow, orange.
    shown.tick (shown.now + 50, 1.0f, 1.0f);
    EXPECT_TRUE (isLit (pixelAt (meter, 1, 0)));
    EXPECT_TRUE (isLit (pixelAt (meter, 7, 0)));
    EXPECT_EQ (pixelAt (meter, 1, 99).getARGB() & 0xffffff00, juce::Colour (0xff4cdd65).getARGB() & 0xffffff00);
    EXPECT_GT (pixelAt (meter, 1, 0).getRed(), 0xf0);
    EXPECT_LT (pixelAt (meter, 1, 0).getGreen(), 0xb0);

    // The peak line stays where the level was while the bar falls.
    shown.tick (shown.now + 100, 0.5f, 0.5f);
    EXPECT_TRUE (isLit (pixelAt (meter, 1, 0)));
    EXPECT_FALSE (isLit (pixelAt (meter, 1, 5)));
}

TEST (LevelMeterComponent, ResizingRebuildsTheBackground)
{
    // The dimmed gradient behind an empty bar: green at the bottom, a seventh
    // of 0xff4cdd65, over the whole new height.
    ShownMeter shown;
    shown.tick (shown.now, 0.5f, 0.001f);
    shown.meter.setSize (10, 200);
    shown.tick (shown.now + 50, 0.5f, 0.001f);
    EXPECT_EQ (shown.meter.getYForDecibels (20.0 * std::log10 (0.5)), 20);
    EXPECT_TRUE (isLit (pixelAt (shown.meter, 1, 21)));
    EXPECT_FALSE (isLit (pixelAt (shown.meter, 1, 18)));
    EXPECT_EQ (pixelAt (shown.meter, 7, 190).getARGB(), juce::Colour (0x4c / 7, 0xdd / 7, 0x65 / 7).getARGB());
}

TEST (LevelMeterComponent, CoordinateSystemMapsDecibelsAndIgnoresTheSameSize)
{
    struct Counting : CoordinateSystem
    {
        void coordinateSystemResized() override { ++resizes; }
        int resizes = 0;
    };

    Counting coordinates;
    coordinates.setYRange (-60.0, 0.0);
    coordinates.setSize (10, 120);
    coordinates.setSize (10, 120);
    EXPECT_EQ (coordinates.resizes, 1);
    EXPECT_EQ (coordinates.getYPixel (0.0), 0);
    EXPECT_EQ (coordinates.getYPixel (-60.0), 120);
    EXPECT_EQ (coordinates.getYPixel (-30.0), 60);
    EXPECT_EQ (coordinates.getYPixel (-100.0), 200);
}

TEST (LevelMeterComponent, TimerCallsItsListenersNewestFirstAndLetsThemLeave)
{
    struct Recorder : LevelMeterTimer::Listener
    {
        Recorder (std::vector<char>& c, char n, bool l = false) : calls (c), name (n), leaves (l) {}
        void timerCallback (LevelMeterTimer* timer) override
        {
            calls.push_back (name);
            if (leaves)
                timer->removeListener (this);
        }
        std::vector<char>& calls;
        char name;
        bool leaves;
    };

    std::vector<char> calls;
    Recorder a { calls, 'a' }, b { calls, 'b', true }, c { calls, 'c' };
    LevelMeterTimer::Ptr timer (new LevelMeterTimer());
    EXPECT_TRUE (timer->isTimerRunning());
    EXPECT_EQ (timer->getTimerInterval(), 50);
    timer->addListener (&a);
    timer->addListener (&b);
    timer->addListener (&b);
    timer->addListener (&c);

    timer->timerCallback();
    timer->timerCallback();
    EXPECT_EQ (calls, (std::vector<char> { 'c', 'b', 'a', 'c', 'a' }));
}
