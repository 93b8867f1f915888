#pragma once

#include "core/korvane_Project.h"
#include "editor/korvane_ProjectItemEditorComponent.h"
#include "editor/korvane_WebCodeEditorComponent.h"

#include <juce_gui_extra/juce_gui_extra.h>

#include <functional>

namespace korvane
{
class PluginProcessor;

// The editor of one script document: the frame's header with a "Main Target"
// toggle, and the web code editor below it. The code document is the text of
// record; the page's edits go into it and a reload from disk goes back to the page.
// Message thread only.
class ProjectScriptEditorComponent : public ProjectItemEditorComponent,
                                     public WebCodeEditorComponentListener,
                                     public juce::CodeDocument::Listener,
                                     public juce::Button::Listener
{
public:
    ProjectScriptEditorComponent (DocumentManager::Document* document, juce::CodeDocument& codeDocument);
    ~ProjectScriptEditorComponent() override;

    void editorDidLoad (WebCodeEditorComponent* editor) override;
    void editorValueChanged (WebCodeEditorComponent* editor, const juce::String& value) override;
    void editorKeyPressed (WebCodeEditorComponent* editor, const juce::KeyPress& key) override;
    void codeDocumentTextInserted (const juce::String& newText, int insertIndex) override;
    void codeDocumentTextDeleted (int startIndex, int endIndex) override;
    void buttonClicked (juce::Button* button) override;

    void parentHierarchyChanged() override;
    void resized() override;
    void drawSnapshotImage (juce::Graphics& g, juce::Image image) override;
    void showSnapshot (std::function<void()> callback) override;
    void hideSnapshot() override;

    void checkSaveState();

    WebCodeEditorComponent& getWebEditor() { return webEditor; }
    juce::Button& getTargetButton() { return targetButton; }

    // The page's language for a file: "javascript", "soul", "json" or none.
    static juce::String languageForFile (const juce::File& file);

    class FileButton : public juce::DrawableButton
    {
    public:
        using PaintFunction = std::function<void (FileButton&, juce::Graphics&, bool isMouseOver, bool isButtonDown)>;

        FileButton (const juce::String& name, ButtonStyle style) : juce::DrawableButton (name, style) {}
        void paintButton (juce::Graphics& g, bool isMouseOver, bool isButtonDown) override;

        PaintFunction paintFunction;
    };

private:
    void setupTargetButton();
    PluginProcessor* findProcessor() const;
    Project::Item findProjectItem() const;
    void repaintProjectTree();

    FileButton targetButton { "Main Target", juce::DrawableButton::ImageFitted };
    bool targetBound = false;
    WebCodeEditorComponent webEditor;
    juce::CodeDocument& codeDocument;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ProjectScriptEditorComponent)
};
} // namespace korvane
