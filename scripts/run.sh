#!/usr/bin/env bash
# Installs what is missing and builds Korvane. Without arguments it starts the
# application on the example project; with arguments it runs the example
# project's main script in the headless runner, passing them on.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

scripts/setup.sh
scripts/build.sh build
if [ "$#" -eq 0 ]; then
    exec build/bin/Korvane "$top/examples/basic/Basic.korvaneproj"
fi
exec build/bin/korvane-run "$@" examples/basic/main.js
