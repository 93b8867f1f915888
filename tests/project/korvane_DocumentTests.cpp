/*
 * Takes documents through opening, editing, closing, saving, renaming and history with real files,
 * checking the bytes on disk as well as the text in memory. The fixture makes one project per test
 * and works on that project's document manager: open() prepares a file and passes it to the
 * manager, asScript() narrows the result, and edit() gives it text that may differ from the file.
 * Dialogs are scripted through the shared desktop object, so answers and chosenFile have to be set
 * before the call under test, while questions, warnings and choosers are read after it.
 */
#include "core/korvane_DocumentManager.h"
#include "core/korvane_RecentDocumentList.h"
#include "core/korvane_ScriptDocument.h"
#include "korvane_ProjectTestSupport.h"

#include <string_view>

#include <sys/stat.h>

using namespace korvane;
using namespace korvane::test;
using namespace std::string_view_literals;

namespace
{
// Writes "name:document" to a log for each close request and answers with a fixed vote. Giving
// several listeners the same log makes the order of calls between them visible.
struct RecordingListener : public DocumentManager::DocumentCloseListener
{
    RecordingListener (juce::StringArray& log, juce::String n, bool agree) : calls (log), name (std::move (n)), agrees (agree) {}

    bool documentAboutToClose (DocumentManager::Document* document) override
    {
        calls.add (name + ":" + document->getName());
        return agrees;
    }

    // A reference, so the log has to be declared before the listeners that write to it and outlive
    // them.
    juce::StringArray& calls;
    juce::String name;
    bool agrees;
};

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

// The result is the same object that open() returned, not a copy, so an edit made through it is
// what the manager later asks about, saves or discards. Pass only documents of a script kind.
ScriptDocument& asScript (DocumentManager::Document* document)
{
    auto* script = dynamic_cast<ScriptDocument*> (document);
    EXPECT_NE (script, nullptr);
    return *script;
}

// Replaces the whole text as an editor would.
void edit (ScriptDocument& document, const juce::String& text)
{
    document.getCodeDocument().replaceAllContent (text);
}
} // namespace

class Documents : public ProjectTest
{
protected:
    // Members are initialised in the order of declaration, and both folder and manager read
    // project, so project has to stay first.
    std::unique_ptr<Project> project = makeProject ("documents");
    juce::File folder = project->getFile().getParentDirectory();
    DocumentManager& manager = project->getDocumentManager();

    // Passing nullptr as the text opens a path without creating the file, which is how a test gets
    // a document with nothing on disk.
    DocumentManager::Document* open (const juce::String& name, const char* text = "")
    {
        const auto file = folder.getChildFile (name);
        // A file already on disk is not rewritten, so bytes prepared by a test survive, and a
        // second open() of the same name does not disturb the content or the file time.
        if (text != nullptr && ! file.exists())
            file.replaceWithText (text);
        return manager.openFile (project.get(), file);
    }
};

TEST_F (Documents, KindsAndOpening)
{
    // The extension alone decides the kind, without regard to case: "b.SOUL" is a script, while
    // its type text keeps the capitals as ".SOUL file". A name without an extension has the type
    // "Unknown".
    const struct
    {
        const char* name;
        bool isScript;
        const char* type;
    } cases[] = {
        { "a.js", true, ".js file" }, { "b.SOUL", true, ".SOUL file" }, { "c.soulpatch", true, ".soulpatch file" },
        { "d.mjs", false, ".mjs file" }, { "e.wav", false, ".wav file" }, { "README", false, "Unknown" },
    };

    for (const auto& c : cases)
    {
        auto* document = open (c.name);
        ASSERT_NE (document, nullptr);
        EXPECT_EQ (dynamic_cast<ScriptDocument*> (document) != nullptr, c.isScript) << c.name;
        EXPECT_EQ (document->getType(), c.type) << c.name;
        EXPECT_EQ (document->getName(), c.name);
        EXPECT_TRUE (document->refersToProject (*project));
        EXPECT_EQ (open (c.name), document) << "opened once";
    }

    // A missing file opens too, and names differing in case are two documents.
    EXPECT_NE (manager.openFile (project.get(), folder.getChildFile ("missing.txt")), nullptr);
    // open() creates "A.js" as a second file beside "a.js", which needs a file system that tells
    // the two names apart.
    EXPECT_NE (open ("A.js"), open ("a.js"));
    // Six cases, "missing.txt" and "A.js" make eight; the repeated calls for names already open
    // add nothing.
    EXPECT_EQ (manager.getNumOpenDocuments(), (int) std::size (cases) + 2);
    // Index 0 is the document opened first, and reopening it did not move it.
    EXPECT_EQ (manager.getOpenDocument (0)->getName(), "a.js");
}

TEST_F (Documents, ClosePrompt)
{
    juce::StringArray calls;
    RecordingListener listener (calls, "view", true);
    manager.addListener (&listener);
    // Added twice on purpose: the log below has one entry per closed document, so a listener
    // registered again is still called once.
    manager.addListener (&listener);

    auto& older = asScript (open ("older.js", "old"));
    auto& newer = asScript (open ("newer.js", "new"));
    open ("clean.js", "clean");
    // "clean.js" stays unedited. It is the newest of the three, so it is reached first and shows
    // that an unchanged document closes without using up an answer.
    edit (older, "older edited");
    edit (newer, "newer edited");

    // Cancel on the newest stops before anything closes.
    desktop.answers = { 0 };
    EXPECT_FALSE (manager.closeAllDocumentsUsingProject (*project, true));
    EXPECT_EQ (manager.getNumOpenDocuments(), 2); // the unchanged one went first, without a question
    // "older.js" is never asked about, because the cancel on "newer.js" ends the run. The buttons
    // answer 1 for Save, 2 for Discard changes and 0 for Cancel.
    ASSERT_EQ (desktop.questions.size(), 1);
    EXPECT_EQ (desktop.questions[0], "Closing document...|Do you want to save the changes to \"newer.js\"?|Save|Discard changes|Cancel");

    // Discard the newest, save the older: newest first, each file as its answer says.
    desktop.answers = { 2, 1 };
    // Answers are used in the order of the questions: 2 discards "newer.js", then 1 saves
    // "older.js".
    EXPECT_TRUE (manager.closeAllDocumentsUsingProject (*project, true));
    EXPECT_EQ (manager.getNumOpenDocuments(), 0);
    EXPECT_EQ (folder.getChildFile ("newer.js").loadFileAsString(), "new");
    EXPECT_EQ (folder.getChildFile ("older.js").loadFileAsString(), "older edited");
    // "newer.js" appears once although closing it was tried twice: the cancelled try never got as
    // far as the listeners, so they are called only after the save question is settled.
    EXPECT_EQ (calls.joinIntoString (","), "view:clean.js,view:newer.js,view:older.js");

    // A failed save keeps the document open.
    auto& doomed = asScript (open ("gone/doomed.js", nullptr));
    // The folder "gone" does not exist, so the save has nowhere to write and fails.
    edit (doomed, "text");
    desktop.answers = { 1 };
    EXPECT_FALSE (manager.closeAllDocumentsUsingProject (*project, true));
    EXPECT_EQ (manager.getNumOpenDocuments(), 1);

    // Without asking, nothing is saved and no question comes.
    desktop.questions.clear();
    EXPECT_TRUE (manager.closeAllDocumentsUsingProject (*project, false));
    EXPECT_TRUE (desktop.questions.isEmpty());
    EXPECT_FALSE (folder.getChildFile ("gone/doomed.js").exists());
}

TEST_F (Documents, RefusingListenerKeepsTheDocument)
{
    juce::StringArray calls;
    // The refusing listener sits between two that agree, so the log can show whether a refusal
    // cuts the round short.
    RecordingListener agrees (calls, "first", true), refuses (calls, "second", false), last (calls, "third", true);
    manager.addListener (&agrees);
    manager.addListener (&refuses);
    manager.addListener (&last);

    auto* document = open ("kept.js");
    manager.closeFile (document->getFile());
    EXPECT_EQ (manager.getNumOpenDocuments(), 1);
    // Listeners are called from the last added to the first, and "first" is still called after
    // "second" refused. Being called is therefore no proof that the document will close.
    EXPECT_EQ (calls.joinIntoString (","), "third:kept.js,second:kept.js,first:kept.js");
    // Passing false skips the save question but not the listeners, so a refusal still makes the
    // call fail.
    EXPECT_FALSE (manager.closeAllDocumentsUsingProject (*project, false));

    manager.removeListener (&refuses);
    manager.closeFile (document->getFile());
    EXPECT_EQ (manager.getNumOpenDocuments(), 0);
}

TEST_F (Documents, ScriptTextChangesAndSaves)
{
    const auto file = folder.getChildFile ("lines.js");
    const char original[] = "let a = 1;\r\nlet b = 2;\nlet c = 3;";
    // The text mixes CR LF, LF and a last line without an ending, so a save that settled on one
    // style would show. The size less one leaves out the terminating NUL of the literal.
    file.replaceWithData (original, sizeof (original) - 1);

    auto& document = asScript (open ("lines.js"));
    EXPECT_FALSE (document.needsSaving()); // never loaded
    // Opening does not read the file. Until the first load the document counts as changed outside,
    // and reloadFromFile() is what clears that.
    EXPECT_TRUE (document.hasFileBeenModifiedExternally());
    document.reloadFromFile();
    EXPECT_FALSE (document.hasFileBeenModifiedExternally());
    // The first load leaves no undo step; otherwise one undo would take the user back to an empty
    // text.
    EXPECT_FALSE (document.getCodeDocument().getUndoManager().canUndo());

    // Edited, then undone to the file's text: nothing to save.
    auto& text = document.getCodeDocument();
    text.insertText (0, "// new\n");
    EXPECT_TRUE (document.needsSaving());
    text.undo();
    EXPECT_FALSE (document.needsSaving());

    // Saved: the exact bytes, each line with the ending it had, UTF-8 without a mark.
    text.insertText (text.getNumCharacters(), juce::String::fromUTF8 ("\n// \xc3\xa9"));
    ASSERT_TRUE (document.save());
    const std::string expected = std::string (original) + "\n// \xc3\xa9";
    const auto saved = bytesOf (file);
    EXPECT_EQ (std::string ((const char*) saved.getData(), saved.getSize()), expected);
    EXPECT_FALSE (document.needsSaving());
    EXPECT_FALSE (document.hasFileBeenModifiedExternally());

    // A file changed on disk to equal the edited text needs no saving. (File
    // times are coarse, so the outside edits move them on explicitly.)
    const auto changeOnDisk = [&file, savedTime = file.getLastModificationTime()] (const char* text, int seconds)
    {
        // savedTime is taken once, when the lambda is made, so 2 and 4 seconds both count from the
        // save above and give two different file times.
        file.replaceWithText (text);
        file.setLastModificationTime (savedTime + juce::RelativeTime::seconds (seconds));
    };
    edit (document, "same");
    changeOnDisk ("same", 2);
    // The two checks are independent: needsSaving() is false because the texts are equal, while
    // the outside change is still reported until the document takes in the new file state.
    EXPECT_FALSE (document.needsSaving());
    EXPECT_TRUE (document.hasFileBeenModifiedExternally());
    changeOnDisk ("from outside", 4);
    document.reloadFromFile();
    EXPECT_EQ (text.getAllContent(), "from outside");
    // Unlike the first load, a later reload can be undone, so the user can get back the text it
    // replaced.
    EXPECT_TRUE (text.getUndoManager().canUndo());

    // Save As writes a copy; the document stays with its own file.
    edit (document, "copy me");
    desktop.chosenFile = folder.getChildFile ("copy.js");
    EXPECT_TRUE (document.saveAs());
    // A recorded chooser is its title, the path it starts from and the file pattern, joined by
    // bars.
    EXPECT_EQ (desktop.choosers[0], "Save As...|" + file.getFullPathName() + "|*");
    EXPECT_EQ (desktop.chosenFile.loadFileAsString(), "copy me");
    EXPECT_EQ (document.getFile(), file);
    // The document's own file still holds "from outside", so writing "copy me" elsewhere does not
    // settle its changes.
    EXPECT_TRUE (document.needsSaving());
    desktop.chosenFile = juce::File();
    // An empty chosen file means the dialog was cancelled. The result is true all the same, so
    // true does not prove that a copy was written.
    EXPECT_TRUE (document.saveAs());

    // An empty text leaves an empty file.
    edit (document, "");
    ASSERT_TRUE (document.save());
    // Checked apart from the size, since a file that is not there also reports a size of 0.
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_EQ (file.getSize(), 0);
}

TEST_F (Documents, ByteOrderMarksAreDroppedAndLinksKept)
{
    const auto marked = folder.getChildFile ("marked.js");
    // Six bytes: the three of the UTF-8 mark and "abc". The literal is split because a and b are
    // hex digits and would be read as part of the last escape.
    marked.replaceWithData ("\xef\xbb\xbf" "abc", 6);
    auto& document = asScript (open ("marked.js"));
    // There is no reloadFromFile() here: asking for the code document is enough to load the text.
    EXPECT_EQ (document.getCodeDocument().getAllContent(), "abc");
    ASSERT_TRUE (document.save());
    EXPECT_EQ (bytesOf (marked), juce::MemoryBlock ("abc", 3));

    const auto target = freshTestFolder ("documents-target").getChildFile ("real.js");
    target.replaceWithText ("before");
    const auto link = folder.getChildFile ("linked.js");
    ASSERT_TRUE (target.createSymbolicLink (link, false));
    auto& linked = asScript (open ("linked.js"));
    edit (linked, "after");
    ASSERT_TRUE (linked.save());
    // Replacing the link's own path would turn it into a plain file and leave the target at
    // "before"; the save has to write to what the link points to.
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_EQ (target.loadFileAsString(), "after");
    // One file in the target's folder means that the save left no temporary file behind.
    EXPECT_EQ (target.getParentDirectory().getNumberOfChildFiles (juce::File::findFiles), 1);
}

// A text ends at a NUL character. Such a file is never shown as text, and saving
// every open document, as "Save Project" does, leaves it byte for byte as it was.
TEST_F (Documents, FilesATextCannotHoldAreNeverWrittenBack)
{
    // The second case is little-endian UTF-16 for a, NUL, b. The third has three bytes after the
    // mark, so its second character is cut in half.
    const struct
    {
        const char* name;
        // A string_view made with the sv suffix keeps its length, whereas a plain character
        // pointer would end at the first NUL.
        std::string_view bytes;
    } cases[] = {
        { "nul.js", "let a = 1;\0// tail\n"sv },
        { "utf16-nul.soul", "\xff\xfe" "a\0\0\0b\0"sv },
        { "utf16-odd.soulpatch", "\xff\xfe" "a\0b"sv },
    };

    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile (c.name);
        ASSERT_TRUE (file.replaceWithData (c.bytes.data(), c.bytes.size()));
        auto& document = asScript (open (c.name, nullptr));

        // Saved while only opened, then after the periodic check read it.
        EXPECT_TRUE (manager.saveAll()) << c.name;
        document.reloadFromFile();
        EXPECT_FALSE (document.hasFileBeenModifiedExternally()) << "read once, not at every check";
        // Nothing to save is what makes saveAll() pass over the document and still return true.
        EXPECT_FALSE (document.needsSaving());
        EXPECT_EQ (document.createEditor(), nullptr) << c.name;
        EXPECT_TRUE (manager.saveAll());
        EXPECT_EQ (bytesOf (file), juce::MemoryBlock (c.bytes.data(), c.bytes.size())) << c.name;
    }

    // One warning for each file, although each was reloaded, checked, asked for an editor and
    // saved twice.
    ASSERT_EQ (desktop.warnings.size(), (int) std::size (cases));
    EXPECT_EQ (desktop.warnings[0], "File Not Opened|\"nul.js\" holds a NUL character or an incomplete UTF-16 character, which the code "
                                    "editor cannot keep. It is not opened as text, and the file is left unchanged.");

    // A UTF-16 text without NUL still opens, and is written back as UTF-8.
    const auto wide = folder.getChildFile ("wide.js");
    // Big-endian this time: two mark bytes, then 00 61 and 00 62, six in all. The zero bytes are
    // halves of characters, not NUL characters, so the text is accepted.
    wide.replaceWithData ("\xfe\xff\0a\0b", 6);
    auto& document = asScript (open ("wide.js", nullptr));
    EXPECT_EQ (document.getCodeDocument().getAllContent(), "ab");
    ASSERT_TRUE (document.save());
    EXPECT_EQ (bytesOf (wide), juce::MemoryBlock ("ab", 2));
}

// Another program writes a NUL into a file whose text is loaded: the text stays,
// the file stays, and only text the user then changes replaces it.
TEST_F (Documents, ANulWrittenFromOutsideIsNotTakenIn)
{
    auto& document = asScript (open ("outside.js", "original"));
    // The text has to be loaded before the outside change; the warning then says "File Not
    // Reloaded" instead of "File Not Opened".
    document.reloadFromFile();
    const auto file = document.getFile();

    const auto binary = "changed\0tail"sv;
    ASSERT_TRUE (file.replaceWithData (binary.data(), binary.size()));
    file.setLastModificationTime (file.getLastModificationTime() + juce::RelativeTime::seconds (2));
    ASSERT_TRUE (document.hasFileBeenModifiedExternally());
    document.reloadFromFile();
    EXPECT_EQ (document.getCodeDocument().getAllContent(), "original");
    // The refused content still counts as seen, so the next check does not read it and warn again.
    EXPECT_FALSE (document.hasFileBeenModifiedExternally());
    ASSERT_EQ (desktop.warnings.size(), 1);
    EXPECT_TRUE (desktop.warnings[0].startsWith ("File Not Reloaded|\"outside.js\" holds a NUL character"));

    // Text and file differ now, but the user has changed nothing, so saveAll() must not put
    // "original" over the other program's bytes.
    EXPECT_FALSE (document.needsSaving());
    EXPECT_TRUE (manager.saveAll());
    EXPECT_EQ (bytesOf (file), juce::MemoryBlock (binary.data(), binary.size()));

    edit (document, "mine");
    EXPECT_TRUE (document.needsSaving());
    ASSERT_TRUE (document.save());
    EXPECT_EQ (file.loadFileAsString(), "mine");
}

// A save replaces the file through a temporary file, which must not take the
// file's permission bits with it.
TEST_F (Documents, SavingKeepsTheFilesMode)
{
    // stat() follows links, so the mode is that of the file behind a link. The mask 07777 drops
    // the file type and keeps the permission bits with setuid, setgid and sticky.
    const auto modeOf = [] (const juce::File& file)
    {
        struct stat info {};
        EXPECT_EQ (::stat (file.getFullPathName().toRawUTF8(), &info), 0);
        return info.st_mode & 07777;
    };

    const auto target = freshTestFolder ("documents-modes").getChildFile ("target.js");
    target.replaceWithText ("target");
    ASSERT_TRUE (target.createSymbolicLink (folder.getChildFile ("link.js"), false));

    const struct
    {
        const char* name;
        // 0664 is telling: under the common umask 022 a new file gets 0644, so group write
        // survives only if the save carries the mode over.
        mode_t mode;
    } cases[] = { { "tool.js", 0755 }, { "private.soul", 0600 }, { "shared.soulpatch", 0664 }, { "link.js", 0750 } };

    for (const auto& c : cases)
    {
        auto& document = asScript (open (c.name, "before"));
        // For "link.js" the mode is set and compared on the target, since that is the file a save
        // through the link has to replace.
        const auto real = document.getFile().isSymbolicLink() ? target : document.getFile();
        ASSERT_EQ (::chmod (real.getFullPathName().toRawUTF8(), c.mode), 0);

        edit (document, "after");
        ASSERT_TRUE (document.save()) << c.name;
        EXPECT_EQ (real.loadFileAsString(), "after") << c.name;
        EXPECT_EQ (modeOf (real), c.mode) << c.name;
    }
}

// A file renamed through the tree keeps its text and is compared against the old state.
TEST_F (Documents, RenamedScriptKeepsItsText)
{
    auto& document = asScript (open ("before.js", "text"));
    // Loads the text and notes the file's state, which the checks after the rename compare
    // against.
    document.reloadFromFile();
    edit (document, "edited");
    const auto renamed = folder.getChildFile ("after.js");
    ASSERT_TRUE (document.getFile().moveFileTo (renamed));
    // The file moves on disk first and the document is told afterwards, so the new path already
    // exists when it takes it over.
    document.fileHasBeenRenamed (renamed);
    EXPECT_EQ (document.getFile(), renamed);
    EXPECT_EQ (document.getCodeDocument().getAllContent(), "edited");
    EXPECT_FALSE (document.hasFileBeenModifiedExternally());
    EXPECT_TRUE (document.needsSaving());
}

TEST_F (Documents, History)
{
    RecentDocumentList history;
    manager.addListener (&history);

    auto xml = history.createXml();
    EXPECT_EQ (xml->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()), "<recent_documents><previous/><next/></recent_documents>");

    auto* a = open ("a.js");
    auto* b = open ("b.wav");
    auto* c = open ("c.js");
    // The lists are filled by hand to get repeats: a stands twice among the previous documents and
    // once among the next.
    history.previousDocs.addArray ({ a, b, a, c });
    history.nextDocs.addArray ({ c, a });
    xml = history.createXml();
    EXPECT_EQ (xml->getChildByName ("previous")->getNumChildElements(), 4);
    EXPECT_EQ (xml->getChildByName ("previous")->getChildElement (0)->getStringAttribute ("file"), a->getFile().getFullPathName());
    EXPECT_TRUE (xml->getChildByName ("next")->getChildElement (0)->hasAttribute ("state"));

    // Closing removes every entry of the document, and the history never refuses.
    manager.closeFile (a->getFile());
    // The lists hold plain pointers, so an entry left behind would point to a closed document.
    // Here a, b, a, c becomes b, c, and c, a becomes c.
    EXPECT_EQ (history.previousDocs, juce::Array<DocumentManager::Document*> ({ b, c }));
    EXPECT_EQ (history.nextDocs, juce::Array<DocumentManager::Document*> ({ c }));

    // Restoring into a fresh project opens the documents that still exist, in order.
    folder.getChildFile ("b.wav").deleteFile();
    // The tag is accepted in capitals too. The XML was made before "a.js" was closed, so it still
    // lists a, b, a, c and then c, a.
    xml->setTagName ("RECENT_DOCUMENTS");
    xml->getChildByName ("previous")->createNewChildElement ("doc")->setAttribute ("file", "relative/a.js");
    // A second project on the same file has its own document manager, which starts with nothing
    // open.
    Project other (project->getFile());
    RecentDocumentList restored;
    restored.restoreFromXml (other, *xml);
    // "b.wav" is dropped because its file is gone, and the added entry because its path is
    // relative.
    ASSERT_EQ (restored.previousDocs.size(), 3); // a, a, c
    EXPECT_EQ (restored.previousDocs[0], restored.previousDocs[1]);
    EXPECT_EQ (restored.previousDocs[2]->getName(), "c.js");
    EXPECT_EQ (restored.nextDocs.size(), 2);
    // Five restored entries, but only "a.js" and "c.js" behind them, so repeats share one open
    // document.
    EXPECT_EQ (other.getDocumentManager().getNumOpenDocuments(), 2);

    xml->setTagName ("history");
    restored.restoreFromXml (other, *xml);
    // XML with another tag empties both lists instead of leaving the earlier history in place.
    EXPECT_TRUE (restored.previousDocs.isEmpty() && restored.nextDocs.isEmpty());
    // The manager belongs to the fixture and outlives this local listener, so the listener has to
    // be taken out before the test returns.
    manager.removeListener (&history);
}
