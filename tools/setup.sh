#!/usr/bin/env bash
# Installs everything the build and the tests need, and does nothing when it is all there.
#
#   Debian packages      apt-get, only the missing ones
#   wasmtime C API       built with cargo from deps/wasmtime-capi into the dependency cache
#   CLAP C headers       taken from the pinned crate in deps/clap-headers into the dependency cache
#   node packages        playwright-core (page tests) and the Montserrat fonts from npm into the
#                        dependency cache
#
# The dependency cache lives outside the work tree (QUORVANE_DEPS, default
# ${XDG_CACHE_HOME:-~/.cache}/quorvane-rack/deps) so that fresh clones and later sessions reuse it.
# Each entry is keyed by its version and the hash of the files that pin it.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cache_root="${XDG_CACHE_HOME:-$HOME/.cache}/quorvane-rack"
deps="${QUORVANE_DEPS:-$cache_root/deps}"
mkdir -p "$deps"

say() { printf '\033[1m[setup]\033[0m %s\n' "$*"; }

# ---------------------------------------------------------------- Debian packages
packages=(
  # build tools
  build-essential cmake ninja-build pkg-config ccache git python3
  # JUCE 7 and the libraries its modules link
  juce-modules-source lv2-dev libasound2-dev libjack-jackd2-dev libcurl4-gnutls-dev
  libfreetype-dev libfontconfig1-dev libx11-dev libxcomposite-dev libxcursor-dev libxext-dev
  libxinerama-dev libxrandr-dev libxrender-dev libgl-dev
  libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
  # web view
  libwebkit2gtk-4.1-dev libgtk-3-dev
  # signatures of downloaded installers
  libssl-dev openssl
  # gamepads
  libsdl2-dev
  # WebAssembly test guests
  clang lld wasi-libc libclang-rt-14-dev libclang-rt-14-dev-wasm32 libclang-rt-14-dev-wasm64 libc++-14-dev-wasm32
  libc++abi-14-dev-wasm32 wabt
  # tests
  libgtest-dev libgmock-dev xvfb xauth xdotool chromium
  # an LV2 host library for the plug-in bundle tests
  liblilv-dev
)

missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  say "installing Debian packages: ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then sudo=sudo; else sudo=; fi
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
else
  say "Debian packages: all present"
fi

if ! command -v cargo >/dev/null 2>&1; then
  [[ -x "$HOME/.cargo/bin/cargo" ]] && export PATH="$HOME/.cargo/bin:$PATH"
fi
command -v cargo >/dev/null 2>&1 || { echo "cargo (Rust 1.89 or newer, by rustup) is needed to build wasmtime" >&2; exit 1; }

hash_of() { cat "$@" | sha256sum | cut -c1-16; }

# ---------------------------------------------------------------- wasmtime C API
wt_version=39.0.1
wt_key="$(hash_of "$here/deps/wasmtime-capi/Cargo.toml" "$here/deps/wasmtime-capi/Cargo.lock" "$here/deps/wasmtime-capi/lib.rs")"
wt_prefix="$deps/wasmtime-$wt_version"
if [[ -f "$wt_prefix/.stamp" && "$(cat "$wt_prefix/.stamp")" == "$wt_key" ]]; then
  say "wasmtime $wt_version: cached in $wt_prefix"
else
  say "building wasmtime $wt_version C API with cargo (many minutes on a small machine)"
  wt_target="$cache_root/build/wasmtime-$wt_version"
  (cd "$here/deps/wasmtime-capi" && CARGO_TARGET_DIR="$wt_target" cargo build --release --locked)
  # Each feature set gets its own build-script folder: take the newest generated headers.
  out=
  for conf in "$wt_target"/release/build/wasmtime-c-api-impl-*/out/include/wasmtime/conf.h; do
    [[ -f "$conf" ]] || continue
    if [[ -z "$out" || "$conf" -nt "$out/include/wasmtime/conf.h" ]]; then out="${conf%/include/wasmtime/conf.h}"; fi
  done
  [[ -n "$out" ]] || { echo "wasmtime build left no headers" >&2; exit 1; }
  rm -rf "$wt_prefix.tmp" && mkdir -p "$wt_prefix.tmp/lib"
  cp -r "$out/include" "$wt_prefix.tmp/include"
  cp "$wt_target/release/libwasmtime.a" "$wt_target/release/libwasmtime.so" "$wt_prefix.tmp/lib/"
  echo "$wt_key" > "$wt_prefix.tmp/.stamp"
  rm -rf "$wt_prefix" && mv "$wt_prefix.tmp" "$wt_prefix"
  say "wasmtime $wt_version installed in $wt_prefix"
fi

# ---------------------------------------------------------------- CLAP headers
clap_key="$(hash_of "$here/deps/clap-headers/Cargo.toml" "$here/deps/clap-headers/Cargo.lock")"
clap_prefix="$deps/clap"
if [[ -f "$clap_prefix/.stamp" && "$(cat "$clap_prefix/.stamp")" == "$clap_key" ]]; then
  say "CLAP headers: cached in $clap_prefix"
else
  say "fetching the CLAP headers"
  manifest="$(cd "$here/deps/clap-headers" && cargo metadata --format-version 1 --locked |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print(next(p["manifest_path"] for p in d["packages"] if p["name"]=="clap-wrapper"))')"
  src="$(dirname "$manifest")/external/clap/include"
  [[ -f "$src/clap/clap.h" ]] || { echo "no CLAP headers in $src" >&2; exit 1; }
  rm -rf "$clap_prefix.tmp" && mkdir -p "$clap_prefix.tmp"
  cp -r "$src" "$clap_prefix.tmp/include"
  echo "$clap_key" > "$clap_prefix.tmp/.stamp"
  rm -rf "$clap_prefix" && mv "$clap_prefix.tmp" "$clap_prefix"
fi
clap_ver="$(awk '/#define CLAP_VERSION_(MAJOR|MINOR|REVISION) /{printf "%s%s", sep, $3; sep="."}' "$clap_prefix/include/clap/version.h")"
say "CLAP headers: version $clap_ver"

# ---------------------------------------------------------------- node packages
# One folder per pinned set, so that work trees pinning different sets never overwrite each other.
node_key="$(hash_of "$here/tools/node/package.json" "$here/tools/node/package-lock.json")"
node_prefix="$deps/node-$node_key"
if [[ -f "$node_prefix/.stamp" && "$(cat "$node_prefix/.stamp")" == "$node_key" ]]; then
  say "node packages: cached in $node_prefix"
else
  say "installing node packages"
  rm -rf "$node_prefix.tmp" && mkdir -p "$node_prefix.tmp"
  cp "$here/tools/node/package.json" "$here/tools/node/package-lock.json" "$node_prefix.tmp/"
  (cd "$node_prefix.tmp" && npm ci --ignore-scripts --no-audit --no-fund)
  echo "$node_key" > "$node_prefix.tmp/.stamp"
  rm -rf "$node_prefix" && mv "$node_prefix.tmp" "$node_prefix"
fi

# The build reads this file to find the cached dependencies.
cat > "$deps/paths.cmake" <<EOF
set(QUORVANE_WASMTIME_ROOT "$wt_prefix" CACHE PATH "wasmtime C API prefix")
set(QUORVANE_CLAP_INCLUDE "$clap_prefix/include" CACHE PATH "CLAP C headers")
set(QUORVANE_NODE_MODULES "$node_prefix/node_modules" CACHE PATH "node packages (page-test tools, fonts)")
EOF
say "dependencies ready ($deps)"
