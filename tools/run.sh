#!/usr/bin/env bash
# Runs the main job: the rack with a demo catalog of the project's own example effects served
# from 127.0.0.1. The rack itself is not built yet: for now this installs the dependencies and
# builds what exists, then says so.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
bash tools/setup.sh
build="${QUORVANE_BUILD_DIR:-$here/build}"
cmake -S . -B "$build" -G Ninja -DQUORVANE_DEV_ORIGINS=ON
cmake --build "$build" --parallel "$(nproc)"
echo "[run] The rack plug-in and its demo are not built yet (see README.md, \"Status\")." >&2
exit 1
