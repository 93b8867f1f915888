/*
 * Checks what XmlReader accepts, refuses and reports: first on text in memory, then on files, and
 * last through project loading and the restoring of a host's state. A parse result carries a tree,
 * an error text and a beyondBounds flag, and the tests hold it to giving either a tree or an
 * error. Accepted documents are compared with the tree juce::parseXML builds; refused ones are
 * matched by how their message starts. The project tests take a snapshot before loading, because a
 * refusal must leave the project unchanged.
 */
#include "core/korvane_HostStateText.h"
#include "core/korvane_PluginProcessor.h"
#include "core/korvane_XmlReader.h"
#include "project/korvane_ProjectTestSupport.h"
#include "support/korvane_ScriptHarness.h"

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>

using namespace korvane;

namespace
{
juce::File fixture (const char* name)
{
    // The build has to define KORVANE_TEST_FIXTURES as a path string; the name is resolved inside
    // its bad-input folder.
    return juce::File (KORVANE_TEST_FIXTURES).getChildFile ("bad-input").getChildFile (name);
}

// Balanced tags, so only the depth can be at fault: nested (2) is "<g><g></g></g>", and 0 gives an
// empty string. Callers wrap the result in a root element, which adds one level.
juce::String nested (int depth)
{
    juce::String text;
    for (int i = 0; i < depth; ++i)
        text << "<g>";
    for (int i = 0; i < depth; ++i)
        text << "</g>";
    return text;
}
} // namespace

// What the framework writes and what people write by hand reads exactly as
// the framework's own reader reads it.
TEST (XmlReader, ReadsDocumentsAsTheFrameworkDoes)
{
    // The ampersand, quotes and angle brackets in the names below force the framework's writer to
    // escape them, so the first document covers real escaped output.
    auto project = test::makeProject ("xml-reader-project", "Read");
    const auto folder = project->getFile().getParentDirectory();
    folder.getChildFile ("a & b.js").replaceWithText ("//");
    project->getMainGroup().addNewSubGroup ("Sub \"quoted\" <group>", 0);
    project->getMainGroup().addFileAtIndex (folder.getChildFile ("a & b.js"), -1, true);
    const auto written = project->createProjectFileData().toString();

    const juce::String documents[] = {
        written,
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>",
        "<?xml version=\"1.0\"?>\n<!-- before --><a x=\"1\" y='2' z=\"&quot;&apos;&#13;&#10;&lt;&gt;&amp;\">text &amp; &LT;more&gt; "
        "&#65;&#x42;&#x1F600;<b/><![CDATA[<raw> & ]]> <c z=\"\"> </c>\r\n tail\r\nline\rend</a><!-- after -->",
        "<a>one<!-- gone -->two<?pi here?><b>  </b>\t\n<c>&#32;</c>three</a>",
        juce::String::fromUTF8 ("<element attribute=\"\xe2\x82\xac \xc3\xa9\">\xe2\x9c\x93 \xf0\x9f\x8e\xb5</element>"),
        "<a   x = \"1\"\n\ty\r\n=\n'2'  ><b\n/></a   >",
        "<root>" + nested (100) + "</root>",
    };

    for (const auto& text : documents)
    {
        const auto theirs = juce::parseXML (text);
        const auto ours = XmlReader::parse (text);
        // Both trees are asserted before the comparison, which dereferences them and would crash
        // on a null one.
        ASSERT_NE (theirs, nullptr) << text;
        ASSERT_NE (ours.xml, nullptr) << text << "\n" << ours.error;
        // The false makes the order of attributes count as well, not just their names and values.
        EXPECT_TRUE (ours.xml->isEquivalentTo (theirs.get(), false)) << text << "\nours:\n" << ours.xml->toString() << "\ntheirs:\n" << theirs->toString();
        EXPECT_TRUE (ours.error.isEmpty());
    }

    // An instruction followed by text: the framework's reader never returns
    // on it (it steps back before the instruction, again and again).
    const auto instruction = XmlReader::parse (juce::String ("<a>one<?pi?>two</a>"));
    ASSERT_NE (instruction.xml, nullptr) << instruction.error;
    // The instruction leaves no node of its own but still splits the text: two text children, not
    // a single "onetwo".
    ASSERT_EQ (instruction.xml->getNumChildElements(), 2);
    EXPECT_EQ (instruction.xml->getChildElement (0)->getText(), "one");
    EXPECT_EQ (instruction.xml->getChildElement (1)->getText(), "two");

    // A UTF-8 byte-order mark is no part of the text.
    const char withMark[] = "\xef\xbb\xbf<a b=\"c\"/>";
    // The minus one drops the literal's terminating zero, which would otherwise count as part of
    // the document and be refused as a zero byte.
    const auto marked = XmlReader::parse (withMark, sizeof (withMark) - 1);
    ASSERT_NE (marked.xml, nullptr) << marked.error;
    EXPECT_EQ (marked.xml->getStringAttribute ("b"), "c");
}

TEST (XmlReader, RefusesWhatIsMalformedOrBeyondItsBounds)
{
    // The loop bound is inclusive, so this element carries one attribute more than maxAttributes,
    // the smallest number that must be refused. The names differ, so no duplicate can be the
    // cause.
    juce::String manyAttributes ("<a");
    for (int i = 0; i <= XmlReader::maxAttributes; ++i)
        manyAttributes << " a" << i << "=\"\"";
    manyAttributes << "/>";

    // One byte over the limit and nothing but blanks: the expected message is about size, so the
    // length has to be judged before the missing root is.
    const std::string large (XmlReader::maxBytes + 1, ' ');

    const struct
    {
        const char* name;
        // A std::string keeps its length, so the zero byte case survives: its eight characters are
        // given explicitly, since a plain literal would end at the zero.
        std::string text;
        // Null marks a row that must parse. With the limit of 512, the root plus 511 nested
        // elements is accepted and the root plus 512 is not.
        const char* error; // how the message starts
        // True for a refusal over depth, attribute count or size, false for text that is malformed
        // or of a refused kind.
        bool beyondBounds;
    } cases[] = {
        { "as deep as may be", ("<r>" + nested (XmlReader::maxDepth - 1) + "</r>").toStdString(), nullptr, false },
        { "one level deeper", ("<r>" + nested (XmlReader::maxDepth) + "</r>").toStdString(), "It nests deeper than 512 elements (at byte ", true },
        // End tags inside comments, CDATA and instructions close nothing.
        { "end tags hidden in a comment", ("<r><!--" + juce::String::repeatedString ("</g>", 600) + "-->" + nested (600) + "</r>").toStdString(),
          "It nests deeper than 512 elements", true },
        { "end tags hidden in CDATA", ("<r>" + juce::String::repeatedString ("<![CDATA[</g>]]>", 600) + nested (600) + "</r>").toStdString(),
          "It nests deeper than 512 elements", true },
        { "end tags hidden in instructions", ("<r>" + juce::String::repeatedString ("<?x </g>?>", 600) + nested (600) + "</r>").toStdString(),
          "It nests deeper than 512 elements", true },
        { "end tags hidden in attributes", ("<r>" + juce::String::repeatedString ("<g a=\"</g>\">", 600) + "</r>").toStdString(),
          "It nests deeper than 512 elements", true },
        { "too many attributes", manyAttributes.toStdString(), "It holds an element with more than 1024 attributes", true },
        { "too large", large, "It is larger than 16 MB.", true },
        { "empty", "", "It is empty.", false },
        { "a zero byte", std::string ("<a>\0</a>", 8), "It holds a zero byte.", false },
        { "not UTF-8", "<a b=\"\xff\"/>", "It is not UTF-8 text.", false },
        { "a document type", "<!DOCTYPE a SYSTEM \"/dev/zero\"><a/>", "It declares a document type", false },
        { "entities from a document type", "<!DOCTYPE a [<!ENTITY x \"<a>\">]><a>&x;</a>", "It declares a document type", false },
        { "an unknown entity", "<a>&x;</a>", "It holds an unknown entity", false },
        { "a bare ampersand", "<a b=\"&\"/>", "It holds an unknown entity", false },
        { "a reference to no character", "<a>&#0;</a>", "It holds a character reference that names no character", false },
        { "a reference to a surrogate", "<a>&#xD800;</a>", "It holds a character reference that names no character", false },
        { "a reference beyond Unicode", "<a>&#x110000;</a>", "It holds a character reference that names no character", false },
        { "a long reference", "<a>&#000000065;</a>", "It holds a malformed character reference", false },
        { "another end tag", "<a><b></c></a>", "It ends the element \"b\" with \"c\"", false },
        { "no end", "<a><b/>", "It ends before its root element does", false },
        { "no root", "just text", "It holds no root element", false },
        { "a comment that never ends", "<a><!-- </a>", "It holds a comment that never ends", false },
        { "a CDATA section that never ends", "<a><![CDATA[ </a>", "It holds a CDATA section that never ends", false },
        { "a name that is not one", "<1a/>", "It holds a missing or malformed name", false },
        { "a gap after the bracket", "< a/>", "It holds a missing or malformed name", false },
        { "a value without quotes", "<a b=1/>", "It holds an attribute value without quotes", false },
        { "a value that never ends", "<a b=\"1/>", "It holds an attribute value that never ends", false },
        { "attributes run together", "<a b=\"1\"c=\"2\"/>", "It holds an attribute without white space before it", false },
    };

    for (const auto& c : cases)
    {
        const auto parsed = XmlReader::parse (c.text.data(), c.text.size());
        if (c.error == nullptr)
        {
            EXPECT_NE (parsed.xml, nullptr) << c.name << ": " << parsed.error;
            // Leaving here also keeps the null pointer from reaching startsWith below.
            continue;
        }
        EXPECT_EQ (parsed.xml, nullptr) << c.name;
        EXPECT_TRUE (parsed.error.startsWith (c.error)) << c.name << ": " << parsed.error;
        EXPECT_EQ (parsed.beyondBounds, c.beyondBounds) << c.name;
    }
}

// Only a regular file is read: a device, a FIFO or a folder is refused
// before anything is read, and at once.
TEST (XmlReader, ReadsOnlyRegularFiles)
{
    const auto folder = test::freshTestFolder ("xml-reader-files");
    const auto fifo = folder.getChildFile ("fifo.korvaneproj");
    // Nobody opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test. mkfifo fails if the path already exists, hence the fresh folder.
    ASSERT_EQ (mkfifo (fifo.getFullPathName().toRawUTF8(), 0600), 0);
    const auto good = folder.getChildFile ("good.xml");
    good.replaceWithText ("<a b=\"c\"/>");

    // The two devices never come to an end, so a reader that tried to take in the whole file would
    // not return.
    for (const auto& file : { juce::File ("/dev/zero"), juce::File ("/dev/urandom"), fifo, folder })
    {
        const auto parsed = XmlReader::parse (file);
        EXPECT_EQ (parsed.xml, nullptr) << file.getFullPathName();
        EXPECT_EQ (parsed.error, "It is not a regular file.") << file.getFullPathName();
        // The flag covers more than size and depth: a file of the wrong kind sets it too.
        EXPECT_TRUE (parsed.beyondBounds);
    }
    EXPECT_EQ (XmlReader::parse (folder.getChildFile ("missing.xml")).error, "It cannot be opened.");
    ASSERT_NE (XmlReader::parse (good).xml, nullptr);
    EXPECT_EQ (XmlReader::parse (good).xml->getStringAttribute ("b"), "c");
}

// A project nested 30,000 deep ran the application's Open out of stack.
TEST (XmlReader, AProjectNestedTooDeepIsRefusedWithItsReason)
{
    auto project = test::makeProject ("xml-reader-deep", "Kept");
    // A ValueTree is a handle to shared data, so a plain copy would change along with the project;
    // createCopy makes an independent one.
    const auto before = project->getProjectRoot().createCopy();
    const auto loaded = project->loadDocument (fixture ("project-deep-30k.korvaneproj"));
    // The loader puts its own sentence in front of the reader's reason, so both parts are checked
    // together.
    EXPECT_TRUE (loaded.getErrorMessage().startsWith ("Not a valid Korvane project! It nests deeper than 512 elements (at byte "))
        << loaded.getErrorMessage();
    EXPECT_TRUE (project->getProjectRoot().isEquivalentTo (before));

    EXPECT_EQ (project->loadDocument (juce::File ("/dev/zero")).getErrorMessage(), "Not a valid Korvane project! It is not a regular file.");
}

// A host state whose end tags hide in comments ran the old nesting guard by;
// now nothing is restored, and the console says why.
TEST (XmlReader, AHostStateNestedTooDeepRestoresNothing)
{
    // Declared first so that it is destroyed last, after the harness and its processor.
    juce::ScopedJuceInitialiser_GUI juce;
    test::ScriptHarness harness;
    auto& processor = harness.getProcessor();
    const auto* before = processor.project.get();

    const auto text = fixture ("lv2-state-nesting-guard-bypass-comment-30k.txt").loadFileAsString();
    // The text check passes this state, so the refusal below has to come from a later stage of the
    // restore.
    ASSERT_TRUE (HostStateText::check (text.toRawUTF8(), text.getNumBytesAsUTF8()).wasOk());
    juce::MemoryBlock block;
    ASSERT_TRUE (block.fromBase64Encoding (text));
    processor.setStateInformation (block.getData(), (int) block.getSize());
    // Compares the pointer, not the contents: the very same project object must still be in place.
    EXPECT_EQ (processor.project.get(), before);

    const auto texts = harness.takeTexts();
    EXPECT_NE (std::find_if (texts.begin(), texts.end(),
                             [] (const std::string& t) { return t.find ("The host's saved state was not restored. It nests deeper than 512 elements") == 0; }),
               texts.end());
}

// Mutations of a written project (bytes changed, markup put in, slices cut or
// repeated so that elements nest deeper): every one reads as a project or is
// refused with a message, and a refused one leaves the project as it was.
TEST (XmlReader, MutatedProjectFilesLoadOrAreRefusedWithAMessage)
{
    auto source = test::makeProject ("xml-reader-fuzz-source", "Fuzz");
    const auto folder = source->getFile().getParentDirectory();
    for (auto* name : { "main.js", "lead & bass.js" })
        folder.getChildFile (name).replaceWithText ("//");
    auto group = source->getMainGroup().addNewSubGroup ("Sub <group>", 0);
    source->getMainGroup().addFileAtIndex (folder.getChildFile ("main.js"), -1, true);
    group.addFileAtIndex (folder.getChildFile ("lead & bass.js"), -1, true);
    const auto written = source->createProjectFileData().toString().toStdString();

    auto project = test::makeProject ("xml-reader-fuzz", "Kept");
    // Not const, because each mutation that loads replaces the project and becomes the new state
    // that later refusals must preserve.
    auto before = project->getProjectRoot().createCopy();
    const auto file = project->getFile().getSiblingFile ("mutated.korvaneproj");

    const char* const pieces[] = { "<", ">", "</", "/>", "<!--", "-->", "<![CDATA[", "]]>", "<?", "?>", "&", "&#", ";", "\"", "'", "=", "<g>", "</g>" };
    // A fixed seed gives the same mutations on each run, so the index in a failure message
    // identifies the failing text.
    std::mt19937 random (20261217);
    int loadedCount = 0, refused = 0;
    for (int i = 0; i < 3000; ++i)
    {
        auto text = written;
        // Makes one to four edits: a remainder of 2 gives edits = 3 and three rounds. It stops
        // early once the text is empty, since the modulo by its size below would divide by zero.
        for (int edits = 1 + (int) (random() % 4); --edits >= 0 && ! text.empty();)
        {
            const auto at = random() % text.size();
            switch (random() % 5)
            {
                case 0: text[at] = (char) (random() % 256); break;
                case 1: text.insert (at, pieces[random() % std::size (pieces)]); break;
                case 2: text.erase (at, 1 + random() % 16); break;
                // Cuts off everything from this position on; position 0 leaves an empty text.
                case 3: text.resize (at); break;
                default:
                {
                    // A slice repeated many times: deep nesting and long documents.
                    const auto length = 1 + random() % 24;
                    // substr stops at the end of the text, so a slice taken near the end may be
                    // shorter than length.
                    const auto slice = text.substr (at, length);
                    std::string repeated;
                    // Up to 699 copies of at most 24 bytes, so 16776 bytes at the most. A slice
                    // holding an unclosed start tag can thus pass the depth limit of 512.
                    for (int r = (int) (random() % 700); --r >= 0;)
                        repeated += slice;
                    text.insert (at, repeated);
                    break;
                }
            }
        }

        const auto parsed = XmlReader::parse (text.data(), text.size());
        // A tree and an error text exclude each other, and one of them has to be there.
        ASSERT_EQ (parsed.xml == nullptr, parsed.error.isNotEmpty()) << i;

        // JUCE deletes the file when given zero bytes, so an emptied text is loaded as a missing
        // file.
        ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));
        const auto loaded = project->loadDocument (file);
        // Decided by the load and not by the parse above, since well-formed XML need not be a
        // project.
        if (loaded.wasOk())
        {
            ++loadedCount;
            before = project->getProjectRoot().createCopy();
            continue;
        }
        ++refused;
        ASSERT_TRUE (loaded.getErrorMessage().isNotEmpty()) << i;
        ASSERT_TRUE (project->getProjectRoot().isEquivalentTo (before)) << i << ": " << loaded.getErrorMessage();
    }
    // Both roads were taken.
    EXPECT_GT (refused, 0);
    EXPECT_GT (loadedCount, 0);
}
