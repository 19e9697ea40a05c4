#!/usr/bin/env bash
# Builds the Debian package: a release tree of its own (build/package, installed under /usr), only
# the program, zelk-cli and its modules, then `cpack -G DEB`. Prints the package's path.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# dpkg-shlibdeps (dpkg-dev) computes the package's dependencies; CPack picks the files to give it
# with `file`.
if ! command -v dpkg-shlibdeps >/dev/null 2>&1 || ! command -v file >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends dpkg-dev file >/dev/null
fi
tree=build/package
launcher=()
if command -v ccache >/dev/null 2>&1; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
cmake --build "$tree" "$@"
rm -f "$tree"/zelk-servo-programmer_*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
ls "$PWD/$tree"/zelk-servo-programmer_*.deb
