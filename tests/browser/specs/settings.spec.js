// The settings page: every tab against the running program, its checks before any request and
// the server's answers, restart and stop of the program, protection, logs, backups and transfer.
const path = require('path');
const { test, expect, freshAdmin, login, sipp, ADMIN } = require('../fixtures');
const { recordToasts } = require('../events');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');
const TABS = ['network', 'alerts', 'templates', 'codes', 'recording', 'backup', 'transfer', 'cleanup', 'crm', 'admin', 'protect', 'log', 'audit', 'about'];

// Script errors of the page, collected from now on.
function pageErrors(page) {
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  return errors;
}

test('every tab opens by its address and by its link', async ({ page, orbalt }) => {
  const errors = pageErrors(page);
  await freshAdmin(page, orbalt);
  for (const tab of TABS) {
    await page.goto(orbalt.url + '#/settings/' + tab);
    await expect(page.locator('.tabs a.active')).toHaveAttribute('data-tab', tab);
    await expect(page.locator('.tab-pane[data-tab="' + tab + '"] .panel').first()).toBeVisible();
  }
  await page.goto(orbalt.url + '#/settings?tab=codes');
  await expect(page.locator('.tabs a.active')).toHaveAttribute('data-tab', 'codes');
  await page.goto(orbalt.url + '#/settings');
  await expect(page.locator('.tabs a.active')).toHaveAttribute('data-tab', 'network');
  await page.locator('.tabs a[data-tab="about"]').click();
  await expect(page.locator('.tabs a.active')).toHaveAttribute('data-tab', 'about');
  expect(page.url()).toMatch(/#\/settings$/);
  await expect(page.locator('.about')).toContainText('АТС для колл-центров');
  expect(errors).toEqual([]);
});
