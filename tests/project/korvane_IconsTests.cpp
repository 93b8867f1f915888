/*
 * Checks that the drawings built into the program come out of the icon cache as paths fitted and
 * centred in a 500 by 500 square, and that the cache recognises data by its address. One test
 * walks a table pairing each drawing's bytes with the title inside it; the other takes a single
 * entry through repeated, copied and invalid data. The cache is one shared instance, so the
 * fixture deletes it after each test and the next starts empty.
 */
#include "core/korvane_Icons.h"
#include "korvane_ProjectTestSupport.h"

#include <KorvaneBinaryData.h>

using namespace korvane;

namespace
{
struct Resource
{
    const char* title;
    const char* data;
    int size;
};

const Resource icons[] = {
    { "btn-code-target-off", BinaryData::btncodetargetoff_svg, BinaryData::btncodetargetoff_svgSize },
    { "btn-code-target-on", BinaryData::btncodetargeton_svg, BinaryData::btncodetargeton_svgSize },
    { "btn-toolbar-new", BinaryData::btntoolbarnew_svg, BinaryData::btntoolbarnew_svgSize },
    { "btn-toolbar-open", BinaryData::btntoolbaropen_svg, BinaryData::btntoolbaropen_svgSize },
    { "btn-toolbar-save", BinaryData::btntoolbarsave_svg, BinaryData::btntoolbarsave_svgSize },
    { "btn-toolbar-settings", BinaryData::btntoolbarsettings_svg, BinaryData::btntoolbarsettings_svgSize },
    { "trash-2", BinaryData::trash2_svg, BinaryData::trash2_svgSize },
    { "icn-explorer-file", BinaryData::icnexplorerfile_svg, BinaryData::icnexplorerfile_svgSize },
    { "icn-explorer-folder-closed", BinaryData::icnexplorerfolderclosed_svg, BinaryData::icnexplorerfolderclosed_svgSize },
    { "icn-explorer-folder-open", BinaryData::icnexplorerfolderopen_svg, BinaryData::icnexplorerfolderopen_svgSize },
};

class IconCache : public test::ProjectTest
{
protected:
    ~IconCache() override { Icons::deleteInstance(); }
};
} // namespace

TEST_F (IconCache, EveryIconNormalisesIntoTheSquare)
{
    for (const auto& icon : icons)
    {
        const auto xml = juce::parseXML (juce::String::fromUTF8 (icon.data, icon.size));
        ASSERT_NE (xml, nullptr) << icon.title;
        // A mixed-up table entry would still draw something; the title inside the drawing proves
        // that the bytes are the intended ones.
        EXPECT_EQ (xml->getChildByName ("title")->getAllSubText(), icon.title);

        const auto& path = Icons::getInstance()->getOrCreatePath (icon.data, (size_t) icon.size);
        ASSERT_FALSE (path.isEmpty()) << icon.title;
        const auto bounds = path.getBounds();
        // The margin of 0.01 allows for rounding in float arithmetic.
        EXPECT_GE (bounds.getX(), -0.01f) << icon.title;
        EXPECT_GE (bounds.getY(), -0.01f) << icon.title;
        EXPECT_LE (bounds.getRight(), 500.01f) << icon.title;
        EXPECT_LE (bounds.getBottom(), 500.01f) << icon.title;
        // Centred, touching two opposite sides.
        EXPECT_TRUE (std::abs (bounds.getWidth() - 500.0f) < 0.01f || std::abs (bounds.getHeight() - 500.0f) < 0.01f) << icon.title;
        EXPECT_NEAR (bounds.getCentreX(), 250.0f, 0.01f) << icon.title;
        EXPECT_NEAR (bounds.getCentreY(), 250.0f, 0.01f) << icon.title;
    }
}

TEST_F (IconCache, CachedByAddress)
{
    const auto& icon = icons[7];
    auto* cache = Icons::getInstance();
    const auto& first = cache->getOrCreatePath (icon.data, (size_t) icon.size);
    EXPECT_EQ (&cache->getOrCreatePath (icon.data, (size_t) icon.size), &first);

    // The same bytes at another address: the cache makes a second path, equal to the first but a
    // separate object.
    const juce::MemoryBlock copy (icon.data, (size_t) icon.size);
    const auto& second = cache->getOrCreatePath (copy.getData(), copy.getSize());
    EXPECT_NE (&second, &first);
    EXPECT_EQ (second, first);

    // Data that is no drawing gives an empty path, stored like any other.
    const char junk[] = "not an image";
    EXPECT_TRUE (cache->getOrCreatePath (junk, sizeof (junk)).isEmpty());

    Icons::deleteInstance();
    // getInstance() builds a new cache after the deletion. The pointer held in cache is stale from
    // here on and must not be used again.
    EXPECT_FALSE (Icons::getInstance()->getOrCreatePath (icon.data, (size_t) icon.size).isEmpty());
}
