// Live events as the shell takes them, from a scripted stream.
const { test, expect, login } = require('../fixtures');
const { scriptEvents, state, recordToasts } = require('../events');

const EVIL = '<img src=x onerror="window.__pwned=1">';

// A fresh program with its administrator, the page logged in; the event log kept in the page
// starts empty, so that its count is the stream's alone.
async function ready(page, orbalt, who) {
  await orbalt.restart({ fresh: true });
  await orbalt.setup(who);
  await login(page, orbalt);
  if (!who) await page.route('**/api/log', (route) => route.fulfill({ json: [] }));
}

test('pop-ups, notices and log lines', async ({ page, orbalt }) => {
  await ready(page, orbalt);
  const stream = await scriptEvents(page);
  await page.goto(orbalt.url);
  await expect(page.locator('#page-title')).toHaveText('Главная');
  const toasts = await recordToasts(page);
  const lines = [];
  for (let i = 1; i <= 301; i++) lines.push(['log', { time: new Date().toISOString(), text: 'строка ' + i }]);
  stream.send([
    ['popup', { ext: '101', number: '091000001', name: '', line: 'Линия 1' }],
    ['popup', { ext: '102', number: '091000001', name: '', line: 'Линия 1' }],
    ['notice', { id: 1, ext: '105', kind: 'ticket', title: 'Чужое уведомление', text: 'не для вас' }],
    ...lines,
    ['notice', { id: 2, ext: '', kind: 'ticket', title: 'Новая заявка', text: 'для администратора' }],
    ['popup', { ext: '101', number: '091000001', name: '', line: 'Линия 2' }],
  ]);
  // The last event's card has come, so every event before it has been handled.
  await expect.poll(() => toasts.texts()).toContainEqual(expect.stringContaining('Входящий на Линия 2'));
  const shown = await toasts.all();
  expect(shown.filter((t) => t.card).map((t) => t.text.slice(0, 'Входящий на Линия 1'.length)))
    .toEqual(['Входящий на Линия 1', 'Входящий на Линия 2']);
  expect(shown.filter((t) => !t.card).map((t) => t.text)).toEqual(['Новая заявкадля администратора']);
  expect(await page.evaluate(() => [S.log.length, S.log[0].text, S.log[200].text])).toEqual([201, 'строка 101', 'строка 301']);
  // The dashboard shows the newest 40, newest first.
  await expect(page.locator('.events li')).toHaveCount(40);
  await expect(page.locator('.events li').first()).toContainText('строка 301');
});

test('the alerts box opens only for an error with a new key', async ({ page, orbalt }) => {
  await ready(page, orbalt);
  const stream = await scriptEvents(page);
  await page.goto(orbalt.url);
  await expect(page.locator('#page-title')).toHaveText('Главная');
  const since = new Date().toISOString();
  const warn = { key: 'disk', level: 'warn', title: 'Мало места', text: 'осталось 1 ГБ', advice: ['Удалите старые записи'], since, seen: since };
  const err1 = { key: 'modem:1', level: 'error', title: 'Модем 1 не отвечает', text: 'нет ответа', advice: [], target: 'modem:1', since, seen: since };
  const err2 = { key: 'phones', level: 'error', title: 'Никого нет в сети', text: 'рабочее время', advice: ['Включите телефоны'], since, seen: since };
  const box = page.locator('#alerts-box');
  const pill = page.locator('#alert-pill');
  const toasts = await recordToasts(page);

  stream.send([['alerts', [warn]]]);
  await expect(pill).toHaveText('Предупреждений: 1');
  await expect(box).toBeHidden();

  stream.send([['alerts', [warn, err1]]]);
  await expect(pill).toHaveText('Проблем: 1');
  await expect(box).toBeVisible();
  await expect(box).toContainText('Модем 1 не отвечает — нет ответа · с ');
  await expect(box.getByRole('link', { name: 'К модемам' })).toBeVisible();
  await box.getByRole('button', { name: 'Свернуть' }).click();
  await expect(box).toBeHidden();

  // The same keys again, one text changed: the box stays closed.
  stream.send([['alerts', [warn, Object.assign({}, err1, { text: 'снова нет ответа' })]], ['popup', { number: '1', line: 'метка' }]]);
  await expect.poll(() => toasts.texts()).toContainEqual(expect.stringContaining('метка'));
  await expect(box).toBeHidden();
  await pill.click();
  await expect(box).toContainText('снова нет ответа');
  await pill.click();
  await expect(box).toBeHidden();

  stream.send([['alerts', [err1, err2]]]);
  await expect(box).toBeVisible();
  await expect(pill).toHaveText('Проблем: 2');
  // With at most two alerts their advice is unfolded.
  await expect(box.locator('details[open]')).toHaveText(/Включите телефоны/);
});

test('hostile texts show literally and run nothing', async ({ page, orbalt }) => {
  await ready(page, orbalt, { login: 'admin', password: 'correct horse', company: EVIL, phone: '+374 10 123456' });
  const stream = await scriptEvents(page);
  await page.goto(orbalt.url);
  await expect(page.locator('#page-title')).toHaveText('Главная');
  // The company's name reaches the page in the event log's line about the first run.
  await expect(page.locator('.events')).toContainText('компания «' + EVIL + '»');

  const toasts = await recordToasts(page);
  const since = new Date().toISOString();
  stream.send([
    ['state', state({
      exts: [{ number: '101', name: EVIL, online: true, state: 'idle' }],
      alerts: [{ key: 'x', level: 'error', title: EVIL, text: EVIL, advice: [EVIL], since, seen: since }],
      calls: [{ id: 'c1', dir: 'in', number: EVIL, name: EVIL, line: EVIL, ext: '101', state: 'разговор', start: since, talk: since, path: [EVIL] }],
      modems: [{ imei: '1', name: EVIL, operator: EVIL, online: true, sim: 'READY', voice: true, bars: 3, dbm: -70, balance: EVIL, health: 'ok', health_text: '' }],
    })],
    ['popup', { ext: '101', number: '091', name: EVIL, line: EVIL }],
    ['notice', { id: 1, ext: '', kind: 'overdue', title: EVIL, text: EVIL }],
    ['sms', { id: 's1', dir: 'in', number: '091', line: EVIL, text: EVIL }],
    ['log', { time: since, text: EVIL }],
  ]);
  await expect(page.locator('.phone-key[data-ext="101"]')).toContainText(EVIL);
  await expect.poll(async () => (await toasts.all()).length).toBe(3);
  const [card, overdue, sms] = await toasts.all();
  expect(card).toMatchObject({ card: true, text: 'Входящий на ' + EVIL + EVIL + '091Карточка клиентаЗакрыть' });
  expect(overdue).toMatchObject({ kind: 'err', text: EVIL + EVIL });
  expect(sms.text).toBe('SMS на ' + EVIL + '091' + EVIL + 'Ответить');
  await expect(page.locator('#alerts-box')).toContainText(EVIL);
  await expect(page.locator('.calls')).toContainText(EVIL);
  await expect(page.locator('.line-row')).toContainText(EVIL);
  expect(await page.locator('img[src=x]').count()).toBe(0);
  expect(await page.evaluate(() => window.__pwned)).toBeUndefined();

});

test('only the workplace frame of this origin switches to the workplace', async ({ page, orbalt }) => {
  await ready(page, orbalt);
  await page.route('**/api/desk', (route) => route.fulfill({ json: { ext: '101' } }));
  const frameHTML = '<!doctype html><title>op</title><p>workplace</p>';
  await page.route('**/op/?embed=admin', (route) => route.fulfill({ contentType: 'text/html', body: frameHTML }));
  await page.route('http://localhost:' + orbalt.uiPort + '/elsewhere', (route) => route.fulfill({ contentType: 'text/html', body: frameHTML }));
  await page.goto(orbalt.url + '#/dashboard');
  await expect(page.locator('#page-title')).toHaveText('Главная');
  await expect(page.locator('#desk-frame iframe')).toHaveAttribute('src', 'op/?embed=admin');
  // The frame of a given address (a move to another site gives it another process and object).
  const frameAt = async (re) => {
    await expect.poll(() => page.frames().some((f) => re.test(f.url()))).toBe(true);
    const f = page.frames().find((x) => re.test(x.url()));
    await expect(f.locator('p')).toHaveText('workplace');
    return f;
  };
  const moveFrame = (url) => page.evaluate((u) => { document.querySelector('#desk-frame iframe').src = u; }, url);
  await frameAt(/embed=admin/);

  // The test's own listener sees each message after the shell's, in the order sent.
  await page.evaluate(() => {
    window.__seen = [];
    window.addEventListener('message', (e) => window.__seen.push(e.data && e.data.mark));
  });
  // A message from the page itself, not from the frame, is ignored.
  await page.evaluate(() => window.postMessage({ orb: 'ring', mark: 'self' }, location.origin));
  await expect.poll(() => page.evaluate(() => window.__seen.join())).toBe('self');
  // The same frame, moved to another origin, is ignored too.
  await moveFrame('http://localhost:' + orbalt.uiPort + '/elsewhere');
  const foreign = await frameAt(/localhost.*elsewhere/);
  await foreign.evaluate(() => parent.postMessage({ orb: 'ring', mark: 'foreign' }, '*'));
  await expect.poll(() => page.evaluate(() => window.__seen.join())).toBe('self,foreign');
  expect(await page.evaluate(() => location.hash)).toBe('#/dashboard');

  await moveFrame(orbalt.url + 'op/?embed=admin');
  const own = await frameAt(/127\.0\.0\.1.*embed=admin/);
  await own.evaluate(() => parent.postMessage({ orb: 'ring', mark: 'own' }, location.origin));
  await expect(page).toHaveURL(/#\/workplace$/);
  await expect(page.locator('#desk-frame')).toBeVisible();
  await expect(page.locator('#content')).toBeHidden();
});
