#include "processors/korvane_ScriptSynthesiser.h"

namespace korvane
{
const int ScriptSynthesiser::CallbackContext::EmbedderDataIndex = EmbedderData::next_index();
} // namespace korvane
