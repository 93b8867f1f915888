/*
 * Keeps the editable project as a juce::ValueTree and converts it to and from XML. Construction
 * and loading share two steps: the name and id values are bound to the current root, then a main
 * group is ensured; both clear the changed flag last. As a listener on the root, the project turns
 * tree edits into that flag and copies a new project name to the main group. Saving puts version
 * and id into the tree before writing it out.
 */
#include "core/korvane_Project.h"

#include "core/korvane_DocumentManager.h"
#include "core/korvane_FileHelpers.h"
#include "core/korvane_ScriptDocument.h"
#include "core/korvane_XmlReader.h"

namespace korvane
{
namespace Ids = project::Ids;

juce::File Project::lastDocumentOpened;

Project::Project (const juce::File& file)
    : juce::FileBasedDocument (".korvaneproj", "*.korvaneproj", "Choose a file to open..", "Choose a file to save as..")
{
    // Only the file is remembered here; its contents are read by loadDocument.
    if (file != juce::File())
        setFile (file);

    initialiseProjectValues();
    initialiseMainGroup();
    projectRoot.addListener (this);
    setChangedFlag (false);

    documentManager = std::make_unique<DocumentManager>();
    documentManager->registerType (std::make_unique<UnknownDocument::Type>());
    documentManager->registerType (std::make_unique<ScriptDocument::Type>());
}

Project::~Project()
{
    // Detached first, so nothing that happens to the tree during teardown calls back into this
    // object.
    projectRoot.removeListener (this);
    listeners.clear();
    documentManager.reset();
}

std::unique_ptr<Project> Project::create (const juce::String& name, const juce::File& folder)
{
    std::unique_ptr<Project> project;

    if (folder != juce::File())
    {
        if (FileHelpers::containsAnyNonHiddenFiles (folder))
            return {};

        const auto fileName = juce::File::createLegalFileName (name);
        // Only the last dot and what follows it go: "Song.v1.2" gives "Song.v1.korvaneproj", while
        // the project's name stays "Song.v1.2".
        const auto baseName = fileName.containsChar ('.') ? fileName.upToLastOccurrenceOf (".", false, false) : fileName;
        project = std::make_unique<Project> (folder.getChildFile (baseName + ".korvaneproj"));
    }
    else
    {
        project = std::make_unique<Project> (juce::File());
    }

    // Setting the name reaches the listener, which marks the document as changed, so the flag is
    // cleared afterwards and a new project starts unmodified.
    project->nameValue = name;
    project->setChangedFlag (false);
    return project;
}

juce::String Project::getDocumentTitle()
{
    return nameValue.get().toString();
}

juce::Result Project::loadDocument (const juce::File& file)
{
    // A file refused for a bound says which; any other failure is the plain message.
    const auto parsed = XmlReader::parse (file);
    if (parsed.xml == nullptr || ! parsed.xml->getTagName().equalsIgnoreCase (Ids::type::project.toString()))
        return juce::Result::fail (parsed.beyondBounds ? "Not a valid Korvane project! " + parsed.error : "Not a valid Korvane project!");

    return loadFromXml (*parsed.xml);
}

juce::Result Project::loadFromXml (const juce::XmlElement& xml)
{
    // The whole tree is built before anything of the open project changes.
    auto tree = juce::ValueTree::fromXml (xml);
    // The type is compared with its exact case, so a root tag "Project" passes the check in
    // loadDocument but is refused here.
    if (! tree.isValid() || tree.getType() != Ids::type::project)
        return juce::Result::fail ("The document contains errors and couldn't be parsed!");

    projectRoot.removeListener (this);
    projectRoot = tree;
    projectRoot.addListener (this);

    // The values still refer to the old tree until they are bound again.
    initialiseProjectValues();
    initialiseMainGroup();
    setChangedFlag (false);
    return juce::Result::ok();
}

juce::MemoryBlock Project::createProjectFileData() const
{
    juce::MemoryOutputStream out;

    if (const auto xml = projectRoot.createXml())
    {
        juce::XmlElement::TextFormat format;
        format.lineWrapLength = 160;
        format.newLineChars = "\r\n";
        xml->writeTo (out, format);
    }

    return out.getMemoryBlock();
}

juce::Result Project::saveDocument (const juce::File& file)
{
    // A call made during a running save, or while the project has no file, reports success and
    // writes nothing.
    if (saving || getFile() == juce::File())
        return juce::Result::ok();

    projectRoot.setProperty (Ids::attribute::korvaneVersion, korvaneVersion, nullptr);

    saving = true;
    // Resets the flag on every way out, including the two failure returns below.
    const struct ClearSaving
    {
        bool& flag;
        ~ClearSaving() { flag = false; }
    } clearSaving { saving };

    // The default id becomes permanent.
    idValue = idValue.get();

    const auto data = createProjectFileData();
    if (data.isEmpty())
        return juce::Result::fail ("Failed to save file.");

    if (! FileHelpers::overwriteFileWithNewDataIfDifferent (file, data.getData(), data.getSize()))
        return juce::Result::fail ("Failed to save file.");

    return juce::Result::ok();
}

juce::File Project::getLastDocumentOpened()
{
    return lastDocumentOpened;
}

void Project::setLastDocumentOpened (const juce::File& file)
{
    lastDocumentOpened = file;
}

// Gives six characters, the first a letter: indices 0 to 51 of the alphabet are letters, 52 to 61
// digits. Without a project, the id is not checked for duplicates.
juce::String Project::createAlphaNumericUid (Project* project)
{
    static constexpr const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

    juce::Random random;
    juce::String id;
    id << alphabet[random.nextInt (52)];

    for (int i = 0; i < 5; ++i)
    {
        random.setSeedRandomly();
        id << alphabet[random.nextInt (62)];
    }

    if (project == nullptr)
        return id;

    // A new id is inserted as false by the lookup itself, so one reference serves both to test and
    // to mark it; a repeated id leads to another draw.
    auto& handedOut = project->usedIds[id];
    if (handedOut)
        return createAlphaNumericUid (project);

    handedOut = true;
    return id;
}

Project::Item Project::getMainGroup()
{
    return { this, projectRoot.getChildWithName (Ids::type::maingroup) };
}

void Project::initialiseProjectValues()
{
    // The defaults are returned when the tree lacks the property, but are not written into it.
    nameValue.referTo (projectRoot, Ids::attribute::name, nullptr, "Untitled");
    idValue.referTo (projectRoot, Ids::attribute::id_, nullptr, createAlphaNumericUid (this));
}

void Project::initialiseMainGroup()
{
    if (! projectRoot.getChildWithName (Ids::type::maingroup).isValid())
        projectRoot.addChild (juce::ValueTree (Ids::type::maingroup), 0, nullptr);

    getMainGroup().initialiseMissingProperties();
}

void Project::updateTitleDependencies()
{
    // This calls valueTreePropertyChanged again, now with the main group as the tree, so it takes
    // the branch for items and does not recurse further.
    getMainGroup().state.setProperty (Ids::attribute::name, nameValue.get(), nullptr);
}

void Project::valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property)
{
    if (tree == projectRoot)
    {
        if (property == Ids::attribute::name)
            updateTitleDependencies();

        // Any property of the root counts as a change; on other nodes only the three below do, so
        // filling in a missing item id does not mark the document.
        changed();
        return;
    }

    // A new name or path of an item is a rename or a move on disk, and must be saved.
    if (property == Ids::attribute::main || property == Ids::attribute::name || property == Ids::attribute::path)
        changed();
}

// Nodes at any depth report here, so a file added to a nested group also marks the project as
// changed.
void Project::valueTreeChildAdded (juce::ValueTree&, juce::ValueTree&)
{
    changed();
}

void Project::valueTreeChildRemoved (juce::ValueTree&, juce::ValueTree&, int)
{
    changed();
}

void Project::valueTreeChildOrderChanged (juce::ValueTree&, int, int)
{
    changed();
}

void Project::valueTreeParentChanged (juce::ValueTree&) {}
} // namespace korvane
