#pragma once

namespace korvane
{
// Maps values to pixels on a linear or logarithmic axis of a given size, for
// the level meters and the mixer strips' scales.
class CoordinateSystem
{
public:
    virtual ~CoordinateSystem() = default;

    // -1: the scale follows from the size; any other value is the scale itself.
    virtual double getXPixelsPerInterval() { return -1.0; }
    virtual double getYPixelsPerInterval() { return -1.0; }

    // Called after every setSize that changed the size.
    virtual void coordinateSystemResized() {}

    void setSize (int width, int height);
    void setXRange (double minimum, double maximum) noexcept { xMinimum = minimum; xMaximum = maximum; }
    void setYRange (double minimum, double maximum) noexcept { yMinimum = minimum; yMaximum = maximum; }

    // The pixel row of a value: the top edge is yMaximum, the bottom yMinimum.
    int getYPixel (double value) const noexcept;

    int getWidth() const noexcept { return width; }
    int getHeight() const noexcept { return height; }

    int x = 0, y = 0, width = 0, height = 0;
    double xPixelsPerUnit = 1.0, yPixelsPerUnit = 1.0;
    double xPixelsPerInterval = 100.0, yPixelsPerInterval = 100.0;
    double xMinimum = 0.0, xMaximum = 1.0;
    double yMinimum = 0.0, yMaximum = 1.0;
    bool xLogarithmic = false, yLogarithmic = false;
    double xLogBase = 2.718, yLogBase = 2.718;
    bool flipped = false, swapped = false;
};
} // namespace korvane
