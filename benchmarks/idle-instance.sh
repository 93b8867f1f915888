#!/usr/bin/env bash
# What an idle plug-in instance costs its host: jalv with Korvane's LV2 plug-in
# (no notes, no editor) beside the same jalv with a plug-in that does next to
# nothing (our own null plug-in with the same MIDI ports, which the benchmarks
# build), on a JACK dummy server of its own (44.1 kHz, 512-frame periods). Each figure is the processor time (user + system, every thread) of
# the jalv process over SECONDS (default 10) after SETTLE seconds (default 5),
# in percent of one core. The rounds alternate (Korvane, other, Korvane, ...)
# and the median of ROUNDS (default 3) is printed, so that the machine's other
# load falls on both alike.
#
#   benchmarks/idle-instance.sh [BUILD_FOLDER_OR_BUNDLE...]
#
# Every build folder's plug-in (FOLDER/lv2/Korvane.lv2, or a Korvane.lv2 bundle
# named itself) is measured in the same rounds (a before and an after build
# side by side). The null plug-in comes from the first build folder
# (build/lv2/KorvaneNull.lv2); EMPTY_PLUGIN names another installed one.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
builds=("$@")
[ "${#builds[@]}" -gt 0 ] || builds=("$top/build")
seconds="${SECONDS_MEASURED:-10}"
settle="${SETTLE:-5}"
rounds="${ROUNDS:-3}"
empty="${EMPTY_PLUGIN:-https://korvane.org/lv2/null}"
uri="https://korvane.org/lv2/korvane"
ticks=$(getconf CLK_TCK)

command -v jalv >/dev/null || { echo "jalv is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
bundles=()
for b in "${builds[@]}"; do
    bundle="$b/lv2/Korvane.lv2"
    [ -f "$bundle/manifest.ttl" ] || bundle="$b"
    [ -f "$bundle/manifest.ttl" ] && [ -f "$bundle/libKorvane.so" ] ||
        { echo "no Korvane LV2 bundle in $b: build KorvaneLV2_LV2 first" >&2; exit 1; }
    bundles+=("$(cd "$bundle/.." && pwd)")
done
null_path=""
if [ -z "${EMPTY_PLUGIN:-}" ]; then
    [ -f "${builds[0]}/lv2/KorvaneNull.lv2/korvane-null.so" ] ||
        { echo "no null plug-in in ${builds[0]}/lv2: build korvane-null-lv2 first" >&2; exit 1; }
    null_path="$(cd "${builds[0]}/lv2" && pwd)"
fi
LV2_PATH="$null_path:/usr/lib/lv2:/usr/local/lib/lv2:/usr/lib/x86_64-linux-gnu/lv2" lv2ls | grep -qx "$empty" ||
    { echo "no LV2 plug-in $empty (EMPTY_PLUGIN names another)" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-idle-instance.XXXXXX")"
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
    rm -rf "$work"
    rm -f /dev/shm/jack_sem.*_korvane-idle-$$_* 2>/dev/null || true
}
trap cleanup EXIT
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
unset DISPLAY
export JACK_NO_AUDIO_RESERVATION=1 JACK_DEFAULT_SERVER="korvane-idle-$$"

# jalv reads commands from its input: one that never sends any and stays open.
mkfifo "$work/input"
exec 3<>"$work/input"

jackd -n "$JACK_DEFAULT_SERVER" --no-realtime -d dummy -r 44100 -p 512 >"$work/jackd.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; ++i)); do jack_lsp 2>/dev/null | grep -q '^system:' && break; sleep 0.1; done
jack_lsp 2>/dev/null | grep -q '^system:' || { echo "the JACK server did not start" >&2; cat "$work/jackd.log" >&2; exit 1; }

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# Percent of a core that `jalv URI` takes, with LV2_PATH=$1.
measure() {
    local path=$1 plugin=$2 pid before after
    LV2_PATH="$path:/usr/lib/lv2:/usr/local/lib/lv2:/usr/lib/x86_64-linux-gnu/lv2" \
        jalv -n "idle-$RANDOM" "$plugin" <"$work/input" >"$work/jalv.log" 2>&1 &
    pid=$!
    pids+=("$pid")
    sleep "$settle"
    kill -0 "$pid" 2>/dev/null || { echo "jalv with $plugin ended:" >&2; tail -n 20 "$work/jalv.log" >&2; exit 1; }
    before=$(cpu_ticks "$pid")
    sleep "$seconds"
    after=$(cpu_ticks "$pid")
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    awk -v a="$before" -v b="$after" -v t="$ticks" -v s="$seconds" 'BEGIN { printf "%.2f\n", (b - a) * 100 / t / s }'
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

for ((r = 1; r <= rounds; ++r)); do
    for i in "${!bundles[@]}"; do measure "${bundles[$i]}" "$uri" >>"$work/korvane-$i"; done
    measure "$null_path" "$empty" >>"$work/empty"
done

echo "percent of a core, median of $rounds rounds of ${seconds} s (load: $(cut -d' ' -f1-3 /proc/loadavg))"
for i in "${!bundles[@]}"; do
    printf '%-60s %s  (%s)\n' "Korvane, ${builds[$i]}" "$(median <"$work/korvane-$i")" "$(tr '\n' ' ' <"$work/korvane-$i")"
done
printf '%-60s %s  (%s)\n' "$empty" "$(median <"$work/empty")" "$(tr '\n' ' ' <"$work/empty")"
