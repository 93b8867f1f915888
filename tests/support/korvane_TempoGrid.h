#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace korvane::test
{
// Whether the note-ons from `from` on lie on the beats of `bpm`, counted from
// the note-on at `from`: each on the sample at or just after its exact time,
// no later (a pattern's step starts on the sample at or before its exact
// start, so no step loses the fraction of a sample).
::testing::AssertionResult beatsOnTheGrid (const std::vector<int64_t>& noteOns, size_t from, double bpm,
                                           double sampleRate = 44100.0);
} // namespace korvane::test
