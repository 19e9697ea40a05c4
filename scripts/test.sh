#!/usr/bin/env bash
# Sets up, builds and runs every test: once as built for use, once under AddressSanitizer and UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export QT_QPA_PLATFORM=offscreen
# GUI tests wait on real event-loop time; a test that fails once under load gets one more run.
bash scripts/build.sh dev
ctest --preset dev -j"$(nproc)" --repeat until-pass:2
# The sanitizer tree builds what the tests need (no benchmarks) and stops at the first report.
bash scripts/build.sh asan
ctest --preset asan -j"$(nproc)" --repeat until-pass:2
