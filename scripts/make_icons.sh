#!/usr/bin/env bash
# Draws the launcher icon from the app bar's logo (the ZELK mark over EX on the bar's black, in a
# rounded square) and writes it at the hicolor theme's usual sizes into assets/icons. Run it again
# only when the logo changes; the PNGs are committed so a build needs no imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."
logo=assets/zelk_programmer_ex_appbar.png
out=assets/icons
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The logo's letters: ZELK at the left, EX near the right end (white text between them is left out).
convert "$logo" -crop 140x64+0+0 +repage -trim +repage -filter Lanczos -resize 196x "$tmp/zelk.png"
convert "$logo" -crop 80x64+488+0 +repage -trim +repage -filter Lanczos -resize 86x "$tmp/ex.png"
convert -size 256x256 xc:none -fill black -draw 'roundrectangle 8,8 247,247 40,40' "$tmp/base.png"
convert "$tmp/base.png" \
  "$tmp/zelk.png" -gravity center -geometry +0-26 -composite \
  "$tmp/ex.png" -gravity center -geometry +0+40 -composite \
  -strip "$tmp/icon256.png"

for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$out/${size}x${size}"
  convert "$tmp/icon256.png" -filter Lanczos -resize "${size}x${size}" -strip \
    -define png:exclude-chunks=date,time "$out/${size}x${size}/zelk-servo-programmer.png"
done
