#include "processors/korvane_ScriptSynthesiserVoice.h"

namespace korvane
{
const int ScriptSynthesiserVoice::CallbackContext::EmbedderDataIndex = EmbedderData::next_index();
} // namespace korvane
