#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>

namespace korvane
{
// Process-wide cache of the outline paths of embedded SVG icons, normalised
// into the square from (0, 0) to (500, 500). Message thread only.
class Icons
{
public:
    Icons() = default;
    ~Icons();

    // The outline of the SVG stored at `data`, built on the first request for
    // that address. The reference stays valid until the cache is deleted.
    const juce::Path& getOrCreatePath (const void* data, size_t size);

    // Visits the component, then its children from the last to the first.
    template <typename Function>
    static void forEachComponentChild (juce::Component& component, Function&& visit)
    {
        visit (component);
        for (int i = component.getNumChildComponents(); --i >= 0;)
            forEachComponentChild (*component.getChildComponent (i), visit);
    }

    JUCE_DECLARE_SINGLETON (Icons, false)

private:
    std::map<const void*, juce::Path> paths;

    JUCE_DECLARE_NON_COPYABLE (Icons)
};
} // namespace korvane
