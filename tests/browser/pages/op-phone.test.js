// The workplace as the operator's headset: real calls between the page's softphone and a baresip
// phone, with the key tones of a fake microphone going one way and baresip's going the other.
// The machine has no sound card, so the page plays into Chromium's fake output.
const os = require('os');
const path = require('path');
const config = require('../playwright.config');
const { test, expect, login, opLogin, ALL_PERMS, OPERATOR } = require('../fixtures');
const { recordToasts } = require('../events');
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

// Every WebSocket the page makes, with the times (of the page's clock) it was made and closed.
function recordSockets() {
  window.sockets = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const rec = { made: Date.now(), closed: null };
      window.sockets.push(rec);
      this.addEventListener('close', () => { rec.closed = Date.now(); });
    }
  };
}
const sockets = (page) => page.evaluate(() => window.sockets);

// baresip as extension 103 (or `ext`), its microphone playing `keys`.
async function phone(orbalt, keys, autoAnswer, ext = PHONE) {
  const mic = keyTones(path.join(orbalt.root, 'phone-' + ext.number + '-' + keys + '.wav'), keys, { seconds: 60 });
  const p = await new Baresip(orbalt, { ext: ext.number, password: ext.password, mic, autoAnswer }).start();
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
    await page.locator('.dial-input').fill('103');
    await page.locator('.dial-call').click();
    const card = page.locator('.call-card');
    await expect(card.locator('.call-label')).toHaveText('Разговор', { timeout: 60_000 });
    await expect(card.locator('.call-who')).toHaveText('Склад');
    expect((await debug(page)).phone.status).toBe('talking');

    // baresip's 7 comes to the page, the page's 5 to baresip.
    await expect.poll(() => keysIn(pcmOf(frames.received)), { timeout: 60_000 }).toContain('7');
    await expect.poll(() => keysIn(p.heard()), { timeout: 60_000 }).toContain('5');

    // On hold nothing of the microphone goes out, while it goes on making frames.
    await card.getByRole('button', { name: 'Удержать' }).click();
    await expect(card.locator('.call-label')).toHaveText('На удержании', { timeout: 60_000 });
    const held = await debug(page);
    expect(held.phone.hold).toBe(true);
    await expect.poll(async () => (await debug(page)).frames).toBeGreaterThan(held.frames + 25);
    expect((await debug(page)).tx).toBe(held.tx);
    await card.getByRole('button', { name: 'Снять с удержания' }).click();
    await expect(card.locator('.call-label')).toHaveText('Разговор', { timeout: 60_000 });
    await expect.poll(async () => (await debug(page)).tx).toBeGreaterThan(held.tx);

    // Muted, the same.
    await card.getByRole('button', { name: 'Выключить микрофон' }).click();
    await expect(card.getByRole('button', { name: 'Включить микрофон' })).toBeVisible();
    const muted = await debug(page);
    expect(muted.muted).toBe(true);
    await expect.poll(async () => (await debug(page)).frames).toBeGreaterThan(muted.frames + 25);
    expect((await debug(page)).tx).toBe(muted.tx);
    await card.getByRole('button', { name: 'Включить микрофон' }).click();
    await expect.poll(async () => (await debug(page)).tx).toBeGreaterThan(muted.tx);

    // Every frame the page counted went out, each of 20 ms.
    await expect.poll(() => frames.sent.length).toBeGreaterThanOrEqual((await debug(page)).tx);
    expect(new Set(frames.sent.map((b) => b.length))).toEqual(new Set([320]));

    // The phone hangs up: the page is idle again and tells why.
    await p.command('/hangup');
    await expect(card.locator('.call-who')).toHaveText('Нет звонка', { timeout: 60_000 });
    await expect(card).toContainText('собеседник положил трубку');
    expect((await debug(page)).phone).toMatchObject({ status: 'idle', ended: 'собеседник положил трубку' });
  } finally {
    await p.stop();
  }
});

// A page that the operator does not see, with notifications allowed: each one is kept.
function hiddenWithNotifications() {
  window.notes = [];
  Object.defineProperty(document, 'hidden', { get: () => true, configurable: true });
  class Recorded {
    constructor(title, options) {
      this.rec = { title, body: options.body, tag: options.tag, sticky: options.requireInteraction, closed: false };
      window.notes.push(this.rec);
    }
    close() { this.rec.closed = true; }
    static requestPermission() { return Promise.resolve('granted'); }
  }
  Recorded.permission = 'granted';
  window.Notification = Recorded;
}

test('an incoming call rings on the page and is answered there', async ({ page, orbalt }) => {
  await page.addInitScript(hiddenWithNotifications);
  await opLogin(page, orbalt, {}, { config: { extensions: [PHONE] } });
  const toasts = await recordToasts(page);
  const p = await phone(orbalt, '7', false);
  try {
    await ready(page);
    await p.command('/dial 101');
    const ring = page.locator('.ring-card');
    await expect(ring).toContainText('Звонит коллега', { timeout: 60_000 });
    await expect(ring).toContainText('Склад');
    await expect(page).toHaveTitle('☎ Склад — Orbalt Operator');
    // The hidden page shows one notification, kept until the call is taken.
    expect(await page.evaluate(() => window.notes)).toEqual([
      { title: 'Входящий звонок', body: 'Склад\n103', tag: 'orbalt-call', sticky: true, closed: false }]);
    await ring.getByRole('button', { name: 'Ответить' }).click();
    const card = page.locator('.call-card');
    await expect(card.locator('.call-label')).toHaveText('Разговор', { timeout: 60_000 });
    await expect(ring).toBeHidden();
    await expect(page).toHaveTitle('Orbalt Operator');
    expect(await page.evaluate(() => window.notes.map((n) => n.closed))).toEqual([true]);
    // Leaving the page during the call asks first; staying keeps the call.
    const asked = new Promise((resolve) => page.once('dialog', async (d) => { resolve(d.type()); await d.dismiss(); }));
    await page.evaluate(() => { setTimeout(() => location.reload(), 0); });
    expect(await asked).toBe('beforeunload');
    expect((await debug(page)).phone.status).toBe('talking');
    await card.getByRole('button', { name: 'Завершить' }).click();
    await expect(card.locator('.call-who')).toHaveText('Нет звонка', { timeout: 60_000 });
    expect((await debug(page)).phone.status).toBe('idle');

    // A call that fails says why in a red toast.
    await page.locator('.dial-input').fill('555');
    await page.locator('.dial-call').click();
    await expect.poll(async () => (await debug(page)).phone.ended, { timeout: 60_000 }).not.toBe('');
    const ended = (await debug(page)).phone.ended;
    await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Звонок 555: ' + ended, card: false });
    // Without a call the page leaves without asking.
    await page.reload();
    await expect(page.locator('.shell')).toBeVisible();
  } finally {
    await p.stop();
  }
});

test('a second browser of the operator takes the calls, and the first can take them back', async ({ page, orbalt, browser }) => {
  await page.addInitScript(recordSockets);
  await page.clock.install();
  await opLogin(page, orbalt);
  await expect.poll(async () => (await debug(page)).phone.registered, { timeout: 60_000 }).toBe(true);

  const other = await browser.newContext();
  try {
    const second = await other.newPage();
    const r = await second.request.post(orbalt.url + 'api/op/login', { headers: { 'X-Orbalt': '1' },
      data: { login: OPERATOR.login, password: OPERATOR.webPassword } });
    expect(r.status()).toBe(200);
    await second.goto(orbalt.url + 'op/');
    await expect.poll(async () => (await debug(second)).phone.registered, { timeout: 60_000 }).toBe(true);

    const replaced = page.locator('[data-banner="replaced"]');
    await expect(replaced).toContainText('Программа открыта в другом окне или на другом компьютере — здесь звонки отключены.');
    expect((await debug(page)).phone.status).toBe('idle');
    // A minute later the first page has still not tried again.
    const made = (await sockets(page)).length;
    await page.clock.runFor(60_000);
    expect((await sockets(page)).length).toBe(made);
    expect((await debug(page)).ws).toBe(false);

    await replaced.getByRole('button', { name: 'Работать здесь' }).click();
    await expect(replaced).toBeHidden();
    await expect.poll(async () => (await debug(page)).phone.registered, { timeout: 60_000 }).toBe(true);
    await expect(second.locator('[data-banner="replaced"]')).toBeVisible();
  } finally {
    await other.close();
  }
});

test('after the exchange drops the socket the page retries 1 s, 2 s, 3 s … apart, never more than 10 s', async ({ page, orbalt }) => {
  await page.addInitScript(recordSockets);
  await page.clock.install();
  await opLogin(page, orbalt);
  await expect.poll(async () => (await debug(page)).phone.registered, { timeout: 60_000 }).toBe(true);
  await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
  const first = (await sockets(page)).length;

  await orbalt.stop();
  // The page's clock moves a second at a time; each failed attempt schedules the next one at
  // the moment it closes, and both moments are the page's own.
  const end = Date.now() + 120_000;
  let s = await sockets(page);
  while (s.length < first + 12) {
    expect(Date.now() < end, 'twelve attempts: ' + JSON.stringify(s)).toBe(true);
    await page.clock.runFor(1000);
    s = await sockets(page);
  }
  const delays = [];
  for (let i = first; i < first + 12; i++) delays.push(s[i].made - s[i - 1].closed);
  expect(delays).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10].map((x) => x * 1000));
});

test('a typed number keeps its digits, "+", "*" and "#"; an outside number needs the right; a chosen line goes first', async ({ page, orbalt }) => {
  const frames = watchFrames(page);
  await opLogin(page, orbalt, { perms: Object.assign({}, ALL_PERMS, { call_out: false }) });
  await expect.poll(async () => (await debug(page)).phone.registered, { timeout: 60_000 }).toBe(true);
  const toasts = await recordToasts(page);

  const input = page.locator('.dial-input');
  await input.fill('(-) ..');
  await page.locator('.dial-call').click();
  await input.fill('(010) 12-34');
  await input.press('Enter');
  const refusal = 'вам запрещены звонки на внешние номера — обратитесь к администратору';
  await expect.poll(() => toasts.texts()).toContain(refusal);
  expect((await toasts.all()).find((t) => t.text === refusal).kind).toBe('err');
  expect(frames.texts.filter((t) => t.cmd === 'call')).toEqual([{ cmd: 'call', number: '0101234' }]);
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('orb.recent')))).toEqual(['0101234']);
  expect((await debug(page)).phone.status).toBe('idle');

  // A chosen line goes first for a number longer than 4 characters, and its refusal stops the
  // call; a short number goes without it.
  const lines = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/op/lines') && r.method() === 'POST') lines.push(r.postDataJSON()); });
  await page.evaluate(() => LS.set('line', '99000000000000001'));
  await input.fill('12345');
  await input.press('Enter');
  const gone = 'эта линия вам не разрешена';
  await expect.poll(() => toasts.texts()).toContain(gone);
  expect(lines).toEqual([{ id: '99000000000000001' }]);
  await input.fill('7');
  await input.press('Enter');
  await expect.poll(() => frames.texts.filter((t) => t.cmd === 'call').length).toBe(2);
  expect(frames.texts.filter((t) => t.cmd === 'call')).toEqual([{ cmd: 'call', number: '0101234' }, { cmd: 'call', number: '7' }]);
  expect(lines.length).toBe(1);
  expect(await page.evaluate(() => JSON.parse(localStorage.getItem('orb.recent')))).toEqual(['7', '12345', '0101234']);
});

test('desk mode drives the operator\'s IP phone, and the ring card follows the exchange', async ({ page, orbalt }) => {
  await page.addInitScript(() => localStorage.setItem('orb.mode', '"desk"'));
  await opLogin(page, orbalt, {}, { config: { extensions: [PHONE] } });
  const toasts = await recordToasts(page);
  const desk = await phone(orbalt, '1', false, { number: OPERATOR.number, password: OPERATOR.password });
  const p = await phone(orbalt, '7', true);
  try {
    // The page's own softphone stays off: the calls ring on the IP phone.
    expect((await debug(page)).ws).toBe(false);
    expect(await page.locator('.mode-sel').inputValue()).toBe('desk');
    const view = () => page.evaluate(() => callView());
    await expect.poll(async () => (await view()).registered, { timeout: 60_000 }).toBe(true);

    const asked = page.waitForRequest((r) => r.url().endsWith('/api/op/desk/call'));
    await page.locator('.dial-input').fill('103');
    await page.locator('.dial-call').click();
    expect((await asked).postDataJSON()).toEqual({ number: '103' });
    await expect.poll(() => toasts.texts()).toContain('Телефон звонит — поднимите трубку (или он ответит сам)');
    await desk.waitFor(/Incoming call/);
    await desk.command('/accept');
    await expect.poll(async () => (await view()).status, { timeout: 60_000 }).toBe('talking');
    expect((await view()).number).toBe('103');
    const hung = page.waitForRequest((r) => r.url().endsWith('/api/op/desk/hangup'));
    await page.locator('.call-card').getByRole('button', { name: 'Завершить' }).click();
    await hung;
    await expect.poll(async () => (await view()).status, { timeout: 60_000 }).toBe('idle');

    // A colleague calls: the card comes with the snapshot and goes when the IP phone answers.
    await p.command('/dial 101');
    const ring = page.locator('.ring-card');
    await expect(ring).toContainText('Склад', { timeout: 60_000 });
    expect((await view()).status).toBe('incoming');
    await expect(page).toHaveTitle('☎ Склад — Orbalt Operator');
    await expect(ring.getByRole('button', { name: 'Ответить' })).toHaveAttribute('title', /SIP NOTIFY/);
    await desk.waitFor(/Incoming call[\s\S]*Incoming call/);
    await desk.command('/accept');
    await expect(ring).toBeHidden({ timeout: 60_000 });
    await expect.poll(async () => (await view()).status, { timeout: 60_000 }).toBe('talking');
    await p.command('/hangup');
    await expect.poll(async () => (await view()).status, { timeout: 60_000 }).toBe('idle');
  } finally {
    await p.stop();
    await desk.stop();
  }
});

// A fresh program whose administrator, logged in on the page, has extension 101 as the desk phone.
async function deskAdmin(page, orbalt) {
  await orbalt.restart({ fresh: true, config: { extensions: [{ number: '101', name: 'Анна', password: 'secret101' }, PHONE] } });
  await orbalt.setup();
  await login(page, orbalt);
  const put = await page.request.put(orbalt.url + 'api/desk', { headers: { 'X-Orbalt': '1' }, data: { ext: '101' } });
  expect(put.status()).toBe(200);
}

test('embedded in the panel, a restart of the workplace leaves the desk phone on with its call; the IP phone switches it off', async ({ page, orbalt }) => {
  await deskAdmin(page, orbalt);
  const frames = watchFrames(page);
  let sockets = 0;
  page.on('websocket', (ws) => { if (ws.url().endsWith('/api/op/ws')) sockets += 1; });
  const deskState = async () => (await (await page.request.get(orbalt.url + 'api/desk', { headers: { 'X-Orbalt': '1' } })).json());
  await page.goto(orbalt.url + '#/workplace');
  const inner = page.frameLocator('#desk-frame iframe');
  await expect(inner.locator('.shell')).toBeVisible();
  const frame = page.frames().find((f) => f.url().includes('embed=admin'));
  await expect.poll(async () => (await frame.evaluate(() => orbDebug())).phone.registered, { timeout: 60_000 }).toBe(true);

  const p = await phone(orbalt, '7', true);
  try {
    await inner.locator('.dial-input').fill('103');
    await inner.locator('.dial-call').click();
    const card = inner.locator('.call-card');
    await expect(card.locator('.call-label')).toHaveText('Разговор', { timeout: 60_000 });

    // The workplace session is refused once: the page renews it and starts again.
    const sessions = [];
    page.on('request', (r) => { if (r.url().endsWith('/api/desk/session') && r.method() === 'POST') sessions.push(r.url()); });
    await page.route('**/api/op/status', (route) => route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"нужен вход"}' }), { times: 1 });
    const before = sockets;
    await inner.locator('.status-btn.paused').click();
    await expect.poll(() => sessions.length).toBe(1);
    await expect.poll(() => sockets, { timeout: 60_000 }).toBe(before + 1);
    await expect(inner.locator('.shell')).toBeVisible();
    await expect(card.locator('.call-label')).toHaveText('Разговор', { timeout: 60_000 });
    expect(frames.texts.filter((t) => t.cmd === 'off')).toEqual([]);
    expect(await deskState()).toMatchObject({ ext: '101', off: false, running: true });

    // The call goes on through the desk phone: the far end hangs up and the page hears of it.
    await p.command('/hangup');
    await expect(card.locator('.call-who')).toHaveText('Нет звонка', { timeout: 60_000 });
    await expect(card).toContainText('собеседник положил трубку');

    // Choosing the IP phone is what switches the desk phone off.
    await inner.locator('.mode-sel').selectOption('desk');
    await expect.poll(() => frames.texts.filter((t) => t.cmd === 'off').length).toBe(1);
    await expect.poll(async () => (await deskState()).off, { timeout: 60_000 }).toBe(true);
  } finally {
    await p.stop();
  }
});

test('embedded in the panel, an incoming call brings the panel to the workplace', async ({ page, orbalt }) => {
  await deskAdmin(page, orbalt);
  await page.goto(orbalt.url + '#/');
  await expect(page.locator('.shell')).toBeVisible();
  await expect(page.frameLocator('#desk-frame iframe').locator('.shell')).toBeAttached();
  const frame = page.frames().find((f) => f.url().includes('embed=admin'));
  // The desk phone of the server plays the sound: the page only sends commands.
  await expect.poll(async () => (await frame.evaluate(() => orbDebug())).phone.registered, { timeout: 60_000 }).toBe(true);
  expect(await frame.evaluate(() => orbDebug())).toMatchObject({ engine: true, ctx: null });
  expect(page.url()).not.toMatch(/#\/workplace$/);

  const p = await phone(orbalt, '7', false);
  try {
    await p.command('/dial 101');
    await expect(page).toHaveURL(/#\/workplace$/, { timeout: 60_000 });
    const ring = page.frameLocator('#desk-frame iframe').locator('.ring-card');
    await expect(ring).toContainText('Склад');
    expect((await frame.evaluate(() => orbDebug())).tones).toBe(null);
    await ring.getByRole('button', { name: 'Отклонить' }).click();
    await expect(ring).toBeHidden({ timeout: 60_000 });
  } finally {
    await p.stop();
  }
});
