#include "script/binding/korvane_BindingRegistry.h"
#include "script/korvane_IsolateLock.h"
#include "script/korvane_ScriptApi.h"
#include "script/korvane_ScriptApiWriter.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <map>
#include <set>

using namespace korvane::scripting;
using korvane::test::ScriptHarness;
using Api = js::ScriptApi;

namespace
{
using Registered = binding::Registry::Member;

// A member as the registrations and the description both can tell it.
std::string kindName (Registered::Kind kind)
{
    switch (kind)
    {
        case Registered::Kind::constructor: return "constructor";
        case Registered::Kind::property: return "read/write";
        case Registered::Kind::readonlyProperty: return "read-only";
        case Registered::Kind::method: return "method";
        case Registered::Kind::staticValue: return "static";
        case Registered::Kind::function: return "function";
    }
    return "?";
}

std::string kindName (const Api::Member& member)
{
    switch (member.kind)
    {
        case Api::Kind::constructor: return "constructor";
        case Api::Kind::property:
        case Api::Kind::callback: return "read/write"; // a callback is an accessor that holds a function
        case Api::Kind::readonlyProperty: return "read-only";
        case Api::Kind::method: return "method";
        case Api::Kind::staticValue: return "static";
        case Api::Kind::function: return "function";
        case Api::Kind::option: return "option";
    }
    return "?";
}

// "Owner.name" to its kind.
using Members = std::map<std::string, std::string>;

Members described (bool includeRunMembers)
{
    Members members;
    for (const auto& c : Api::classes())
    {
        if (c.shape == Api::Class::Shape::options)
            continue;
        for (const auto& m : c.members)
        {
            // The run job, not the binding, gives korvane its graph.
            if (! includeRunMembers && c.name == "korvane" && m.name == "graph")
                continue;
            members[c.name + "." + m.name] = kindName (m);
        }
        // A class with no member is still there (seen by the visible names).
        if (includeRunMembers)
            members[c.name] += "";
    }
    return members;
}

Members registered (ScriptHarness& harness)
{
    auto* isolate = harness.getContext().isolate;
    const js::IsolateLock lock (isolate);
    Members members;
    for (const auto& m : binding::Registry::get (isolate).registeredMembers())
    {
        auto& kind = members[m.owner + "." + m.name];
        EXPECT_TRUE (kind.empty()) << m.owner << "." << m.name << " is registered twice";
        kind = kindName (m.kind);
    }
    return members;
}

// Every name a script can see on korvane, on each class's prototype and
// constructor function, and on console, as "Owner.name" (one line each).
const char* const visibleNamesScript = R"(
const names = ["korvane"];
const skipOnPrototype = new Set(["constructor"]);
const skipOnClass = new Set(["length", "name", "prototype", "arguments", "caller"]);
for (const name of Object.getOwnPropertyNames(korvane)) {
    const value = Object.getOwnPropertyDescriptor(korvane, name).get ? undefined : korvane[name];
    const isClass = typeof value === "function" && /^[A-Z]/.test(name);
    if (! isClass) { names.push("korvane." + name); continue; }
    names.push(name);
    for (const member of Object.getOwnPropertyNames(value.prototype)) if (! skipOnPrototype.has(member)) names.push(name + "." + member);
    for (const member of Object.getOwnPropertyNames(value)) if (! skipOnClass.has(member)) names.push(name + "." + member);
    try { new value(); names.push(name + ".constructor"); }
    catch (error) { if (! String(error.message ?? error).endsWith("has no constructor") || name === "Graph" || name === "MidiOut" || name === "PatternContext") names.push(name + ".constructor"); }
}
names.push("console");
for (const member of Object.getOwnPropertyNames(console)) names.push("console." + member);
console.log(names.join("\n"));
)";

std::set<std::string> keysOf (const Members& members)
{
    std::set<std::string> keys;
    for (const auto& [key, kind] : members)
        keys.insert (key);
    return keys;
}

std::string sourceFile (const char* relativePath)
{
    return juce::File (KORVANE_SOURCE_DIR).getChildFile (relativePath).loadFileAsString().toStdString();
}

// Empty when equal; otherwise the first line that differs, in both.
std::string firstDifference (const std::string& committed, const std::string& made)
{
    if (committed == made)
        return {};
    const auto a = juce::StringArray::fromLines (juce::String (committed));
    const auto b = juce::StringArray::fromLines (juce::String (made));
    for (int i = 0; i < std::max (a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return "line " + std::to_string (i + 1) + ": committed \"" + a[i].toStdString() + "\", made \"" + b[i].toStdString() + "\"";
    return "the line endings";
}
} // namespace

// Whatever the binding registers for scripts has a description, of the same
// kind, and the description names nothing that is not registered.
TEST (ScriptApi, DescribesExactlyWhatIsRegistered)
{
    ScriptHarness harness;
    const auto actual = registered (harness);
    const auto expected = described (false);

    for (const auto& [name, kind] : actual)
    {
        const auto found = expected.find (name);
        if (found == expected.end())
            ADD_FAILURE() << name << " (" << kind << ") is registered but has no description";
        else
            EXPECT_EQ (found->second, kind) << name << " is described as another kind of member";
    }
    for (const auto& [name, kind] : expected)
        EXPECT_EQ (actual.count (name), 1u) << name << " (" << kind << ") is described but not registered";

    // Each description says what it is.
    for (const auto& c : Api::classes())
    {
        EXPECT_FALSE (c.description.empty()) << c.name;
        EXPECT_FALSE (c.example.empty()) << c.name;
        for (const auto& m : c.members)
        {
            EXPECT_FALSE (m.description.empty()) << c.name << "." << m.name;
            if (m.kind != Api::Kind::constructor)
                EXPECT_FALSE (m.type.empty()) << c.name << "." << m.name;
            for (const auto& p : m.parameters)
                EXPECT_FALSE (p.type.empty() || p.description.empty()) << c.name << "." << m.name << " " << p.name;
            if (! m.aliasOf.empty())
                EXPECT_NE (std::find_if (c.members.begin(), c.members.end(), [&] (auto& o) { return o.name == m.aliasOf && o.aliasOf.empty(); }),
                           c.members.end())
                    << c.name << "." << m.name << " is the same as a member that is not there";
        }
        if (! c.parent.empty())
            EXPECT_NE (Api::find (c.parent), nullptr) << c.name << " extends " << c.parent;
    }

    // An option of a constructor is a member of what it makes.
    for (const auto& [options, owner] : std::map<std::string, std::vector<std::string>> {
             { "PatternOptions", { "Pattern" } }, { "SoundOptions", { "Sound" } }, { "AudioUnitOptions", { "AudioUnit" } } })
    {
        const auto* record = Api::find (options);
        ASSERT_NE (record, nullptr) << options;
        for (const auto& m : record->members)
            EXPECT_EQ (expected.count (owner[0] + "." + m.name), 1u) << options << "." << m.name;
    }
}

// What a script finds by looking (every name on korvane, on each class and its
// prototype, on console, and which classes construct) is what is described:
// a member put on an object some other way than through the binding is caught too.
TEST (ScriptApi, DescribesEveryNameAScriptSees)
{
    ScriptHarness harness;
    ASSERT_TRUE (harness.runScript (visibleNamesScript));
    const auto lines = harness.takeLines();
    ASSERT_EQ (lines.size(), 1u);

    std::set<std::string> visible;
    for (const auto& name : juce::StringArray::fromLines (juce::String (lines[0].text)))
        visible.insert (name.toStdString());
    const auto expected = keysOf (described (true));

    for (const auto& name : visible)
        EXPECT_EQ (expected.count (name), 1u) << name << " is visible to scripts but has no description";
    for (const auto& name : expected)
        EXPECT_EQ (visible.count (name), 1u) << name << " is described but scripts do not see it";
}

// The committed reference and declarations are what the description makes:
// after a change of the API, `cmake --build build --target korvane-update-script-api`.
TEST (ScriptApi, TheCommittedReferenceAndDeclarationsAreUpToDate)
{
    EXPECT_EQ (firstDifference (sourceFile ("docs/script-api.md"), js::ScriptApiWriter::reference()), "")
        << "docs/script-api.md differs from the description: build the target korvane-update-script-api";
    EXPECT_EQ (firstDifference (sourceFile ("resources/codeeditor/korvane.d.ts"), js::ScriptApiWriter::declarations()), "")
        << "resources/codeeditor/korvane.d.ts differs from the description: build the target korvane-update-script-api";
}

// The reference has a section for every class and object, in the API's order,
// each with its example; the declarations type the global object and the module.
TEST (ScriptApi, TheReferenceAndDeclarationsCoverEveryClass)
{
    const auto reference = js::ScriptApiWriter::reference();
    const auto declarations = js::ScriptApiWriter::declarations();

    size_t last = 0;
    for (const auto& c : Api::classes())
    {
        const auto heading = reference.find ("\n## " + c.name + (c.shape == Api::Class::Shape::options ? " (options)\n" : "\n"));
        ASSERT_NE (heading, std::string::npos) << c.name;
        EXPECT_GT (heading, last) << c.name << " is out of the API's order";
        last = heading;
        EXPECT_NE (reference.find ("```js\n" + c.example + "```", heading), std::string::npos) << c.name;

        if (c.shape == Api::Class::Shape::classType)
        {
            EXPECT_NE (declarations.find ("    class " + c.name + (c.parent.empty() ? " {" : " extends " + c.parent + " {")), std::string::npos)
                << c.name;
            EXPECT_EQ (declarations.find ("    export import " + c.name + " = korvane." + c.name + ";") != std::string::npos, c.exported)
                << c.name;
        }
    }
    EXPECT_NE (declarations.find ("declare namespace korvane {"), std::string::npos);
    EXPECT_NE (declarations.find ("declare module \"korvane\" {"), std::string::npos);
    EXPECT_NE (declarations.find ("    export const graph: typeof korvane.graph;"), std::string::npos);
    EXPECT_NE (declarations.find ("        constructor(map?: Map<unknown, unknown> | unknown[], duration?: number, gate?: number);"),
               std::string::npos);
}
