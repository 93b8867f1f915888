/*
 * Checks note-on times against a beat grid anchored at the first one examined, so a rounding error
 * in one beat never shifts the beats after it.
 */
#include "support/korvane_TempoGrid.h"

#include <cmath>

namespace korvane::test
{
::testing::AssertionResult beatsOnTheGrid (const std::vector<int64_t>& noteOns, size_t from, double bpm, double sampleRate)
{
    if (from >= noteOns.size())
        return ::testing::AssertionFailure() << "no note-on from " << from << " on, of " << noteOns.size();

    const auto length = sampleRate * 60.0 / bpm;
    for (size_t k = from; k < noteOns.size(); ++k)
    {
        const auto exact = (double) noteOns[from] + (double) (k - from) * length;
        const auto at = (double) noteOns[k];
        // At 130 bpm a beat lasts 20353.85 samples; counted from sample 0, beat 1 passes at 20353
        // or 20354 and fails at 20352 or 20355.
        if (at < std::floor (exact - 1.0e-6) || at >= exact + 1.0)
            return ::testing::AssertionFailure() << "beat " << k << " at " << bpm << " bpm is at " << noteOns[k]
                                                 << ", its exact time " << exact;
    }
    return ::testing::AssertionSuccess();
}
} // namespace korvane::test
