// The workplace as the operator's headset: real calls between the page's softphone and a baresip
// phone, with the key tones of a fake microphone going one way and baresip's going the other.
// The machine has no sound card, so the page plays into Chromium's fake output.
const os = require('os');
const path = require('path');
const config = require('../playwright.config');
const { test, expect, opLogin } = require('../fixtures');
const { Baresip, keyTones, keysIn, pcmOf } = require('../baresip');

// The browser's microphone plays the key 5 over and over.
const MIC = keyTones(path.join(os.tmpdir(), 'orbalt-op-mic-' + process.pid + '.wav'), '5', { rate: 48000, seconds: 20 });
test.use({
  launchOptions: Object.assign({}, config.use.launchOptions, {
    args: [...config.use.launchOptions.args, '--use-file-for-fake-audio-capture=' + MIC],
  }),
});

const PHONE = { number: '103', name: 'Склад', password: 'Phone-103-secret' };

// Every binary frame that the page receives and sends over its softphone socket.
function watchFrames(page) {
  const f = { received: [], sent: [], texts: [] };
  page.on('websocket', (ws) => {
    if (!ws.url().endsWith('/api/op/ws')) return;
    ws.on('framereceived', (m) => { if (typeof m.payload !== 'string') f.received.push(m.payload); });
    ws.on('framesent', (m) => { if (typeof m.payload === 'string') f.texts.push(JSON.parse(m.payload)); else f.sent.push(m.payload); });
  });
  return f;
}

const debug = (page) => page.evaluate(() => window.orbDebug());

// baresip as extension 103, its microphone playing `keys`.
async function phone(orbalt, keys, autoAnswer) {
  const mic = keyTones(path.join(orbalt.root, 'phone-' + keys + '.wav'), keys, { seconds: 60 });
  const p = await new Baresip(orbalt, { ext: PHONE.number, password: PHONE.password, mic, autoAnswer }).start();
  await p.waitFor(/200 OK/);
  return p;
}

// The page's softphone registered, its audio running on Chromium's fake output and its
// microphone delivering frames.
async function ready(page) {
  await expect.poll(async () => (await debug(page)).phone.registered, { timeout: 60_000 }).toBe(true);
  await expect.poll(async () => (await debug(page)).ctx).toBe('running');
  const before = await debug(page);
  expect(before.rate).toBeGreaterThan(0);
  await expect.poll(async () => (await debug(page)).time).toBeGreaterThan(before.time);
  await expect.poll(async () => (await debug(page)).frames).toBeGreaterThan(before.frames + 10);
}

test('a call to a phone carries sound both ways; hold and mute stop the microphone', async ({ page, orbalt }) => {
  const frames = watchFrames(page);
  await opLogin(page, orbalt, {}, { config: { extensions: [PHONE] } });
  const p = await phone(orbalt, '7', true);
  try {
    await ready(page);
    await page.evaluate(() => Act.call('103'));
    await expect.poll(async () => (await debug(page)).phone.status, { timeout: 60_000 }).toBe('talking');

    // baresip's 7 comes to the page, the page's 5 to baresip.
    await expect.poll(() => keysIn(pcmOf(frames.received)), { timeout: 60_000 }).toContain('7');
    await expect.poll(() => keysIn(p.heard()), { timeout: 60_000 }).toContain('5');

    // On hold nothing of the microphone goes out, while it goes on making frames.
    await page.evaluate(() => Act.hold(true));
    await expect.poll(async () => (await debug(page)).phone.hold, { timeout: 60_000 }).toBe(true);
    const held = await debug(page);
    await expect.poll(async () => (await debug(page)).frames).toBeGreaterThan(held.frames + 25);
    expect((await debug(page)).tx).toBe(held.tx);
    await page.evaluate(() => Act.hold(false));
    await expect.poll(async () => (await debug(page)).phone.hold, { timeout: 60_000 }).toBe(false);
    await expect.poll(async () => (await debug(page)).tx).toBeGreaterThan(held.tx);

    // Muted, the same.
    await page.evaluate(() => Act.mute(true));
    const muted = await debug(page);
    expect(muted.muted).toBe(true);
    await expect.poll(async () => (await debug(page)).frames).toBeGreaterThan(muted.frames + 25);
    expect((await debug(page)).tx).toBe(muted.tx);
    await page.evaluate(() => Act.mute(false));
    await expect.poll(async () => (await debug(page)).tx).toBeGreaterThan(muted.tx);

    // Every frame the page counted went out, each of 20 ms.
    await expect.poll(() => frames.sent.length).toBeGreaterThanOrEqual((await debug(page)).tx);
    expect(new Set(frames.sent.map((b) => b.length))).toEqual(new Set([320]));

    // The phone hangs up: the page is idle again and tells why.
    await p.command('/hangup');
    await expect.poll(async () => (await debug(page)).phone.status, { timeout: 60_000 }).toBe('idle');
    expect((await debug(page)).phone.ended).not.toBe('');
  } finally {
    await p.stop();
  }
});
