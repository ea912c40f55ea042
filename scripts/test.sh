#!/usr/bin/env bash
# Installs what is missing, builds Kelvadon and its tests into ./build (or $KELVADON_BUILD_DIR)
# with warnings as errors, and runs every test. Needs no display and no running services:
# widget tests use Qt's offscreen platform, the integration tests start their own Dovecot
# and aiosmtpd on loopback, and the tests under a window manager their own Xvfb and openbox.
# Server-backed tests fail here instead of skipping when a server (or Xvfb, openbox, xdotool)
# is missing. Exits non-zero when anything fails.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

bash "$repo/scripts/setup.sh" test
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVADON_TESTS=ON \
  -DKELVADON_WERROR=ON "${cmake_extra[@]}"
cmake --build "$build" -j "$jobs"

export QT_QPA_PLATFORM=offscreen
export KELVADON_REQUIRE_SERVERS=1
if [[ -z "${XDG_RUNTIME_DIR:-}" ]]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs"
