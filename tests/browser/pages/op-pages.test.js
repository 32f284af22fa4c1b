// The operator workplace's pages against the running program: login and logout, the rail and
// its permissions, the views of the address, live events, the embedded start in the panel, the
// companion program's port, the look at two widths and the Armenian pages.
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const { test, expect, opLogin, login, OPERATOR, ALL_PERMS } = require('../fixtures');
const { cyrillicLeft, recordToasts, scriptEvents } = require('../events');
const { ZERO, localTime, jsonl } = require('../records');
const { Baresip, keyTones } = require('../baresip');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');
const BORIS = { number: '102', name: 'Борис', password: 'pass102' };

// Calls of the last minutes: the operator's own, a missed caller and a colleague's call.
function journalFiles() {
  const now = Date.now();
  const at = (k) => localTime(new Date(now - k * 15_000));
  const cdr = (k, r) => Object.assign({ id: 'c' + k, start: at(k), answer: ZERO, end: at(k - 0.5), wait: 0, duration: 0, path: [] }, r);
  return jsonl('cdr', [
    cdr(6, { dir: 'out', number: '095555555', line: 'Мегафон', ext: '101', answer: at(5.9), duration: 75, result: 'answered' }),
    cdr(5, { dir: 'in', number: '093333333', line: 'Мегафон', wait: 20, result: 'missed' }),
    cdr(4, { dir: 'in', number: '094444444', line: 'Мегафон', ext: '102', answer: at(3.9), duration: 3700, result: 'answered' }),
  ], 'start');
}

async function shot(page, name) {
  fs.mkdirSync(OUT, { recursive: true });
  await page.screenshot({ path: path.join(OUT, name + '.png'), fullPage: true });
}

test('login, the workplace and logout', async ({ page, orbalt }) => {
  await opLogin(page, orbalt);
  await page.locator('.rail-out').click();
  await expect(page.locator('form.login-card')).toBeVisible();
  await expect(page.locator('.login-card .server')).toHaveText('Сервер: ' + new URL(orbalt.url).host + ' · Логин и пароль выдаёт администратор');
  await expect(page.locator('input[name=login]')).toHaveValue('');
  await shot(page, 'op-login');
  // The session is gone: a new page shows the form too.
  await page.goto(orbalt.url + 'op/');
  await expect(page.locator('form.login-card')).toBeVisible();

  await page.locator('input[name=login]').fill('  ' + OPERATOR.login + ' ');
  await page.locator('input[name=password]').fill('wrong');
  await page.getByRole('button', { name: 'Войти' }).click();
  await expect(page.locator('.login-card .err')).not.toBeEmpty();
  await expect(page.locator('.shell')).toHaveCount(0);
  await page.locator('input[name=password]').fill(OPERATOR.webPassword);
  await page.getByRole('button', { name: 'Войти' }).click();
  await expect(page.locator('.shell')).toBeVisible();
  await expect(page.locator('.who-ext')).toHaveText(OPERATOR.number);
  await expect(page.locator('.who-name')).toHaveText(OPERATOR.name);
  expect(await page.evaluate(() => localStorage.getItem('orb.login'))).toBe(JSON.stringify(OPERATOR.login));
  await expect(page.locator('.rail-item')).toHaveText(['Телефон', 'Журнал', 'SMS', 'Чат', 'Клиенты', 'Заявки', 'Коллеги', 'Заметки']);
  // The next form offers the login typed last.
  await page.locator('.rail-out').click();
  await expect(page.locator('input[name=login]')).toHaveValue(OPERATOR.login);
  await expect(page.locator('input[name=password]')).toBeFocused();
});

test('without sms_read there is no SMS entry and no unread counter; the journal opens on missed calls', async ({ page, orbalt }) => {
  const perms = Object.assign({}, ALL_PERMS, { sms_read: false, sms_send: false, journal_all: false });
  await opLogin(page, orbalt, { perms }, { config: { extensions: [BORIS] }, files: journalFiles(), hash: '#/journal?scope=missed' });
  await expect(page.locator('.rail-item')).toHaveText(['Телефон', 'Журнал', 'Чат', 'Клиенты', 'Заявки', 'Коллеги', 'Заметки']);
  await page.waitForFunction(() => !!O.snap.time);
  expect(await page.evaluate(() => Object.keys(O.snap))).not.toContain('unread');

  await expect(page.getByRole('tab', { name: 'Пропущенные' })).toHaveAttribute('aria-selected', 'true');
  await expect(page.getByRole('tab')).toHaveText(['Мои звонки', 'Пропущенные']);
  const rows = page.locator('table.journal tr');
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('093333333');
  await expect(rows.first()).toContainText('пропущен');

  await page.getByRole('tab', { name: 'Мои звонки' }).click();
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('095555555');
  await expect(rows.first()).toContainText('1:15');
  await expect(rows.first()).toContainText('Мегафон');
  // An unknown view shows the phone.
  await page.goto(orbalt.url + 'op/#/nothing');
  await expect(page.locator('.view-phone')).toBeVisible();
  await expect(page.locator('.rail-item.on')).toHaveText('Телефон');
});

test('the logout event puts its reason on the login form', async ({ page, orbalt }) => {
  const { admin } = await opLogin(page, orbalt);
  await page.waitForFunction(() => !!O.snap.time);
  const list = (await orbalt.api('GET', 'config', undefined, admin)).body.extensions;
  for (const e of list) if (e.number === OPERATOR.number) e.web.enabled = false;
  expect((await orbalt.api('PUT', 'config/extensions', list, admin)).status).toBe(200);
  await expect(page.locator('form.login-card .err')).toHaveText('доступ отключён администратором');
  // The server's words are translated as the page's own are.
  await expect(page.locator('form.login-card .err span')).not.toHaveAttribute('translate', 'no');
});

test('the status switch and the colleagues follow the snapshot', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { config: { extensions: [BORIS] }, hash: '#/team' });
  await expect(page.locator('.status-btn.ready')).toHaveClass(/\bon\b/);
  await page.locator('.status-btn.paused').click();
  await expect(page.locator('.status-btn.paused')).toHaveClass(/\bon\b/);
  await page.locator('.status-btn.dnd').click();
  await expect(page.locator('.status-btn.dnd')).toHaveClass(/\bon\b/);
  const tiles = page.locator('.tile');
  await expect(tiles).toHaveCount(2);
  await expect(tiles.filter({ hasText: '101' })).toContainText('Анна (вы)');
  await expect(tiles.filter({ hasText: '101' })).toBeDisabled();
  await expect(tiles.filter({ hasText: '102' })).toContainText('Борис');
  await expect(tiles.filter({ hasText: '102' })).toContainText('не в сети');
  await page.locator('.status-btn.ready').click();
  await expect(page.locator('.status-btn.ready')).toHaveClass(/\bon\b/);
  await expect(page.locator('.status-btn.dnd')).not.toHaveClass(/\bon\b/);
  // Transfer without a call is refused with its toast.
  await page.goto(orbalt.url + 'op/#/phone');
  await page.getByTitle('Перевести').click();
  await expect(page.locator('.toast')).toHaveText('Перевести можно во время разговора');
  await page.getByTitle('Повторить последний номер').click();
  await expect(page.locator('.toast').last()).toHaveText('Вы ещё никому не звонили');
});

test('a press on the status switch still counts when the top bar is redrawn before its release', async ({ page, orbalt }) => {
  await opLogin(page, orbalt);
  const paused = page.locator('.status-btn.paused');
  await expect(page.locator('.status-btn.ready')).toHaveClass(/\bon\b/);
  const box = await paused.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  // During a call the softphone's changes and the snapshots redraw the bar at any moment.
  await page.evaluate(() => drawTop());
  await page.mouse.up();
  await expect(paused).toHaveClass(/\bon\b/);
  await expect(page.locator('.status-btn.ready')).toHaveAttribute('aria-pressed', 'false');
});

test('damaged storage counts as absent', async ({ page, orbalt }) => {
  await opLogin(page, orbalt);
  await page.evaluate(() => {
    localStorage.setItem('orb.mode', '{broken');
    localStorage.setItem('orb.recent', '"not a list"');
    localStorage.setItem('orb.login', '[1,');
    localStorage.setItem('orb.zoom', 'x');
  });
  await page.reload();
  await expect(page.locator('.shell')).toBeVisible();
  await expect(page.locator('.mode-sel')).toHaveValue('app');
  await expect(page.locator('.zoom-pct')).toHaveText('100%');
  await page.getByTitle('Повторить последний номер').click();
  await expect(page.locator('.toast')).toHaveText('Вы ещё никому не звонили');
});

test('embedded in the panel: the desk session, two renewals, then the error screen', async ({ page, orbalt }) => {
  await orbalt.restart({ fresh: true, config: { extensions: [{ number: '101', name: 'Анна', password: 'secret101' }] } });
  await orbalt.setup();
  await login(page, orbalt);
  const put = await page.request.put(orbalt.url + 'api/desk', { headers: { 'X-Orbalt': '1' }, data: { ext: '101' } });
  expect(put.status()).toBe(200);
  const sessions = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/desk/session') && r.method() === 'POST') sessions.push(r.url()); });
  await page.goto(orbalt.url + '#/workplace');
  const frame = page.frameLocator('#desk-frame iframe');
  await expect(frame.locator('.shell')).toBeVisible();
  await expect(frame.locator('html')).toHaveClass(/embedded/);
  await expect(frame.locator('.rail-out')).toHaveCount(0);
  await expect(frame.locator('.rail-logo')).toBeHidden();
  await expect(frame.locator('.zoomctl')).toHaveCount(0);
  await expect(frame.locator('.who-ext')).toHaveText('101');
  expect(sessions.length).toBe(1);

  // The workplace session has expired and every renewal meets a refusal again.
  await page.route('**/api/op/**', (route) => route.fulfill({ status: 401, contentType: 'application/json', body: '{"error":"нужен вход"}' }));
  await frame.locator('.status-btn.paused').click();
  await expect(frame.locator('.embed-err')).toBeVisible();
  await expect(frame.locator('.embed-err')).toContainText('Рабочее место');
  await expect(frame.locator('.embed-err .err')).toHaveText('Войдите в панель Orbalt снова');
  expect(sessions.length).toBe(3);

  // "Повторить" starts over once the server answers again.
  await page.unroute('**/api/op/**');
  await frame.getByRole('button', { name: 'Повторить' }).click();
  await expect(frame.locator('.shell')).toBeVisible();
  expect(sessions.length).toBe(4);
});

// The companion program as the pages know it: the workplace from a loopback port of its range,
// "/__api/info" and "/__api/lang" answered itself, everything else (WebSocket included) passed on.
async function companion(orbalt, info) {
  const target = new URL(orbalt.url);
  const langs = [];
  const server = http.createServer((req, res) => {
    if (req.url === '/__api/info') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(info));
      return;
    }
    if (req.url === '/__api/lang' && req.method === 'POST') {
      let body = '';
      req.on('data', (b) => { body += b; });
      req.on('end', () => { langs.push(JSON.parse(body).lang); res.writeHead(200); res.end('{}'); });
      return;
    }
    const up = http.request({ host: target.hostname, port: target.port, path: req.url, method: req.method,
      headers: Object.assign({}, req.headers, { host: target.host }) }, (r) => {
      res.writeHead(r.statusCode, r.headers);
      r.pipe(res);
    });
    up.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(up);
  });
  // Closing ends the open connections too, the WebSocket's among them.
  const open = new Set();
  server.on('connection', (s) => { open.add(s); s.on('close', () => open.delete(s)); });
  server.on('upgrade', (req, socket, head) => {
    const up = net.connect(Number(target.port), target.hostname, () => {
      const lines = [req.method + ' ' + req.url + ' HTTP/1.1'];
      for (let i = 0; i < req.rawHeaders.length; i += 2) {
        const k = req.rawHeaders[i];
        lines.push(k + ': ' + (k.toLowerCase() === 'host' ? target.host : req.rawHeaders[i + 1]));
      }
      up.write(lines.join('\r\n') + '\r\n\r\n');
      up.write(head);
      socket.pipe(up).pipe(socket);
    });
    up.on('error', () => socket.destroy());
    socket.on('error', () => up.destroy());
  });
  for (let port = 19951; port <= 19960; port++) {
    const ok = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (ok) {
      const close = () => new Promise((r) => { server.close(r); for (const s of open) s.destroy(); });
      return { url: 'http://127.0.0.1:' + port + '/', langs, close };
    }
  }
  throw new Error('no free port from 19951 to 19960');
}

test('inside the companion program: its server line, the language and no notification request', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { page: false });
  await page.context().grantPermissions([]);
  const prog = await companion(orbalt, { app: 'Orbalt Operator', server: 'АТС офиса', engine: true });
  try {
    await page.goto(prog.url + 'op/');
    await expect(page.locator('form.login-card')).toBeVisible();
    await expect(page.locator('.login-card .server')).toHaveText('Сервер: АТС офиса · сменить');
    await expect(page.locator('.login-card .server a')).toHaveAttribute('href', '/__setup');
    await expect.poll(() => prog.langs).toEqual(['ru']);
    const sent = [];
    page.on('websocket', (ws) => ws.on('framesent', (f) => { if (typeof f.payload === 'string') sent.push(JSON.parse(f.payload)); }));
    await page.locator('input[name=login]').fill(OPERATOR.login);
    await page.locator('input[name=password]').fill(OPERATOR.webPassword);
    await page.getByRole('button', { name: 'Войти' }).click();
    await expect(page.locator('.shell')).toBeVisible();
    await page.waitForFunction(() => !!O.snap.time);
    expect(await page.evaluate(() => Phone.engine)).toBe(true);
    await expect(page.locator('[data-banner=notify]')).toHaveCount(0);
    // The WebSocket goes through the program, which is told the volumes as soon as it opens.
    await expect(page.locator('#lamp')).toHaveText('Подключено к АТС');
    await expect.poll(() => sent).toContainEqual({ cmd: 'volume', speaker: 1, mic: 1 });
    expect(sent[0]).toEqual({ cmd: 'volume', speaker: 1, mic: 1 });
    // The program plays the sound: the page makes neither an audio graph nor tones of its own.
    await page.evaluate(() => Tone.ring());
    expect(await page.evaluate(() => orbDebug())).toMatchObject({ engine: true, ctx: null, tones: null });
    // A change of language is told to the program before the page reloads.
    await page.locator('.top .lang-switch').selectOption('hy');
    await expect.poll(() => prog.langs).toEqual(['ru', 'hy', 'hy']);
  } finally {
    await prog.close();
  }
});

test('outside the panel without an engine the notification request shows until it is declined', async ({ page, orbalt }) => {
  await opLogin(page, orbalt);
  const banner = page.locator('[data-banner=notify]');
  await expect(banner).toContainText('Разрешите уведомления, чтобы видеть входящие звонки, когда окно свёрнуто.');
  await banner.getByRole('button', { name: 'Не надо' }).click();
  await expect(banner).toHaveCount(0);
  expect(await page.evaluate(() => localStorage.getItem('orb.noNotify'))).toBe('true');
  await page.reload();
  await expect(page.locator('.shell')).toBeVisible();
  await expect(banner).toHaveCount(0);
});

test('the phone view at 1280 and 900 pixels, and the scale', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { config: { extensions: [BORIS] }, files: journalFiles() });
  await expect(page.locator('.recent li')).toHaveCount(1);
  await expect(page.locator('.recent li')).toContainText('095555555');
  await page.locator('.recent li').click();
  await expect(page.locator('.dial-input')).toHaveValue('095555555');
  await shot(page, 'op-phone-1280');
  const dialer = page.locator('.view-phone .cols > .stack').first();
  const side = page.locator('.view-phone .cols > .stack').nth(1);
  let a = await dialer.boundingBox();
  let b = await side.boundingBox();
  expect(b.x).toBeGreaterThan(a.x + a.width - 1);

  await page.setViewportSize({ width: 900, height: 900 });
  await expect.poll(async () => (await side.boundingBox()).y).toBeGreaterThan((await dialer.boundingBox()).y + 100);
  a = await dialer.boundingBox();
  b = await side.boundingBox();
  expect(Math.abs(a.x - b.x)).toBeLessThan(2);
  await shot(page, 'op-phone-900');

  // The scale: Ctrl with "+" and "0", kept under "orb.zoom".
  await page.locator('.dial-input').blur();
  await page.keyboard.press('Control+=');
  await expect(page.locator('.zoom-pct')).toHaveText('110%');
  expect(await page.evaluate(() => localStorage.getItem('orb.zoom'))).toBe('110');
  expect(await page.evaluate(() => window.orbZoom)).toBe(1.1);
  await page.keyboard.press('Control+0');
  await expect(page.locator('.zoom-pct')).toHaveText('100%');
});

test('in Armenian the labels change, the names do not, and no Cyrillic is left', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { config: { extensions: [BORIS] }, files: journalFiles() });
  await page.locator('.top .lang-switch').selectOption('hy');
  await expect(page.locator('.rail-item').first()).toHaveText('Հեռախոս');
  await expect(page.locator('.who-name')).toHaveText(OPERATOR.name);
  await expect(page.locator('.recent li')).toHaveCount(1);
  // The scale's tip is the page's own text, not people's data: it speaks the page's language.
  await expect(page.locator('.zoom-pct')).toHaveAttribute('title', /^[^\u0400-\u04FF]+$/);
  for (const view of ['phone', 'journal', 'team', 'sms']) {
    await page.goto(orbalt.url + 'op/#/' + view);
    await expect(page.locator('.view-' + view)).toBeVisible();
    if (view === 'journal') await expect(page.locator('table.journal tr')).toHaveCount(1);
    if (view === 'team') await expect(page.locator('.tile')).toHaveCount(2);
    await page.waitForFunction(() => !!O.snap.time);
    expect(await cyrillicLeft(page)).toEqual([]);
  }
  await page.locator('.rail-out').click();
  await expect(page.locator('form.login-card')).toBeVisible();
  expect(await cyrillicLeft(page)).toEqual([]);
});

test('after the stream fails, "me" decides: a session lost with the restart shows the login form', async ({ page, orbalt }) => {
  await opLogin(page, orbalt);
  await page.waitForFunction(() => !!O.snap.time);
  const asked = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/op/me')) asked.push(Date.now()); });
  await orbalt.restart();
  await expect(page.locator('form.login-card')).toBeVisible({ timeout: 60_000 });
  expect(asked.length).toBeGreaterThan(0);
});

// A colleague's desk phone: baresip as extension 103, registered and ready to dial.
const STORE = { number: '103', name: 'Склад', password: 'Phone-103-secret' };
async function storePhone(orbalt) {
  const mic = keyTones(path.join(orbalt.root, 'phone-1.wav'), '1', { seconds: 30 });
  const p = await new Baresip(orbalt, { ext: STORE.number, password: STORE.password, mic }).start();
  await p.waitFor(/200 OK/);
  return p;
}

test('an incoming call: the ring card on top of any view, the window title, answering', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { config: { extensions: [STORE] }, hash: '#/journal' });
  await expect.poll(() => page.evaluate(() => window.orbDebug().phone.registered), { timeout: 60_000 }).toBe(true);
  const phone = await storePhone(orbalt);
  try {
    await phone.command('/dial 101');
    const ring = page.locator('.ring-card');
    await expect(ring).toBeVisible({ timeout: 60_000 });
    await expect(ring.locator('.ring-label')).toHaveText('Звонит коллега');
    await expect(ring.locator('.ring-name')).toHaveText(STORE.name);
    await expect(ring.locator('.ring-name')).toHaveAttribute('translate', 'no');
    await expect(page).toHaveTitle('☎ ' + STORE.name + ' — Orbalt Operator');
    await expect(page.locator('.view-journal')).toBeVisible();
    await ring.getByRole('button', { name: 'Ответить' }).click();
    await expect(page.locator('.view-phone')).toBeVisible();
    await expect(page.locator('.call-card .call-label')).toHaveText('Разговор', { timeout: 60_000 });
    await expect(ring).toHaveCount(0);
    await expect(page).toHaveTitle('Orbalt Operator');
    await page.locator('.call-card').getByRole('button', { name: 'Завершить' }).click();
    await expect(page.locator('.call-card .call-who')).toHaveText('Нет звонка', { timeout: 60_000 });
  } finally {
    await phone.stop();
  }
});

test('embedded in the panel, an incoming call brings the panel to the workplace', async ({ page, orbalt }) => {
  await orbalt.restart({ fresh: true, config: { extensions: [{ number: '101', name: 'Анна', password: 'secret101' }, STORE] } });
  await orbalt.setup();
  await login(page, orbalt);
  const put = await page.request.put(orbalt.url + 'api/desk', { headers: { 'X-Orbalt': '1' }, data: { ext: '101' } });
  expect(put.status()).toBe(200);
  await page.goto(orbalt.url + '#/workplace');
  const frame = page.frameLocator('#desk-frame iframe');
  await expect(frame.locator('.shell')).toBeVisible();
  await page.goto(orbalt.url + '#/dashboard');
  await page.waitForFunction(() => document.querySelector('#desk-frame iframe') !== null);
  const inner = page.frames().find((f) => f.url().includes('/op/?embed=admin'));
  await expect.poll(() => inner.evaluate(() => window.orbDebug().phone.registered), { timeout: 60_000 }).toBe(true);
  const phone = await storePhone(orbalt);
  try {
    await phone.command('/dial 101');
    await expect(page).toHaveURL(/#\/workplace$/, { timeout: 60_000 });
    await expect(frame.locator('.ring-card')).toBeVisible();
    await expect(frame.locator('.ring-card .ring-name')).toHaveText(STORE.name);
  } finally {
    await phone.stop();
  }
});

test('clients: the list with its marks, the card of the address, and the reminders badge', async ({ page, orbalt }) => {
  await opLogin(page, orbalt);
  const d = new Date();
  const today = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  const r = await page.request.post(orbalt.url + 'api/op/contacts', { headers: { 'X-Orbalt': '1' },
    data: { name: 'Ирина Петрова', phones: ['091234567'], vip: true, next_at: today, next_note: 'Перезвонить' } });
  expect(r.status(), await r.text()).toBe(200);
  const contact = await r.json();
  // The badges are read at the start (and every minute).
  await page.goto(orbalt.url + 'op/#/clients');
  await page.reload();
  const item = page.locator('.items li').filter({ hasText: 'Ирина Петрова' });
  await expect(item).toContainText('★');
  await expect(page.locator('[data-badge=clients]')).toHaveText('1');
  await item.click();
  await expect(item).toHaveClass(/\bon\b/);
  await expect(page.locator('.card-pane')).toContainText('091234567');
  await page.goto(orbalt.url + 'op/#/clients?id=' + encodeURIComponent(contact.id));
  await expect(page.locator('.items li.on')).toContainText('Ирина Петрова');
  await expect(page.locator('.card-pane')).toContainText('Ирина Петрова');
  await page.getByRole('tab', { name: 'Напоминания' }).click();
  await expect(page.locator('.card-pane')).toContainText('Перезвонить');
  await expect(page.locator('.view-clients input[type=search]')).toBeDisabled();
});

test('SMS: a new conversation, the counter and templates, and a refusal as a red toast', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { config: { templates: [{ id: 't1', name: 'Привет', text: 'Здравствуйте, {name}!' }] }, hash: '#/sms' });
  await expect(page.locator('.threads')).toContainText('Сообщений нет');
  await page.getByRole('button', { name: 'Новое' }).click();
  const dialog = page.locator('.modal');
  await expect(dialog.locator('h3')).toHaveText('Новое SMS');
  // An empty number keeps the dialog open.
  await dialog.getByRole('button', { name: 'Далее' }).click();
  await expect(dialog).toBeVisible();
  await dialog.locator('input').fill('+374 91 234567');
  await dialog.getByRole('button', { name: 'Далее' }).click();
  await expect(page.locator('.conv-pane h2')).toHaveText('+374 91 234567');
  await page.locator('.composer select').selectOption({ label: 'Привет' });
  await expect(page.locator('.composer textarea')).toHaveValue('Здравствуйте, !');
  await expect(page.locator('.composer .meta')).toHaveText('15/70 · 1 SMS · кириллица');
  await page.locator('.composer textarea').press('Control+Enter');
  const err = page.locator('.toast.err');
  await expect(err).toBeVisible();
  await expect(err.locator('span')).not.toHaveAttribute('translate', 'no');
});

// The "Сегодня" box puts the noun in the form its count asks for, in Russian and in Armenian
// (where a noun after a number stays singular).
test('the day\'s counts agree with their nouns in Russian and Armenian', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { hash: '#/phone' });
  // A stream of the test's snapshots from here on; the page leaves first, so that its own stream ends.
  await page.goto('about:blank');
  const stream = await scriptEvents(page, '**/api/op/events');
  const snapshot = (calls, waiting) => ({ time: new Date().toISOString(), open: true, queue_waiting: waiting,
    me: { number: '101', name: 'Анна', state: 'idle', calls_today: calls }, calls: [], colleagues: [], parties: [] });
  const words = page.locator('.today > div > span');
  const cases = [
    [1, 'звонок', 'ждёт в очереди'], [2, 'звонка', 'ждут в очереди'], [4, 'звонка', 'ждут в очереди'], [5, 'звонков', 'ждут в очереди'],
    [11, 'звонков', 'ждут в очереди'], [12, 'звонков', 'ждут в очереди'], [21, 'звонок', 'ждёт в очереди'], [22, 'звонка', 'ждут в очереди'],
    [0, 'звонков', 'ждут в очереди'], [111, 'звонков', 'ждут в очереди'], [101, 'звонок', 'ждёт в очереди'],
  ];
  await page.goto(orbalt.url + 'op/#/phone');
  for (const [n, calls, waiting] of cases) {
    stream.send([['state', snapshot(n, n)]]);
    await expect(page.locator('.today b').first()).toHaveText(String(n));
    await expect(words).toHaveText([calls, waiting]);
  }

  // In Armenian, with a stream of its own: a request of the page left behind must not take its batch.
  await page.evaluate(() => localStorage.setItem('orb.lang', 'hy'));
  await page.unroute('**/api/op/events');
  await page.goto('about:blank');
  const armenian = await scriptEvents(page, '**/api/op/events');
  await page.goto(orbalt.url + 'op/#/phone');
  for (const [n, calls, waiting] of [[1, 'զանգ', 'սպասում է հերթում'], [2, 'զանգ', 'սպասում են հերթում'], [5, 'զանգ', 'սպասում են հերթում']]) {
    armenian.send([['state', snapshot(n, n)]]);
    await expect(page.locator('.today b').first()).toHaveText(String(n));
    await expect(words).toHaveText([calls, waiting]);
  }
});

// A failed load says so as every other load does, never as an unhandled rejection of the page.
test('the journal\'s period, tab and search reloads and an SMS conversation\'s first load show their failure', async ({ page, orbalt }) => {
  const thrown = [];
  page.on('pageerror', (e) => thrown.push(e.message));
  await opLogin(page, orbalt, {}, { hash: '#/journal' });
  await expect(page.locator('.view-journal .empty')).toContainText('Звонков нет');
  const refuse = (text) => (route) => route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: text }) });
  await page.route('**/api/op/cdr?*', refuse('журнал не читается'));
  const toasts = await recordToasts(page);
  await page.getByLabel('Период').selectOption({ label: '7 дней' });
  await expect.poll(() => toasts.texts()).toEqual(['журнал не читается']);
  await page.getByRole('tab', { name: 'Пропущенные' }).click();
  await expect.poll(() => toasts.texts()).toEqual(['журнал не читается', 'журнал не читается']);
  await page.getByLabel('Поиск').fill('0912');
  await page.getByLabel('Поиск').press('Enter');
  await expect.poll(() => toasts.texts()).toEqual(['журнал не читается', 'журнал не читается', 'журнал не читается']);
  expect((await toasts.all()).map((t) => t.kind)).toEqual(['err', 'err', 'err']);

  await page.route('**/api/op/sms/chat?*', refuse('переписка не читается'));
  await page.goto(orbalt.url + 'op/#/sms?number=' + encodeURIComponent('+37491234567'));
  await expect(page.locator('.toast.err', { hasText: 'переписка не читается' })).toBeVisible();
  await expect(page.locator('.threads')).toContainText('Сообщений нет');
  expect(thrown).toEqual([]);
});
