// The framework's small algorithms, run in the real page.
const { test, expect } = require('../fixtures');

// A 16-bit PCM WAV file: `frames` samples per channel, each channel from `fn(i, channel)`.
function wav(rate, channels, frames, fn) {
  const data = frames * channels * 2;
  const b = Buffer.alloc(44 + data);
  b.write('RIFF', 0); b.writeUInt32LE(36 + data, 4); b.write('WAVEfmt ', 8);
  b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20); b.writeUInt16LE(channels, 22);
  b.writeUInt32LE(rate, 24); b.writeUInt32LE(rate * channels * 2, 28); b.writeUInt16LE(channels * 2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(data, 40);
  for (let i = 0; i < frames; i++) {
    for (let c = 0; c < channels; c++) b.writeInt16LE(Math.round(fn(i, c) * 32767), 44 + (i * channels + c) * 2);
  }
  return [...b];
}

test('the framework of the page', async ({ page, orbalt }) => {
  await page.goto(orbalt.url);
  await expect(page.locator('.login-card')).toBeVisible();

  const cases = await page.evaluate(() => ({
    gsm161: smsParts('a'.repeat(161)),
    gsm160: smsParts('a'.repeat(160)),
    cyr70: smsParts('я'.repeat(70)),
    cyr71: smsParts('я'.repeat(71)),
    euro: smsParts('€'),
    ext: smsParts('{}'),
    emoji: smsParts('😀'),
    letters: [0, 1, 25, 26, 27, 51, 52, 701, 702].map(colLetter),
    noDigits: guessCol([['name', 'phone'], ['Анна', 'нет'], ['Борис', '12-34']]),
    second: guessCol([['name', 'phone'], ['Анна', '+374 91 234567'], ['Борис', '091234567'], ['1234567890', 'x']]),
    tie: guessCol([['a', 'b'], ['12345678', '87654321']]),
    headerOnly: guessCol([['12345678901', 'x']]),
    window: windowFields().value(),
    skipped: skippedText({ 'нет номера': 2, 'дубль': 1 }) + '|' + skippedText({}),
  }));
  expect(cases.gsm161).toEqual({ count: 161, parts: 2, ucs2: false });
  expect(cases.gsm160).toEqual({ count: 160, parts: 1, ucs2: false });
  expect(cases.cyr70).toEqual({ count: 70, parts: 1, ucs2: true });
  expect(cases.cyr71).toEqual({ count: 71, parts: 2, ucs2: true });
  expect(cases.euro).toEqual({ count: 2, parts: 1, ucs2: false });
  expect(cases.ext).toEqual({ count: 4, parts: 1, ucs2: false });
  expect(cases.emoji).toEqual({ count: 2, parts: 1, ucs2: true });
  expect(cases.letters).toEqual(['A', 'B', 'Z', 'AA', 'AB', 'AZ', 'BA', 'ZZ', 'AAA']);
  expect(cases.noDigits).toBe(0);
  expect(cases.second).toBe(1);
  expect(cases.tie).toBe(0);
  expect(cases.headerOnly).toBe(0);
  expect(cases.window).toEqual({ start_at: '0001-01-01T00:00:00Z', hour_from: '10:00', hour_to: '20:00' });
  expect(cases.skipped).toBe(' Пропущено — нет номера: 2, дубль: 1.|');

  const files = {
    silent: wav(8000, 1, 4000, () => 0),
    quiet: wav(8000, 1, 8000, (i) => 0.01 * Math.sin((2 * Math.PI * 440 * i) / 8000)),
    stereo: wav(44100, 2, 44100, (i, c) => (c ? 0.3 : 0.5) * Math.sin((2 * Math.PI * 300 * i) / 44100)),
  };
  const out = await page.evaluate(async (files) => {
    const res = {};
    for (const [name, bytes] of Object.entries(files)) {
      const r = await toWav8k(new Uint8Array(bytes).buffer);
      const v = new DataView(r.wav.buffer);
      let peak = 0;
      for (let i = 44; i < r.wav.length; i += 2) peak = Math.max(peak, Math.abs(v.getInt16(i, true)));
      res[name] = {
        gain: r.gain, seconds: r.seconds, size: r.wav.length,
        riff: String.fromCharCode(...r.wav.slice(0, 4)), wave: String.fromCharCode(...r.wav.slice(8, 16)),
        riffSize: v.getUint32(4, true), format: v.getUint16(20, true), channels: v.getUint16(22, true),
        rate: v.getUint32(24, true), byteRate: v.getUint32(28, true), block: v.getUint16(32, true),
        bits: v.getUint16(34, true), dataTag: String.fromCharCode(...r.wav.slice(36, 40)), dataSize: v.getUint32(40, true), peak,
      };
    }
    return res;
  }, files);
  for (const r of Object.values(out)) {
    expect(r.riff).toBe('RIFF');
    expect(r.wave).toBe('WAVEfmt ');
    expect(r.dataTag).toBe('data');
    expect([r.format, r.channels, r.rate, r.byteRate, r.block, r.bits]).toEqual([1, 1, 8000, 16000, 2, 16]);
    expect(r.riffSize).toBe(r.size - 8);
    expect(r.dataSize).toBe(r.size - 44);
  }
  expect(out.silent.gain).toBe(1);
  expect(out.silent.peak).toBe(0);
  expect(out.silent.dataSize).toBe(8000);
  expect(out.quiet.gain).toBe(4);
  expect(out.quiet.peak).toBeLessThanOrEqual(Math.round(0.04 * 32767) + 2);
  expect(out.quiet.peak).toBeGreaterThan(Math.round(0.03 * 32767));
  expect(out.stereo.seconds).toBeCloseTo(1, 3);
  expect(out.stereo.dataSize).toBe(16000);
  expect(out.stereo.gain).toBeLessThan(4);
  // About -1 dBFS at the peak.
  expect(out.stereo.peak).toBeGreaterThan(0.85 * 32767);
  expect(out.stereo.peak).toBeLessThanOrEqual(Math.round(0.89 * 32767) + 1);
});
