#!/usr/bin/env bash
# Installs what is missing, builds Korvane and runs the example project's main
# script in the headless runner.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$top"

scripts/setup.sh
scripts/build.sh build
exec build/bin/korvane-run "$@" examples/basic/main.js
