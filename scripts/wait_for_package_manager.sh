#!/usr/bin/env bash
# Waits until no other program holds the package manager's locks (a fresh desktop's automatic
# updates often do for a while after start-up), saying so, for five minutes at most; then exits 1
# with what to do. Sourced by setup.sh before it installs anything; run on its own for a check.
# ZELK_APT_LOCKS and ZELK_APT_LOCK_WAIT (seconds) replace the lock files and the limit.

zelk_package_manager_locked() {
  # apt and dpkg lock with fcntl: try to take each lock for a moment (perl is always there on Debian).
  perl -MFcntl -MErrno -e '
    for my $file (@ARGV) {
      open(my $h, "+<", $file) or next;
      my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);
      next if fcntl($h, F_SETLK, $lock);
      exit 0 if $!{EAGAIN} || $!{EACCES};
    }
    exit 1' "$@"
}

zelk_wait_for_package_manager() {
  local locks limit waited=0
  read -r -a locks <<<"${ZELK_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
  limit="${ZELK_APT_LOCK_WAIT:-300}"
  while zelk_package_manager_locked "${locks[@]}"; do
    if [ "$waited" -eq 0 ]; then
      echo "Waiting for the package manager: another program (often the automatic updates after start-up) is using it..."
    fi
    if [ "$waited" -ge "$limit" ]; then
      echo "The package manager is still in use after $limit seconds. Run the same command again once it has finished." >&2
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  [ "$waited" -eq 0 ] || echo "The package manager is free; going on."
  return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  zelk_wait_for_package_manager
fi
