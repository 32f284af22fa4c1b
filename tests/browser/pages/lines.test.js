// The lines page: GSM modems of the simulator found, asked and stopped through their cards, a SIP
// trunk registering with SIPp as its provider, the advice with no modem, and the card rules on
// scripted snapshots (a modem in a call, advice from alerts, no redraw under a dialog).
const path = require('path');
const { test, expect, freshAdmin, sipp, freeUDP } = require('../fixtures');
const { scriptEvents, state, recordToasts } = require('../events');
const { ModemSim, ucs2 } = require('../modemsim');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');
const IMEI = '861234567891000';
const TRUNK = '99000000000000001';

async function logHas(page, orbalt, words) {
  const lines = await (await page.request.get(orbalt.url + 'api/log')).json();
  return (lines || []).some((l) => String(l.text || '').includes(words));
}
async function config(page, orbalt) { return (await page.request.get(orbalt.url + 'api/config')).json(); }

test('a GSM modem of the simulator: found by the scan, asked by USSD, set up and stopped', async ({ page, orbalt }) => {
  const sim = await ModemSim.start(orbalt, 1);
  try {
    // The modem does not answer while the program starts, so that its own scan gives up on the
    // port and waits before trying it again: the button's scan is the one that opens it.
    await sim.run('hang 1 on');
    await freshAdmin(page, orbalt, {}, sim.folder);
    await expect.poll(() => logHas(page, orbalt, '⚠ Порт'), { timeout: 120_000 }).toBe(true);
    await sim.run('hang 1 off');
    await sim.run('ussd 1 0 72 after\t' + ucs2('Баланс: 1520.50 драм'));

    await page.goto(orbalt.url + '#/modems');
    let toasts = await recordToasts(page);
    await expect(page.locator('.empty-lines')).toContainText('Модемы не найдены');
    await page.getByRole('button', { name: 'Найти модемы' }).click();
    await expect.poll(() => toasts.texts(), { timeout: 120_000 }).toContainEqual('Подключено модемов: 1');
    const card = page.locator('.line-card[data-id="' + IMEI + '"]');
    await expect(card.locator('.card-state')).toHaveText('работает');
    await expect(card.locator('.bars i.on')).not.toHaveCount(0);
    await expect(card).toContainText('MegaFon');
    await expect(card).toContainText('-73 дБм');

    // USSD: the code the line is set to, else *102#; the network's reply.
    await card.getByRole('button', { name: 'USSD' }).click();
    const d = page.getByRole('dialog');
    await expect(d.getByLabel('Код')).toHaveValue('*102#');
    await d.getByLabel('Код').fill('*100#');
    await d.getByRole('button', { name: 'Отправить' }).click();
    await expect(d.locator('.ussd-answer')).toHaveText('Баланс: 1520.50 драм', { timeout: 60_000 });
    await d.locator('.modal-foot').getByRole('button', { name: 'Закрыть' }).click();
    await expect(d).toHaveCount(0);

    // Settings: saved as the whole modems section, kept after a reload.
    await card.getByRole('button', { name: 'Настроить' }).click();
    await expect(d.locator('.modem-details')).toContainText('E1550');
    await expect(d.locator('.modem-details')).toContainText('IMEI ' + IMEI);
    await d.getByLabel('Название линии').fill(' Мегафон 1 ');
    await d.getByLabel('Номер SIM').fill('+79001234567');
    await d.getByLabel('SMS в час').fill('30');
    await d.getByLabel('USSD-код баланса').fill('*100#');
    await d.getByRole('button', { name: 'Сохранить' }).click();
    await expect(d).toHaveCount(0);
    await expect.poll(() => toasts.texts()).toContainEqual('Сохранено');
    const line = (await config(page, orbalt)).modems.find((m) => m.imei === IMEI);
    expect(line).toMatchObject({ name: 'Мегафон 1', sim_number: '+79001234567', sms_per_hour: 30, sms_per_day: 300, ussd_balance: '*100#', enabled: true });
    await page.reload();
    toasts = await recordToasts(page);
    await expect(card.locator('.card-name')).toHaveText('Мегафон 1');
    await expect(card).toContainText('+79001234567');

    // Stop after its question; the card turns to stopped and offers to start it.
    await card.getByRole('button', { name: '■ Остановить' }).click();
    await expect(d).toContainText('Остановить «Мегафон 1»? Звонки и SMS через него прекратятся до включения.');
    await d.getByRole('button', { name: 'Остановить' }).click();
    await expect.poll(() => toasts.texts()).toContainEqual('Модем остановлен');
    await expect(card.locator('.card-state')).toContainText('остановлен', { timeout: 60_000 });
    await expect(card.getByRole('button', { name: '▶ Включить' })).toBeVisible();
    expect((await config(page, orbalt)).modems.find((m) => m.imei === IMEI).enabled).toBe(false);
    await card.getByRole('button', { name: '▶ Включить' }).click();
    await expect.poll(() => toasts.texts()).toContainEqual('Модем включается');
    await expect(card.getByRole('button', { name: '■ Остановить' })).toBeVisible();
  } finally {
    await orbalt.stop();
    await sim.stop();
  }
});

test('a SIP trunk registers with its provider, registers again and is switched off', async ({ page, orbalt }) => {
  const port = await freeUDP();
  const provider = sipp(orbalt, 'trunk_registrar.xml', { port });
  try {
    await freshAdmin(page, orbalt, {
      modems: [{
        imei: TRUNK, name: 'Провайдер', sim_number: '+37410555555', enabled: true, allow_in: true, allow_out: true,
        trunk: { username: 'trunkuser', secret: 'trunk-secret-42', server: '127.0.0.1', port, registration: 'send', qualify_frequency: 0 },
      }],
    });
    await page.goto(orbalt.url + '#/modems');
    const toasts = await recordToasts(page);
    const card = page.locator('.line-card[data-id="' + TRUNK + '"]');
    await expect(card.locator('.card-state')).toHaveText('зарегистрирован', { timeout: 60_000 });
    await expect(card).toContainText('мы регистрируемся у провайдера, до ');
    await expect(card).toContainText('127.0.0.1:' + port);
    await expect(card).toContainText('trunkuser');
    await expect(card).toContainText('не проверяется');
    await expect(card).toContainText(/0 из \d+ заняты/);

    await card.getByRole('button', { name: '↻ Перерегистрировать' }).click();
    await expect.poll(() => toasts.texts()).toContainEqual('Регистрация отправлена');
    await expect(card.locator('.card-state')).toHaveText('зарегистрирован', { timeout: 60_000 });

    // The trunk editor opens from the card with the trunk's own settings.
    await card.getByRole('button', { name: 'Настроить' }).click();
    const d = page.getByRole('dialog');
    await expect(d.getByLabel('Название')).toHaveValue('Провайдер');
    await d.getByRole('button', { name: 'Отмена' }).click();

    await card.getByRole('button', { name: '■ Выключить' }).click();
    await expect(d).toContainText('Выключить SIP-транк «Провайдер»? Звонки через него прекратятся до включения.');
    await d.getByRole('button', { name: 'Выключить' }).click();
    await expect.poll(() => toasts.texts()).toContainEqual('SIP-транк выключен');
    await expect(card).toHaveAttribute('data-health', 'stopped', { timeout: 60_000 });
    await expect(card.getByRole('button', { name: '▶ Включить' })).toBeVisible();
    await expect(card.getByRole('button', { name: '↻ Перерегистрировать' })).toHaveCount(0);
    // Registered, registered again by the button, unregistered when switched off.
    expect(await provider.wait(), provider.output).toBe(0);
  } finally {
    provider.kill();
  }
});

test('with no line the page gives the Linux advice', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  await page.goto(orbalt.url + '#/modems');
  const empty = page.locator('.empty-lines');
  await expect(empty).toContainText('Модемы не найдены');
  await expect(empty).toContainText('ls /dev/ttyUSB*');
  await expect(empty).toContainText('usb-modeswitch');
  await expect(empty).toContainText('ModemManager');
  await expect(empty).not.toContainText('COM');
  await expect(empty).not.toContainText('драйвер');
  const toasts = await recordToasts(page);
  await page.getByRole('button', { name: 'Найти модемы' }).click();
  await expect.poll(() => toasts.texts()).toContainEqual('Новых модемов не найдено');
});

// Scripted snapshots over a real configuration of one modem and one trunk.
const LINES = [
  { imei: IMEI, name: 'Билайн 1', sim_number: '+37491000001', enabled: true, allow_in: true, allow_out: true, allow_sms: true, ussd_balance: '*102#' },
  { imei: '861234567891001', name: 'Запасной', enabled: true },
  { imei: TRUNK, name: 'Провайдер', sim_number: '+37410555555', enabled: true, trunk: { username: 'trunkuser', secret: 'secret-1', server: 'sip.example.am', qualify_frequency: 60 } },
];
function cards(over) {
  return [
    Object.assign({ imei: IMEI, name: 'Билайн 1', model: 'E1550', ctrl: 'ttyUSB2', voice_port: 'ttyUSB1', sim: 'READY', sim_text: 'готова',
      operator: 'Beeline AM', reg: 'в сети', online: true, busy: true, bars: 4, dbm: -71, balance: 'Баланс 1520.50 драм. ' + 'Спасибо, что вы с нами! '.repeat(4),
      health: 'ok', restarts: 2, last_restart: new Date().toISOString() }, over || {}),
    { imei: '861234567891001', name: 'Запасной', online: false, health: 'offline', restarts: 0 },
    { imei: TRUNK, name: 'Провайдер', kind: 'sip', online: true, busy: true, health: 'ok', health_text: 'зарегистрирован',
      trunk: { server: 'sip.example.am', registration: 'send', state: 'ok', text: 'зарегистрирован', reachable: 1, rtt_ms: 23, calls: 1, channels: 4,
        reg_until: new Date(Date.now() + 3_600_000).toISOString() } },
  ];
}
const ADVICE = ['Первый совет.', 'Второй совет.', 'Третий совет.', 'Четвёртый совет.', 'Пятый совет.'];
function alerts() {
  const since = new Date().toISOString();
  return [
    { key: 'modem:' + IMEI + ':signal', level: 'warn', title: 'Слабый сигнал', text: '-101 dBm', target: 'modem:' + IMEI, advice: ADVICE.slice(0, 3), since, seen: since },
    { key: 'modem:' + IMEI + ':voice', level: 'error', title: 'Нет голоса', text: '—', target: 'modem:' + IMEI, advice: ADVICE.slice(3), since, seen: since },
  ];
}

test('card rules on scripted snapshots: a call, advice, questions and no redraw under a dialog', async ({ page, orbalt }) => {
  // The script answers the page's stream from its first load on.
  const stream = await scriptEvents(page);
  await freshAdmin(page, orbalt, { modems: LINES });
  await page.goto(orbalt.url + '#/modems');
  stream.send([['state', state({ modems: cards(), alerts: alerts() })]]);
  const gsm = page.locator('.line-card[data-id="' + IMEI + '"]');
  await expect(gsm.locator('.card-state')).toHaveText('разговор');
  await expect(gsm.locator('.advice li')).toHaveText(ADVICE.slice(0, 4));
  await expect(gsm).toContainText('2 за сутки, последняя в ');
  await expect(gsm).toContainText('ttyUSB2 / ttyUSB1');
  const balance = gsm.locator('span[title^="Баланс"]');
  expect((await balance.getAttribute('title')).length).toBeGreaterThan(60);
  expect((await balance.textContent()).length).toBe(61);

  const away = page.locator('.line-card[data-id="861234567891001"]');
  await expect(away.locator('.card-state')).toHaveText('не подключён');
  await expect(away.locator('tr', { hasText: 'Порты' }).locator('td')).toHaveText('—');
  await expect(away).toContainText('не было');
  await expect(away.getByRole('button', { name: 'Забыть' })).toBeVisible();
  await expect(away.getByRole('button', { name: 'USSD' })).toHaveCount(0);
  await expect(away.getByRole('button', { name: '↻ Перезагрузить' })).toHaveCount(0);

  const trunk = page.locator('.line-card[data-id="' + TRUNK + '"]');
  await expect(trunk.locator('.card-state')).toHaveText('зарегистрирован · разговоров: 1');
  await expect(trunk).toContainText('отвечает, 23 мс');
  await expect(trunk).toContainText('1 из 4 заняты');

  // Restarting a modem in a call asks first; cancelled, nothing is sent.
  const sent = [];
  await page.route('**/api/modems/*/restart', (route) => { sent.push(route.request().url()); route.fulfill({ status: 200, contentType: 'application/json', body: '{"ok":true}' }); });
  const toasts = await recordToasts(page);
  await gsm.getByRole('button', { name: '↻ Перезагрузить' }).click();
  const d = page.getByRole('dialog');
  await expect(d).toContainText('На модеме идёт разговор. Всё равно перезагрузить?');
  // A snapshot while the question is open leaves the cards as they were.
  stream.send([['state', state({ modems: cards({ busy: false }), alerts: alerts() })]]);
  await expect.poll(() => page.evaluate(() => S.live.modems[0].busy)).toBe(false);
  await expect(gsm.locator('.card-state')).toHaveText('разговор');
  await d.getByRole('button', { name: 'Отмена' }).click();
  expect(sent).toEqual([]);
  stream.send([['state', state({ modems: cards({ busy: false, health: 'warn', health_text: 'слабый сигнал' }), alerts: [] })]]);
  await expect(gsm.locator('.card-state')).toHaveText('слабый сигнал');
  await expect(gsm.locator('.advice')).toHaveCount(0);
  await gsm.getByRole('button', { name: '↻ Перезагрузить' }).click();
  await expect.poll(() => toasts.texts()).toContainEqual('Модем перезагружается — подождите до минуты');
  expect(sent).toHaveLength(1);
  expect(sent[0]).toContain('/api/modems/' + IMEI + '/restart');

  // Settings of a line the configuration does not hold.
  stream.send([['state', state({ modems: cards().concat([{ imei: '861234567899999', name: 'Новый', online: true, health: 'ok' }]) })]]);
  await page.locator('.line-card[data-id="861234567899999"]').getByRole('button', { name: 'Настроить' }).click();
  await expect.poll(() => toasts.texts()).toContainEqual('Модем ещё не сохранён в настройках');
});

for (const width of [1280, 1000]) {
  test('the lines page at ' + width + ' pixels, in Russian and Armenian', async ({ page, orbalt }) => {
    await page.setViewportSize({ width, height: 800 });
    const stream = await scriptEvents(page);
    await freshAdmin(page, orbalt, { modems: LINES });
    await page.goto(orbalt.url + '#/modems');
    stream.send([['state', state({ modems: cards(), alerts: alerts() })]]);
    await expect(page.locator('.line-card .advice li')).toHaveCount(4);
    expect(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)).toBeLessThanOrEqual(0);
    await page.screenshot({ path: path.join(OUT, 'lines-' + width + '.png'), fullPage: true });
    if (width !== 1280) return;

    // The reloaded page's stream is a new script's: the old one's waiting answer dies with the page.
    await page.evaluate(() => localStorage.setItem('orb.lang', 'hy'));
    const hy = await scriptEvents(page);
    await page.reload();
    hy.send([['state', state({ modems: cards(), alerts: alerts() })]]);
    await expect(page.locator('.line-card .advice li')).toHaveCount(4);
    await expect.poll(() => page.evaluate(() => {
      const found = [];
      const walker = document.createTreeWalker(document.querySelector('#content'), NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (/[\u0400-\u04FF]/.test(n.nodeValue) && !n.parentElement.closest('[translate="no"]')) found.push(n.nodeValue.trim());
      }
      return found;
    })).toEqual(ADVICE.slice(0, 4));
    await page.screenshot({ path: path.join(OUT, 'lines-hy-' + width + '.png'), fullPage: true });
  });
}
