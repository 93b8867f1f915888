#!/usr/bin/env bash
# Configures and builds one build folder: scripts/build.sh FOLDER [CMAKE ARGS...]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift

# A clean clone reuses the compiler cache of an earlier one.
export CCACHE_SLOPPINESS=time_macros
export CCACHE_BASEDIR="$top"
# Debug information would tie every object to the folder of its clone.
export CCACHE_NOHASHDIR=true

jobs="${KORVANE_JOBS:-$(nproc)}"
cmake -S "$top" -B "$top/$dir" "$@" >/dev/null
cmake --build "$top/$dir" -j "$jobs"
