// The operator workplace's pages against the running program: login and logout, the rail and
// its permissions, the views of the address, live events and the embedded start in the panel.
const { test, expect, opLogin, OPERATOR, ALL_PERMS } = require('../fixtures');

test('login, the workplace and logout', async ({ page, orbalt }) => {
  await opLogin(page, orbalt, {}, { hash: '' });
  await page.goto(orbalt.url + 'op/');
  await page.locator('.rail-out').click();
  await expect(page.locator('form.login-card')).toBeVisible();
  await expect(page.locator('input[name=login]')).toHaveValue('');
  await page.locator('input[name=login]').fill('  ' + OPERATOR.login + ' ');
  await page.locator('input[name=password]').fill('wrong');
  await page.getByRole('button', { name: 'Войти' }).click();
  await expect(page.locator('.login-card .err')).not.toBeEmpty();
  await page.locator('input[name=password]').fill(OPERATOR.webPassword);
  await page.getByRole('button', { name: 'Войти' }).click();
  await expect(page.locator('.shell')).toBeVisible();
  await expect(page.locator('.who-ext')).toHaveText(OPERATOR.number);
  expect(await page.evaluate(() => localStorage.getItem('orb.login'))).toBe(JSON.stringify(OPERATOR.login));
});
