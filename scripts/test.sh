#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh dev
export QT_QPA_PLATFORM=offscreen
# GUI tests wait on real event-loop time; a test that fails once under load gets one more run.
ctest --preset dev -j"$(nproc)" --repeat until-pass:2
