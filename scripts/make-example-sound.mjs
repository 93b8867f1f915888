#!/usr/bin/env node
// Writes the examples' sounds and MIDI file, so the project owns every sample
// of them: each is made from a few sine waves, noise and decays. The files are
// committed; run this again only to change them.
//   examples/*/pluck.wav  a plucked middle C (MIDI key 60), a quarter of a second
//   examples/drums/kick.wav, snare.wav, hat.wav  the drum kit
//   examples/midi-file/melody.mid  a short melody, one track
// Sounds are 16-bit mono at 44100 Hz.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const rate = 44100;
const top = join(dirname(fileURLToPath(import.meta.url)), "..");

function wav(samples) {
    const peak = samples.reduce((max, v) => Math.max(max, Math.abs(v)), 0);
    const data = Buffer.alloc(samples.length * 2);
    samples.forEach((v, i) => data.writeInt16LE(Math.round((v / peak) * 0.9 * 32767), i * 2));

    const header = Buffer.alloc(44);
    header.write("RIFF", 0, "ascii");
    header.writeUInt32LE(36 + data.length, 4);
    header.write("WAVE", 8, "ascii");
    header.write("fmt ", 12, "ascii");
    header.writeUInt32LE(16, 16);      // format chunk size
    header.writeUInt16LE(1, 20);       // integer PCM
    header.writeUInt16LE(1, 22);       // one channel
    header.writeUInt32LE(rate, 24);
    header.writeUInt32LE(rate * 2, 28); // bytes per second
    header.writeUInt16LE(2, 32);       // bytes per frame
    header.writeUInt16LE(16, 34);      // bits per sample
    header.write("data", 36, "ascii");
    header.writeUInt32LE(data.length, 40);
    return Buffer.concat([header, data]);
}

// A sound of `seconds`, each sample from `at(time)`, with a short fade in and out.
function sound(seconds, at) {
    const frames = Math.round(rate * seconds);
    const attack = Math.round(rate * 0.002);
    const fadeOut = Math.round(rate * 0.005);
    const samples = new Float64Array(frames);
    for (let i = 0; i < frames; ++i)
        samples[i] = at(i / rate) * Math.min(1, i / attack, (frames - 1 - i) / fadeOut);
    return samples;
}

// The same noise every time the script runs.
function noise(seed) {
    let state = seed >>> 0;
    return () => {
        state = (state * 1664525 + 1013904223) >>> 0;
        return state / 2147483648 - 1;
    };
}

const pitch = 440 * Math.pow(2, (60 - 69) / 12);
const pluck = wav(sound(0.25, (t) => {
    let value = 0;
    for (let harmonic = 1; harmonic <= 6; ++harmonic)
        value += Math.sin(2 * Math.PI * pitch * harmonic * t) * Math.exp(-t * (6 + 4 * harmonic)) / Math.pow(harmonic, 1.5);
    return value;
}));
for (const example of ["basic", "generative", "osc", "midi-file", "live-editing"])
    writeFileSync(join(top, "examples", example, "pluck.wav"), pluck);

// A kick: a sine falling from 150 Hz to 50 Hz.
let phase = 0;
const kick = sound(0.3, (t) => {
    phase += (2 * Math.PI * (50 + 100 * Math.exp(-t * 30))) / rate;
    return Math.sin(phase) * Math.exp(-t * 9);
});
const snareNoise = noise(38);
const snare = sound(0.2, (t) => (0.7 * snareNoise() + 0.5 * Math.sin(2 * Math.PI * 185 * t)) * Math.exp(-t * 22));
// A hat: the difference of successive noise samples, which keeps the highs.
const hatNoise = noise(42);
let last = 0;
const hat = sound(0.06, (t) => {
    const next = hatNoise();
    const value = next - last;
    last = next;
    return value * Math.exp(-t * 70);
});
writeFileSync(join(top, "examples", "drums", "kick.wav"), wav(kick));
writeFileSync(join(top, "examples", "drums", "snare.wav"), wav(snare));
writeFileSync(join(top, "examples", "drums", "hat.wav"), wav(hat));

// A standard MIDI file, format 0, 96 ticks a quarter note: a melody of eighth
// notes on channel 1.
function midiFile(notes) {
    const events = [];
    const length = (n) => {
        const bytes = [n & 0x7f];
        while ((n >>= 7) > 0)
            bytes.unshift((n & 0x7f) | 0x80);
        return bytes;
    };
    for (const key of notes)
        events.push(...length(0), 0x90, key, 100, ...length(48), 0x80, key, 0);
    events.push(...length(0), 0xff, 0x2f, 0x00); // end of track
    const header = Buffer.from([0x4d, 0x54, 0x68, 0x64, 0, 0, 0, 6, 0, 0, 0, 1, 0, 96]);
    const track = Buffer.alloc(8);
    track.write("MTrk", 0, "ascii");
    track.writeUInt32BE(events.length, 4);
    return Buffer.concat([header, track, Buffer.from(events)]);
}
writeFileSync(join(top, "examples", "midi-file", "melody.mid"), midiFile([60, 62, 64, 65, 67, 65, 64, 62]));
