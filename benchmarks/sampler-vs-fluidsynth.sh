#!/usr/bin/env bash
# The sampler's cost beside FluidSynth's: both render the same N sustained notes
# offline, once for LONG and once for SHORT seconds, and the CPU time of the
# whole process (every thread, user and system) of the short render is taken
# from the long one's, which leaves what the notes cost. Printed per voice and
# output sample, with the ratio Korvane / FluidSynth.
#
#   benchmarks/sampler-vs-fluidsynth.sh [BUILD_FOLDER] [VOICES...]
#
# (KORVANE_RUN names another korvane-run, for a before-and-after comparison.)
# FluidSynth: Debian's fluidsynth with TimGM6mb (timgm6mb-soundfont), reverb and
# chorus off, the drawbar organ (one voice per sustained note, checked below),
# samples in memory, its default 4-point interpolation and filter per voice.
# Korvane: korvane-run, one sampler per 16 notes with a 16-bit mono WAV that
# streams from disk, each note a semitone apart so every voice interpolates.
# Each figure is the least of REPEATS runs (default 3): the machine's other
# load only ever adds time.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$top/build}"
shift || true
voices=("$@")
[ "${#voices[@]}" -gt 0 ] || voices=(16 32 64)

long="${LONG:-61}"
short="${SHORT:-1}"
repeats="${REPEATS:-3}"
rate=44100
program=16
soundfont="${SOUNDFONT:-/usr/share/sounds/sf2/TimGM6mb.sf2}"
runner="${KORVANE_RUN:-$build/bin/korvane-run}"

command -v fluidsynth >/dev/null || { echo "fluidsynth is not installed (scripts/setup.sh installs it)" >&2; exit 1; }
[ -f "$soundfont" ] || { echo "no sound font at $soundfont (scripts/setup.sh installs timgm6mb-soundfont)" >&2; exit 1; }
[ -x "$runner" ] || { echo "no korvane-run in $build/bin: build first" >&2; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/korvane-vs-fluidsynth.XXXXXX")"
trap 'rm -rf "$work"' EXIT
# korvane-run may write settings: keep them out of the user's home.
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_CACHE_HOME="$work/home/.cache" XDG_DATA_HOME="$work/home/.local/share"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
unset DISPLAY

# Little-endian integers and MIDI variable-length numbers, as printf escapes.
le() { local value=$1 bytes=$2 out="" i; for ((i = 0; i < bytes; ++i)); do out+=$(printf '\\x%02x' $(((value >> (8 * i)) & 255))); done; printf '%s' "$out"; }
be() { local value=$1 bytes=$2 out="" i; for ((i = bytes - 1; i >= 0; --i)); do out+=$(printf '\\x%02x' $(((value >> (8 * i)) & 255))); done; printf '%s' "$out"; }
vlq() {
    local value=$1 out
    out=$(printf '\\x%02x' $((value & 127)))
    while ((value >>= 7)); do out=$(printf '\\x%02x' $(((value & 127) | 128)))"$out"; done
    printf '%s' "$out"
}

# A 16-bit mono WAV of noise, longer than the longest render.
sound="$work/noise.wav"
frames=$(((long + 2) * rate))
{
    printf '%b' "RIFF$(le $((36 + frames * 2)) 4)WAVEfmt $(le 16 4)$(le 1 2)$(le 1 2)$(le $rate 4)$(le $((rate * 2)) 4)$(le 2 2)$(le 16 2)data$(le $((frames * 2)) 4)"
    head -c $((frames * 2)) /dev/urandom
} >"$sound"

# Notes 24, 25, ... on channel 1, held from the start for `seconds`.
midi_file() {
    local notes=$1 seconds=$2 file=$3 events="" k
    events+="$(vlq 0)\\xc0$(printf '\\x%02x' $program)"
    for ((k = 0; k < notes; ++k)); do events+="$(vlq 0)\\x90$(printf '\\x%02x' $((24 + k)))\\x64"; done
    # 120 bpm, 480 ticks a beat: 960 ticks a second.
    events+="$(vlq $((seconds * 960)))\\x80\\x18\\x00"
    for ((k = 1; k < notes; ++k)); do events+="$(vlq 0)\\x80$(printf '\\x%02x' $((24 + k)))\\x00"; done
    events+="$(vlq 0)\\xff\\x2f\\x00"
    local length
    length=$(printf '%b' "$events" | wc -c)
    printf '%b' "MThd$(be 6 4)$(be 0 2)$(be 1 2)$(be 480 2)MTrk$(be "$length" 4)$events" >"$file"
}

# One sampler per 16 notes, each answering its own 16 keys, its root in their middle.
korvane_script() {
    local notes=$1 file=$2 s
    {
        echo "korvane.Settings.executionTimeout = 1000;"
        for ((s = 0; s * 16 < notes; ++s)); do
            cat <<EOF
{
    const sound = new korvane.Sound('$sound');
    sound.lowKey = $((24 + 16 * s)); sound.highKey = $((39 + 16 * s)); sound.rootKey = $((32 + 16 * s));
    sound.attack = 0; sound.decay = 0; sound.sustain = 1; sound.release = 0;
    const sampler = new korvane.Sampler();
    sampler.sounds = [sound];
    korvane.graph.add(sampler);
    korvane.graph.connect(korvane.graph.midiIn, sampler.midiIn);
}
EOF
        done
    } >"$file"
}

# The least CPU time (user + system, seconds) of `repeats` runs of a command.
cpu_seconds() {
    local best="" t
    for ((r = 0; r < repeats; ++r)); do
        t=$( { TIMEFORMAT='%U %S'; time "$@" >/dev/null 2>&1; } 2>&1 | awk '{ print $1 + $2 }')
        best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
    done
    echo "$best"
}

fluidsynth_render() {
    fluidsynth -n -i -q -R 0 -C 0 -r $rate -o synth.polyphony=512 -o audio.period-size=512 \
        -T raw -F /dev/null "$soundfont" "$1"
}

korvane_render() {
    local script=$1 seconds=$2 notes=$3 k events=()
    for ((k = 0; k < notes; ++k)); do events+=(--event "0:90$(printf '%02x' $((24 + k)))64"); done
    "$runner" --render "$seconds" --rate $rate --block 512 "${events[@]}" "$script"
}

# FluidSynth's voices for the notes after a second, through its shell.
fluidsynth_voice_count() {
    local notes=$1 k
    {
        printf 'prog 0 %d\n' $program
        for ((k = 0; k < notes; ++k)); do printf 'noteon 0 %d 100\n' $((24 + k)); done
        sleep 2
        printf 'voice_count\nquit\n'
    } | fluidsynth -n -a file -o audio.file.name=/dev/null -R 0 -C 0 -o synth.polyphony=512 "$soundfont" 2>/dev/null \
        | sed -n 's/.*voice_count: *//p'
}

printf '%-7s %-22s %-22s %s\n' voices "FluidSynth ns/voice/s" "Korvane ns/voice/s" "ratio"
for n in "${voices[@]}"; do
    midi_file "$n" "$long" "$work/long.mid"
    midi_file "$n" "$short" "$work/short.mid"
    korvane_script "$n" "$work/main-$n.js"

    count=$(fluidsynth_voice_count "$n")
    [ "$count" = "$n" ] || echo "warning: FluidSynth plays $count voices for $n notes" >&2

    f_long=$(cpu_seconds fluidsynth_render "$work/long.mid")
    f_short=$(cpu_seconds fluidsynth_render "$work/short.mid")
    k_long=$(cpu_seconds korvane_render "$work/main-$n.js" "$long" "$n")
    k_short=$(cpu_seconds korvane_render "$work/main-$n.js" "$short" "$n")

    awk -v n="$n" -v fl="$f_long" -v fs="$f_short" -v kl="$k_long" -v ks="$k_short" -v s=$((long - short)) -v rate=$rate 'BEGIN {
        samples = n * s * rate
        f = (fl - fs) * 1e9 / samples
        k = (kl - ks) * 1e9 / samples
        printf "%-7d %-22.1f %-22.1f %.2f\n", n, f, k, (f > 0 ? k / f : 0)
    }'
done
