/*
 * Gives document editors a header with the file's path and a "*" for unsaved changes, and takes
 * part in closing the document. The editor registers with the document manager of the document's
 * project and keeps that pointer for its destructor. When its document closes, it asks the host
 * among its parents to hide it. The path label shortens its own text on each layout, so the full
 * path has to be set again before the label is fitted to a new width. Snapshots are only painted
 * here; the base class never takes one.
 */
#include "editor/korvane_ProjectItemEditorComponent.h"

#include "core/korvane_Project.h"

namespace korvane
{
namespace
{
const juce::Colour background (0xff1e1e1e);
const juce::Colour pathColour = juce::Colours::darkgrey.brighter (0.2f);

// Null for a document outside a project; the editor then neither adds nor removes a close
// listener.
DocumentManager* managerOf (DocumentManager::Document* document)
{
    if (document == nullptr || document->getProject() == nullptr)
        return nullptr;
    return &document->getProject()->getDocumentManager();
}
} // namespace

juce::Font ProjectItemEditorComponent::headerFont (float height)
{
    return juce::Font (juce::Font::getDefaultMonospacedFontName(), height, juce::Font::plain);
}

ProjectItemEditorComponent::ProjectItemEditorComponent (DocumentManager::Document* d)
    : document (d), documentManager (managerOf (d))
{
    if (documentManager != nullptr)
        documentManager->addListener (this);

    addAndMakeVisible (header);

    fileNameLabel.setFont (headerFont (18.0f));
    fileNameLabel.setJustificationType (juce::Justification (1));
    fileNameLabel.setColour (juce::Label::textColourId, pathColour);
    fileNameLabel.setColour (juce::Label::backgroundColourId, background);
    // At a scale of 1 the label does not squeeze its text, so a long path is cut by
    // FileNameLabel::resized instead.
    fileNameLabel.setMinimumHorizontalScale (1.0f);
    fileNameLabel.setBorderSize (juce::BorderSize<int> (0, 0, 1, 0));
    header.addAndMakeVisible (fileNameLabel);
    updateFileNameLabel (false);

    changedMarker.setFont (headerFont (18.0f));
    changedMarker.setJustificationType (juce::Justification (36));
    changedMarker.setColour (juce::Label::textColourId, pathColour.brighter (0.3f));
    changedMarker.setColour (juce::Label::backgroundColourId, background);
    changedMarker.setMinimumHorizontalScale (1.0f);
    changedMarker.setBorderSize (juce::BorderSize<int> (0, 12, 1, 0));
    header.addAndMakeVisible (changedMarker);
}

ProjectItemEditorComponent::~ProjectItemEditorComponent()
{
    // The manager, not the document: the document may be gone when its editor goes.
    if (documentManager != nullptr)
        documentManager->removeListener (this);
}

void ProjectItemEditorComponent::updateFileNameLabel (bool isChanged)
{
    fileNameLabel.setText (document->getFile().getFullPathName(), juce::dontSendNotification);
    // Called directly because a new text alone does not change the label's bounds, and the full
    // path just set must be cut to the present width.
    fileNameLabel.resized();
    changedMarker.setText (isChanged ? "*" : "", juce::dontSendNotification);
}

void ProjectItemEditorComponent::paint (juce::Graphics& g)
{
    if (snapshotImage.isValid())
        drawSnapshotImage (g, snapshotImage);
}

void ProjectItemEditorComponent::drawSnapshotImage (juce::Graphics& g, juce::Image image)
{
    // An invalid image has no size and would make the scale below divide by zero. An image 1600
    // wide in an editor 800 wide is drawn at 0.5.
    if (image.getWidth() <= 0 || image.getHeight() <= 0)
        return;

    g.drawImageTransformed (image, juce::AffineTransform::scale ((float) getWidth() / (float) image.getWidth(),
                                                                 (float) getHeight() / (float) image.getHeight()));
}

bool ProjectItemEditorComponent::documentAboutToClose (DocumentManager::Document* closing)
{
    if (closing == document)
        if (auto* host = findParentComponentOfClass<DocumentEditorHost>())
            host->hideDocument (closing);

    return true;
}

void ProjectItemEditorComponent::showSnapshot (std::function<void()> callback)
{
    // The base has no native view to replace, so the callback runs at once, before this method
    // returns.
    if (callback != nullptr)
        callback();
}

void ProjectItemEditorComponent::hideSnapshot() {}

void ProjectItemEditorComponent::FileNameLabelContainer::paint (juce::Graphics& g)
{
    g.fillAll (background);
}

void ProjectItemEditorComponent::FileNameLabel::resized()
{
    juce::Label::resized();

    if (getWidth() < 1)
        return;

    const auto border = getBorderSize();
    const auto available = getWidth() - border.getLeft() - border.getRight();
    const auto font = getFont();
    auto width = font.getStringWidthFloat (getText());

    juce::StringArray parts;
    parts.addTokens (getText(), "/", "\"");
    // A leading "/" yields an empty first token, which would otherwise count as a part of the
    // path.
    parts.removeEmptyStrings (true);

    if (parts.size() < 3)
        return;

    // The width is rounded up and gets a tenth as margin: a text 200.4 wide counts as 221 and is
    // cut when 221 or less is available.
    if (juce::roundToInt (std::ceil (width) * 1.1f) >= available)
    {
        while (parts.size() >= 3)
        {
            // Takes out the middle part and overwrites the one after it: a/b/c/d/e.txt becomes
            // a/b/.../e.txt. The number of parts falls by one on each pass, so the loop ends at
            // two parts at the latest.
            const auto i = parts.size() / 2;
            parts.remove (i);
            parts.set (i, "...");
            width = std::ceil (font.getStringWidthFloat (parts.joinIntoString ("/")));
            if (juce::roundToInt (width * 1.1f) < available)
                break;
        }
    }

    setText (parts.joinIntoString ("/"), juce::dontSendNotification);
}
} // namespace korvane
