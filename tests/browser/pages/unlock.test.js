// The unlock page of a data folder encrypted on another computer, in the browser: a wrong
// password, the right one, and the panel of a real orbalt on the same port after the page's own
// reload. The page's clock is the test's, so the reload comes when the panel already listens.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test, expect, holdClock } = require('../fixtures');

const SOURCE = process.env.ORBALT_SOURCE_DIR || path.resolve(__dirname, '..', '..', '..');
const PROGRAM = process.env.ORBALT_UNLOCKPAGE || path.join(SOURCE, 'build', 'test', 'tests', 'unlock_page');
const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');
const PASSWORD = 'пароль копий';

// The unlock page on the folder and port of `orbalt`; resolves once it serves.
function serveUnlock(orbalt) {
  const proc = spawn(PROGRAM, [orbalt.data, String(orbalt.uiPort), path.join(orbalt.root, 'there.secret'),
    path.join(orbalt.root, 'machine.secret'), PASSWORD], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const exited = new Promise((resolve) => proc.on('exit', (code) => resolve(code)));
  const ready = new Promise((resolve, reject) => {
    proc.stdout.on('data', (b) => { output += b.toString(); if (output.includes('ready\n')) resolve(); });
    proc.stderr.on('data', (b) => { output += b.toString(); });
    exited.then((code) => reject(new Error('unlock_page ended with ' + code + ':\n' + output)));
  });
  return { proc, ready, exited, output: () => output };
}

test('the unlock page opens the data and hands its port to the panel', async ({ page, orbalt }) => {
  await orbalt.stop();
  orbalt.runs += 1;
  orbalt.data = path.join(orbalt.root, 'data' + orbalt.runs);
  fs.mkdirSync(orbalt.data, { recursive: true, mode: 0o700 });
  await orbalt.writeConfig({});
  const unlock = serveUnlock(orbalt);
  try {
    await unlock.ready;
    await holdClock(page);
    await page.goto(orbalt.url);
    await expect(page).toHaveTitle('Calmora Orbalt');
    const msg = page.locator('#msg');
    const button = page.locator('#b');

    await page.locator('#pw').fill('не тот');
    await button.click();
    await expect(msg).toHaveText('Սխալ գաղտնաբառ / Неверный пароль');
    await expect(msg).toHaveClass('err');
    await expect(msg).toHaveCSS('color', 'rgb(220, 38, 38)');
    await expect(button).toBeEnabled();

    await page.locator('#pw').fill(PASSWORD);
    await button.click();
    await expect(msg).toHaveText('Բացված է, բեռնվում է… / Открыто, загрузка…');
    await expect(msg).toHaveCSS('color', 'rgb(22, 163, 74)');
    await page.screenshot({ path: path.join(OUT, 'unlock-opened.png'), fullPage: true });
    expect(await unlock.exited).toBe(0);
    expect(unlock.output()).toContain('unlocked\n');
  } finally {
    unlock.proc.kill('SIGKILL');
  }

  // The key now opens on this computer without the password: the panel starts on the folder.
  await orbalt.start({ fresh: false });
  await orbalt.setup();
  await page.clock.runFor(4000);
  await expect(page.getByRole('button', { name: 'Войти' })).toBeVisible();
  await page.screenshot({ path: path.join(OUT, 'unlock-then-login.png'), fullPage: true });
});
