#!/usr/bin/env bash
# Installs what is missing, builds Kelvadon and its tests into ./build (or $KELVADON_BUILD_DIR)
# with warnings as errors, and runs every test. Needs no display and no running services:
# widget tests use Qt's offscreen platform, the integration tests start their own Dovecot
# and aiosmtpd on loopback, and the tests under a window manager their own Xvfb and openbox.
# Server-backed tests fail here instead of skipping when a server (or Xvfb, openbox, xdotool)
# is missing. Then the same tests are built again with AddressSanitizer and
# UndefinedBehaviorSanitizer into ./build-sanitize (or $KELVADON_SANITIZE_BUILD_DIR) and run
# there; KELVADON_SANITIZE=0 skips that second run. Exits non-zero when anything fails.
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

if [[ "${KELVADON_SANITIZE:-1}" != 0 ]]; then
  sanitize_build=${KELVADON_SANITIZE_BUILD_DIR:-$repo/build-sanitize}
  # A debug build without optimisation compiles fastest. The two libraries are shared here:
  # instrumented, each test binary would otherwise carry its own 100 MB copy of them.
  cmake -S "$repo" -B "$sanitize_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELVADON_TESTS=ON \
    -DKELVADON_WERROR=ON -DKELVADON_SANITIZE=ON -DBUILD_SHARED_LIBS=ON "${cmake_extra[@]}"
  cmake --build "$sanitize_build" -j "$jobs"
  # Every report ends the test that caused it. Leaks inside the system libraries that Qt
  # loads (D-Bus, fontconfig, the GL and sound stacks) are not ours and are suppressed; a
  # small quarantine keeps the memory bounds of the tests meaningful. The tests that run the
  # program itself under a window manager stay out: D-Bus leaks there with a stack the
  # suppressions cannot name, and their code runs offscreen in the other tests.
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:quarantine_size_mb=16
  export LSAN_OPTIONS=suppressions=$repo/tests/support/sanitizer_leaks.supp:print_suppressions=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir "$sanitize_build" --output-on-failure --no-tests=error -j "$jobs" -E 'OnX11\.'

fi
