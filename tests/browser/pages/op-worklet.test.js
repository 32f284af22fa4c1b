// The workplace's two audio worklets as units: loaded into a plain page over a stub of the
// worklet scope, fed by hand and read back, so that every sample is the test's own.
const fs = require('fs');
const path = require('path');
const { test, expect, SOURCE } = require('../fixtures');

const WORKLET = fs.readFileSync(path.join(SOURCE, 'web', 'op', 'worklet.js'), 'utf8');

// The worklet scope: its global rate, the processor base with a port that keeps what is posted,
// and the registry.
const SCOPE = `
  var sampleRate = 48000;
  window.procs = {};
  class AudioWorkletProcessor {
    constructor() {
      const posted = [];
      this.port = { posted, onmessage: null, postMessage(m) { posted.push(m); } };
    }
  }
  function registerProcessor(name, cls) { window.procs[name] = cls; }
  // A player at the given rate, with helpers to feed it 16-bit frames and to read blocks of 128.
  window.player = (rate) => {
    sampleRate = rate;
    const p = new window.procs['orb-player']();
    return {
      send(values) { p.port.onmessage({ data: Int16Array.from(values).buffer }); },
      clear() { p.port.onmessage({ data: 'clear' }); },
      block(channels = 1) {
        const out = [Array.from({ length: channels }, () => new Float32Array(128))];
        p.process([[]], out);
        return out[0].map((c) => Array.from(c));
      },
    };
  };
`;

async function scope(page) {
  await page.setContent('<!doctype html><title>worklets</title>');
  await page.addScriptTag({ content: SCOPE });
  await page.addScriptTag({ content: WORKLET });
}

// The capture fed a ramp whose every sample tells its index: x[i] = (2i + 0.25) / 32767. The mean
// of a run of L samples from index a is then (2a + L - 0.75) / 32767, which the 16-bit frame keeps
// as 2a + L - 1; the run lengths come back from the frames one after the other.
function runs(pcm) {
  const out = [];
  let a = 0;
  for (const o of pcm) {
    const len = o - 2 * a + 1;
    out.push(len);
    a += len;
  }
  return out;
}

async function capture(page, rate, seconds) {
  return page.evaluate(({ rate, seconds }) => {
    sampleRate = rate;
    const c = new window.procs['orb-capture']();
    const total = Math.round(rate * seconds);
    // The quantum of an audio worklet.
    for (let at = 0; at < total; at += 128) {
      const block = new Float32Array(Math.min(128, total - at));
      for (let i = 0; i < block.length; i++) block[i] = (2 * (at + i) + 0.25) / 32767;
      c.process([[block]]);
    }
    // Without a microphone channel nothing comes.
    const before = c.port.posted.length;
    c.process([[]]);
    c.process([]);
    return {
      sizes: c.port.posted.map((m) => m.pcm.byteLength),
      pcm: c.port.posted.flatMap((m) => Array.from(new Int16Array(m.pcm))),
      levels: c.port.posted.map((m) => m.level),
      silentAfter: c.port.posted.length === before,
    };
  }, { rate, seconds });
}

test('capture at six times 8 kHz averages 6 samples per output sample', async ({ page }) => {
  await scope(page);
  const r = await capture(page, 48000, 0.25);
  // 0.25 s is 2000 samples at 8 kHz: 12 whole frames, the rest waits for the next.
  expect(r.sizes).toEqual(Array(12).fill(320));
  expect(new Set(runs(r.pcm))).toEqual(new Set([6]));
  expect(r.silentAfter).toBe(true);
  // The level is the loudest sample of its frame: the ramp's last one.
  r.levels.forEach((level, k) => {
    expect(level * 32767).toBeCloseTo(r.pcm[k * 160 + 159] + 0.25, 1);
  });
});

test('capture at 44.1 kHz averages runs of 5 and 6 samples', async ({ page }) => {
  await scope(page);
  const r = await capture(page, 44100, 0.25);
  expect(r.sizes.length).toBe(12);
  expect(r.sizes.every((s) => s === 320)).toBe(true);
  const lens = runs(r.pcm);
  expect(new Set(lens)).toEqual(new Set([5, 6]));
  // The runs keep to the true ratio: 1920 output samples take 1920 × 5.5125 input samples.
  const used = lens.reduce((a, b) => a + b, 0);
  expect(Math.abs(used - 1920 * 44100 / 8000)).toBeLessThanOrEqual(1);
});

test('capture clamps to full scale and keeps the level per frame', async ({ page }) => {
  await scope(page);
  const r = await page.evaluate(() => {
    sampleRate = 8000;
    const c = new window.procs['orb-capture']();
    const block = new Float32Array(160).fill(1.5);
    block.fill(-0.25, 80);
    c.process([[block]]);
    c.process([[new Float32Array(160).fill(0.5)]]);
    return c.port.posted.map((m) => ({ pcm: Array.from(new Int16Array(m.pcm)), level: m.level }));
  });
  expect(r.length).toBe(2);
  expect(r[0].pcm.slice(0, 80)).toEqual(Array(80).fill(32767));
  // Truncated towards zero: -0.25 × 32767 = -8191.75.
  expect(r[0].pcm.slice(80)).toEqual(Array(80).fill(-8191));
  expect(r[0].level).toBe(1);
  expect(r[1].level).toBe(0.5);
  expect(r[1].pcm).toEqual(Array(160).fill(16383));
});

test('the player starts once 60 ms wait, again after an underrun, and after clear', async ({ page }) => {
  await scope(page);
  const r = await page.evaluate(() => {
    const p = window.player(8000);
    const frame = (v) => Array(160).fill(v);
    const seen = {};
    p.send(frame(1000));
    p.send(frame(1000));
    seen.at40ms = p.block()[0];
    p.send(frame(1000));
    seen.at60ms = p.block()[0];
    // 480 - 128 = 352 wait: two more whole blocks of sound, then it runs dry.
    seen.next = p.block()[0];
    seen.next2 = p.block()[0];
    seen.dry = p.block()[0];
    seen.dryAgain = p.block()[0];
    // 40 ms more are not enough to start again.
    p.send(frame(2000));
    p.send(frame(2000));
    seen.refill40 = p.block()[0];
    p.send(frame(3000));
    seen.refill60 = p.block()[0];
    p.clear();
    seen.cleared = p.block()[0];
    p.send(frame(4000));
    p.send(frame(4000));
    seen.afterClear40 = p.block()[0];
    p.send(frame(5000));
    seen.afterClear60 = p.block(2);
    return seen;
  });
  const silence = Array(128).fill(0);
  const level = (v) => v / 32768;
  expect(r.at40ms).toEqual(silence);
  expect(r.at60ms).toEqual(Array(128).fill(level(1000)));
  expect(r.next).toEqual(Array(128).fill(level(1000)));
  expect(r.next2).toEqual(Array(128).fill(level(1000)));
  // 96 samples were left, the last one alone is not played.
  expect(r.dry.slice(0, 95)).toEqual(Array(95).fill(level(1000)));
  expect(r.dry.slice(95)).toEqual(Array(33).fill(0));
  expect(r.dryAgain).toEqual(silence);
  expect(r.refill40).toEqual(silence);
  expect(r.refill60[0]).toBeGreaterThan(0);
  expect(r.cleared).toEqual(silence);
  expect(r.afterClear40).toEqual(silence);
  // After clear the ring starts over with the newest sound, on every channel.
  expect(r.afterClear60[0]).toEqual(Array(128).fill(level(4000)));
  expect(r.afterClear60[1]).toEqual(r.afterClear60[0]);
});

test('the player skips to the newest 120 ms once more than 400 ms wait', async ({ page }) => {
  await scope(page);
  const r = await page.evaluate(() => {
    const frame = (k) => Array(160).fill(100 * (k + 1));
    // 400 ms waiting is still played from the start.
    const a = window.player(8000);
    for (let k = 0; k < 20; k++) a.send(frame(k));
    const kept = a.block()[0][0];
    // One frame more, and only the newest 960 samples are left: frames 15 to 20.
    const b = window.player(8000);
    for (let k = 0; k < 21; k++) b.send(frame(k));
    const blocks = [];
    for (let i = 0; i < 9; i++) blocks.push(...b.block()[0]);
    return { kept, skipped: blocks };
  });
  expect(r.kept).toBe(100 / 32768);
  const want = [];
  for (let k = 15; k <= 20; k++) want.push(...Array(160).fill(100 * (k + 1) / 32768));
  // 960 samples, of which the last is never played alone.
  expect(r.skipped.slice(0, 959)).toEqual(want.slice(0, 959));
  expect(r.skipped.slice(959)).toEqual(Array(9 * 128 - 959).fill(0));
});

test('the player interpolates between the samples of the ring', async ({ page }) => {
  await scope(page);
  const r = await page.evaluate(() => {
    // At 16 kHz every other output sample lies half-way between two of the ring.
    const p = window.player(16000);
    p.send(Array.from({ length: 480 }, (_, i) => 64 * i));
    return p.block()[0];
  });
  expect(r).toEqual(Array.from({ length: 128 }, (_, i) => (32 * i) / 32768));
});
