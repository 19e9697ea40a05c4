#!/usr/bin/env bash
# Configures (once) and builds one preset; incremental on later runs. With ccache installed, object
# files are shared between presets' trees and clones of the repository.
set -euo pipefail
preset="${1:-dev}"
shift || true
cd "$(dirname "$0")/.."
if [ ! -f "build/$preset/build.ninja" ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  fi
  cmake --preset "$preset" "${launcher[@]}" >/dev/null
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --build --preset "$preset" "$@"
