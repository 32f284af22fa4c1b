// The staff chat and the sticky notes of the operator workplace, between two operators in two
// browser contexts: read marks and ticks, toasts for a hidden page, older messages, texts that
// stay text, pasted and oversized files, removal from a group, the notes board with its drags,
// resizes and debounced saves, the look of the chat page and the Armenian pages.
const fs = require('fs');
const path = require('path');
const { test, expect, holdClock, opLogin, OPERATOR, ALL_PERMS } = require('../fixtures');
const { cyrillicLeft } = require('../events');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');
const BORIS = { number: '102', name: 'Борис Петров', password: 'pass102', login: 'boris', webPassword: 'boris-pass' };
const JSON_HEADERS = { 'X-Orbalt': '1' };
// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

// The operator 101 logged in on `page` (not yet on a page of the workplace) and Boris, 102, with
// his own workplace access; `other` is Boris's logged-in page in a second context.
async function twoOperators(page, browser, orbalt) {
  const boris = { number: BORIS.number, name: BORIS.name, password: BORIS.password, web: { enabled: false, login: BORIS.login, perms: ALL_PERMS } };
  const { admin } = await opLogin(page, orbalt, {}, { config: { extensions: [boris] }, page: false });
  const list = (await orbalt.api('GET', 'config', undefined, admin)).body.extensions;
  for (const e of list) {
    if (e.number === OPERATOR.number) e.web = Object.assign({}, e.web, { enabled: true, new_password: OPERATOR.webPassword });
    if (e.number === BORIS.number) e.web = Object.assign({}, e.web, { enabled: true, new_password: BORIS.webPassword });
  }
  const put = await orbalt.api('PUT', 'config/extensions', list, admin);
  expect(put.status, JSON.stringify(put.body)).toBe(200);
  await signIn(page, orbalt, OPERATOR);
  const ctx = await browser.newContext();
  const other = await ctx.newPage();
  await signIn(other, orbalt, BORIS);
  return { other, ctx };
}

async function signIn(page, orbalt, who) {
  const r = await page.request.post(orbalt.url + 'api/op/login', { headers: JSON_HEADERS, data: { login: who.login, password: who.webPassword } });
  expect(r.status()).toBe(200);
}

// A request of the page's operator under /api/op/.
async function opAPI(page, orbalt, method, p, data) {
  const r = await page.request.fetch(orbalt.url + 'api/op/' + p, { method, headers: JSON_HEADERS, data });
  expect(r.status(), await r.text()).toBe(200);
  return r.json();
}

async function openChat(page, orbalt, id) {
  await page.goto(orbalt.url + 'op/#/chat?id=' + encodeURIComponent(id));
  await expect(page.locator('.chead')).toBeVisible();
  await page.waitForFunction(() => !!O.snap.time);
}

// Headless Chromium calls every page visible; the page is told otherwise here.
async function setHidden(page, hidden) {
  await page.evaluate((on) => {
    window.__hidden = on;
    if (!window.__hiddenSet) {
      window.__hiddenSet = true;
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => window.__hidden });
      Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (window.__hidden ? 'hidden' : 'visible') });
    }
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

async function shot(page, name) {
  fs.mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, name + '.png'), fullPage: true });
}

test('a message into the open chat is read at once, a hidden page toasts and reads on return', async ({ page, browser, orbalt }) => {
  const { other, ctx } = await twoOperators(page, browser, orbalt);
  try {
    const chat = await opAPI(page, orbalt, 'POST', 'chat/direct', { ext: BORIS.number });
    await openChat(page, orbalt, chat.id);
    await openChat(other, orbalt, chat.id);
    await expect(page.locator('.chead b')).toHaveText(BORIS.name + ' (' + BORIS.number + ')');

    const send = async (text) => {
      const ta = other.locator('.ccomp textarea');
      await ta.fill(text);
      await ta.press('Enter');
      await expect(ta).toHaveValue('');
    };
    await send('Привет, Анна');
    await expect(page.locator('.mrow.their .mtext')).toHaveText(['Привет, Анна']);
    await expect(other.locator('.mrow.mine .ticks')).toHaveText(['✓✓']);
    await expect(other.locator('.mrow.mine .ticks.read')).toHaveCount(1);
    await expect(page.locator('#toasts .toast.sms')).toHaveCount(0);
    await expect(page.locator('.citem .cun')).toHaveCount(0);

    await setHidden(page, true);
    await send('Ты тут?');
    const toast = page.locator('#toasts .toast.sms');
    await expect(toast).toHaveCount(1);
    await expect(toast).toContainText('💬 ' + BORIS.name);
    await expect(toast).toContainText('Ты тут?');
    await expect(page.locator('.mrow.their .mtext')).toHaveText(['Привет, Анна', 'Ты тут?']);
    await expect(other.locator('.mrow.mine .ticks')).toHaveText(['✓✓', '✓']);

    await setHidden(page, false);
    await expect(other.locator('.mrow.mine .ticks')).toHaveText(['✓✓', '✓✓']);

    // The toast leads to its chat.
    await page.goto(orbalt.url + 'op/#/phone');
    await page.waitForFunction(() => !!O.snap.time);
    await send('Позвони мне');
    // The toast of the message before may still be shown.
    const call = page.locator('#toasts .toast.sms', { hasText: 'Позвони мне' });
    await call.click();
    await expect(call).toHaveCount(0);
    await expect(page).toHaveURL(new RegExp('#/chat\\?id=' + chat.id + '$'));
    await expect(page.locator('.mrow.their .mtext').last()).toHaveText('Позвони мне');
  } finally {
    await ctx.close();
  }
});

test('80 messages offer older ones; markup stays text; only http and https become links', async ({ page, browser, orbalt }) => {
  const { ctx } = await twoOperators(page, browser, orbalt);
  await ctx.close();
  const chat = await opAPI(page, orbalt, 'POST', 'chat/direct', { ext: BORIS.number });
  const texts = ['самое первое'];
  for (let i = 2; i <= 79; i++) texts.push('сообщение ' + i);
  texts.push('см. https://example.com/a?b=1 и javascript:alert(1)');
  texts.push('<b>x</b>');
  for (const text of texts) await opAPI(page, orbalt, 'POST', 'chat/' + chat.id + '/send', { text, reply: '' });

  await openChat(page, orbalt, chat.id);
  await expect(page.locator('.mrow')).toHaveCount(80);
  const more = page.locator('.cmsgs .cmore');
  await expect(more).toHaveText('Показать раньше');
  await expect(page.locator('.mrow .mtext').last()).toHaveText('<b>x</b>');
  await expect(page.locator('.mtext b')).toHaveCount(0);
  const links = page.locator('.mtext a');
  await expect(links).toHaveCount(1);
  await expect(links).toHaveAttribute('href', 'https://example.com/a?b=1');
  await expect(links).toHaveAttribute('rel', 'noopener noreferrer');
  await expect(links).toHaveAttribute('target', '_blank');

  await more.click();
  await expect(page.locator('.mrow')).toHaveCount(81);
  await expect(page.locator('.mrow .mtext').first()).toHaveText('самое первое');
  await expect(more).toHaveCount(0);
});

test('two pasted unnamed images get their names; a file over 50 MiB sends nothing', async ({ page, browser, orbalt }) => {
  const { ctx } = await twoOperators(page, browser, orbalt);
  await ctx.close();
  const chat = await opAPI(page, orbalt, 'POST', 'chat/direct', { ext: BORIS.number });
  await openChat(page, orbalt, chat.id);
  const uploads = [];
  page.on('request', (r) => {
    const u = new URL(r.url());
    if (r.method() === 'POST' && u.pathname.endsWith('/file')) uploads.push(u.searchParams.get('name'));
  });

  const before = Date.now();
  await page.locator('.ccomp textarea').evaluate((ta, bytes) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(bytes)], '', { type: 'image/png' }));
    data.items.add(new File([new Uint8Array(bytes)], 'image.png', { type: 'image/png' }));
    ta.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
  }, Array.from(PNG));
  await expect(page.locator('.mrow.mine img.mimg')).toHaveCount(2);
  expect(uploads).toHaveLength(2);
  const m = /^картинка-(\d+)\.png$/.exec(uploads[0]);
  expect(m, uploads[0]).not.toBeNull();
  expect(Number(m[1])).toBeGreaterThanOrEqual(before);
  expect(uploads[1]).toBe('картинка-' + m[1] + '-1.png');
  const stored = await opAPI(page, orbalt, 'GET', 'chat/' + chat.id + '?limit=80');
  expect(stored.messages.map((x) => x.file.name)).toEqual(uploads);

  // Dropped: the big file is refused here, the small one after it goes.
  await page.locator('.cconv').evaluate((conv) => {
    const data = new DataTransfer();
    data.items.add(new File([new Uint8Array(50 * 1048576 + 1)], 'большой.bin'));
    data.items.add(new File(['hello'], 'отчёт.txt', { type: 'text/plain' }));
    conv.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  });
  await expect(page.locator('#toasts .toast.err')).toHaveText('большой.bin: файл больше 50 МБ');
  await expect(page.locator('.mrow.mine .mfile')).toHaveCount(1);
  await expect(page.locator('.mfile .fic')).toHaveText('TXT');
  await expect(page.locator('.mfile .fmeta b')).toHaveText('отчёт.txt');
  expect(uploads).toEqual([uploads[0], uploads[1], 'отчёт.txt']);
});

test('a member removed from a group loses the open conversation at the update', async ({ page, browser, orbalt }) => {
  const { other, ctx } = await twoOperators(page, browser, orbalt);
  try {
    const group = await opAPI(other, orbalt, 'POST', 'chat/group', { name: 'Смена утро', members: [OPERATOR.number], color: '#1f9d55' });
    await openChat(page, orbalt, group.id);
    await expect(page.locator('.chead b')).toHaveText('Смена утро');
    await expect(page.locator('.msys')).toHaveCount(1);
    await expect(page.locator('.chead-acts .btn', { hasText: 'Переименовать' })).toHaveCount(0);

    await openChat(other, orbalt, group.id);
    await other.locator('.chead-acts .btn', { hasText: 'Участники' }).click();
    const row = other.locator('.modal .cmem[data-ext="' + OPERATOR.number + '"]');
    await expect(row).toContainText(OPERATOR.name);
    await row.locator('button', { hasText: 'Удалить' }).click();
    await expect(other.locator('.modal .cmem')).toHaveCount(1);

    await expect(page.locator('.cconv .cempty h3')).toHaveText('Чат с коллегами');
    await expect(page.locator('.chead')).toHaveCount(0);
    await expect(page).toHaveURL(/#\/chat$/);
    await expect(page.locator('.citem')).toHaveCount(0);
  } finally {
    await ctx.close();
  }
});

test('the chat page looks right, and in Armenian no Cyrillic is left outside what people wrote', async ({ page, browser, orbalt }) => {
  const { other, ctx } = await twoOperators(page, browser, orbalt);
  const direct = await opAPI(page, orbalt, 'POST', 'chat/direct', { ext: BORIS.number });
  const group = await opAPI(page, orbalt, 'POST', 'chat/group', { name: 'Смена утро', members: [BORIS.number], color: '#8e44ad' });
  const first = await opAPI(other, orbalt, 'POST', 'chat/' + group.id + '/send', { text: 'Доброе утро, смотрите https://example.com/plan', reply: '' });
  await opAPI(page, orbalt, 'POST', 'chat/' + group.id + '/send', { text: 'Видела, спасибо', reply: first.id });
  await opAPI(other, orbalt, 'POST', 'chat/' + direct.id + '/send', { text: 'Анна, перезвони клиенту', reply: '' });
  await ctx.close();

  await openChat(page, orbalt, group.id);
  await expect(page.locator('.mrow')).toHaveCount(2);
  await expect(page.locator('.mrow.mine .mquote')).toContainText('Доброе утро');
  await expect(page.locator('.citem')).toHaveCount(2);
  await expect(page.locator('.mday')).toHaveText(['Сегодня']);
  await shot(page, 'op-chat');

  await page.locator('.top .lang-switch').selectOption('hy');
  await expect(page.locator('.rail-item').first()).toHaveText('Հեռախոս');
  await openChat(page, orbalt, group.id);
  await expect(page.locator('.mrow')).toHaveCount(2);
  await expect(page.locator('.citem')).toHaveCount(2);
  expect(await cyrillicLeft(page)).toEqual([]);
  await page.locator('.chead-acts .btn').first().click();
  await expect(page.locator('.modal .cmem')).toHaveCount(2);
  expect(await cyrillicLeft(page)).toEqual([]);
  await page.keyboard.press('Escape');
  await page.locator('.citem', { hasText: BORIS.name }).click();
  await expect(page.locator('.mrow.their')).toHaveCount(1);
  expect(await cyrillicLeft(page)).toEqual([]);
  await page.goto(orbalt.url + 'op/#/notes');
  await expect(page.locator('.nempty')).toBeVisible();
  expect(await cyrillicLeft(page)).toEqual([]);
});

// The operator alone, with the page's clock in the test's hands.
async function notesPage(page, orbalt) {
  await opLogin(page, orbalt, {}, { page: false });
  await signIn(page, orbalt, OPERATOR);
  await holdClock(page);
}

test('notes: drags stop at the edges, resizes at 140 × 100, the zoom divides, typing saves once', async ({ page, orbalt }) => {
  await notesPage(page, orbalt);
  const note = await opAPI(page, orbalt, 'POST', 'notes', { text: '', color: '#cfe8ff', x: 60, y: 50, w: 240, h: 200, z: 1 });
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT' && r.url().includes('/api/op/notes/')) puts.push(JSON.parse(r.postData())); });
  await page.goto(orbalt.url + 'op/#/notes');
  const card = page.locator('.note');
  await expect(card).toHaveCount(1);
  const stored = async () => (await opAPI(page, orbalt, 'GET', 'notes'))[0];

  // Past the left and top edges.
  const bar = card.locator('.nbar');
  const b = await bar.boundingBox();
  // The strip's free part, between the colour buttons and "×".
  await page.mouse.move(b.x + b.width - 60, b.y + b.height / 2);
  await page.mouse.down();
  await page.mouse.move(b.x + b.width - 400, b.y - 300, { steps: 4 });
  await page.mouse.up();
  await expect(card).toHaveCSS('left', '0px');
  await expect(card).toHaveCSS('top', '0px');
  await expect.poll(async () => { const n = await stored(); return [n.x, n.y]; }).toEqual([0, 0]);

  // Below the smallest size.
  const grip = card.locator('.ngrip');
  const g = await grip.boundingBox();
  await page.mouse.move(g.x + 8, g.y + 8);
  await page.mouse.down();
  await page.mouse.move(g.x - 500, g.y - 500, { steps: 4 });
  await page.mouse.up();
  await expect(card).toHaveCSS('width', '140px');
  await expect(card).toHaveCSS('height', '100px');
  await expect.poll(async () => { const n = await stored(); return [n.w, n.h]; }).toEqual([140, 100]);

  // At a zoom of 2 the pointer's 100 pixels move the note by 50.
  await page.evaluate(() => { window.orbZoom = 2; });
  const c = await bar.boundingBox();
  await page.mouse.move(c.x + c.width - 60, c.y + c.height / 2);
  await page.mouse.down();
  await page.mouse.move(c.x + c.width + 40, c.y + c.height / 2 + 60, { steps: 4 });
  await page.mouse.up();
  await expect.poll(async () => { const n = await stored(); return [n.x, n.y]; }).toEqual([50, 30]);
  await page.evaluate(() => { window.orbZoom = 1; });

  // Typing: one save 500 ms after the last key.
  const saved = puts.length;
  await card.locator('textarea').click();
  await page.clock.runFor(100);
  const atClick = puts.length;
  await page.keyboard.type('купить');
  await page.clock.runFor(300);
  await page.keyboard.type(' хлеб');
  await page.clock.runFor(499);
  expect(puts.length).toBe(atClick);
  await page.clock.runFor(1);
  await expect.poll(() => puts.length).toBe(atClick + 1);
  expect(puts[puts.length - 1].text).toBe('купить хлеб');
  await page.clock.runFor(2000);
  expect(puts.length).toBe(atClick + 1);
  await expect.poll(async () => (await stored()).text).toBe('купить хлеб');
  expect(saved).toBeGreaterThanOrEqual(3);
});

test('notes: a new note takes the chosen colour, a second one is placed further on, a written one asks before deletion', async ({ page, orbalt }) => {
  await notesPage(page, orbalt);
  await page.goto(orbalt.url + 'op/#/notes');
  await expect(page.locator('.nempty')).toHaveText('Нажмите «Заметка», чтобы приклеить листочек.');
  await page.locator('.ntool .swatches .sw').nth(3).click();
  expect(await page.evaluate(() => localStorage.getItem('orb.noteColor'))).toBe('"#cfe8ff"');
  await page.locator('.ntool .btn', { hasText: 'Заметка' }).click();
  await expect(page.locator('.note')).toHaveCount(1);
  await expect(page.locator('.note textarea')).toBeFocused();
  await page.locator('.ntool .btn', { hasText: 'Заметка' }).click();
  await expect(page.locator('.note')).toHaveCount(2);
  const notes = await opAPI(page, orbalt, 'GET', 'notes');
  expect(notes.map((n) => [n.x, n.y, n.w, n.h, n.z, n.color])).toEqual([[24, 24, 240, 200, 1, '#cfe8ff'], [50, 50, 240, 200, 2, '#cfe8ff']]);
  await expect(page.locator('.nempty')).toHaveCount(0);

  const second = page.locator('.note').nth(1);
  await second.locator('textarea').fill('позвонить');
  await page.clock.runFor(600);
  await expect.poll(async () => (await opAPI(page, orbalt, 'GET', 'notes'))[1].text).toBe('позвонить');
  await second.locator('.nx').click();
  await expect(page.locator('.modal')).toContainText('позвонить');
  await page.locator('.modal .btn', { hasText: 'Удалить' }).click();
  await expect(page.locator('.note')).toHaveCount(1);
  await page.locator('.note .nx').click();
  await expect(page.locator('.note')).toHaveCount(0);
  await expect(page.locator('.nempty')).toBeVisible();
  expect(await opAPI(page, orbalt, 'GET', 'notes')).toEqual([]);
});
