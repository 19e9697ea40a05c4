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
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
