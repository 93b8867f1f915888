#pragma once

#include <juce_core/juce_core.h>

namespace streamingsampler
{
// The part of the sound file check that walks an Ogg Vorbis file. The Vorbis
// decoder trusts its setup header: a codebook of no dimensions made it divide
// by zero in the middle of decoding, and a few bytes can ask it for gigabytes.
// So before a reader is made, every page of the file is walked (contiguous,
// each page's checksum right, no page hidden inside another, where the
// decoder's search for a page could find it) and the three header packets of
// every Vorbis stream in it are parsed in full: channel count, rate and block
// sizes, every codebook (at least one dimension, the decoder's size limits,
// the values it claims within the packet, and a bound on what all of them
// together make the decoder allocate), time domain, floors, residues, mappings
// and modes, with every index they hold in range.
struct OggVorbisCheck
{
    // The values the decoder expands from all codebooks of one stream together.
    static constexpr juce::int64 maxCodebookValues = (juce::int64) 1 << 22;

    // Why the stream (positioned anywhere; read from its start) would be
    // refused, or empty when it would not.
    static juce::String findProblem (juce::InputStream& stream);
};
} // namespace streamingsampler
