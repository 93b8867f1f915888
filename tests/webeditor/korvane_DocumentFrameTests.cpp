/*
 * Checks the frame around an open document: how its label shortens a path to fit, and how it
 * reacts to changes and to closing. The path tests lay out a label on its own, while the others
 * open real files in a temporary project and show the frame in a test window that records what
 * gets hidden.
 */
#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectItemEditorComponent.h"
#include "korvane_WebEditorTestSupport.h"
#include "project/korvane_ProjectTestSupport.h"

using namespace korvane;
using namespace korvane::test;

namespace
{
// The path as the label shows it at a width.
juce::String shownAt (const juce::String& path, int width)
{
    ProjectItemEditorComponent::FileNameLabel label;
    label.setFont (ProjectItemEditorComponent::headerFont (18.0f));
    label.setBorderSize (juce::BorderSize<int> (0, 0, 1, 0));
    label.setText (path, juce::dontSendNotification);
    label.setSize (width, 25);
    label.resized();
    return label.getText();
}

int widthOf (const juce::String& text)
{
    // Adds a tenth and 2 pixels to the measured width: 150.5 becomes 165.55, then 166, then 168.
    // The font must match the one in shownAt(), or the widths no longer select the intended step.
    return (int) std::ceil (ProjectItemEditorComponent::headerFont (18.0f).getStringWidthFloat (text) * 1.1f) + 2;
}
} // namespace

TEST (DocumentFrame, LongPathsShortenStepByStepFromTheMiddle)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const juce::String path = "/Volumes/Data/songs/proj/main.js";

    EXPECT_EQ (shownAt (path, 2000), "Volumes/Data/songs/proj/main.js");
    EXPECT_EQ (shownAt (path, widthOf ("Volumes/Data/.../main.js")), "Volumes/Data/.../main.js");
    EXPECT_EQ (shownAt (path, widthOf ("Volumes/Data/...")), "Volumes/Data/...");
    EXPECT_EQ (shownAt (path, widthOf ("Volumes/...")), "Volumes/...");
    // The last form stays even where it does not fit.
    EXPECT_EQ (shownAt (path, 10), "Volumes/...");

    EXPECT_EQ (shownAt ("/tmp/a.js", 10), "/tmp/a.js");
    // Without any width the text is left alone, leading slash included.
    EXPECT_EQ (shownAt (path, 0), path);
}

class DocumentFrameInProject : public ProjectTest
{
protected:
    std::unique_ptr<Project> project = makeProject ("frame");
    // Initialised from project, so it must be declared after it.
    juce::File folder = project->getFile().getParentDirectory();

    DocumentManager::Document* open (const char* name)
    {
        folder.getChildFile (name).replaceWithText ("x");
        return project->getDocumentManager().openFile (project.get(), folder.getChildFile (name));
    }
};

TEST_F (DocumentFrameInProject, MarkerAndClosingFollowItsDocument)
{
    auto* mine = open ("a.js");
    auto* other = open ("b.js");
    TestWindow window;
    auto* frame = new ProjectItemEditorComponent (mine);
    window.show (frame);

    frame->updateFileNameLabel (true);
    EXPECT_TRUE (frame->isChangedMarkerShown());
    frame->updateFileNameLabel (false);
    EXPECT_FALSE (frame->isChangedMarkerShown());

    // Another document's closing is accepted and leaves this frame showing.
    EXPECT_TRUE (frame->documentAboutToClose (other));
    EXPECT_TRUE (window.hidden.isEmpty());

    // Hidden or not, closing its document hides the editor, and is never refused.
    frame->setVisible (false);
    project->getDocumentManager().closeFile (mine->getFile());
    EXPECT_EQ (window.hidden.size(), 1);
}
