#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Korvane need.
# Idempotent: packages already present are left alone, and apt is only asked when
# something is missing. Run as root on Debian 12 (or through sudo).
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

packages=(
    g++ make cmake pkg-config ccache
    juce-modules-source
    libjack-jackd2-dev libasound2-dev
    libspdlog-dev libfmt-dev nlohmann-json3-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev zlib1g-dev
    libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
    libxcursor-dev libxext-dev libxtst-dev libgtk-3-dev libwebkit2gtk-4.0-dev libcurl4-openssl-dev
    # what libnode needs at run time when it is unpacked by hand below
    libbrotli1 libc-ares2 libicu72 libnghttp2-14 libssl3 libuv1 zlib1g
    # running and testing for real, headless
    xvfb xauth jackd2 lilv-utils jalv lv2-dev sordi imagemagick valgrind
    # the LV2 test host
    liblilv-dev
    # the RealtimeSanitizer build: its run-time library, linked into GCC-built
    # programs, and the symbolizer that names the frames of its reports
    libclang-rt-22-dev llvm
    # the sampler's peer in the benchmarks (benchmarks/sampler-vs-fluidsynth.sh)
    fluidsynth timgm6mb-soundfont
)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

updated=0
apt_update_once() {
    if [ "$updated" -eq 0 ]; then
        as_root apt-get update
        updated=1
    fi
}

if [ "${#missing[@]}" -gt 0 ]; then
    apt_update_once
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

# V8 comes from Debian's libnode. Another nodejs package (for example one from
# nodesource) can block libnode-dev; then both packages are unpacked into the
# git-ignored folder .deps/libnode, where CMake looks as well.
if ! dpkg-query -W -f='${Status}' libnode-dev 2>/dev/null | grep -q "install ok installed"; then
    if [ ! -f "$top/.deps/libnode/usr/lib/x86_64-linux-gnu/libnode.so.108" ]; then
        # A simulated install that would remove anything (the other nodejs) counts as blocked.
        if sim="$(apt-get install -s libnode-dev 2>/dev/null)" && ! grep -q '^Remv' <<<"$sim"; then
            apt_update_once
            as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends libnode-dev
        else
            apt_update_once
            dl="$top/.deps/download"
            rm -rf "$dl" && mkdir -p "$dl"
            (cd "$dl" && apt-get download libnode108 libnode-dev)
            mkdir -p "$top/.deps/libnode"
            for deb in "$dl"/*.deb; do dpkg -x "$deb" "$top/.deps/libnode"; done
            rm -rf "$dl"
        fi
    fi
fi

# Fonts and other web assets come from npm, each folder under resources/ with its
# own package.json and lock file (the fonts, the code editor page);
# node_modules stays out of the repository and the build copies from it.
if ! command -v npm >/dev/null 2>&1; then
    apt_update_once
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends npm
fi
for dir in "$top/resources/fonts" "$top/resources/codeeditor"; do
    stamp="$dir/node_modules/.package-lock.json"
    if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
        (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts)
    fi
done
