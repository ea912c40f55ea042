# shellcheck shell=bash disable=SC2034
# Shared by run.sh and test.sh: the repository root, the build folder and ccache settings.
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KELVADON_BUILD_DIR:-$repo/build}
jobs=$(nproc 2>/dev/null || echo 2)

cmake_extra=()
if command -v ccache >/dev/null; then
  # Paths under the repository are hashed relative to it, so a clone elsewhere (CI) hits the
  # same cache.
  export CCACHE_BASEDIR=$repo CCACHE_NOHASHDIR=1
  cmake_extra+=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
