#pragma once

#include "script/korvane_ObjectBase.h"

#include <map>
#include <string>
#include <variant>

namespace korvane::scripting::js
{
// The step parser's event for a script object that is no message object: its
// string-named number and string properties. Scripts never see one; the step
// timing carries its values to the addressed unit.
class GenericMessage : public ObjectBase
{
public:
    using Value = std::variant<float, std::string>;

    GenericMessage() = default;

    // By name, ascending byte-wise.
    std::map<std::string, Value> values;
};
} // namespace korvane::scripting::js
