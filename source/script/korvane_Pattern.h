#pragma once

#include "script/korvane_ObjectBase.h"

#include <v8.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::scripting::js
{
// What to play when a note arrives: callbacks that produce steps, and the
// settings that decide which notes start it, how fast its tick grid runs, whether
// it repeats and in which order its steps play.
//
// The synthesiser and its voices read the settings through the plain getters
// below and look callbacks up with getCallback(), on the audio thread with the
// isolate lock held. Scripts may change every field at any time, also from
// callbacks; a change takes effect the next time the voice reads the field.
class Pattern : public ObjectBase
{
public:
    // An inclusive range of MIDI values, low <= high.
    struct Range
    {
        int low;
        int high;

        bool contains (int value) const noexcept { return value >= low && value <= high; }
    };

    static constexpr double minClockMultiplier = 0.03125;
    static constexpr double maxClockMultiplier = 32.0;

    // Script constructor: `new Pattern(options)` or `new Pattern(name)`; refused
    // inside host callbacks. The name is made unique within the run.
    explicit Pattern (const v8::FunctionCallbackInfo<v8::Value>& info);
    ~Pattern() override;

    bool requiresIdentifier() const override { return true; }

    std::optional<std::string> getName() const { return name; }

    bool isOneShot() const noexcept { return ! cycle; }
    void setOneShot (bool oneShot) noexcept { cycle = ! oneShot; }
    bool shouldCycle() const noexcept { return cycle; }
    void setCycle (bool shouldCycleSteps) noexcept { cycle = shouldCycleSteps; }
    bool isReversed() const noexcept { return reversed; }
    void setReversed (bool shouldReverse) noexcept { reversed = shouldReverse; }
    int getOffset() const noexcept { return offset; }
    void setOffset (int newOffset) noexcept { offset = newOffset; }

    // [low, high]. A list of fewer than two values changes nothing; otherwise the
    // first two are clamped to 0..127 and stored in ascending order.
    std::vector<int> getKeyRange() const { return { keyRange.low, keyRange.high }; }
    void setKeyRange (const std::vector<int>& range) noexcept;
    std::vector<int> getVelocityRange() const { return { velocityRange.low, velocityRange.high }; }
    void setVelocityRange (const std::vector<int>& range) noexcept;

    Range getKeys() const noexcept { return keyRange; }
    Range getVelocities() const noexcept { return velocityRange; }

    // Clamped to 0.03125..32. A multiplier that is not a number becomes 1, so the
    // tick grid always gets a finite, positive factor.
    double getClockMultiplier() const noexcept { return clockMultiplier; }
    void setClockMultiplier (double multiplier) noexcept;

    bool getMutable() const noexcept { return isMutable; }
    void setMutable (bool shouldCallRunAgain) noexcept { isMutable = shouldCallRunAgain; }

    // The function stored under a callback name ("run", "advanced", "ended",
    // "noteOn", ...), or an empty handle when there is none. Allocates nothing.
    v8::Local<v8::Function> getCallback (v8::Isolate* isolate, std::string_view callbackName) const;

    // Whether a function is stored under the name; needs no handle scope, so a
    // caller learns whether to enter the engine at all.
    bool hasCallback (std::string_view callbackName) const noexcept;

    // Anything but a function is refused with the binding's "Function" error;
    // otherwise it replaces the function stored under the name.
    void setCallback (v8::Isolate* isolate, const std::string& callbackName, v8::Local<v8::Value> function);

    static void registerClass (v8::Isolate* isolate, v8::Local<v8::ObjectTemplate> korvane);

private:
    void readOptions (v8::Isolate* isolate, v8::Local<v8::Object> options);

    std::optional<std::string> name;
    bool cycle = true;
    bool reversed = false;
    int offset = 0;
    Range keyRange { 0, 127 };
    Range velocityRange { 0, 127 };
    double clockMultiplier = 1.0;
    bool isMutable = true;
    std::map<std::string, v8::Global<v8::Function>, std::less<>> callbacks;
};
} // namespace korvane::scripting::js
