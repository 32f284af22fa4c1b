// The dashboard fed by the real exchange: the stream's clock, SIPp phones registering and calling,
// the working-hours switch, do-not-disturb, and a restart of the program.
const { test, expect, freshAdmin, sipp, tellHangup, freeUDP } = require('../fixtures');
const { recordToasts } = require('../events');

const EXTS = [
  { number: '101', name: 'Анна', password: 's3cret' },
  { number: '102', name: 'Борис', password: 'pass102' },
];

test('the dashboard follows the exchange', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: EXTS });
  const key101 = page.locator('.phone-key[data-ext="101"]');
  await expect(key101).toContainText('не в сети');

  // The clock moves with the stream's snapshots.
  await expect(page.locator('#clock')).not.toBeEmpty();
  const t0 = await page.evaluate(() => S.live.time);
  await expect.poll(() => page.evaluate(() => S.live.time)).not.toBe(t0);

  // SIPp registers 101.
  const p101 = await freeUDP();
  const reg = sipp(orbalt, 'register.xml', { fields: ['101;300;SIPp 101'], port: p101, user: '101', password: 's3cret' });
  expect(await reg.wait(), reg.output).toBe(0);
  await expect(key101).not.toContainText('не в сети');
  await expect(key101).toContainText('Анна');

  // 102 registers and waits on the same port; 101 calls it.
  const p102 = await freeUDP();
  const reg2 = sipp(orbalt, 'register.xml', { fields: ['102;300;SIPp 102'], port: p102, user: '102', password: 'pass102' });
  expect(await reg2.wait(), reg2.output).toBe(0);
  const answers = sipp(orbalt, 'tests/testdata/sipp/phone_answers.xml', { port: p102, extra: ['-aa'] });
  const pCall = await freeUDP();
  const prefix = 'browser-' + process.pid + '-' + Date.now();
  const callId = prefix + '-1@127.0.0.1';
  const dials = sipp(orbalt, 'tests/testdata/sipp/phone_dials.xml', {
    fields: ['101;102'], port: pCall, user: '101', password: 's3cret', extra: ['-aa', '-cid_str', prefix + '-%u@%s'],
  });
  const rows = page.locator('.calls tr');
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('101');
  await expect(page.locator('.phone-key[data-ext="102"]')).toContainText('разговор');
  await tellHangup(pCall, callId);
  expect(await dials.wait(), dials.output).toBe(0);
  expect(await answers.wait(), answers.output).toBe(0);
  await expect(page.getByText('Сейчас звонков нет')).toBeVisible();

  // Do-not-disturb from the phone's dialog.
  const toasts = await recordToasts(page);
  await key101.click();
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Не беспокоить').check();
  await dialog.getByRole('button', { name: 'Применить' }).click();
  await expect(dialog).toHaveCount(0);
  await expect.poll(() => toasts.texts()).toContainEqual(expect.stringContaining('Готово'));
  await expect(key101.locator('.badge')).toHaveText('DND');
  const after = await (await page.request.get(orbalt.url + 'api/config')).json();
  expect(after.extensions.find((e) => e.number === '101').dnd).toBe(true);

  // Closed by hand: the lamp turns and the setting is stored.
  await page.locator('.switch3 [data-forced="closed"]').click();
  await expect(page.locator('.open-state')).toHaveText('Закрыто');
  await expect(page.locator('.open-state .lamp')).toHaveClass(/red/);
  await expect(page.locator('.switch3 .seg.on')).toHaveText('Закрыто');
  const cfg = await (await page.request.get(orbalt.url + 'api/config')).json();
  expect(cfg.hours.forced).toBe('closed');
  await page.locator('.switch3 [data-forced=""]').click();
  await expect(page.locator('.switch3 .seg.on')).toHaveText('По расписанию');

  // A restart ends every session: the panel notices it after the stream breaks.
  await orbalt.restart();
  await expect(page.getByRole('button', { name: 'Войти' })).toBeVisible({ timeout: 60_000 });
});
