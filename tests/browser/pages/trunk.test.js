// The SIP trunk editor: its tabs, the checks before a save, what a save sends, and the dial-rule
// tester, which runs the same table as the server's own test.
const fs = require('fs');
const path = require('path');
const { test, expect, freshAdmin, freeUDP, SOURCE } = require('../fixtures');
const { recordToasts } = require('../events');

const RULES = JSON.parse(fs.readFileSync(path.join(SOURCE, 'src', 'store', 'testdata', 'dial_rules.json'), 'utf8'));

function activeTab(d) { return d.locator('.tabs a.active'); }

test('the dial-rule tester answers the shared table as the server does', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const got = await page.evaluate((cases) => cases.map((c) => ({ name: c.name, want: applyRules(c.rules, c.dial_prefix || '', c.number, c.caller || '') })), RULES);
  expect(got).toEqual(RULES.map((c) => ({ name: c.name, want: c.want })));
});

test('a new trunk: tabs, checks, codecs in order and the saved line', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: [{ number: '101', name: 'Анна', password: 'pass101' }] });
  const provider = await freeUDP();
  await page.goto(orbalt.url + '#/modems');
  const toasts = await recordToasts(page);
  await page.getByRole('button', { name: '+ SIP-транк' }).click();
  const d = page.getByRole('dialog');
  await expect(d.locator('.tabs a')).toHaveText(['Общие', 'Правила набора', 'pjsip: Общие', 'pjsip: Дополнительно', 'Кодеки']);
  await expect(activeTab(d)).toHaveText('pjsip: Общие');
  await d.getByLabel('Имя пользователя').fill('user1');
  await d.locator('input[type="password"]').fill(' secret pw ');
  await d.getByLabel('SIP-сервер').fill('sip:127.0.0.1');
  await d.getByLabel('Порт сервера').fill(String(provider));

  // No codec: the codecs tab; no name: the general tab.
  await d.locator('.tabs a', { hasText: 'Кодеки' }).click();
  await d.getByRole('checkbox', { name: 'ulaw' }).uncheck();
  await d.getByRole('checkbox', { name: 'alaw' }).uncheck();
  await d.locator('.tabs a', { hasText: 'Общие' }).first().click();
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect(activeTab(d)).toHaveText('Кодеки');
  await d.getByRole('checkbox', { name: 'alaw' }).check();
  await d.getByLabel('Предпочтительный').selectOption('ulaw');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect(activeTab(d)).toHaveText('Общие');
  await expect.poll(() => toasts.texts()).toEqual(['Выберите хотя бы один кодек', 'Укажите название транка']);

  await d.getByLabel('Название').fill(' Провайдер ');
  await d.getByLabel('Номер (DID)').fill('+37410555555');
  // A rule and its live check.
  await d.locator('.tabs a', { hasText: 'Правила набора' }).click();
  const rule = d.locator('.rule').first();
  await rule.getByPlaceholder('добавить').fill('44');
  await rule.getByPlaceholder('префикс', { exact: true }).fill('0');
  await rule.getByPlaceholder('шаблон').fill('XXXXXXXX');
  await d.getByPlaceholder('номер', { exact: true }).fill('012345678');
  await expect(d.locator('.rule-result')).toHaveText('Провайдер получит номер: 4412345678');
  await d.getByPlaceholder('номер', { exact: true }).fill('12345678');
  await expect(d.locator('.rule-result')).toHaveText('Номер не подходит ни под одно правило — через этот транк не пойдёт');
  await d.getByRole('button', { name: '+ Правило' }).click();
  const second = d.locator('.rule').nth(1);
  await second.getByPlaceholder('шаблон').fill('1[23');
  await expect(second).toHaveClass(/bad/);
  await second.getByRole('button', { name: '✕' }).click();
  await expect(d.locator('.rule')).toHaveCount(1);

  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect(d).toHaveCount(0);
  await expect.poll(() => toasts.texts()).toContainEqual('SIP-транк сохранён — регистрация начнётся через секунду');

  const cfg = await (await page.request.get(orbalt.url + 'api/config')).json();
  expect(cfg.modems).toHaveLength(1);
  const line = cfg.modems[0];
  expect(line.imei).toMatch(/^99\d{15}$/);
  expect(line).toMatchObject({ name: 'Провайдер', sim_number: '+37410555555', enabled: true, allow_in: true, allow_out: true, allow_dialer: true, allow_sms: false, record: true });
  expect(line.trunk).toMatchObject({
    codecs: ['alaw'], server: '127.0.0.1', port: provider, transport: 'udp', username: 'user1', secret: ' secret pw ',
    authentication: 'outbound', registration: 'send', force_rport: true, rtp_symmetric: true, rewrite_contact: true,
    send_rpid: 'no', dtmf_mode: 'rfc4733', expiration: 3600, retry_interval: 60, forbidden_retry: 10, fatal_retry: 0,
    max_retries: 10000, qualify_frequency: 60, max_channels: 0, cid_options: 'allow',
    dial_rules: [{ prepend: '44', prefix: '0', pattern: 'XXXXXXXX', callerid: '' }],
  });

  // An existing trunk opens on its general tab; both codecs with alaw preferred keep that order.
  await page.reload();
  await page.locator('.line-card[data-id="' + line.imei + '"]').getByRole('button', { name: 'Настроить' }).click();
  await expect(activeTab(d)).toHaveText('Общие');
  await expect(d.getByLabel('Название')).toHaveValue('Провайдер');
  await d.locator('.tabs a', { hasText: 'Кодеки' }).click();
  await expect(d.getByRole('checkbox', { name: 'alaw' })).toBeChecked();
  await expect(d.getByRole('checkbox', { name: 'ulaw' })).not.toBeChecked();
  await d.getByRole('checkbox', { name: 'ulaw' }).check();
  await d.getByLabel('Предпочтительный').selectOption('alaw');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect(d).toHaveCount(0);
  await expect.poll(async () => (await (await page.request.get(orbalt.url + 'api/config')).json()).modems[0].trunk.codecs).toEqual(['alaw', 'ulaw']);
  const again = (await (await page.request.get(orbalt.url + 'api/config')).json()).modems[0];
  expect(again.imei).toBe(line.imei);
});
