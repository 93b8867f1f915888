/*
 * Turns a script's path and options into clamped sampler settings, and opens the audio file only
 * when its length or its slices are asked for. The script constructor sends each option through
 * the same setters that later property assignments use, so both obey the same ranges. createReader
 * is the one place that opens the audio; getLengthInSamples and slice build on it and treat a null
 * reader as "no audio". Usability is tested again at each use, since the file can vanish after
 * construction.
 */
#include "script/korvane_Sound.h"

#include "script/binding/korvane_BindingClass.h"
#include "script/korvane_Context.h"
#include "script/korvane_File.h"
#include "script/korvane_Names.h"
#include "streamingsampler/streamingsampler_SoundFileCheck.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>

namespace korvane::scripting::js
{
namespace
{
double atLeastZero (double value) noexcept
{
    return value < 0.0 ? 0.0 : value;
}

int clamp7Bit (int value) noexcept
{
    return std::clamp (value, 0, 127);
}
} // namespace

// Does not look at the disk, so a sound can exist for a path that is missing; checkFile is the
// separate test that throws.
Sound::Sound (juce::WeakReference<Context> context, std::string fullPath)
    : ObjectBase (std::move (context)), file (std::move (fullPath))
{
}

Sound::Sound (const v8::FunctionCallbackInfo<v8::Value>& info)
{
    auto* isolate = info.GetIsolate();

    // A missing file is reported once the options have been read, as an options
    // error raised meanwhile replaces it.
    bool fileMissing = false;
    // When nothing resolves, `file` stays empty, and that is what selects the undefined-path error
    // further down.
    if (const auto resolved = File::resolve (*this, isolate, info[0]))
    {
        file = resolved->getFullPathName().toStdString();
        fileMissing = ! File::isUsable (*resolved);
    }

    // A second argument that is not an object is ignored and the defaults stay.
    if (info[1]->IsObject())
        readOptions (isolate, info[1].As<v8::Object>());

    if (file.empty())
        throw File::undefinedPathError();
    if (fileMissing)
        throw File::missingFileError (file);
}

// Reads the options in the fixed order below, not in the order the script wrote them. Going
// through the setters applies the limits: a rootKey of 200 is stored as 127.
void Sound::readOptions (v8::Isolate* isolate, v8::Local<v8::Object> options)
{
    // An absent option comes back as an empty handle; the setter is then not called and the member
    // keeps its default.
    const auto read = [&] (const char* option, auto apply) {
        if (auto value = binding::optionValue (isolate, options, option); ! value.IsEmpty())
            apply (value);
    };

    const auto number = [&] (const char* option, void (Sound::*setter) (double) noexcept) {
        read (option, [&] (auto value) { (this->*setter) (binding::fromJS<double> (isolate, value)); });
    };
    const auto integer = [&] (const char* option, void (Sound::*setter) (int) noexcept) {
        read (option, [&] (auto value) { (this->*setter) (binding::fromJS<int> (isolate, value)); });
    };
    const auto sample = [&] (const char* option, void (Sound::*setter) (int64_t) noexcept) {
        read (option, [&] (auto value) { (this->*setter) (binding::fromJS<int64_t> (isolate, value)); });
    };

    number (attribute::attack, &Sound::setAttack);
    number (attribute::hold, &Sound::setHold);
    number (attribute::decay, &Sound::setDecay);
    number (attribute::sustain, &Sound::setSustain);
    number (attribute::release, &Sound::setRelease);
    integer (attribute::rootKey, &Sound::setRootKey);
    integer (attribute::lowKey, &Sound::setLowKey);
    integer (attribute::highKey, &Sound::setHighKey);
    integer (attribute::lowVelocity, &Sound::setLowVelocity);
    integer (attribute::highVelocity, &Sound::setHighVelocity);
    number (attribute::ampVelocityTracking, &Sound::setAmpVelocityTracking);
    sample (attribute::startSample, &Sound::setStartSample);
    sample (attribute::endSample, &Sound::setEndSample);
}

void Sound::checkFile() const
{
    if (! File::isUsable (File::fileAt (file)))
        throw File::missingFileError (file);
}

// Looks at the disk on each call, so the result can turn empty during the sound's life, while
// getPath keeps giving the stored path.
std::optional<std::string> Sound::getFile() const
{
    if (! File::isUsable (File::fileAt (file)))
        return std::nullopt;
    return file;
}

void Sound::setAttack (double seconds) noexcept { attack = atLeastZero (seconds); }
void Sound::setHold (double seconds) noexcept { hold = atLeastZero (seconds); }
void Sound::setDecay (double seconds) noexcept { decay = atLeastZero (seconds); }
// Only the lower end is limited: a level of 1.5 is stored as it is.
void Sound::setSustain (double level) noexcept { sustain = atLeastZero (level); }
void Sound::setRelease (double seconds) noexcept { release = atLeastZero (seconds); }
void Sound::setRootKey (int key) noexcept { rootKey = clamp7Bit (key); }
void Sound::setLowKey (int key) noexcept { lowKey = clamp7Bit (key); }
void Sound::setHighKey (int key) noexcept { highKey = clamp7Bit (key); }
void Sound::setLowVelocity (int velocity) noexcept { lowVelocity = clamp7Bit (velocity); }
void Sound::setHighVelocity (int velocity) noexcept { highVelocity = clamp7Bit (velocity); }

void Sound::setAmpVelocityTracking (double tracking) noexcept
{
    ampVelocityTracking = std::clamp (tracking, -1.0, 1.0);
}

// Gives the caller a new reader each time, or null when the path is not usable or the file could
// not be opened. It is const, yet it may log and set the mutable refusalReported flag.
std::unique_ptr<juce::AudioFormatReader> Sound::createReader() const
{
    const auto audioFile = File::fileAt (file);
    if (! File::isUsable (audioFile))
        return nullptr;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // The format is looked up by the file name's extension; for an unknown extension the lookup
    // gives null, which is passed on to openReader.
    auto opened = streamingsampler::SoundFileCheck::openReader (audioFile,
                                                                formats.findFormatForFileExtension (audioFile.getFileExtension()));

    // One line per sound, however often a script asks again.
    if (opened.wasRefused() && ! refusalReported)
    {
        refusalReported = true;
        // The context is held weakly and may already be gone; the warning is then dropped, and the
        // flag set above stays set.
        if (auto* owner = getContextReference().get())
            owner->logMessage (spdlog::level::warn,
                               streamingsampler::SoundFileCheck::warningFor (audioFile, opened.problem).toStdString());
    }

    return std::move (opened.reader);
}

// Only the first successful read touches endSample. With a file of 48000 samples, an endSample of
// 1000 set beforehand becomes 48000, while one set afterwards stays, because later calls return
// from the cache.
int64_t Sound::getLengthInSamples()
{
    if (lengthCache.has_value())
        return *lengthCache;

    const auto reader = createReader();
    // The failure is not cached, so a later call tries the file again and can succeed once it is
    // readable.
    if (reader == nullptr)
        return 0;

    lengthCache = reader->lengthInSamples;
    endSample = reader->lengthInSamples;
    return *lengthCache;
}

// Cuts the file into equal steps and gives each piece one key, with this sound's envelope,
// velocity range and tracking. This sound's own startSample and endSample play no part; the whole
// file is cut.
std::vector<Sound> Sound::slice (const v8::FunctionCallbackInfo<v8::Value>& info) const
{
    auto* isolate = info.GetIsolate();
    const auto pieces = binding::ifNumber<int64_t> (isolate, info[0]);
    if (! pieces.has_value())
        return {};

    const auto reader = createReader();
    if (reader == nullptr || reader->lengthInSamples <= 0)
        return {};

    const auto length = reader->lengthInSamples;
    // Zero or a negative number counts as one piece, and there are never more pieces than samples.
    // The divisor is capped at 128, the number of MIDI keys, so a step is at least 1. For 1000
    // samples and 3 pieces the step is 333.
    const auto count = std::clamp<int64_t> (*pieces, 1, length);
    const auto step = std::max<int64_t> (1, length / std::min<int64_t> (count, 128));

    // A length that is no multiple of the piece count leaves one more, shorter
    // remainder slice; its end lies beyond the file, which the sampler limits.
    std::vector<Sound> slices;
    auto key = rootKey;
    // With 1000 samples, a step of 333 and root key 60, the starts are 0, 333, 666 and 999 on keys
    // 60 to 63; the last slice ends at 1332.
    for (int64_t start = 0; start < length; start += step, ++key)
    {
        Sound piece (getContextReference(), file);
        piece.startSample = start;
        piece.endSample = start + step;
        // The root and both key limits coincide, so the piece answers to a single key. `key`
        // itself keeps counting past 127 and only the stored value wraps: from root key 126 the
        // keys are 126, 127, 0, 1.
        piece.rootKey = piece.lowKey = piece.highKey = key % 128;
        piece.attack = attack;
        piece.hold = hold;
        piece.decay = decay;
        piece.sustain = sustain;
        piece.release = release;
        piece.lowVelocity = lowVelocity;
        piece.highVelocity = highVelocity;
        piece.ampVelocityTracking = ampVelocityTracking;
        slices.push_back (std::move (piece));
    }
    return slices;
}

// lengthInSamples and file are given no setter. Reading lengthInSamples from a script is not free
// of effects: the first read opens the file and changes endSample.
void Sound::registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane)
{
    binding::Class<Sound> registration (isolate, type::sound_t);
    registration.inherit<ObjectBase>()
        .constructor ([] (const v8::FunctionCallbackInfo<v8::Value>& info) { return new Sound (info); })
        .property (attribute::attack, &Sound::getAttack, &Sound::setAttack)
        .property (attribute::hold, &Sound::getHold, &Sound::setHold)
        .property (attribute::decay, &Sound::getDecay, &Sound::setDecay)
        .property (attribute::sustain, &Sound::getSustain, &Sound::setSustain)
        .property (attribute::release, &Sound::getRelease, &Sound::setRelease)
        .property (attribute::rootKey, &Sound::getRootKey, &Sound::setRootKey)
        .property (attribute::lowKey, &Sound::getLowKey, &Sound::setLowKey)
        .property (attribute::highKey, &Sound::getHighKey, &Sound::setHighKey)
        .property (attribute::lowVelocity, &Sound::getLowVelocity, &Sound::setLowVelocity)
        .property (attribute::highVelocity, &Sound::getHighVelocity, &Sound::setHighVelocity)
        .property (attribute::ampVelocityTracking, &Sound::getAmpVelocityTracking, &Sound::setAmpVelocityTracking)
        .property (attribute::startSample, &Sound::getStartSample, &Sound::setStartSample)
        .property (attribute::endSample, &Sound::getEndSample, &Sound::setEndSample)
        .property (attribute::lengthInSamples, &Sound::getLengthInSamples)
        .property (attribute::file, &Sound::getFile)
        .method (attribute::slice, &Sound::slice);
    korvane->Set (binding::toV8String (isolate, type::sound_t), registration.finish());
}
} // namespace korvane::scripting::js
