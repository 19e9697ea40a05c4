#!/usr/bin/env bash
# Configures (once) and builds one preset; incremental on later runs.
set -euo pipefail
preset="${1:-dev}"
cd "$(dirname "$0")/.."
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build --preset "$preset"
