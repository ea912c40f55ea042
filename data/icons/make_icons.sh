#!/usr/bin/env bash
# Renders the program's icon (kelvadon.svg) into the PNG sizes of the hicolor theme that
# are kept beside it: hicolor/<size>x<size>/apps/kelvadon.png. Needs rsvg-convert
# (Debian's librsvg2-bin). Run it after changing the SVG and commit the PNGs.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
for size in 16 22 24 32 48 64 128 256; do
  mkdir -p "$here/hicolor/${size}x${size}/apps"
  rsvg-convert -w "$size" -h "$size" "$here/kelvadon.svg" \
    -o "$here/hicolor/${size}x${size}/apps/kelvadon.png"
done
