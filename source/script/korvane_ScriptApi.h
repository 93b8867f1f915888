#pragma once

// The description of everything scripts see: the global object `korvane` (also
// the built-in module "korvane"), its classes, and the global `console`. The
// reference (docs/script-api.md) and the code editor's declarations
// (korvane.d.ts) are generated from it, and a test holds it to what the engine
// registers, so a change of the API changes all three in one commit.
//
// Plain data and the standard library only: the generator builds it without
// the engine or the framework.

#include <string>
#include <vector>

namespace korvane::scripting::js
{
struct ScriptApi
{
    enum class Kind
    {
        constructor,      // `new Class(...)`; `refused` when it always throws
        property,         // accessor with getter and setter
        readonlyProperty, // accessor with a getter only
        method,           // function on the prototype
        staticValue,      // value on the constructor function
        function,         // function of an object (the korvane object, console)
        callback,         // accessor holding a function that Korvane calls
        option            // a key of an options object a constructor reads
    };

    struct Parameter
    {
        std::string name;
        std::string type; // TypeScript
        std::string description;
        bool optional = false;
        bool rest = false;
    };

    struct Member
    {
        Kind kind = Kind::property;
        std::string name;
        // Property and static: the value's type; method, function: the result's
        // type; callback: the function's result type. TypeScript.
        std::string type;
        std::string description; // one line
        std::vector<Parameter> parameters;
        std::string returns; // what a method gives, or what a callback's result does
        std::string raises;  // what it throws
        // For a property whose setter takes more than its getter gives.
        std::string setterType;
        bool refused = false;   // a constructor that always throws
        std::string aliasOf;    // the same field as this member
        bool constant = false;  // a static that assignments do not change
    };

    struct Class
    {
        std::string name;
        std::string parent; // the parent for scripts (prototype chain, instanceof)
        std::string description;
        std::string details; // a paragraph for the reference, may be empty
        std::string example; // JavaScript that runs as a main script
        std::vector<Member> members;
        // The korvane object and console are objects, not classes; an options
        // record only types a constructor's argument.
        enum class Shape
        {
            classType,
            object,
            options
        } shape = Shape::classType;
        bool exported = true; // re-exported by the module "korvane"
    };

    // In the API's order: the korvane object, its classes as registered, then
    // the options records and console.
    static const std::vector<Class>& classes();

    static const Class* find (const std::string& name);
};
} // namespace korvane::scripting::js
