/*
 * Works out a scale from a size and a value range, then maps values to pixel rows with it. The
 * scale is computed in setSize alone, which returns early for an unchanged size, so set the
 * ranges, log bases and axis flags before calling it.
 */
#include "editor/korvane_CoordinateSystem.h"

#include <cmath>

namespace korvane
{
namespace
{
void scaleAxis (bool logarithmic, double minimum, double maximum, double logBase, double given, int size,
                double& pixelsPerInterval, double& pixelsPerUnit)
{
    if (logarithmic)
    {
        const auto ratio = maximum / minimum;
        if (ratio > 0)
            pixelsPerInterval = given != -1.0 ? given : size / (std::log (ratio) / std::log (logBase));
        else
            pixelsPerInterval = 50.0;
    }
    else
    {
        pixelsPerUnit = given != -1.0 ? given : size / (maximum - minimum);
    }
}
} // namespace

void CoordinateSystem::setSize (int newWidth, int newHeight)
{
    if (x == 0 && y == 0 && width == newWidth && height == newHeight)
        return;

    x = 0;
    y = 0;
    width = newWidth;
    height = newHeight;

    scaleAxis (xLogarithmic, xMinimum, xMaximum, xLogBase, getXPixelsPerInterval(), width, xPixelsPerInterval, xPixelsPerUnit);
    scaleAxis (yLogarithmic, yMinimum, yMaximum, yLogBase, getYPixelsPerInterval(), height, yPixelsPerInterval, yPixelsPerUnit);

    coordinateSystemResized();
}

int CoordinateSystem::getYPixel (double value) const noexcept
{
    double pixel = value;
    if (! yLogarithmic)
    {
        // With the range -60 to 0 and a height of 120, the scale is 2 pixels per unit: -15 gives
        // 90 from the bottom, so row 30. Values outside the range give rows outside the height.
        pixel = (value - yMinimum) * yPixelsPerUnit;
        if (! flipped)
            pixel = height - pixel;
    }
    else if (value > 0 && yMinimum > 0)
    {
        pixel = std::log (value / yMinimum) / std::log (yLogBase) * yPixelsPerInterval;
        if (! flipped)
            pixel = height - pixel;
    }
    return (int) pixel;
}
} // namespace korvane
