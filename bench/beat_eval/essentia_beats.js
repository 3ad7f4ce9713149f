// Beat times of one track by Essentia's offline beat trackers (npm essentia.js), for the beat
// evaluation only: node essentia_beats.js MODULES_DIR multifeature|degara SAMPLES.f32
// SAMPLES.f32 holds the track as raw 32-bit float mono samples at 44.1 kHz (sox makes it).
// Prints one beat time in seconds a line.
"use strict";

const fs = require("fs");
const path = require("path");

const [modules, method, input] = process.argv.slice(2);
if (!modules || !["multifeature", "degara"].includes(method) || !input) {
  console.error("usage: essentia_beats.js MODULES_DIR multifeature|degara SAMPLES.f32");
  process.exit(2);
}
const { EssentiaWASM, Essentia } = require(path.join(modules, "essentia.js"));
const essentia = new Essentia(EssentiaWASM);
const bytes = fs.readFileSync(input);
const samples = new Float32Array(bytes.buffer, bytes.byteOffset, Math.floor(bytes.length / 4));
const signal = essentia.arrayToVector(samples);
const result = method === "multifeature"
  ? essentia.BeatTrackerMultiFeature(signal, 208, 40)
  : essentia.BeatTrackerDegara(signal, 208, 40);
const ticks = essentia.vectorToArray(result.ticks);
process.stdout.write(Array.from(ticks, (t) => t.toFixed(6)).join("\n") + (ticks.length ? "\n" : ""));
signal.delete();
