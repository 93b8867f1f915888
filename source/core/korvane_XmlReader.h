#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace korvane
{
// Reads every XML document that comes from outside the program: project
// files, the state a host restores, settings. The framework's reader recurses
// once per nested element (a file nested 30,000 deep ran it out of stack),
// reads the external files a document type names and expands the entities it
// defines; this one keeps its own stack, holds documents to bounds no real
// project comes near, knows no document types, and says what is wrong.
//
// It reads what the framework writes, as the framework reads it: the five
// named entities (in any case) and character references, comments and
// processing instructions skipped, CDATA sections and text as text elements,
// white-space-only text left out, CR LF in text as LF. Stricter: the text must
// be UTF-8 without zero bytes, names must be valid XML names, every end tag
// must name the element it ends.
struct XmlReader
{
    static constexpr int maxDepth = 512;
    static constexpr size_t maxBytes = 16 * 1024 * 1024;
    static constexpr int maxAttributes = 1024;

    struct Parsed
    {
        std::unique_ptr<juce::XmlElement> xml; // none when the document was refused
        juce::String error;                     // why, when it was
        bool beyondBounds = false;              // refused for a bound, not for its form
    };

    static Parsed parse (const char* text, size_t length);
    static Parsed parse (const juce::String& text);

    // A regular file only (never a device, a FIFO or a folder), read up to the size bound.
    static Parsed parse (const juce::File& file);
};
} // namespace korvane
