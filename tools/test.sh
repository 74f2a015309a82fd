#!/usr/bin/env bash
# Runs every test on this machine from nothing: installs and builds what is missing
# (tools/setup.sh), builds the project with its tests, and runs them all through CTest under a
# virtual display (web views need one). Extra arguments go to ctest (for example -R Catalog).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

bash tools/setup.sh
# ccache keys paths relative to the work tree, so every clone of the project shares one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"

build="${QUORVANE_BUILD_DIR:-$here/build}"
jobs="${QUORVANE_JOBS:-$(nproc)}"
echo "[test] configuring and building in $build"
cmake -S . -B "$build" -G Ninja -DQUORVANE_BUILD_TESTS=ON -DQUORVANE_DEV_ORIGINS=ON
cmake --build "$build" --parallel "$jobs"

echo "[test] running the tests"
# Tests set their own HOME; keep the machine's display, if any, out of their way.
unset DISPLAY WAYLAND_DISPLAY
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 600 "$@"
