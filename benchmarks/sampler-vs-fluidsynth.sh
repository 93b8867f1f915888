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
# Keys 24 to 103 (which the sound font covers) hold 80 notes; the next 80 go on the next channel with the
# next velocity, which only their own samplers answer, and so on.
# Each figure is the least of REPEATS runs (default 3): the machine's other
# load only ever adds time. Every render must exit 0 and sound: each WAV is
# checked near its start and near its notes' end against a render of one voice
# (N voices sound about sqrt(N) times as loud, up to N times where keys repeat
# on other channels, within 6 dB); a failed check stops the script there.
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

# 16-bit mono WAVs of noise, longer than the longest render, one per sampler:
# samplers that shared one would play it in phase at the same pitch ratios.
frames=$(((long + 2) * rate))
most=1
for n in "${voices[@]}"; do ((n > most)) && most=$n; done
for ((c = 0; c * 16 < most; ++c)); do
{
    printf '%b' "RIFF$(le $((36 + frames * 2)) 4)WAVEfmt $(le 16 4)$(le 1 2)$(le 1 2)$(le $rate 4)$(le $((rate * 2)) 4)$(le 2 2)$(le 16 2)data$(le $((frames * 2)) 4)"
    head -c $((frames * 2)) /dev/urandom
} >"$work/noise-$c.wav"
done

# Note k's key, channel (from 0) and velocity.
note_key() { echo $((24 + $1 % 80)); }
note_channel() { echo $(($1 / 80)); }
note_velocity() { echo $((100 + $1 / 80)); }

# The notes, held from the start for `seconds`.
midi_file() {
    local notes=$1 seconds=$2 file=$3 events="" k c
    for ((c = 0; c <= $(note_channel $((notes - 1))); ++c)); do events+="$(vlq 0)$(printf '\\x%02x\\x%02x' $((0xc0 + c)) $program)"; done
    for ((k = 0; k < notes; ++k)); do
        events+="$(vlq 0)$(printf '\\x%02x\\x%02x\\x%02x' $((0x90 + $(note_channel $k))) "$(note_key $k)" "$(note_velocity $k)")"
    done
    # 120 bpm, 480 ticks a beat: 960 ticks a second.
    for ((k = 0; k < notes; ++k)); do
        events+="$(vlq $((k == 0 ? seconds * 960 : 0)))$(printf '\\x%02x\\x%02x\\x00' $((0x80 + $(note_channel $k))) "$(note_key $k)")"
    done
    events+="$(vlq 0)\\xff\\x2f\\x00"
    local length
    length=$(printf '%b' "$events" | wc -c)
    printf '%b' "MThd$(be 6 4)$(be 0 2)$(be 1 2)$(be 480 2)MTrk$(be "$length" 4)$events" >"$file"
}

# One sampler per 16 notes, each answering its own 16 keys at their velocity,
# its root in their middle.
korvane_script() {
    local notes=$1 file=$2 s low velocity
    {
        echo "korvane.Settings.executionTimeout = 1000;"
        for ((s = 0; s * 16 < notes; ++s)); do
            low=$(note_key $((16 * s)))
            velocity=$(note_velocity $((16 * s)))
            sound="$work/noise-$s.wav"
            cat <<EOF
{
    const sound = new korvane.Sound('$sound');
    sound.lowKey = $low; sound.highKey = $((low + 15)); sound.rootKey = $((low + 8));
    sound.lowVelocity = $velocity; sound.highVelocity = $velocity;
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

# The least CPU time (user + system, seconds) of `repeats` runs of a render,
# each of which must exit 0.
cpu_seconds() {
    local best="" t
    for ((r = 0; r < repeats; ++r)); do
        t=$( { TIMEFORMAT='%U %S'; time "$@" >"$work/render.log" 2>&1; } 2>&1) || {
            echo "a render failed: $*" >&2
            tail -n 20 "$work/render.log" >&2
            exit 1
        }
        t=$(awk '{ print $1 + $2 }' <<<"$t")
        best=$(awk -v a="$t" -v b="$best" 'BEGIN { print (b == "" || a < b) ? a : b }')
    done
    echo "$best"
}

fluidsynth_render() {
    fluidsynth -n -i -q -R 0 -C 0 -r $rate -o synth.polyphony=512 -o audio.period-size=512 \
        -T wav -O float -E little -F "$2" "$soundfont" "$1"
}

korvane_render() {
    local script=$1 seconds=$2 notes=$3 wav=$4 k events=()
    for ((k = 0; k < notes; ++k)); do
        events+=(--event "0:$(printf '%02x%02x%02x' $((0x90 + $(note_channel $k))) "$(note_key $k)" "$(note_velocity $k)")")
    done
    "$runner" --render "$seconds" --rate $rate --block 512 "${events[@]}" --wav "$wav" "$script"
}

level() { python3 "$top/benchmarks/wav-level.py" "$@"; }

# Checks a render of `notes` voices, `seconds` long, against the level of one
# voice: half a second near its start and near its notes' end. Prints the first.
# Independent voices add their power (notes times one voice's); the same key
# on several channels may add in phase (its count squared), as FluidSynth's
# organ tones can.
check_level() {
    local name=$1 wav=$2 seconds=$3 notes=$4 one=$5 in_phase=$6 at got first=""
    for at in 0.25 "$(awk -v s="$seconds" 'BEGIN { print (s > 1 ? s - 0.75 : 0.25) }')"; do
        got=$(level "$wav" "$at" "$(awk -v a="$at" 'BEGIN { print a + 0.5 }')") || exit 1
        awk -v l="$got" -v r="$one" -v n="$notes" -v p="$in_phase" 'BEGIN {
            low = r + 10 * log(n) / log(10)
            high = r + 10 * log(p ? in_phase_power(n) : n) / log(10)
            exit !(l != "nan" && l > low - 6 && l < high + 6) }
            function in_phase_power(n,   f, rest) { f = int(n / 80); rest = n % 80; return f ? rest * (f + 1) ^ 2 + (80 - rest) * f ^ 2 : n }' || {
            echo "$name plays $notes notes at $got dBFS after $at s, where one voice sounds at $one dBFS: not the sound of $notes voices" >&2
            exit 1
        }
        first=${first:-$got}
    done
    echo "$first"
}

# FluidSynth's voices for the notes after a second, through its shell.
fluidsynth_voice_count() {
    local notes=$1 k
    {
        for ((k = 0; k <= $(note_channel $((notes - 1))); ++k)); do printf 'prog %d %d\n' $k $program; done
        for ((k = 0; k < notes; ++k)); do printf 'noteon %d %d %d\n' "$(note_channel $k)" "$(note_key $k)" "$(note_velocity $k)"; done
        sleep 2
        printf 'voice_count\nquit\n'
    } | fluidsynth -n -a file -o audio.file.name=/dev/null -R 0 -C 0 -o synth.polyphony=512 "$soundfont" 2>/dev/null \
        | sed -n 's/.*voice_count: *//p'
}

# One voice of each, the level the checks start from.
midi_file 1 2 "$work/one.mid"
korvane_script 1 "$work/main-1.js"
cpu_seconds fluidsynth_render "$work/one.mid" "$work/one-f.wav" >/dev/null
cpu_seconds korvane_render "$work/main-1.js" 2 1 "$work/one-k.wav" >/dev/null
f_one=$(level "$work/one-f.wav" 0.25 1.75)
k_one=$(level "$work/one-k.wav" 0.25 1.75)

printf '%-7s %-22s %-22s %-6s %s\n' voices "FluidSynth ns/voice/s" "Korvane ns/voice/s" ratio "dBFS: FluidSynth, Korvane (one voice: $f_one, $k_one)"
for n in "${voices[@]}"; do
    midi_file "$n" "$long" "$work/long.mid"
    midi_file "$n" "$short" "$work/short.mid"
    korvane_script "$n" "$work/main-$n.js"

    count=$(fluidsynth_voice_count "$n")
    [ "$count" = "$n" ] || { echo "FluidSynth plays $count voices for $n notes" >&2; exit 1; }

    f_long=$(cpu_seconds fluidsynth_render "$work/long.mid" "$work/f-long.wav")
    f_level=$(check_level FluidSynth "$work/f-long.wav" "$long" "$n" "$f_one" 1)
    f_short=$(cpu_seconds fluidsynth_render "$work/short.mid" "$work/f-short.wav")
    check_level FluidSynth "$work/f-short.wav" "$short" "$n" "$f_one" 1 >/dev/null
    k_long=$(cpu_seconds korvane_render "$work/main-$n.js" "$long" "$n" "$work/k-long.wav")
    k_level=$(check_level Korvane "$work/k-long.wav" "$long" "$n" "$k_one" 0)
    k_short=$(cpu_seconds korvane_render "$work/main-$n.js" "$short" "$n" "$work/k-short.wav")
    check_level Korvane "$work/k-short.wav" "$short" "$n" "$k_one" 0 >/dev/null

    awk -v n="$n" -v fl="$f_long" -v fs="$f_short" -v kl="$k_long" -v ks="$k_short" -v s=$((long - short)) -v rate=$rate \
        -v lf="$f_level" -v lk="$k_level" 'BEGIN {
        samples = n * s * rate
        f = (fl - fs) * 1e9 / samples
        k = (kl - ks) * 1e9 / samples
        printf "%-7d %-22.1f %-22.1f %-6.2f %s, %s\n", n, f, k, (f > 0 ? k / f : 0), lf, lk
    }'
done
