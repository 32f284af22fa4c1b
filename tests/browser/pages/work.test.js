// The work pages against the running program: the call journal over records laid into the data
// folder before the start, SMS, SMS and voice campaigns, the black and VIP lists, clients with
// their cards and imports, and tickets.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test, expect, freshAdmin, login, ADMIN } = require('../fixtures');
const { ModemSim, deliverPDU } = require('../modemsim');
const { scriptEvents, state, recordToasts, cyrillicLeft } = require('../events');
const { ZERO, localTime, jsonl } = require('../records');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');

// One second of a 440 Hz tone, 8 kHz mono 16-bit.
function wav() {
  const n = 8000;
  const b = Buffer.alloc(44 + n * 2);
  b.write('RIFF', 0); b.writeUInt32LE(36 + n * 2, 4); b.write('WAVEfmt ', 8); b.writeUInt32LE(16, 16); b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22); b.writeUInt32LE(8000, 24); b.writeUInt32LE(16000, 28); b.writeUInt16LE(2, 32); b.writeUInt16LE(16, 34);
  b.write('data', 36); b.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) b.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / 8000)), 44 + i * 2);
  return b;
}

// The rows of a downloaded spreadsheet, read by openpyxl.
function sheetRows(file) {
  const out = execFileSync('/usr/bin/python3', ['-c',
    'import json,sys,openpyxl\nws=openpyxl.load_workbook(sys.argv[1]).active\nprint(json.dumps([[("" if c is None else str(c)) for c in r] for r in ws.iter_rows(values_only=True)]))', file]);
  return JSON.parse(out.toString());
}
async function download(page, click) {
  const [d] = await Promise.all([page.waitForEvent('download'), click()]);
  const file = path.join(fs.mkdtempSync(path.join(require('os').tmpdir(), 'orbalt-dl-')), d.suggestedFilename());
  await d.saveAs(file);
  return { name: d.suggestedFilename(), file };
}

async function logHas(page, orbalt, words) {
  const lines = await (await page.request.get(orbalt.url + 'api/log')).json();
  return (lines || []).some((l) => String(l.text || '').includes(words));
}

const EXTS = [{ number: '101', name: 'Анна', password: 'secret101' }, { number: '20', name: 'Борис', password: 'secret020' }];

function journalFiles() {
  const now = Date.now();
  const at = (k) => localTime(new Date(now - k * 15_000));
  const cdr = (k, r) => Object.assign({ id: 'c' + k, start: at(k), answer: ZERO, end: at(k - 0.5), wait: 0, duration: 0, path: [] }, r);
  const calls = [
    cdr(6, { dir: 'in', number: '091234567', name: 'Клиент Один', line: 'Мегафон', imei: '861234567891000', ext: '101', path: ['101'], answer: at(5.8),
      wait: 5, duration: 65, result: 'answered', recording: 'rec1.wav' }),
    cdr(5, { dir: 'in', number: '093333333', line: 'Мегафон', wait: 20, result: 'missed' }),
    cdr(4, { dir: 'in', number: '094444444', line: 'Мегафон', wait: 3, result: 'abandoned' }),
    cdr(3, { dir: 'out', number: '095555555', line: 'Мегафон', ext: '20', answer: at(2.9), duration: 30, result: 'answered' }),
    cdr(2, { dir: 'internal', number: '101', called: '20', ext: '20', answer: at(1.9), duration: 10, result: 'answered' }),
  ];
  const sms = [{ id: 's1', time: at(1), dir: 'out', imei: '', line: 'Мегафон', number: '095555555', text: 'Добрый день', status: 'sent', delivered: ZERO, by: 'admin' }];
  return Object.assign({ 'recordings/rec1.wav': wav() }, jsonl('cdr', calls, 'start'), jsonl('sms', sms, 'time'));
}

test('journal: calls, filters, a recording, the spreadsheet, statistics and operators', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: EXTS, network: { country: '374' } }, undefined, journalFiles());
  await page.goto(orbalt.url + '#/journal');
  await page.getByRole('button', { name: '7 дней' }).click();
  await expect(page.locator('.journal-body .count')).toHaveText('Звонков: 5');
  const rows = page.locator('table.journal tbody tr');
  await expect(rows.filter({ hasText: '101 → 20' })).toHaveCount(1);

  // "missed" lists the abandoned call too; an international number finds its national record.
  await page.locator('select.result').selectOption('missed');
  await expect(page.locator('.journal-body .count')).toHaveText('Звонков: 2');
  await expect(rows.filter({ hasText: '094444444' })).toHaveCount(1);
  await page.locator('select.result').selectOption('');
  await page.locator('input.search').fill('+37491234567');
  await page.locator('input.search').press('Enter');
  await expect(page.locator('.journal-body .count')).toHaveText('Звонков: 1');
  await expect(rows.first()).toContainText('Клиент Один');

  // The recording plays once the background pass has sealed it, through byte ranges.
  await expect.poll(() => logHas(page, orbalt, 'Зашифровано записей разговоров'), { timeout: 60_000 }).toBe(true);
  const ranged = await page.request.get(orbalt.url + 'api/recordings?f=rec1.wav', { headers: { Range: 'bytes=0-99' } });
  expect(ranged.status()).toBe(206);
  expect((await ranged.body()).subarray(0, 4).toString()).toBe('RIFF');
  await rows.first().locator('td.rec button').click();
  const audio = rows.first().locator('td.rec audio');
  await expect(audio).toHaveAttribute('src', '/api/recordings?f=rec1.wav');
  await expect.poll(() => audio.evaluate((a) => a.duration), { timeout: 30_000 }).toBeGreaterThan(0.9);
  await expect(rows.first().locator('td.rec a')).toHaveAttribute('href', '/api/recordings?f=rec1.wav&download=1');

  // The spreadsheet holds the rows the page shows.
  await page.locator('input.search').fill('');
  await page.locator('input.search').press('Enter');
  await expect(page.locator('.journal-body .count')).toHaveText('Звонков: 5');
  const x = await download(page, () => page.getByRole('link', { name: 'В Excel' }).click());
  expect(x.name).toBe('journal.xlsx');
  const sheet = sheetRows(x.file);
  expect(sheet.length).toBe(6);
  for (const n of ['091234567', '093333333', '094444444', '095555555']) expect(sheet.some((r) => r.includes(n))).toBe(true);

  // Statistics.
  await page.locator('.tabs a[data-tab="stats"]').click();
  const totals = page.locator('.totals .total');
  await expect(totals.nth(0)).toContainText('3');
  await expect(totals.nth(1)).toContainText('1 (33%)');
  await expect(totals.nth(2)).toContainText('2');
  await expect(totals.nth(3)).toContainText('1');
  await expect(page.locator('.hour-chart .hour')).toHaveCount(24);
  await expect(page.locator('table.days tbody tr')).toHaveCount(1);
  await expect(page.locator('table.days tbody tr td').nth(1)).toHaveText('3');

  // Operators: numbers in numeric order, the administrator by name, the totals row.
  await page.locator('.tabs a[data-tab="ops"]').click();
  const ops = page.locator('table.operators tbody tr');
  await expect(ops).toHaveCount(3);
  await expect(ops.nth(0).locator('td').first()).toHaveText('20 · Борис');
  await expect(ops.nth(1).locator('td').first()).toHaveText('101 · Анна');
  await expect(ops.nth(2).locator('td').first()).toHaveText('Администратор');
  await expect(ops.nth(2).locator('td').last()).toHaveText('1');
  await expect(page.locator('table.operators tfoot tr.sum td').first()).toHaveText('1');
  const o = await download(page, () => page.getByRole('link', { name: 'В Excel' }).click());
  expect(o.name).toBe('operators.xlsx');
  expect(sheetRows(o.file).some((r) => r.includes('Администратор'))).toBe(true);
});

test('sms: unread is bold and read once listed, the form from the address, a send without a line', async ({ page, orbalt }) => {
  const now = new Date();
  const files = jsonl('sms', [{ id: 'i1', time: localTime(new Date(now - 30_000)), dir: 'in', imei: '861234567891000', line: 'Мегафон',
    number: '+37491234567', text: 'Перезвоните мне', delivered: ZERO }], 'time');
  await freshAdmin(page, orbalt, {}, undefined, files);
  await expect(page.locator('[data-badge="sms"]')).toHaveText('1');
  const reads = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/sms/read')) reads.push(r.postData()); });
  await page.goto(orbalt.url + '#/sms');
  const row = page.locator('table.sms-list tbody tr').first();
  await expect(row.locator('b')).toHaveText('+37491234567');
  await expect(row).toHaveClass(/unread/);
  await expect.poll(() => reads.length).toBe(1);
  expect(JSON.parse(reads[0])).toEqual({ ids: ['all'] });
  await expect(page.locator('[data-badge="sms"]')).toHaveText('');
  // Listed again, nothing is unread: nothing is posted.
  await page.locator('.tabs a[data-tab="out"]').click();
  await page.locator('.tabs a[data-tab="in"]').click();
  await expect(page.locator('table.sms-list tbody tr').first().locator('b')).toHaveCount(0);
  expect(reads.length).toBe(1);

  // "Ответить" opens the form with the number.
  await page.locator('table.sms-list tbody tr').first().getByRole('link', { name: 'Ответить' }).click();
  await expect(page.locator('.tabs a.active')).toHaveAttribute('data-tab', 'new');
  await expect(page.locator('input.to')).toHaveValue('+37491234567');
  await page.goto(orbalt.url + '#/sms?tab=new&to=%2B37499000000&text=' + encodeURIComponent('Привет'));
  await expect(page.locator('input.to')).toHaveValue('+37499000000');
  await expect(page.locator('textarea.sms-body')).toHaveValue('Привет');
  await expect(page.locator('.sms-form .counter')).toContainText('6 символов, 1 SMS');
  await expect(page.locator('select.line option')).toHaveText(['Любой свободный']);

  // No line: the server's own refusal, the text kept.
  const answer = await page.request.post(orbalt.url + 'api/sms/send', { headers: { 'X-Orbalt': '1' }, data: { imei: '', number: '+37499000000', text: 'Привет', report: true } });
  expect(answer.status()).toBe(400);
  const refusal = (await answer.json()).error;
  const toasts = await recordToasts(page);
  await page.getByRole('button', { name: 'Отправить' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: refusal, card: false });
  await expect(page.locator('textarea.sms-body')).toHaveValue('Привет');
});

test('campaigns: a CSV with a duplicate and a bad number, the draft buttons and its report; no voice campaign before a sound', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const csv = path.join(orbalt.root, 'numbers.csv');
  fs.writeFileSync(csv, 'Телефон,Имя\n+37491000001,Анна\n+37491000002,Борис\n+37491000003,Вера\n+37491000002,Борис\nабв,Плохой\n');
  await page.goto(orbalt.url + '#/sms?tab=camps');
  const toasts = await recordToasts(page);
  await page.getByRole('button', { name: 'Новая рассылка' }).click();
  const d = page.getByRole('dialog');
  const chooser = page.waitForEvent('filechooser');
  await d.getByRole('button', { name: 'Выбрать файл Excel или CSV' }).click();
  await (await chooser).setFiles(csv);
  await expect(d.locator('.chooser-info')).toHaveText('numbers.csv · строк: 6');
  await d.getByLabel('Название').fill('Проверка');
  await d.locator('textarea.template').fill('Здравствуйте, ');
  await d.locator('.inserts').getByRole('button', { name: '{Имя}' }).click();
  // The sheet has a column "Имя": one button for it, none from the client base.
  await expect(d.locator('.inserts').getByRole('button', { name: '{Имя}' })).toHaveCount(1);
  await expect(d.locator('.inserts').getByRole('button', { name: '{Обращение}' })).toHaveCount(1);
  await expect(d.locator('pre.preview')).toHaveText('Здравствуйте, Анна');
  await expect(d.locator('.counter')).toHaveText('Первое сообщение: 18 символов, 1 SMS');
  await d.getByRole('button', { name: 'Сохранить черновик' }).click();
  await expect(d).toHaveCount(0);
  await expect.poll(() => toasts.texts()).toContainEqual(expect.stringMatching(/^Рассылка создана, номеров: 3\. Пропущено — .+: 1, .+: 1\.$/));
  const row = page.locator('table.campaigns tbody tr');
  await expect(row).toHaveCount(1);
  await expect(row).toHaveAttribute('data-state', 'draft');
  await expect(row.getByRole('button', { name: 'Запустить' })).toBeVisible();
  await expect(row.getByRole('button', { name: 'Стоп' })).toHaveCount(0);
  await expect(row.getByRole('button', { name: 'Пауза' })).toHaveCount(0);
  await expect(row.getByRole('button', { name: 'Удалить' })).toBeVisible();
  const report = await download(page, () => row.getByRole('link', { name: 'Отчёт' }).click());
  const sheet = sheetRows(report.file);
  expect(sheet.length).toBe(4);
  expect(sheet[1][1]).toBe('Здравствуйте, Анна');

  // The dialog of the campaign.
  await row.locator('td').first().click();
  await expect(d.locator('pre.sms-template')).toHaveText('Здравствуйте, {Имя}');
  await expect(d.locator('table.items tbody tr')).toHaveCount(3);
  await expect(d.locator('.more-items')).toHaveCount(0);
  await d.locator('.modal-foot').getByRole('button', { name: 'Закрыть' }).click();

  // Deleted after its confirmation.
  await row.getByRole('button', { name: 'Удалить' }).click();
  await expect(d).toContainText('Удалить рассылку «Проверка»?');
  await d.getByRole('button', { name: 'Удалить' }).click();
  await expect(page.locator('.campaign-list')).toContainText('Пока нет ни одной');

  // A voice campaign needs a sound first.
  await page.goto(orbalt.url + '#/dial');
  await page.getByRole('button', { name: 'Новый обзвон' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Сначала загрузите звуковой файл в разделе «Звуки»', card: false });
  await expect(d).toHaveCount(0);
});

test('campaign table: buttons by state and the first 500 items', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const items = Array.from({ length: 501 }, (_, i) => ({ number: '+3749100' + String(i).padStart(4, '0'), status: 'pending', time: ZERO }));
  const base = { template: 'x', columns: [], modems: [], delay_min: 10, delay_max: 30, report: true, window: { start_at: ZERO, hour_from: '10:00', hour_to: '20:00' } };
  const summary = (id, state) => Object.assign({ id, name: 'Р-' + state, created: new Date().toISOString(), state, total: 501, stats: { delivered: 2, sent: 1, error: 1, failed: 1 } }, base);
  const list = ['running', 'paused', 'done', 'stopped'].map((s, i) => summary('c' + i, s));
  await page.route('**/api/sms/campaigns', (r) => r.fulfill({ json: list }));
  await page.route('**/api/sms/campaigns/c0', (r) => r.fulfill({ json: Object.assign({}, list[0], { items }) }));
  await page.goto(orbalt.url + '#/sms?tab=camps');
  const row = (s) => page.locator('table.campaigns tbody tr[data-state="' + s + '"]');
  const names = (s) => row(s).locator('td.acts').locator('button, a').allTextContents();
  await expect(row('running')).toBeVisible();
  expect(await names('running')).toEqual(['Пауза', 'Стоп', 'Отчёт']);
  expect(await names('paused')).toEqual(['Запустить', 'Стоп', 'Отчёт', 'Удалить']);
  expect(await names('done')).toEqual(['Отчёт', 'Удалить']);
  expect(await names('stopped')).toEqual(['Отчёт', 'Удалить']);
  await expect(row('running')).toContainText('доставлено: 2, отправлено: 1, ошибок: 2');
  await expect(row('running').locator('.progress')).toHaveAttribute('title', '5 / 501');
  await row('running').locator('.progress').click();
  const d = page.getByRole('dialog');
  await expect(d.locator('table.items tbody tr')).toHaveCount(500);
  await expect(d.locator('.more-items')).toHaveText('Показаны первые 500 номеров, полный список — в отчёте Excel.');
});

test('black and VIP lists: rows without a pattern are dropped', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: EXTS });
  await page.goto(orbalt.url + '#/clients?tab=black');
  await page.getByRole('button', { name: '+ Добавить' }).click();
  await page.getByRole('button', { name: '+ Добавить' }).click();
  const black = page.locator('.list-row');
  await black.nth(0).locator('input.pattern').fill(' 555* ');
  await black.nth(0).locator('input.note').fill(' спам ');
  await black.nth(1).locator('input.note').fill('без номера');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  // The tab is drawn again once the lists are saved.
  await expect(page.locator('.toast').filter({ hasText: 'Сохранено' })).toBeVisible();
  await page.locator('.tabs a[data-tab="vip"]').click();
  await page.getByRole('button', { name: '+ Добавить' }).click();
  await page.getByRole('button', { name: '+ Добавить' }).click();
  const vip = page.locator('.list-row');
  await vip.nth(0).locator('input.pattern').fill('+37491000001');
  // The first extension of the configuration is the default destination.
  await expect(vip.nth(0).locator('.dest-id select')).toHaveValue('20');
  await vip.nth(0).locator('.dest-id select').selectOption('101');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(async () => (await (await page.request.get(orbalt.url + 'api/config')).json()).lists).toEqual({
    black: [{ pattern: '555*', note: 'спам', dest: { type: '', id: '' } }], black_sound: '',
    vip: [{ pattern: '+37491000001', note: '', dest: { type: 'ext', id: '101' } }],
  });
});

const modalOf = (page, title) => page.locator('.modal').filter({ has: page.locator('.modal-head h3', { hasText: title }) });

// The panel again with a scripted event stream. The page leaves first: a stream request of the
// page left behind must not take the first batch.
async function scripted(page, orbalt) {
  await page.goto('about:blank');
  const stream = await scriptEvents(page);
  await page.goto(orbalt.url);
  await expect(page.locator('.shell')).toBeVisible();
  return stream;
}

test('clients: one added through the form is found, opened and deleted; the filters; no phone online to call from', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: EXTS });
  await page.goto(orbalt.url + '#/clients');
  const count = page.locator('.list-head .count');
  await expect(count).toHaveText('Клиентов: 0');
  await page.getByRole('button', { name: 'Новый клиент' }).click();
  const form = page.getByRole('dialog', { name: 'Новый клиент' });
  await form.getByLabel('Имя').fill('Ирина Смирнова');
  await form.locator('input[type=tel]').first().fill('+374 91 555555');
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await expect(form).toHaveCount(0);
  await expect(count).toHaveText('Клиентов: 1');

  // The search applies by itself after the typing; the marks filter on the server.
  const search = page.locator('.filters input.search');
  await search.fill('нет такого');
  await expect(count).toHaveText('Клиентов: 0');
  await search.fill('555555');
  await expect(count).toHaveText('Клиентов: 1');
  await page.locator('.filters').getByLabel('VIP').check();
  await expect(count).toHaveText('Клиентов: 0');
  const [marked] = await Promise.all([page.waitForRequest(/\/api\/contacts\?.*due=1/), page.locator('.filters').getByLabel('Связаться сегодня').check()]);
  expect(Object.fromEntries(new URL(marked.url()).searchParams)).toEqual({ q: '555555', tag: '', manager: '', vip: '1', due: '1' });
  await page.locator('.filters').getByLabel('Связаться сегодня').uncheck();
  await page.locator('.filters').getByLabel('VIP').uncheck();
  const rows = page.locator('table.clients tbody tr');
  await expect(rows).toHaveText(/Ирина Смирнова/);

  // The card: no phone is online to ring; deleted after the confirmation.
  await rows.first().click();
  const card = modalOf(page, 'Карточка клиента');
  await expect(card.locator('.cc-name')).toContainText('Ирина Смирнова');
  await card.locator('.cc-phones').getByRole('button', { name: 'Позвонить' }).click();
  await expect(page.locator('.toast.err', { hasText: 'Нет телефонов в сети' })).toBeVisible();
  await expect(modalOf(page, 'Позвонить')).toHaveCount(0);
  await card.locator('.modal-foot').getByRole('button', { name: 'Удалить' }).click();
  await modalOf(page, 'Подтверждение').getByRole('button', { name: 'Удалить' }).click();
  await expect(card).toHaveCount(0);
  await expect(count).toHaveText('Клиентов: 0');
  expect(await (await page.request.get(orbalt.url + 'api/contacts')).json()).toEqual([]);
});

test('clients: a CSV import with columns guessed from its header', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const csv = path.join(orbalt.root, 'clients.csv');
  fs.writeFileSync(csv, 'Телефон,ФИО,E-mail,Компания\n+37491000011,Анна Акопян,anna@example.am,ООО Ромашка\n+37491000012,Борис Саакян,,\n');
  await page.goto(orbalt.url + '#/clients?tab=list');
  await page.getByRole('button', { name: 'Загрузить из Excel' }).click();
  const d = modalOf(page, 'Загрузка клиентов');
  await expect(d.getByRole('button', { name: 'Из базы клиентов' })).toHaveCount(0);
  const chooser = page.waitForEvent('filechooser');
  await d.getByRole('button', { name: 'Выбрать файл Excel или CSV' }).click();
  await (await chooser).setFiles(csv);
  await expect(d.locator('select[data-col="name_col"]')).toHaveValue('1');
  await expect(d.locator('select[data-col="email_col"]')).toHaveValue('2');
  await expect(d.locator('select[data-col="company_col"]')).toHaveValue('3');
  await expect(d.locator('select[data-col="phone2_col"]')).toHaveValue('-1');
  const toasts = await recordToasts(page);
  const [posted] = await Promise.all([page.waitForRequest('**/api/contacts/import'), d.getByRole('button', { name: 'Загрузить', exact: true }).click()]);
  expect(JSON.parse(posted.postData())).toMatchObject({ sheet: 0, header: true, number_col: 0, name_col: 1, salutation_col: -1, company_col: 3,
    phone2_col: -1, email_col: 2, address_col: -1, birthday_col: -1, tags_col: -1, notes_col: -1 });
  await expect.poll(() => toasts.texts()).toContainEqual('Добавлено 2, обновлено 0');
  await expect(d).toHaveCount(0);
  await expect(page.locator('.list-head .count')).toHaveText('Клиентов: 2');
  await expect(page.locator('table.clients tbody tr').first()).toContainText('ООО Ромашка');

  // Orders: one of a known client, one of a number nobody has.
  fs.writeFileSync(csv, 'Телефон,Дата,Заказ,Сумма\n+37491000011,05.03.2024,A-1,"1 234,50"\n+37499999999,05.03.2024,A-2,10\n');
  await page.getByRole('button', { name: 'Загрузить заказы' }).click();
  const o = modalOf(page, 'Загрузка заказов');
  const chooser2 = page.waitForEvent('filechooser');
  await o.getByRole('button', { name: 'Выбрать файл Excel или CSV' }).click();
  await (await chooser2).setFiles(csv);
  await expect(o.locator('select[data-col="amount_col"]')).toHaveValue('3');
  const [orders] = await Promise.all([page.waitForRequest('**/api/contacts/orders-import'), o.getByRole('button', { name: 'Загрузить', exact: true }).click()]);
  expect(JSON.parse(orders.postData())).toMatchObject({ number_col: 0, date_col: 1, order_col: 2, desc_col: -1, amount_col: 3, status_col: -1 });
  await expect.poll(() => toasts.texts()).toContainEqual('Загружено заказов: 1, без клиента: 1');
});

test('tickets: the page lists a ticket made through the API, reloaded by the event', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  await page.locator('.menu-item[data-page="tickets"]').click();
  await expect(page.locator('#page-title')).toHaveText('Заявки');
  await expect(page.locator('.cc-tlist')).toContainText('Заявок нет');
  const r = await page.request.post(orbalt.url + 'api/tickets', { headers: { 'X-Orbalt': '1' }, data: { title: 'Не работает телефон', priority: 'high' } });
  expect(r.status()).toBe(200);
  const row = page.locator('.cc-trow');
  await expect(row).toHaveCount(1);
  await expect(row).toContainText('Не работает телефон');
  await row.click();
  await expect(page.getByRole('dialog', { name: 'Заявка' })).toContainText('Не работает телефон');
});

test('a card\'s call offers the phones online, the administrator\'s own first, and rings the chosen one', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: EXTS.concat([{ number: '30', name: 'Вера', password: 'secret030' }]) });
  const made = await page.request.post(orbalt.url + 'api/contacts', { headers: { 'X-Orbalt': '1' }, data: { name: 'Гоар', phones: ['+37491000077'] } });
  const id = (await made.json()).id;
  const stream = await scripted(page, orbalt);
  stream.send([['state', state({ exts: [
    { number: '101', name: 'Анна', online: true, phone: true, state: 'idle' },
    { number: '20', name: 'Борис', online: true, app: true, state: 'idle' },
    { number: '30', name: 'Вера', online: false, state: 'offline' },
  ] })]]);
  await expect.poll(() => page.evaluate(() => S.live.exts.length)).toBe(3);
  await page.evaluate(() => { S.desk = { ext: '20' }; });
  const calls = [];
  await page.route('**/api/ext/*/call', (route) => { calls.push([route.request().url(), route.request().postDataJSON()]); route.fulfill({ json: { ok: true } }); });
  await page.evaluate((cid) => { clientCard(cid); }, id);
  const card = modalOf(page, 'Карточка клиента');
  await card.locator('.cc-phones').getByRole('button', { name: 'Позвонить' }).click();
  const d = modalOf(page, 'Позвонить +37491000077');
  await expect(d.locator('select.call-from option')).toHaveText(['101 · Анна', '20 · Борис']);
  await expect(d.locator('select.call-from')).toHaveValue('20');
  await d.getByRole('button', { name: 'Позвонить' }).click();
  await expect(page.locator('.toast', { hasText: 'Телефон 20 звонит' })).toBeVisible();
  expect(calls).toEqual([[orbalt.url + 'api/ext/20/call', { number: '+37491000077' }]]);
});

test('call pop-ups, notices and SMS events reach the cards: found, new with the number, a ticket, a refresh', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const post = async (p, body) => (await (await page.request.post(orbalt.url + 'api/' + p, { headers: { 'X-Orbalt': '1' }, data: body })).json());
  const c = await post('contacts', { name: 'Гоар', phones: ['+37491000077'] });
  const t = await post('tickets', { title: 'Вернуть чайник', contact_id: c.id, priority: 'low' });
  const stream = await scripted(page, orbalt);
  stream.send([['state', state()], ['popup', { ext: '101', number: '+37491000077', name: 'Гоар', line: 'Линия 1' }]]);
  await page.locator('.toast .call-card').getByRole('button', { name: 'Карточка клиента' }).click();
  const card = modalOf(page, 'Карточка клиента');
  await expect(card.locator('.cc-name')).toContainText('Гоар');

  // An SMS from one of the client's numbers reads the card again.
  const loads = [];
  page.on('request', (r) => { if (r.url().endsWith('/api/contacts/' + c.id)) loads.push(r.url()); });
  stream.send([['sms', { id: 's1', dir: 'in', number: '091000077', line: 'Линия 1', text: 'Привет' }]]);
  await expect.poll(() => loads.length).toBe(1);
  await card.locator('.modal-foot').getByRole('button', { name: 'Закрыть' }).click();
  await expect(card).toHaveCount(0);

  stream.send([['popup', { ext: '101', number: '+37499123456', name: '', line: 'Линия 1' }]]);
  await page.locator('.toast .call-card').getByRole('button', { name: 'Добавить клиента' }).click();
  const form = page.getByRole('dialog', { name: 'Новый клиент' });
  await expect(form.locator('input[type=tel]').first()).toHaveValue('+37499123456');
  await form.getByRole('button', { name: 'Отмена' }).click();

  stream.send([['notice', { id: 1, ext: '', kind: 'assigned', title: 'Заявка', text: 'Вернуть чайник', ticket: t.id, contact: c.id }]]);
  await page.locator('.toast .notice').getByRole('button', { name: 'Открыть заявку' }).click();
  await expect(page.getByRole('dialog', { name: 'Заявка' })).toContainText('Вернуть чайник');
});

test('in Armenian no work page or settings tab shows Russian outside people\'s data', async ({ page, orbalt }) => {
  const now = new Date();
  const files = Object.assign(journalFiles(), jsonl('sms', [{ id: 'i1', time: localTime(new Date(now - 30_000)), dir: 'in', imei: '861234567891000',
    line: 'Мегафон', number: '+37491234567', text: 'Перезвоните мне', delivered: ZERO, read: true }], 'time'));
  await page.addInitScript(() => window.localStorage.setItem('orb.lang', 'hy'));
  // The company's name goes into the event log's texts, the names of clients and tickets into
  // the audit's: Latin ones here.
  const who = Object.assign({}, ADMIN, { company: 'Test LLC' });
  await orbalt.restart({ fresh: true, files,
    config: { extensions: EXTS, network: { country: '374' }, lists: { black: [{ pattern: '555*', note: 'спам', dest: { type: '', id: '' } }], vip: [] } } });
  const cookie = await orbalt.setup(who);
  // Clients with every mark, a duplicate phone and a passed next contact, an organisation and a ticket.
  const made = async (p, body) => (await orbalt.api('POST', p, body, cookie)).body;
  const org = await made('orgs', { name: 'Romashka LLC', tax_id: '01234567', phones: ['+37410000001'], tags: ['опт'] });
  const c = await made('contacts', { name: 'Anna', org_id: org.id, position: 'директор', phones: ['+37491000001'], vip: true, black: true,
    tags: ['опт'], manager: '101', next_at: '2020-01-02 10:00', messengers: [{ type: 'whatsapp', value: '+37491000001' }] });
  await made('contacts', { name: 'Anna Second', phones: ['+37491000001'] });
  await made('tickets', { title: 'Call back', contact_id: c.id, priority: 'high' });
  await login(page, orbalt, who);
  await page.goto(orbalt.url);
  await expect(page.locator('html')).toHaveAttribute('lang', 'hy');
  const shot = (name) => page.screenshot({ path: path.join(OUT, name + '-hy-1280.png'), fullPage: true });
  const pages = [
    ['journal', ['calls', 'stats', 'ops']], ['sms', ['in', 'out', 'new', 'camps']], ['dial', []],
    ['clients', ['list', 'orgs', 'remind', 'dups', 'black', 'vip']], ['tickets', []],
    ['settings', ['network', 'alerts', 'templates', 'codes', 'recording', 'backup', 'transfer', 'cleanup', 'crm', 'admin', 'protect', 'log', 'audit', 'about']],
  ];
  for (const [id, tabs] of pages) {
    await page.goto(orbalt.url + '#/' + id);
    await expect(page.locator('#content > *').first()).toBeVisible();
    if (id === 'journal') await page.locator('.period button').nth(2).click();
    for (const t of tabs.length ? tabs : ['']) {
      if (t) {
        await page.locator('.tabs a[data-tab="' + t + '"]').click();
        await expect(page.locator('.tab-pane[data-tab="' + t + '"]')).not.toBeEmpty();
      }
      if (t === 'calls') await expect(page.locator('table.journal tbody tr')).toHaveCount(5);
      if (t === 'in') await expect(page.locator('table.sms-list tbody tr')).toHaveCount(1);
      if (t === 'list') await expect(page.locator('table.clients tbody tr')).toHaveCount(2);
      if (t === 'orgs') await expect(page.locator('table.orgs tbody tr')).toHaveCount(1);
      if (t === 'remind') await expect(page.locator('.cc-rem')).toHaveCount(1);
      if (t === 'dups') await expect(page.locator('.cc-dup-group')).toHaveCount(1);
      if (id === 'tickets') await expect(page.locator('.cc-trow')).toHaveCount(1);
      if (t === 'cleanup') await page.locator('.kinds button[data-kind="chats"]').click();
      await expect.poll(() => cyrillicLeft(page), { message: id + '/' + t }).toEqual([]);
      if (['stats', 'in', 'list', 'black', 'backup', 'protect'].includes(t)) await shot(id + '-' + t);
    }
  }
});

test('sms over the simulator: the line list, a message sent out and one received', async ({ page, orbalt }) => {
  const IMEI = '861234567891000';
  const sim = await ModemSim.start(orbalt, 1);
  try {
    await freshAdmin(page, orbalt, { modems: [{ imei: IMEI, name: 'Линия 1', enabled: true, allow_in: true, allow_out: true, allow_sms: true }] }, sim.folder);
    await expect.poll(() => page.evaluate((id) => (S.live.modems || []).some((m) => m.imei === id && m.online), IMEI), { timeout: 120_000 }).toBe(true);
    await page.goto(orbalt.url + '#/sms?tab=new&to=%2B37491234567');
    const line = page.locator('select.line');
    await expect(line.locator('option')).toHaveText(['Любой свободный', 'Линия 1']);
    await line.selectOption(IMEI);
    await page.locator('textarea.sms-body').fill('Hello');
    const toasts = await recordToasts(page);
    await page.getByRole('button', { name: 'Отправить' }).click();
    await expect.poll(() => toasts.texts(), { timeout: 60_000 }).toContainEqual('SMS отправлено');
    await expect(page.locator('textarea.sms-body')).toHaveValue('');
    // The modem got the message for the number given.
    await expect.poll(async () => (await sim.run('pdus 1')), { timeout: 60_000 }).toContain('7394214365F7');
    await page.locator('.tabs a[data-tab="out"]').click();
    await expect(page.locator('table.sms-list tbody tr').first()).toContainText('Hello');

    // A message arriving brings the toast, and the incoming list shows it.
    await sim.run('deliver 1 ' + deliverPDU('+37499111222', 'Privet'));
    await expect.poll(() => toasts.texts(), { timeout: 60_000 }).toContainEqual(expect.stringContaining('Privet'));
    await page.locator('.tabs a[data-tab="in"]').click();
    await expect(page.locator('table.sms-list tbody tr').first()).toContainText('+37499111222');
  } finally {
    await sim.stop();
  }
});
