#!/usr/bin/env bash
# Installs what the build needs from Debian's packages; skips what is already there.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config qt6-base-dev qt6-base-dev-tools
          qcoro-qt6-dev libserialport-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev
          xvfb xauth fonts-noto-cjk fonts-material-design-icons-iconfont imagemagick binutils
          ccache qt6-httpserver-dev openssl ser2net socat libxcb1-dev desktop-file-utils)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Another installer may hold the package manager's lock (automatic updates after start-up).
  source "$(dirname "$0")/wait_for_package_manager.sh"
  zelk_wait_for_package_manager
  # apt itself waits for the lock too, should it be taken again between the check and the install.
  $sudo apt-get -o DPkg::Lock::Timeout=300 update -qq
  $sudo apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
