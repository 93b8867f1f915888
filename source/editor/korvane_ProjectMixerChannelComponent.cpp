/*
 * Draws one mixer strip and passes its gain changes on. The slider holds a linear gain but shows
 * and reads decibels through the two text functions. Levels are polled on a timer, either one
 * shared through the constructor or, without it, the strip's own; each poll raises the peak
 * readout when the level exceeds the stored peak. The owner sets the level meter after
 * construction, both on the strip and on its meter component. The strip stores no gain in the
 * audio path itself: it tells its listeners, and they apply it.
 */
#include "editor/korvane_ProjectMixerChannelComponent.h"

#include "editor/korvane_DarkLookAndFeel.h"

#include <cmath>

namespace korvane
{
namespace
{
constexpr int nameLabelHeight = 27;

int measure (const juce::Font& font, const juce::String& text)
{
    // Rounds the width up and adds a tenth as margin: 52.3 becomes 53, then 58.
    return juce::roundToInt ((double) (int) std::ceil (font.getStringWidthFloat (text)) * 1.1);
}
} // namespace

//==============================================================================
ProjectMixerChannelPeakLabel::ProjectMixerChannelPeakLabel (ProjectMixerChannelComponent& s)
    : juce::Label ({}, {}),
      strip (s)
{
    setEditable (false);
}

void ProjectMixerChannelPeakLabel::mouseUp (const juce::MouseEvent& event)
{
    if (event.mouseWasDraggedSinceMouseDown() || event.mods.isPopupMenu())
        return;

    setText ({}, juce::dontSendNotification);
    // Without this the readout would stay blank until a level louder than the old peak came along.
    strip.peak = 0.0f;
}

//==============================================================================
ProjectMixerChannelNameLabel::ProjectMixerChannelNameLabel (const juce::String& name)
    : font (DarkLookAndFeel::Font::robotoMonoRegular (15.0f))
{
    text.setText (name);
    text.setFont (font);
    text.setColour (juce::Colour (0xffd4d4d4));
    text.setJustification (juce::Justification::centred);
    text.setWordWrap (juce::AttributedString::byWord);
}

void ProjectMixerChannelNameLabel::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff383838));
    text.draw (g, getLocalBounds().toFloat());
}

void ProjectMixerChannelNameLabel::resized()
{
    const auto width = getWidth();
    if (width < 1)
        return;

    const auto current = text.getText();
    // A name that fits is left alone. A shortened one replaces the stored text, so getText returns
    // what is shown and the next layout starts from it.
    if (measure (font, current) < width)
        return;

    juce::StringArray elements;
    // One element per character, so that "..." can later stand as a single element among them.
    for (auto p = current.getCharPointer(); ! p.isEmpty(); ++p)
        elements.add (juce::String::charToString (*p));

    // Narrower than "..." itself nothing fits: stop there rather than loop on.
    const auto ellipsisWidth = measure (font, "...");
    while (measure (font, elements.joinIntoString ({})) >= width && elements.size() > 1)
    {
        // The middle element goes and the one after it becomes "...": seven letters abcdefg turn
        // into abc...fg, and the next pass, which takes out the old dots, gives abc...g.
        const auto middle = elements.size() / 2;
        elements.remove (middle);
        if (middle < elements.size())
            elements.set (middle, "...");
        else
            elements.add ("...");

        if (elements.size() <= 1 || ellipsisWidth >= width)
            break;
    }

    // Blanks are dropped from a shortened name to save room; this runs only after the early return
    // above, so a name that fits keeps its spaces.
    for (int i = elements.size(); --i >= 0;)
        if (elements[i].trim().isEmpty())
            elements.remove (i);

    // setText keeps the attributes of the first range for the whole new text.
    text.setText (elements.joinIntoString ({}));
    text.setFont (font);
    text.setColour (juce::Colour (0xffd4d4d4));
    repaint();
}

//==============================================================================
double ProjectMixerChannelComponent::maximumGain() noexcept
{
    // 10 to the power 0.3, a linear gain of about 1.995.
    return std::pow (10.0, 6.0 * 0.05);
}

juce::String ProjectMixerChannelComponent::textFromValue (double value)
{
    if (value > 0)
    {
        // Zero never reaches the logarithm. A gain of 0.5 gives "-6.0", while 0.000005 is about
        // -106 dB and falls through to the last line.
        const auto decibels = 20.0 * std::log10 (value);
        if (decibels > -100.0)
        {
            const auto text = juce::String (decibels, 1);
            // A gain just below 1, such as 0.999, is -0.009 dB and would round to "-0.0".
            return text == "-0.0" ? juce::String ("0.0") : text;
        }
    }
    return juce::String::fromUTF8 ("-\xe2\x88\x9e");
}

double ProjectMixerChannelComponent::valueFromText (const juce::String& text)
{
    // Reading stops at the first other character, so "-6.0 dB" is read as -6.0 and gives a gain of
    // about 0.501. Values of -100 and below become silence. The upper end is not limited here; the
    // slider's range does that.
    const auto section = text.initialSectionContainingOnly ("0123456789.,-");
    const auto decibels = section.getDoubleValue();
    return decibels > -100.0 ? std::pow (10.0, decibels * 0.05) : 0.0;
}

ProjectMixerChannelComponent::ProjectMixerChannelComponent (const juce::String& name, LevelMeterTimer::Ptr timer)
    : levelMeterTimer (std::move (timer)),
      scaleFont (DarkLookAndFeel::Font::robotoMonoRegular (11.0f))
{
    nameLabel = std::make_unique<ProjectMixerChannelNameLabel> (name);
    addAndMakeVisible (*nameLabel);

    peakLabel = std::make_unique<ProjectMixerChannelPeakLabel> (*this);
    peakLabel->setFont (DarkLookAndFeel::Font::robotoMonoRegular (15.0f));
    peakLabel->setColour (juce::Label::backgroundColourId, juce::Colour (0xff1e1e1e));
    peakLabel->setColour (juce::Label::textColourId, juce::Colour (0xffd4d4d4));
    peakLabel->setJustificationType (juce::Justification::centred);
    addAndMakeVisible (*peakLabel);

    meter = std::make_unique<LevelMeterComponent> (levelMeterTimer);
    addAndMakeVisible (*meter);

    levelSlider = std::make_unique<juce::Slider> (juce::Slider::LinearVertical, juce::Slider::TextBoxAbove);
    levelSlider->setColour (juce::Slider::backgroundColourId, juce::Colour (0xff1e1e1e));
    levelSlider->setColour (juce::Slider::trackColourId, juce::Colour (0xff383838));
    levelSlider->setColour (juce::Slider::textBoxBackgroundColourId, juce::Colour (0xff1e1e1e));
    levelSlider->setColour (juce::Slider::textBoxTextColourId, juce::Colour (0xffd4d4d4));
    levelSlider->setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    levelSlider->textFromValueFunction = [] (double value) { return textFromValue (value); };
    levelSlider->valueFromTextFunction = [] (const juce::String& text) { return valueFromText (text); };
    levelSlider->setNumDecimalPlacesToDisplay (1);
    levelSlider->setRange (0.0, maximumGain(), 0.0);
    levelSlider->setValue (1.0, juce::dontSendNotification);
    // The travel is the fourth root of the gain's share of the range, which gives quiet levels
    // more room: the middle of the slider is a gain of about 0.125, or -18 dB, and a gain of 1
    // sits at about 84 percent of the height.
    levelSlider->setSkewFactor (0.25, false);
    levelSlider->setDoubleClickReturnValue (true, 1.0);
    // A click on the track does not make the gain jump; it changes by dragging from where it is.
    levelSlider->setSliderSnapsToMousePosition (false);
    levelSlider->addListener (this);
    addAndMakeVisible (*levelSlider);

    coordinates.setXRange (0.0, 1.0);
    coordinates.setYRange (-60.0, 0.0);

    if (levelMeterTimer != nullptr)
        levelMeterTimer->addListener (this);
    else
        startTimer (50);
}

ProjectMixerChannelComponent::~ProjectMixerChannelComponent()
{
    if (levelMeterTimer != nullptr)
        levelMeterTimer->removeListener (this);
    levelSlider->removeListener (this);
}

void ProjectMixerChannelComponent::resized()
{
    const auto width = getWidth();
    const auto height = getHeight();

    nameLabel->setBounds (0, height - nameLabelHeight, width, nameLabelHeight);

    const auto meterHeight = height - 42 - nameLabelHeight;
    meter->setBounds (width - 13, 35, 10, meterHeight);
    coordinates.setSize (width, meterHeight);

    // The slider ends where the name bar begins.
    levelSlider->setBounds (3, 3, 45, height - nameLabelHeight - 3);
    peakLabel->setBounds (width - 48, 3, 45, 20);

    // With no room for the meter the previous positions are kept; before the first usable layout
    // there are none.
    if (meterHeight >= 1)
    {
        tickPositions.clear();
        const auto h = (double) meterHeight;
        for (auto tick : scaleTicks)
            tickPositions.push_back ((int) (h - (tick + 60) * (h / 60.0)));
    }

    // The full size of 11 is reached at a height of about 315.
    scaleFont.setHeight (juce::jlimit (3.0f, 11.0f, (float) height * 0.035f));
}

void ProjectMixerChannelComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff252525));
    g.setFont (scaleFont);

    const auto meterLeft = meter->getX();
    const auto meterTop = meter->getY();
    const auto count = juce::jmin (scaleTicks.size(), tickPositions.size());

    for (size_t i = 0; i < count; ++i)
    {
        // The last tick would fall one pixel below the meter: at a height of 240 and a top of 35
        // it lands on 275, but the last row is 274.
        const bool last = i + 1 == scaleTicks.size();
        const auto y = meterTop - tickPositions[i] - (last ? 1 : 0);

        g.setColour (juce::Colour (0xff545454));
        g.drawRect (meterLeft - 6, y, 3, 1, 1);

        g.setColour (juce::Colour (0xffa4a4a4));
        const juce::String label (scaleTicks[i]);
        // The baseline lies below the tick by about a third of the font height, 4 pixels at size
        // 11, so that the number is centred on it. The last number stays higher, close to the
        // meter's end.
        const auto baseline = y + (last ? 1 : juce::roundToInt (scaleFont.getHeight() * 0.35f));
        const auto right = meterLeft - 9;
        g.drawSingleLineText (label, right, baseline, juce::Justification::right);
    }

    g.setColour (juce::Colour (0xff2e2e2e));
    const auto top = peakLabel->getBottom() + 6;
    // The dividing line keeps 6 pixels of distance at both ends, hence the 12.
    g.drawRect (getWidth() / 2, top, 1, nameLabel->getY() - peakLabel->getBottom() - 12, 1);
}

void ProjectMixerChannelComponent::timerCallback (LevelMeterTimer*)
{
    timerCallback();
}

void ProjectMixerChannelComponent::timerCallback()
{
    if (! isShowing() || levelMeter == nullptr)
    {
        // Starting from zero, the first level above it after the strip is shown again replaces the
        // old readout.
        peak = 0.0f;
        return;
    }

    // Levels are capped at 1, so the readout never goes above 0.0 dB.
    const auto left = juce::jmin (1.0f, levelMeter->getLevel (0));
    const auto right = juce::jmin (1.0f, levelMeter->getLevel (1));
    const auto level = juce::jmax (left, right);

    if (level > peak)
    {
        peak = level;
        // The level is above a peak of at least zero here, so the logarithm gets a positive
        // number.
        peakLabel->setText (juce::String (juce::jmax (20.0 * std::log10 ((double) level), -100.0), 1), juce::dontSendNotification);
    }
}

void ProjectMixerChannelComponent::sliderValueChanged (juce::Slider* slider)
{
    if (slider != levelSlider.get())
        return;

    // A listener may delete this strip.
    const juce::WeakReference<ProjectMixerChannelComponent> self (this);
    for (int i = listeners.size(); --i >= 0 && self != nullptr;)
    {
        // A listener may remove entries while it is called, so the index is checked against the
        // present size.
        if (i < listeners.size())
            listeners.getUnchecked (i)->levelSliderValueChanged (this, slider);
    }
}
} // namespace korvane
