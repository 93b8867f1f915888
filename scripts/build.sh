#!/usr/bin/env bash
# Configures and builds one build folder, all of it or the targets named after --:
#     scripts/build.sh FOLDER [CMAKE ARGS...] [-- TARGETS...]
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dir="$1"; shift

# A clean clone reuses the compiler cache of an earlier one.
# Units that use a precompiled header are cached as well.
export CCACHE_SLOPPINESS=time_macros,pch_defines,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR="$top"
# Debug information would tie every object to the folder of its clone.
export CCACHE_NOHASHDIR=true

args=()
targets=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do args+=("$1"); shift; done
[ "$#" -gt 0 ] && shift
for t in "$@"; do targets+=(--target "$t"); done

jobs="${KORVANE_JOBS:-$(nproc)}"
cmake -S "$top" -B "$top/$dir" "${args[@]}" >/dev/null
cmake --build "$top/$dir" -j "$jobs" "${targets[@]}"
