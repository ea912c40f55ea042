#!/usr/bin/env bash
# Installs what is missing, builds Kelvadon into ./build (or $KELVADON_BUILD_DIR) and starts
# it; arguments go to the program (its only one is the path of a settings file).
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$repo/scripts/setup.sh" build
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVADON_TESTS=OFF \
    "${cmake_extra[@]}"
fi
cmake --build "$build" --target kelvadon -j "$jobs"
exec "$build/kelvadon" "$@"
