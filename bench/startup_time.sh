#!/usr/bin/env bash
# Start-up time: from exec to the window being mapped, for the program (on the virtual bus) and for
# the smallest Qt Widgets window (twenty labels), launched in turn in the same run on one virtual X
# display; prints each median and the ratio.
#
#   bench/startup_time.sh [BUILD_DIR] [RUNS]     (defaults: build/bench, or build/dev without it; 10)
#
# Run without a display it starts itself under xvfb-run. One launch of each is made first and not
# counted, so both find the files they read in the page cache. ZELK_STARTUP_PROGRAM names another
# build of the program to time instead (an older one, to compare).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-}"
if [ -z "$build" ]; then
  build=build/bench
  [ -f "$build/build.ninja" ] || build=build/dev
fi
runs="${2:-10}"

if [ -z "${DISPLAY:-}" ]; then
  # A display number of its own (xvfb-run -a can race with another run starting at the same time);
  # another try when the display could not be opened (status 2 from the watcher).
  for attempt in 1 2 3 4 5; do
    status=0
    xvfb-run -n $((200 + RANDOM % 700)) -s '-screen 0 1280x900x24' bash "$0" "$build" "$runs" || status=$?
    [ "$status" -eq 2 ] || exit "$status"
  done
  exit 2
fi

if [ -z "${ZELK_STARTUP_BUILT:-}" ]; then
  cmake --build "$build" --target zelk-servo-programmer zelk_map_watch zelk_twenty_labels >/dev/null
fi
watch="$build/bench/zelk_map_watch"
program=("${ZELK_STARTUP_PROGRAM:-$build/src/ui/zelk-servo-programmer}" --virtual-bus)
labels=("$build/bench/zelk_twenty_labels")

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.1f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$watch" -- "${program[@]}" >/dev/null
"$watch" -- "${labels[@]}" >/dev/null
programTimes=()
labelTimes=()
for ((i = 0; i < runs; i++)); do
  programTimes+=("$("$watch" -- "${program[@]}")")
  labelTimes+=("$("$watch" -- "${labels[@]}")")
done
programMedian=$(printf '%s\n' "${programTimes[@]}" | median)
labelMedian=$(printf '%s\n' "${labelTimes[@]}" | median)
echo "program ms:       ${programTimes[*]}"
echo "twenty labels ms: ${labelTimes[*]}"
echo "startup_program_ms=$programMedian"
echo "startup_twenty_labels_ms=$labelMedian"
awk -v a="$programMedian" -v b="$labelMedian" 'BEGIN { printf "startup_ratio=%.2f\n", a / b }'
