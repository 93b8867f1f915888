#!/usr/bin/env node
// Writes examples/basic/pluck.wav, the example's sound: a plucked middle C
// (MIDI key 60), a quarter of a second long, 16-bit mono at 44100 Hz. It is
// made from a few decaying harmonics, so the project owns every sample of it.
// The file is committed; run this again only to change the sound.
import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const rate = 44100;
const frames = rate / 4;
const pitch = 440 * Math.pow(2, (60 - 69) / 12);
const attack = Math.round(rate * 0.002);
const fadeOut = Math.round(rate * 0.005);

const samples = new Float64Array(frames);
for (let i = 0; i < frames; ++i) {
    const t = i / rate;
    let value = 0;
    for (let harmonic = 1; harmonic <= 6; ++harmonic)
        value += Math.sin(2 * Math.PI * pitch * harmonic * t) * Math.exp(-t * (6 + 4 * harmonic)) / Math.pow(harmonic, 1.5);
    const envelope = Math.min(1, i / attack, (frames - 1 - i) / fadeOut);
    samples[i] = value * envelope;
}

const peak = samples.reduce((max, v) => Math.max(max, Math.abs(v)), 0);
const data = Buffer.alloc(frames * 2);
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

const top = join(dirname(fileURLToPath(import.meta.url)), "..");
writeFileSync(join(top, "examples", "basic", "pluck.wav"), Buffer.concat([header, data]));
