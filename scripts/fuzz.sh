#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (installing it if missing) in build/fuzz and runs them.
#   bash scripts/fuzz.sh [TARGET] [SECONDS] [RUNS]
# TARGET: hex, telnet, receive, manifest, listing, profile, url, or all (default); SECONDS per
# target (default 60); RUNS: stop a target earlier after this many executions (default none).
# New inputs are kept in build/fuzz/corpus/TARGET, next to the seeds of tests/fuzz/corpus; a crash
# is saved as build/fuzz/crashes/TARGET/crash-* and the script ends with status 1 and says how to
# replay it. With ZELK_FUZZ_BUILD=0 the targets are run as built (for runs side by side: two
# builds of one tree at once would trip over each other).
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-all}"
seconds="${2:-60}"
runs="${3:-}"
all=(hex telnet receive manifest listing profile url)

if ! command -v clang++ >/dev/null 2>&1; then
  echo "Installing clang ..."
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  "${sudo[@]}" apt-get update -qq >/dev/null
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq clang >/dev/null
fi

if [ "$target" = all ]; then targets=("${all[@]}"); else targets=("$target"); fi
for t in "${targets[@]}"; do
  case " ${all[*]} " in *" $t "*) ;; *) echo "unknown target: $t (one of: ${all[*]})" >&2; exit 2 ;; esac
done

if [ ! -f build/fuzz/build.ninja ]; then
  launcher=()
  if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
    -DZELK_BUILD_FUZZERS=ON -DZELK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
fi
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ "${ZELK_FUZZ_BUILD:-1}" != 0 ]; then
  build_targets=()
  for t in "${targets[@]}"; do build_targets+=(--target "zelk_${t}_fuzzer"); done
  [[ " ${targets[*]} " == *" hex "* ]] && build_targets+=(--target zelk_hex_seeds)
  cmake --build build/fuzz "${build_targets[@]}"
fi

status=0
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  crashes="build/fuzz/crashes/$t"
  mkdir -p "$corpus" "$crashes"
  extra=()
  [ -n "$runs" ] && extra+=(-runs="$runs")
  if [ "$t" = hex ]; then
    build/fuzz/tests/fuzz/zelk_hex_seeds "$corpus" >/dev/null
    extra+=(-dict=tests/fuzz/hex.dict)
  else
    extra+=("tests/fuzz/corpus/$t")
  fi
  log="build/fuzz/$t.log"
  echo "== $t: up to $seconds s${runs:+ or $runs runs} (log: $log)"
  started=$SECONDS
  set +e
  ASAN_OPTIONS=detect_leaks=1 build/fuzz/tests/fuzz/"zelk_${t}_fuzzer" "$corpus" "${extra[@]}" \
    -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$crashes/" >"$log" 2>&1
  rc=$?
  set -e
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  rate=$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "   executions: ${execs:-?}  per second: ${rate:-?}  seconds: $((SECONDS - started))"
  if [ $rc -ne 0 ]; then
    status=1
    echo "   FAILED (exit $rc):"
    grep -E 'ERROR|property violated|SUMMARY|Test unit written' "$log" | head -20 | sed 's/^/   /'
    for crash in "$crashes"/*; do
      [ -f "$crash" ] && echo "   replay: build/fuzz/tests/fuzz/zelk_${t}_fuzzer $crash"
    done
  else
    echo "   no crash, leak or sanitizer report"
  fi
done
exit $status
