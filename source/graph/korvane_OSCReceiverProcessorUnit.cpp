#include "graph/korvane_OSCReceiverProcessorUnit.h"

namespace korvane
{
const int OSCReceiverProcessorUnit::CallbackContext::EmbedderDataIndex = EmbedderData::next_index();
} // namespace korvane
