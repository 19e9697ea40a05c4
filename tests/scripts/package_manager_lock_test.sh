#!/usr/bin/env bash
# The set-up waits while another program holds the package manager's lock, says so, and goes on once
# it is free; past its limit it stops with what to do. Lock files of its own stand in for apt's.
set -u
script="$1"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/frontend" "$dir/lists"
export ZELK_APT_LOCKS="$dir/frontend $dir/lists"

hold() { # file seconds: holds an fcntl lock as apt does
  perl -MFcntl -e 'open(my $h, "+<", $ARGV[0]) or die; my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);
                   fcntl($h, F_SETLKW, $lock) or die "fcntl: $!"; $| = 1; print "held\n"; sleep $ARGV[1]' "$1" "$2"
}
fail() { echo "FAIL: $*"; exit 1; }

# Free: no word, at once.
out=$(ZELK_APT_LOCK_WAIT=5 bash "$script" 2>&1) || fail "free locks refused: $out"
[ -z "$out" ] || fail "free locks said: $out"

# Held for two seconds: waits, says so, goes on.
hold "$dir/lists" 2 >"$dir/held" & holder=$!
while ! grep -q held "$dir/held" 2>/dev/null; do sleep 0.1; done
out=$(ZELK_APT_LOCK_WAIT=30 bash "$script" 2>&1) || fail "a lock released after 2 s stopped the set-up: $out"
echo "$out" | grep -q "^Waiting for the package manager" || fail "no word of the wait: $out"
echo "$out" | grep -q "free; going on" || fail "no word of going on: $out"
wait "$holder"

# Held past the limit: stops with what to do.
hold "$dir/frontend" 10 >"$dir/held2" & holder=$!
while ! grep -q held "$dir/held2" 2>/dev/null; do sleep 0.1; done
out=$(ZELK_APT_LOCK_WAIT=1 bash "$script" 2>&1) && fail "a lock held past the limit went on: $out"
echo "$out" | grep -q "still in use after 1 seconds. Run the same command again once it has finished." || fail "no advice: $out"
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
echo "PASS"
