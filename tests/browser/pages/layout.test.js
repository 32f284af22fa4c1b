// The layouts that matter, photographed for a person to look at: the first run, the login and
// the dashboard, at a wide and a narrow width.
const path = require('path');
const { test, expect, login } = require('../fixtures');
const { scriptEvents, state, sampleLines } = require('../events');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');

async function noSideScroll(page) {
  expect(await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth)).toBeLessThanOrEqual(0);
}

for (const width of [1280, 1000]) {
  test('layouts at ' + width + ' pixels', async ({ page, orbalt }) => {
    await page.setViewportSize({ width, height: 800 });
    await orbalt.restart({ fresh: true });
    await page.goto(orbalt.url);
    await expect(page.getByRole('button', { name: 'Начать работу' })).toBeVisible();
    await noSideScroll(page);
    await page.screenshot({ path: path.join(OUT, 'first-run-' + width + '.png'), fullPage: true });

    await orbalt.setup();
    await page.reload();
    await expect(page.getByRole('button', { name: 'Войти' })).toBeVisible();
    await noSideScroll(page);
    await page.screenshot({ path: path.join(OUT, 'login-' + width + '.png'), fullPage: true });

    await login(page, orbalt);
    const stream = await scriptEvents(page);
    await page.goto(orbalt.url);
    const since = new Date(Date.now() - 95_000).toISOString();
    const exts = [];
    for (let i = 0; i < 14; i++) {
      exts.push({ number: String(101 + i), name: ['Анна', 'Борис', 'Вера', 'Григорий'][i % 4] + ' ' + (i + 1), online: i % 5 !== 3,
        state: i === 0 ? 'talking' : i === 2 ? 'ringing' : 'idle', dnd: i === 4, paused: i === 6 });
    }
    stream.send([['state', state({
      open: true,
      today: { in: 42, answered: 37, missed: 5, out: 18 },
      modems: sampleLines(),
      exts,
      calls: [
        { id: 'c1', dir: 'in', number: '+37491234567', name: 'ООО Ромашка', line: 'Билайн 1', ext: '101', state: 'разговор', start: since, talk: since, path: ['Меню', 'Очередь «Продажи»', '101'] },
        { id: 'c2', dir: 'out', number: '010555111', name: '', line: 'Провайдер', ext: '105', state: 'вызов', start: since, talk: '0001-01-01T00:00:00Z', path: ['105'] },
      ],
      alerts: [{ key: 'disk', level: 'warn', title: 'Мало места на диске', text: 'осталось 3 ГБ', advice: ['Удалите старые записи'], since, seen: since }],
    })]]);
    await expect(page.locator('.phone-key')).toHaveCount(14);
    await expect(page.locator('.line-row')).toHaveCount(3);
    if (width === 1280) {
      expect(await page.locator('.side').evaluate((e) => e.getBoundingClientRect().width)).toBe(212);
    }
    await noSideScroll(page);
    await page.screenshot({ path: path.join(OUT, 'dashboard-' + width + '.png'), fullPage: true });
  });
}
