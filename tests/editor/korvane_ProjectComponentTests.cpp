/*
 * Tests the view of one project without the editor around it: the layout of its panes, the status
 * bar's triangle, and which document is shown as documents are opened and closed. A document type
 * for .txt files stands in for real editors, with plain components that carry the file's name, so
 * a test can tell by name which one is shown. The documents belong to the project's manager and
 * the history to the view, which is why a view can be thrown away and built again over the same
 * open documents.
 */
#include "core/korvane_DocumentManager.h"
#include "core/korvane_ScriptDocument.h"
#include "editor/korvane_ProjectComponent.h"
#include "korvane_WindowTestSupport.h"

using namespace korvane;
using namespace korvane::test;

namespace
{
// A document whose editor is a plain component, or none for names starting "broken".
struct PlainDocument : public UnknownDocument
{
    using UnknownDocument::UnknownDocument;
    // Returning null gives the tests a document that opens in the manager but can't be shown,
    // which is the failing path of showDocument.
    juce::Component* createEditor() override
    {
        return getName().startsWith ("broken") ? nullptr : new juce::Component (getName());
    }

    struct Type : public DocumentManager::DocumentType
    {
        bool canOpenFile (const juce::File& file) override { return file.hasFileExtension (".txt"); }
        Document* openFile (Project* project, const juce::File& file) override { return new PlainDocument (project, file); }
    };
};

class ProjectView : public WindowTest
{
protected:
    void SetUp() override
    {
        folder = freshTestFolder ("view");
        processor->setProject (Project::create ("View", folder));
        // Registered before a file is opened, since the manager needs the type to turn a .txt file
        // into a plain document.
        processor->project->getDocumentManager().registerType (std::make_unique<PlainDocument::Type>());
        view = std::make_unique<ProjectComponent> (*processor);
        view->setBounds (0, 0, 1188, 742);
    }

    DocumentManager::Document* open (const juce::String& name)
    {
        const auto file = folder.getChildFile (name);
        // The file is created empty first, so the manager is given one that exists on disk.
        file.create();
        return processor->project->getDocumentManager().openFile (processor->project.get(), file);
    }

    // Lists the names from oldest to newest. A document shown twice appears twice.
    juce::String historyText() const
    {
        juce::StringArray names;
        for (auto* document : view->getHistory().previousDocs)
            names.add (document->getName());
        return names.joinIntoString (",");
    }

    // Declared before the view, so it is destroyed after it: the view is built on a reference to
    // this processor.
    std::unique_ptr<PluginProcessor> processor = makeProcessor (true);
    juce::File folder;
    std::unique_ptr<ProjectComponent> view;
};
} // namespace

TEST_F (ProjectView, LayoutOfItsPanesAndStatusBar)
{
    // The view's height of 742 is the editor's 792 without the 50 px toolbar. The status bar takes
    // the last 25 px, which leaves 717 for the panes.
    EXPECT_EQ (view->getStatusBar().getBounds(), juce::Rectangle<int> (0, 742 - 25, 1188, 25));
    EXPECT_TRUE (view->getExplorer().isVisible());
    EXPECT_TRUE (view->getOutputPanel().isVisible());
    EXPECT_NE (dynamic_cast<EmptyEditorComponent*> (view->getContentComponent()), nullptr);

    // Explorer at the right beside its divider, the output panel below the
    // content, each within its limits.
    const auto area = view->getEditorArea().getBounds();
    const auto explorer = view->getExplorer().getBounds();
    EXPECT_EQ (explorer.getRight(), 1188);
    EXPECT_EQ (view->getExplorerDivider().getBounds(), juce::Rectangle<int> (area.getRight(), 0, 5, 742 - 25));
    EXPECT_EQ (explorer.getX(), area.getRight() + 5);
    // The explorer may take 18 to 54 percent of the width, here about 214 to 641 px. Its exact
    // width is left open, and the other edges are checked against it.
    EXPECT_GE (explorer.getWidth(), 1188 * 0.18);
    EXPECT_LE (explorer.getWidth(), 1188 * 0.54);
    const auto content = view->getContentComponent()->getBounds();
    const auto output = view->getOutputPanel().getBounds();
    EXPECT_EQ (output.getBottom(), 742 - 25);
    EXPECT_EQ (output.getY(), content.getBottom() + 5);
    EXPECT_EQ (output.getWidth(), area.getWidth());
    EXPECT_GE (output.getHeight(), (742 - 25) * 0.25);
    EXPECT_LE (output.getHeight(), (742 - 25) * 0.67);

    view->setProjectOutputVisible (false);
    EXPECT_FALSE (view->getOutputPanel().isVisible());
    // Hiding the output gives the content its divider's 5 px as well, so it fills the 717 px down
    // to the status bar.
    EXPECT_EQ (view->getContentComponent()->getHeight(), 742 - 25);
}

TEST_F (ProjectView, StatusTriangleFollowsTheNewestLevel)
{
    auto& bar = view->getStatusBar();
    EXPECT_EQ (bar.triangle.getBounds(), juce::Rectangle<float> (8.0f, 8.0f, 9.0f, 9.0f));

    const auto triangleColour = [&]
    {
        // The sampled point (12, 14) lies inside the triangle, whose bounds run from 8 to 17 both
        // ways.
        const auto image = bar.createComponentSnapshot (bar.getLocalBounds(), true, 1.0f);
        return image.getPixelAt (12, 14).getARGB();
    };
    EXPECT_EQ (triangleColour(), 0xff252525u);
    view->setLastLogLevel (spdlog::level::err);
    EXPECT_EQ (triangleColour(), 0xffdc143cu);
    view->setLastLogLevel (spdlog::level::warn);
    EXPECT_EQ (triangleColour(), 0xffffa500u);

    view->clearConsole();
    // Clearing is posted to the message loop and takes effect later, so the colour is read after
    // the level has gone to off.
    ASSERT_TRUE (dispatchWindowsUntil ([&] { return bar.level == spdlog::level::off; }));
    EXPECT_EQ (triangleColour(), 0xff252525u);
    view->setLastLogLevel (spdlog::level::warn);
    EXPECT_EQ (triangleColour(), 0xffffa500u) << "the same level as before the clearing shows again";

    // A clear posted for a view that is gone does nothing.
    view->clearConsole();
    // The view goes away while its clear is still waiting in the queue. Running the loop for 50 ms
    // delivers it, and it must not touch the destroyed view.
    view.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
}

TEST_F (ProjectView, ShowingDocumentsKeepsTheirHistory)
{
    auto* a = open ("a.txt");
    auto* b = open ("b.txt");
    ASSERT_TRUE (view->showDocument (a, false));
    auto* shownA = view->getContentComponent();
    EXPECT_EQ (shownA->getName(), "a.txt");
    ASSERT_TRUE (view->showDocument (a, false));
    EXPECT_EQ (view->getContentComponent(), shownA) << "showing the shown document changes nothing";
    EXPECT_EQ (historyText(), "a.txt");

    ASSERT_TRUE (view->showDocument (b, false));
    ASSERT_TRUE (view->showDocument (a, false));
    // Going back to a document appends it again instead of moving its old entry, so the history
    // records the order of visits.
    EXPECT_EQ (historyText(), "a.txt,b.txt,a.txt");

    // A document without an editor stays in the history, the old editor stays.
    auto* broken = open ("broken.txt");
    EXPECT_FALSE (view->showDocument (broken, false));
    EXPECT_EQ (view->getContentComponent()->getName(), "a.txt");
    EXPECT_EQ (historyText(), "a.txt,b.txt,a.txt,broken.txt");
    EXPECT_FALSE (view->showDocument (nullptr, false));

    // The shown file, named in another case, shows nothing new.
    EXPECT_TRUE (view->showEditorForFile (folder.getChildFile ("A.TXT"), false));
    EXPECT_EQ (view->getCurrentDocument(), a);

    // Closing the shown document shows the newest other one; the last leaves the placeholder.
    processor->project->getDocumentManager().closeFile (a->getFile());
    // Both entries of a.txt are passed over. The broken document is newer than b.txt in the
    // history, yet b.txt ends up shown, since the other has no editor to show.
    EXPECT_EQ (view->getCurrentDocument(), b);
    processor->project->getDocumentManager().closeFile (b->getFile());
    processor->project->getDocumentManager().closeFile (broken->getFile());
    EXPECT_EQ (view->getCurrentDocument(), nullptr);
    EXPECT_NE (dynamic_cast<EmptyEditorComponent*> (view->getContentComponent()), nullptr);
}

TEST_F (ProjectView, HistoryIsStoredInTheProjectSettings)
{
    auto* a = open ("a.txt");
    auto* b = open ("b.txt");
    view->showDocument (a, false);
    view->showDocument (b, false);
    // The list is stored while the view is alive, because the history goes with it on the next
    // line.
    view->saveOpenDocumentListState();
    view.reset();

    // The settings are looked up by the project's id, so the new view finds the list through the
    // project and needs nothing from the old view.
    auto* settings = processor->getProjectProperties (processor->project->idValue.get().toString());
    ASSERT_NE (settings, nullptr);
    EXPECT_NE (settings->getXmlValue ("lastDocs"), nullptr);

    view = std::make_unique<ProjectComponent> (*processor);
    view->restoreOpenDocumentListState();
    EXPECT_EQ (historyText(), "a.txt,b.txt");
    // The same document object as before: the manager kept both documents open, and just the view
    // around them was replaced.
    EXPECT_EQ (view->getCurrentDocument(), b);
}
