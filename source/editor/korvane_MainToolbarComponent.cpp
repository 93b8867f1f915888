/*
 * Builds, lays out and paints the strip above the project view, and turns key presses into editor
 * commands. The constructor creates every child, so resized() can use them unchecked; what the
 * buttons trigger is bound from outside. Button paints only its background, while the icon lies
 * above it as a child drawable. The name label is sized to its text, both by the toolbar's layout
 * and at each change while the name is edited. invokeEditorShortcut() takes its keys from the
 * command manager, so it finds no command until they have been registered there.
 */
#include "editor/korvane_MainToolbarComponent.h"

#include "core/korvane_PluginProcessor.h"
#include "editor/korvane_CommandIDs.h"
#include "editor/korvane_DarkLookAndFeel.h"

#include "KorvaneBinaryData.h"

#include <cmath>

namespace korvane
{
namespace
{
// Channels times 1 / (1 + amount), truncated.
juce::Colour darkened (juce::Colour c, float amount) { return c.darker (amount); }

std::unique_ptr<juce::Drawable> makeIcon (const char* data, int size)
{
    return juce::Drawable::createFromImageData (data, (size_t) size);
}

std::unique_ptr<juce::Drawable> copyWithColour (const juce::Drawable& source, juce::Colour from, juce::Colour to)
{
    auto copy = source.createCopy();
    copy->replaceColour (from, to);
    return copy;
}

// Normal white, hover at alpha 0xcc, pressed as normal, disabled at alpha 0x7f.
void setWhiteIconImages (MainToolbarComponent::Button& button, const char* data, int size)
{
    // Null when the data can't be read as an image; the button then keeps the style it was
    // constructed with.
    auto normal = makeIcon (data, size);
    if (normal == nullptr)
        return;
    normal->replaceColour (juce::Colours::black, juce::Colours::white);
    // Black has already become white in the source of these copies, so white is the colour to look
    // for.
    auto hover = copyWithColour (*normal, juce::Colours::white, juce::Colours::white.withAlpha ((juce::uint8) 0xcc));
    auto pressed = normal->createCopy();
    auto disabled = copyWithColour (*normal, juce::Colours::white, juce::Colours::white.withAlpha ((juce::uint8) 0x7f));

    // setImages() makes its own copies, so the four locals may go at the end of the function. The
    // order is normal, hover, pressed, disabled, then the same for the toggled-on state.
    button.setImages (normal.get(), hover.get(), pressed.get(), disabled.get(), normal.get(), hover.get(), pressed.get(), nullptr);
    button.backgroundColour = juce::Colour (0x00000000);
    button.setButtonStyle (juce::DrawableButton::ImageAboveTextLabel);
}
} // namespace

// Tries the candidates in order and stops at the first whose first default keypress equals the
// key. The command is posted as a message, so it runs after the key handler has returned; a
// disabled command is refused and gives false.
bool invokeEditorShortcut (PluginProcessor& processor, const juce::KeyPress& key)
{
    auto* manager = processor.commandManager.get();
    if (manager == nullptr)
        return false;

    // In a plugin only the reload key is taken; the keys for new, open and save give false and
    // stay free for the host.
    juce::Array<int> candidates { CommandIDs::reloadScript };
    if (processor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        candidates.addArray ({ CommandIDs::newProject, CommandIDs::openProject, CommandIDs::saveProject });

    for (auto id : candidates)
    {
        const auto* info = manager->getCommandForID (id);
        // An unregistered command, or one with no keypress, gives a default KeyPress, which is
        // invalid and matches no real key. The isEmpty() test guards getReference (0), which needs
        // an element.
        const auto shortcut = info != nullptr && ! info->defaultKeypresses.isEmpty() ? info->defaultKeypresses.getReference (0)
                                                                                     : juce::KeyPress();
        if (shortcut == key)
            return manager->invoke (juce::ApplicationCommandTarget::InvocationInfo (id), true);
    }
    return false;
}

//==============================================================================
MainToolbarComponent::Button::Button (const juce::String& name, Painter p)
    : juce::DrawableButton (name, juce::DrawableButton::ImageFitted), painter (std::move (p))
{
}

void MainToolbarComponent::Button::paintButton (juce::Graphics& g, bool highlighted, bool down)
{
    const bool left = isConnectedOnLeft();
    const bool right = isConnectedOnRight();
    juce::Path clip;
    // A corner is rounded only on a side with no neighbour: connected on the left, both left
    // corners are square and both right ones keep the 3 pixel curve.
    clip.addRoundedRectangle (0.0f, 0.0f, (float) getWidth(), (float) getHeight(), 3.0f, 3.0f, ! left, ! right, ! left, ! right);
    g.reduceClipRegion (clip);

    // Alpha is left alone, so a transparent background stays transparent when pressed. 0xff555555
    // becomes 0xff4d4d4d: 85 / 1.1 = 77.3, cut to 77.
    g.setColour (down ? darkened (backgroundColour, 0.1f) : backgroundColour);
    g.fillAll();

    // A toggle that is off is filled again, over the pressed shade too: a background of 0xff555555
    // ends as 0xff3c3c3c, from 85 / 1.4 = 60.7.
    if (getClickingTogglesState() && ! getToggleState())
    {
        g.setColour (darkened (backgroundColour, 0.4f));
        g.fillAll();
    }

    if (painter)
        painter (*this, g, highlighted, down);
}

//==============================================================================
MainToolbarComponent::PanelsButton::Button::Button() : juce::Button ("Panel Button")
{
    // The state flips before listeners are told, so they read the new one from getToggleState().
    setClickingTogglesState (true);
}

void MainToolbarComponent::PanelsButton::Button::paintButton (juce::Graphics& g, bool highlighted, bool)
{
    const bool on = getToggleState();
    auto colour = on ? juce::Colours::white : juce::Colour (0x00000000);
    // Hover changes both states: an on zone goes from 255 to 231 (255 / 1.1), an off zone from
    // transparent to a grey of 134 (255 / 1.9).
    if (highlighted)
        colour = juce::Colours::white.darker (on ? 0.1f : 0.9f);
    g.setColour (colour);
    g.fillAll();
}

MainToolbarComponent::PanelsButton::PanelsButton()
{
    explorerButton.setConnectedEdges (juce::Button::ConnectedOnLeft);
    outputButton.setConnectedEdges (juce::Button::ConnectedOnTop);
    addAndMakeVisible (explorerButton);
    addAndMakeVisible (outputButton);
}

// In the toolbar's 45 x 18 pixels the outline is 29 x 16 at (7.5, 1). The right strip starts at
// 36.5 - 9 = 27.5, and the bottom strip, 20 wide from 7.5, ends there. Rounded, they lie at (28,
// 1) and (8, 10) and still touch without overlapping.
void MainToolbarComponent::PanelsButton::resized()
{
    const auto w = (float) juce::jmax (0, getWidth() - 16);
    const auto h = (float) juce::jmax (0, getHeight() - 2);
    outlineArea = { (float) (getWidth() / 2) - w / 2.0f, (float) (getHeight() / 2) - h / 2.0f, w, h };
    explorerArea = { outlineArea.getRight() - 9.0f, outlineArea.getY(), 9.0f, h };
    outputArea = { outlineArea.getX(), outlineArea.getBottom() - 7.0f, w - 9.0f, 7.0f };

    // roundToInt rounds halves to the even neighbour, as the layout expects.
    explorerButton.setBounds (explorerArea.toNearestInt());
    outputButton.setBounds (outputArea.toNearestInt());
}

// Drawn after the two buttons, whose fills would otherwise cover the separators and the outline.
void MainToolbarComponent::PanelsButton::paintOverChildren (juce::Graphics& g)
{
    g.setColour (juce::Colours::white);
    g.fillRect (juce::Rectangle<float> (explorerArea.getX(), explorerArea.getY(), 1.0f, explorerArea.getHeight()));
    g.fillRect (juce::Rectangle<float> (outputArea.getX(), outputArea.getY(), outputArea.getWidth(), 1.0f));
    g.drawRoundedRectangle (outlineArea, 1.0f, 1.0f);
}

//==============================================================================
MainToolbarComponent::ProjetNameLabel::ProjetNameLabel() : juce::Label ({}, {})
{
    setJustificationType (juce::Justification::centred);
    setColour (juce::Label::textColourId, juce::Colours::white);
    setColour (juce::Label::backgroundColourId, juce::Colour (0x00000000));
    setMinimumHorizontalScale (1.0f);
    // Return, a click elsewhere and a loss of focus all keep the typed name.
    setEditable (true, false, false);
    setBorderSize (juce::BorderSize<int> (0));
    setFont (DarkLookAndFeel::Font::robotoMonoRegular (19.0f));
}

int MainToolbarComponent::ProjetNameLabel::getFittingWidth (const juce::String& text) const
{
    // Rounded up so that the text is not cut: 100.2 pixels give 101 + 12 + 18 = 131 with the
    // default extraWidth.
    return (int) std::ceil (getFont().getStringWidthFloat (text)) + extraWidth + 18;
}

void MainToolbarComponent::ProjetNameLabel::refitAboutCentre (const juce::String& text)
{
    // Halving the same way on both sides keeps the centre from drifting: x 100 and width 131 have
    // it at 165, and a new width of 141 gives x 95, with 95 + 70 = 165 again. The size change also
    // calls resized(), which refits an open editor.
    const auto w = getFittingWidth (text);
    setBounds (getX() + getWidth() / 2 - w / 2, getY(), w, getHeight());
}

void MainToolbarComponent::ProjetNameLabel::resized()
{
    // The base class gives an open editor the whole label, so it has to run before the placement
    // below.
    juce::Label::resized();
    if (auto* editor = getCurrentTextEditor())
    {
        editor->setBounds (getLocalBounds());
        editor->setSize (getWidth(), juce::roundToInt (getFont().getHeight() + 1.0f));
        editor->setCentrePosition (getLocalBounds().getCentre());
        editor->setBounds (editor->getBounds().withLeft (getBorderSize().getLeft()));
    }
}

// Called at the start of each edit; the label owns the editor it gets back.
juce::TextEditor* MainToolbarComponent::ProjetNameLabel::createEditorComponent()
{
    textBeforeEdit = getText();

    auto* editor = new juce::TextEditor (getName());
    editor->setPasswordCharacter (0);
    editor->setJustification (juce::Justification::centred);
    editor->applyFontToAllText (getLookAndFeel().getLabelFont (*this));
    copyAllExplicitColoursTo (*editor);

    const auto copyIfSet = [this, editor] (int labelId, int editorId)
    {
        if (isColourSpecified (labelId))
            editor->setColour (editorId, findColour (labelId));
    };
    copyIfSet (juce::Label::textWhenEditingColourId, juce::TextEditor::textColourId);
    copyIfSet (juce::Label::backgroundWhenEditingColourId, juce::TextEditor::backgroundColourId);
    copyIfSet (juce::Label::outlineWhenEditingColourId, juce::TextEditor::focusedOutlineColourId);

    editor->setColour (juce::TextEditor::highlightColourId, juce::Colours::white);
    editor->setColour (juce::TextEditor::highlightedTextColourId, juce::Colours::black);
    // Comes after the copied colours, so it replaces an outline colour taken from the label.
    editor->setColour (juce::TextEditor::focusedOutlineColourId, juce::Colour (0x00000000));
    editor->setColour (juce::CaretComponent::caretColourId, juce::Colours::white);

    // The callback belongs to the editor, so the captured pointer is valid for as long as the
    // callback exists.
    editor->onTextChange = [this, editor] { refitAboutCentre (editor->getText()); };
    return editor;
}

void MainToolbarComponent::ProjetNameLabel::editorAboutToBeHidden (juce::TextEditor* editor)
{
    if (editor->getText().trim().isNotEmpty())
        return;

    // A blank name is not kept: the previous one comes back.
    setText (textBeforeEdit, juce::sendNotification);
    refitAboutCentre (textBeforeEdit);
}

//==============================================================================
MainToolbarComponent::MainToolbarComponent (PluginProcessor& processor)
    : pluginProcessor (processor)
{
    newButton = std::make_unique<Button> ("New Project");
    openButton = std::make_unique<Button> ("Open Project");
    saveButton = std::make_unique<Button> ("Save Project");
    settingsButton = std::make_unique<Button> ("Audio Settings");
    panelsButton = std::make_unique<PanelsButton>();

    addAndMakeVisible (*panelsButton);
    addAndMakeVisible (*newButton);
    addAndMakeVisible (*openButton);
    addAndMakeVisible (*saveButton);
    if (pluginProcessor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
        addAndMakeVisible (*settingsButton);

    setWhiteIconImages (*newButton, BinaryData::btntoolbarnew_svg, BinaryData::btntoolbarnew_svgSize);
    setWhiteIconImages (*openButton, BinaryData::btntoolbaropen_svg, BinaryData::btntoolbaropen_svgSize);
    setWhiteIconImages (*saveButton, BinaryData::btntoolbarsave_svg, BinaryData::btntoolbarsave_svgSize);
    // Must follow setWhiteIconImages(), which sets ImageAboveTextLabel and would undo this.
    newButton->setButtonStyle (juce::DrawableButton::ImageRaw);

    if (auto icon = makeIcon (BinaryData::btntoolbarsettings_svg, BinaryData::btntoolbarsettings_svgSize))
    {
        // Both copies are made while the icon is still black; after the replacement below there is
        // no black left to find. Pressed is a grey of 182, from 255 / 1.4.
        auto hover = copyWithColour (*icon, juce::Colours::black, juce::Colours::white);
        auto pressed = copyWithColour (*icon, juce::Colours::black, juce::Colours::white.darker (0.4f));
        icon->replaceColour (juce::Colours::black, juce::Colours::white);
        settingsButton->setImages (icon.get(), hover.get(), pressed.get(), icon.get(), icon.get(), hover.get(), pressed.get(), nullptr);
    }
    settingsButton->setButtonStyle (juce::DrawableButton::ImageOnButtonBackground);
    settingsButton->backgroundColour = juce::Colour (0xff555555);

    projectNameLabel = std::make_unique<ProjetNameLabel>();
    addAndMakeVisible (*projectNameLabel);

    setWantsKeyboardFocus (true);
}

MainToolbarComponent::~MainToolbarComponent()
{
    projectNameLabel.reset();
    panelsButton.reset();
    settingsButton.reset();
    saveButton.reset();
    openButton.reset();
    newButton.reset();
}

void MainToolbarComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff2d2d2d));
    g.setColour (juce::Colour (0xff252525));
    g.fillRect (0, getHeight() - 1, getWidth(), 1);
}

bool MainToolbarComponent::keyPressed (const juce::KeyPress& key)
{
    return invokeEditorShortcut (pluginProcessor, key);
}

void MainToolbarComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int top = h / 2 - 9;

    // At 1188 x 50 the top is 16 and the left buttons start at 18, 66 and 114. Settings starts at
    // 1125 and ends 18 pixels from the edge, with the panel toggles at 1062; in a plugin the
    // toggles take the outer place.
    newButton->setBounds (18, top, 45, 18);
    openButton->setBounds (newButton->getRight() + 3, top, 45, 18);
    saveButton->setBounds (openButton->getRight() + 3, top, 45, 18);

    int x = w - 63;
    if (pluginProcessor.wrapperType == juce::AudioProcessor::wrapperType_Standalone)
    {
        settingsButton->setBounds (x, top, 45, 18);
        x = settingsButton->getX() - 63;
    }
    panelsButton->setBounds (x, top, 45, 18);

    // The width depends on the current text, so a newly bound name needs another call of
    // resized().
    const int labelWidth = projectNameLabel->getFittingWidth (projectNameLabel->getText());
    projectNameLabel->setBounds (w / 2 - labelWidth / 2, 0, labelWidth, h);
}
} // namespace korvane
