#!/usr/bin/env bash
# Runs the main job: the rack, with a demo catalog of the project's own example effects and
# synthesizer served from 127.0.0.1 in place of the maker's content server.
#
#   With a display: the Standalone rack (the effect; QUORVANE_RUN_ROLE=instrument for the instrument).
#   Without one (or with QUORVANE_RUN_MODE=headless): the headless host plays a demo WAV through
#   the demo chain and says where the output went.
#   The instrument role, in both modes, first plays the demo song (a MIDI file) through the demo
#   synthesizer and the demo chain with the headless host and says where the output went.
#
# Settings: QUORVANE_BUILD_DIR (default ./build), QUORVANE_JOBS (default: all cores),
# QUORVANE_RUN_OUT (headless output folder, default <build>/demo/run).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
say() { printf '\033[1m[run]\033[0m %s\n' "$*"; }

bash tools/setup.sh
# ccache keys paths relative to the work tree, so every clone of the project shares one cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$here}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
build="${QUORVANE_BUILD_DIR:-$here/build}"
jobs="${QUORVANE_JOBS:-$(nproc)}"
mode="${QUORVANE_RUN_MODE:-}"
if [[ -z "$mode" ]]; then
  if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then mode=standalone; else mode=headless; fi
fi
role="${QUORVANE_RUN_ROLE:-effect}"
case "$role" in
  effect) app_target=QuorvaneOrlixFX_Standalone; app_name="Quorvane Orlix FX" ;;
  instrument) app_target=QuorvaneOrlix_Standalone; app_name="Quorvane Orlix" ;;
  *) echo "QUORVANE_RUN_ROLE must be effect or instrument, not \"$role\"" >&2; exit 2 ;;
esac

say "building in $build"
cmake -S . -B "$build" -G Ninja -DQUORVANE_DEV_ORIGINS=ON >/dev/null
targets=(demo_content)
if [[ "$mode" == standalone ]]; then targets+=("$app_target"); fi
if [[ "$mode" == headless || "$role" == instrument ]]; then targets+=(quorvane-host); fi
cmake --build "$build" --parallel "$jobs" --target "${targets[@]}"

# The demo catalog and its modules, on a port of the system's choosing.
site="$build/demo/site"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
origin="http://127.0.0.1:$port"
python3 -m http.server "$port" --bind 127.0.0.1 --directory "$site" >"$build/demo/server.log" 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  python3 -c "import urllib.request; urllib.request.urlopen('$origin/wasm/catalog.json', timeout=1)" 2>/dev/null && break
  sleep 0.1
done
export QUORVANE_CONTENT_ORIGIN="$origin"
export QUORVANE_WASM_CATALOG="$origin/wasm/catalog.json"
say "demo catalog: $QUORVANE_WASM_CATALOG"

out="${QUORVANE_RUN_OUT:-$build/demo/run}"
mkdir -p "$out"

# The instrument: the demo song through the synthesizer and the demo effects. A chain file names
# them in the demo catalog: restoring it fetches and opens each module, as a host restoring a saved
# project does.
play_song() {
  sed "s|@ORIGIN@|$origin|g" "$build/demo/demo-instrument-chain.xml.in" >"$out/demo-instrument-chain.xml"
  say "playing the demo song through the demo synthesizer and the demo chain (headless host)"
  "$build/host/quorvane-host" --type aumu --midi "$build/demo/demo-song.mid" --chain-in "$out/demo-instrument-chain.xml" \
    --out "$out/demo-song-output.wav" --state-out "$out/demo-instrument-state.bin"
  say "the song is in $out/demo-song-output.wav (MIDI: $build/demo/demo-song.mid, state chunk: $out/demo-instrument-state.bin)"
}

# The effect: a demo WAV through the demo chain of the three effects.
play_input() {
  sed "s|@ORIGIN@|$origin|g" "$build/demo/demo-chain.xml.in" >"$out/demo-chain.xml"
  # The demo input: four seconds of plucked notes, left and right a fifth apart.
  python3 - "$out/demo-input.wav" <<'PY'
import math, struct, sys, wave
rate, seconds = 48000, 4.0
notes = [(0.0, 220.0), (0.5, 277.18), (1.0, 329.63), (1.5, 440.0), (2.0, 329.63), (2.5, 277.18)]
frames = bytearray()
for i in range(int(rate * seconds)):
    t = i / rate
    left = right = 0.0
    for start, f in notes:
        if t >= start:
            env = math.exp(-4.0 * (t - start))
            left += 0.2 * env * math.sin(2 * math.pi * f * (t - start))
            right += 0.2 * env * math.sin(2 * math.pi * f * 1.5 * (t - start))
    frames += struct.pack('<hh', int(max(-1, min(1, left)) * 32767), int(max(-1, min(1, right)) * 32767))
with wave.open(sys.argv[1], 'wb') as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(rate); w.writeframes(bytes(frames))
PY
  say "playing the demo input through the demo chain (headless host)"
  "$build/host/quorvane-host" --type aufx --in "$out/demo-input.wav" --chain-in "$out/demo-chain.xml" \
    --out "$out/demo-output.wav" --state-out "$out/demo-state.bin"
  say "the processed audio is in $out/demo-output.wav (input: $out/demo-input.wav, state chunk: $out/demo-state.bin)"
}

if [[ "$role" == instrument ]]; then play_song; fi

if [[ "$mode" == standalone ]]; then
  app="$(find "$build/plugin" -path "*/Standalone/$app_name" -type f -perm -u+x | head -n 1)"
  [[ -n "$app" ]] || { echo "the Standalone $app_name was not built" >&2; exit 1; }
  say "opening $app_name (close its window to stop)"
  "$app"
  exit 0
fi

if [[ "$role" == effect ]]; then play_input; fi
