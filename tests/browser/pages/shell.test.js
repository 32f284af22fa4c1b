// The shell as a new user meets it: first run, login, the session over a reload, logout.
const { test, expect, login, ADMIN } = require('../fixtures');

test('first run, then login and logout as a new user would', async ({ page, orbalt }) => {
  await orbalt.restart({ fresh: true });
  await page.goto(orbalt.url);
  const form = page.locator('form.login-form');
  await expect(form.getByText('Первый запуск: расскажите о компании и задайте вход администратора.')).toBeVisible();
  await form.locator('input[name=company]').fill(ADMIN.company);
  await form.locator('input[name=phone]').fill(ADMIN.phone);
  await form.locator('input[name=login]').fill(ADMIN.login);

  await form.locator('input[name=password]').fill('1234567');
  await form.locator('input[name=password2]').fill('1234567');
  await form.getByRole('button', { name: 'Начать работу' }).click();
  await expect(form.locator('.form-err')).toHaveText('Пароль — не короче 8 символов');

  await form.locator('input[name=password]').fill(ADMIN.password);
  await form.locator('input[name=password2]').fill(ADMIN.password + 'x');
  await form.getByRole('button', { name: 'Начать работу' }).click();
  await expect(form.locator('.form-err')).toHaveText('Пароли не совпадают');

  await form.locator('input[name=password2]').fill(ADMIN.password);
  await form.getByRole('button', { name: 'Начать работу' }).click();
  await expect(page.locator('#page-title')).toHaveText('Главная');
  await expect(page).toHaveTitle('Главная — Orbalt');

  await page.reload();
  await expect(page.locator('#page-title')).toHaveText('Главная');

  expect(await page.evaluate(() => shell.stream && shell.stream.url)).toMatch(/\/api\/events$/);
  await page.getByRole('button', { name: 'Выйти' }).click();
  await expect(page.getByRole('button', { name: 'Войти' })).toBeVisible();
  // The login form never leaves a stream open behind it.
  expect(await page.evaluate(() => shell.stream)).toBeNull();
  await page.reload();
  await expect(page.getByRole('button', { name: 'Войти' })).toBeVisible();

  await page.locator('input[name=login]').fill(ADMIN.login);
  await page.locator('input[name=password]').fill('wrong password');
  await page.getByRole('button', { name: 'Войти' }).click();
  await expect(page.locator('form .form-err')).toHaveText('неверный логин или пароль');

  await page.locator('input[name=password]').fill(ADMIN.password);
  await page.getByRole('button', { name: 'Войти' }).click();
  await expect(page.locator('#page-title')).toHaveText('Главная');
});

test('an unknown page shows the dashboard, and a stopped program the card that says so', async ({ page, orbalt }) => {
  await orbalt.restart({ fresh: true });
  await orbalt.setup();
  await login(page, orbalt);
  await page.goto(orbalt.url + '#/no-such-page?x=1');
  await expect(page.locator('#page-title')).toHaveText('Главная');
  await expect(page.locator('.menu-item.active')).toHaveAttribute('data-page', 'dashboard');
  await page.route('**/api/session', (route) => route.abort());
  await page.reload();
  await expect(page.getByText('Orbalt не отвечает')).toBeVisible();
  await expect(page.getByText('Проверьте, что программа запущена.')).toBeVisible();
});
