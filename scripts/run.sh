#!/usr/bin/env bash
# Sets up, builds and starts the program on the virtual servo bus. Without a display it runs
# under Xvfb, connects to the virtual bus, saves a screenshot of the window and prints its path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Only the program and what it links: the tests and benchmarks are built by scripts/test.sh, in the
# same tree, so nothing is compiled twice.
bash scripts/build.sh dev --target zelk-servo-programmer
app=build/dev/src/ui/zelk-servo-programmer
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" --virtual-bus "$@"
fi
shot="${ZELK_SCREENSHOT:-$PWD/build/zelk-window.png}"
xvfb-run -a -s "-screen 0 1280x1024x24" "$app" --virtual-bus --connect VIRTUAL --screenshot "$shot" "$@"
echo "Screenshot: $shot"
