#include "core/korvane_Icons.h"

namespace korvane
{
JUCE_IMPLEMENT_SINGLETON (Icons)

Icons::~Icons()
{
    clearSingletonInstance();
}

const juce::Path& Icons::getOrCreatePath (const void* data, size_t size)
{
    if (const auto found = paths.find (data); found != paths.end())
        return found->second;

    // Only the geometry counts: strokes, fills and colours of the drawing are
    // left to whoever fills the outline.
    juce::Path outline;
    outline.setUsingNonZeroWinding (true);

    if (auto drawable = juce::Drawable::createFromImageData (data, size))
        forEachComponentChild (*drawable, [&outline] (juce::Component& component)
        {
            if (auto* shape = dynamic_cast<juce::DrawablePath*> (&component))
                outline.addPath (shape->getPath());
        });

    if (! outline.isEmpty())
        outline.applyTransform (outline.getTransformToScaleToFit ({ 0.0f, 0.0f, 500.0f, 500.0f }, true, juce::Justification::centred));

    return paths.emplace (data, std::move (outline)).first->second;
}
} // namespace korvane
