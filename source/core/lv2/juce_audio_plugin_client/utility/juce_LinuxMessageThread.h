#pragma once

// The LV2 wrapper includes its message thread from this path; the plug-in's
// include folders put this folder first, so that it gets ours.
#include "core/korvane_PluginMessageThread.h"
