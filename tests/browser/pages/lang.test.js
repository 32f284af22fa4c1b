// The panel in Armenian: no Russian letter is left outside the elements that show people's data,
// and the language chosen on the login card becomes the server's after the login.
const path = require('path');
const { test, expect } = require('../fixtures');
const { scriptEvents, state, cyrillicLeft } = require('../events');

const WHO = { login: 'admin', password: 'correct horse', company: 'Test LLC', phone: '+374 10 123456' };

test('Armenian from the login card on', async ({ page, orbalt }) => {
  await orbalt.restart({ fresh: true });
  await page.goto(orbalt.url);
  await expect(page.getByRole('button', { name: 'Начать работу' })).toBeVisible();
  await page.locator('.login-card select.lang-switch').selectOption('hy');
  await expect(page.locator('html')).toHaveAttribute('lang', 'hy');
  await expect(page.getByRole('button', { name: 'Սկսել աշխատանքը' })).toBeVisible();
  await expect.poll(() => cyrillicLeft(page)).toEqual([]);

  await orbalt.setup(WHO);
  await page.reload();
  await expect(page.getByRole('button', { name: 'Մուտք գործել' })).toBeVisible();
  await expect.poll(() => cyrillicLeft(page)).toEqual([]);
  await page.locator('input[name=login]').fill(WHO.login);
  await page.locator('input[name=password]').fill('wrong password');
  await page.getByRole('button', { name: 'Մուտք գործել' }).click();
  await expect(page.locator('form .form-err')).toHaveText('սխալ մուտքանուն կամ գաղտնաբառ');
  await page.locator('input[name=password]').fill(WHO.password);
  await page.getByRole('button', { name: 'Մուտք գործել' }).click();
  await expect(page.locator('#page-title')).toHaveText('Գլխավոր');
  await expect(page.locator('.events li').first()).toBeVisible();
  await expect.poll(() => cyrillicLeft(page)).toEqual([]);
  const lang = await page.request.get(orbalt.url + 'api/lang');
  expect(await lang.json()).toEqual({ lang: 'hy' });

  // The dashboard with every kind of row, from a scripted stream.
  const stream = await scriptEvents(page);
  await page.reload();
  const since = new Date(Date.now() - 65_000).toISOString();
  stream.send([['state', state({
    today: { in: 3, answered: 2, missed: 1, out: 4 },
    modems: [
      { imei: '860000000000001', name: 'Line 1', operator: 'Team', online: true, sim: 'READY', voice: true, bars: 4, dbm: -71, health: 'ok' },
      { imei: '860000000000002', name: 'Line 2', online: false, health: 'offline' },
      { imei: '860000000000003', name: 'Line 3', online: true, sim: 'READY', voice: true, health: 'restarting' },
      { imei: '99000000000000001', name: 'Trunk', kind: 'sip', health: 'ok', trunk: { server: 'sip.example.am', rtt_ms: 20, calls: 1, channels: 2 } },
    ],
    exts: [
      { number: '101', name: 'Anna', online: true, state: 'talking', dnd: true },
      { number: '102', name: '', online: true, state: 'idle', paused: true },
      { number: '103', name: 'Vera', online: false, state: 'offline' },
    ],
    calls: [{ id: 'c1', dir: 'in', number: '', name: '', line: 'Line 1', ext: '101', state: 'разговор', start: since, talk: since, path: ['101'] }],
  })]]);
  await expect(page.locator('.phone-key')).toHaveCount(3);
  await expect(page.locator('.calls tr')).toHaveCount(1);
  await expect.poll(() => cyrillicLeft(page)).toEqual([]);
  await page.screenshot({ path: path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens', 'dashboard-hy-1280.png'), fullPage: true });
});
