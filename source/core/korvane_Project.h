#pragma once

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <map>
#include <memory>

namespace korvane
{
class DocumentManager;
class Project;

namespace project::Ids
{
namespace type
{
inline const juce::Identifier project ("project");
inline const juce::Identifier maingroup ("maingroup");
inline const juce::Identifier group ("group");
inline const juce::Identifier file ("file");
} // namespace type

namespace attribute
{
inline const juce::Identifier name ("name");
inline const juce::Identifier path ("path");
inline const juce::Identifier main ("main");
inline const juce::Identifier id_ ("id");
inline const juce::Identifier korvaneVersion ("korvaneVersion");
} // namespace attribute
} // namespace project::Ids

// Follows a project's main target and the files it renames.
class ProjectListener
{
public:
    virtual ~ProjectListener() = default;
    virtual void mainTargetItemChanged (Project* project) = 0;
    virtual void fileRenamed (const juce::File& oldFile, const juce::File& newFile) = 0;
};

// The document the user edits: a tree of groups and file references stored as a
// ".korvaneproj" XML file. Message thread only.
class Project : public juce::FileBasedDocument, public juce::ValueTree::Listener
{
public:
    // The program version stamped into every saved project.
    static constexpr const char* korvaneVersion = "0.9.52";

    // A handle on one "maingroup", "group" or "file" node; an invalid state
    // means "not found".
    struct Item
    {
        Item() = default;
        Item (Project* p, const juce::ValueTree& s) : project (p), state (s) {}

        bool isValid() const { return state.isValid(); }
        bool isFile() const { return state.hasType (project::Ids::type::file); }
        bool isGroup() const { return state.hasType (project::Ids::type::group) || isMainGroup(); }
        bool isMainGroup() const { return state.hasType (project::Ids::type::maingroup); }
        bool isScript() const;

        juce::String getName() const { return state[project::Ids::attribute::name].toString(); }
        juce::String getId() const { return state[project::Ids::attribute::id_].toString(); }

        // Gives every node below this one an id where it has none and refreshes
        // every file node's name from its file.
        void initialiseMissingProperties();

        // The file of a file item; the empty file for other items and for stored
        // paths written on another system ("$...", "X:...", "smb:...").
        juce::File getFile() const;

        // Stores the path (relative to the project's folder when both lie under
        // the same top-level folder, else absolute) and the name of a file item.
        void setFile (const juce::File& file);

        Item findItemWithId (const juce::String& id) const;
        Item findItemForFile (const juce::File& file) const;
        Item getMainTarget() const;
        void setMainTarget (bool shouldBeMainTarget);

        Item addNewSubGroup (const juce::String& name, int insertIndex);
        bool addFileAtIndex (const juce::File& file, int insertIndex, bool shouldBeMainTarget);

        // Adds the file (or folder) as the group's first child and sorts the group
        // again when it was sorted before, in the same way.
        bool addFileKeepingOrder (const juce::File& file, bool shouldBeMainTarget);

        // The folder on disk that corresponds to a group.
        juce::File determineGroupFolder() const;

        // The extensions (with their dots) of the files a project holds.
        static const juce::StringArray& getAcceptedExtensions();

        Item getParent() const;
        int getNumChildren() const { return state.getNumChildren(); }
        Item getChild (int index) const { return { project, state.getChild (index) }; }

        struct ItemSearch
        {
            // Visits a node before its children, children from the last to the first.
            template <typename Function>
            static void forEachItemChild (const juce::ValueTree& node, Function&& visit)
            {
                visit (node);
                for (int i = node.getNumChildren(); --i >= 0;)
                    forEachItemChild (node.getChild (i), visit);
            }
        };

        Project* project = nullptr;
        juce::ValueTree state;

    private:
        bool addFileAtIndex (const juce::File& file, int insertIndex, bool shouldBeMainTarget, juce::StringArray& foldersBeingAdded);
        bool addFileKeepingOrder (const juce::File& file, bool shouldBeMainTarget, juce::StringArray& foldersBeingAdded);
    };

    explicit Project (const juce::File& file);
    ~Project() override;

    // A new project named `name`, with its file in `folder` (none when the folder
    // is the empty file); null when the folder holds a visible file already.
    static std::unique_ptr<Project> create (const juce::String& name, const juce::File& folder);

    juce::String getDocumentTitle() override;
    juce::Result loadDocument (const juce::File& file) override;
    juce::Result saveDocument (const juce::File& file) override;
    juce::File getLastDocumentOpened() override;
    void setLastDocumentOpened (const juce::File& file) override;

    // Replaces the tree by the element's; a faulty element leaves the project as it was.
    juce::Result loadFromXml (const juce::XmlElement& xml);

    // The file's text exactly as it is written.
    juce::MemoryBlock createProjectFileData() const;

    static juce::String createAlphaNumericUid (Project* project);

    Item getMainGroup();
    const juce::ValueTree& getProjectRoot() const noexcept { return projectRoot; }
    DocumentManager& getDocumentManager() { return *documentManager; }
    bool isSaving() const noexcept { return saving; }

    void addListener (ProjectListener* listener) { listeners.add (listener); }
    void removeListener (ProjectListener* listener) { listeners.remove (listener); }

    juce::ListenerList<ProjectListener>& getListeners() noexcept { return listeners; }

    void valueTreePropertyChanged (juce::ValueTree& tree, const juce::Identifier& property) override;
    void valueTreeChildAdded (juce::ValueTree& parent, juce::ValueTree& child) override;
    void valueTreeChildRemoved (juce::ValueTree& parent, juce::ValueTree& child, int index) override;
    void valueTreeChildOrderChanged (juce::ValueTree& parent, int oldIndex, int newIndex) override;
    void valueTreeParentChanged (juce::ValueTree& tree) override;

private:
    void initialiseProjectValues();
    void initialiseMainGroup();
    void updateTitleDependencies();

    juce::ValueTree projectRoot { project::Ids::type::project };

public:
    juce::ValueTreePropertyWithDefault nameValue;
    juce::ValueTreePropertyWithDefault idValue;

private:
    bool saving = false;
    std::map<juce::String, bool> usedIds;
    std::unique_ptr<DocumentManager> documentManager;
    juce::ListenerList<ProjectListener> listeners;

    static juce::File lastDocumentOpened;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (Project)
};

// Whether a group's children are in the order the sorter below would give.
bool isGroupSorted (const juce::ValueTree& group, bool keepGroupsAtStart);

// A stable sort of the group's children by one of the two orders below.
void sortGroup (juce::ValueTree& group, bool keepGroupsAtStart);

// Natural, case-insensitive order of the "name"s.
struct ItemSorter
{
    static int compareElements (const juce::ValueTree& first, const juce::ValueTree& second);
};

// Sub-groups first, then the natural order of the names.
struct ItemSorterWithGroupsAtStart
{
    static int compareElements (const juce::ValueTree& first, const juce::ValueTree& second);
};
} // namespace korvane
