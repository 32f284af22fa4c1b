// The extensions page as a new user meets it: the offered number and password, operator access,
// the saved digest, and a real phone registering with what the page generated.
const { test, expect, freshAdmin, sipp, freeUDP } = require('../fixtures');
const { recordToasts } = require('../events');

const ALPHABET = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';

test('a new extension: number, password, operator access and a phone that registers', async ({ page, orbalt, browser }) => {
  await freshAdmin(page, orbalt, {
    ext_from: 100, ext_to: 199,
    extensions: [{ number: '100', name: 'Анна', password: 'pass100' }, { number: '101', name: 'Борис', password: 'pass101' }],
  });
  await page.goto(orbalt.url + '#/exts');
  await expect(page.getByText('Номера из диапазона 100–199')).toBeVisible();
  const toasts = await recordToasts(page);

  await page.getByRole('button', { name: 'Новый номер' }).click();
  const d = page.getByRole('dialog');
  await expect(d.getByLabel('Номер', { exact: true })).toHaveValue('102');
  const sipPassword = await d.getByLabel('SIP-пароль').inputValue();
  expect(sipPassword).toHaveLength(10);
  for (const ch of sipPassword) expect(ALPHABET).toContain(ch);
  expect(ALPHABET).toHaveLength(56);
  await d.getByLabel('Имя', { exact: true }).fill(' Вера ');
  await d.getByLabel('Доступ к программе оператора').check();
  // The permissions stand in their fixed order, all ticked for a new operator.
  await expect(d.locator('.perms input')).toHaveCount(13);
  expect(await d.locator('.perms input').evaluateAll((els) => els.map((e) => e.dataset.perm + ':' + e.checked))).toEqual([
    'call_out', 'sms_read', 'sms_send', 'contacts', 'contacts_edit', 'files', 'journal_all', 'recordings', 'colleagues', 'tickets',
    'tickets_all', 'choose_line', 'supervise'].map((k) => k + ':true'));
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(() => toasts.texts()).toEqual(['Задайте пароль для программы оператора']);
  await expect(d).toHaveCount(1);

  await d.locator('.web-access').getByLabel('Пароль').fill('oper1234');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  const access = page.getByRole('dialog').filter({ hasText: 'Доступ для сотрудника' });
  await expect(access.locator('.login')).toHaveText('102');
  await expect(access.locator('.password')).toHaveText('oper1234');
  // The employee is given the workplace's address on the local network, with the panel's port.
  const { ips } = await (await page.request.get(orbalt.url + 'api/system', { headers: { 'X-Orbalt': '1' } })).json();
  const address = 'http://' + (ips[0] || '127.0.0.1') + ':' + orbalt.uiPort + '/op/';
  await expect(access.locator('a.op-url')).toHaveText(address);
  await expect(access.locator('a.op-url')).toHaveAttribute('href', address);
  await expect(access).not.toContainText('.exe');
  await access.getByRole('button', { name: 'Готово' }).click();
  await expect(page.getByRole('dialog')).toHaveCount(0);

  // The operator guide gives the same address and the logins.
  await page.getByRole('button', { name: 'Программа оператора' }).click();
  const guide = page.getByRole('dialog').filter({ has: page.getByRole('heading', { name: 'Программа оператора' }) });
  await expect(guide.locator('a.op-url')).toHaveText(address);
  await expect(guide.locator('tbody tr')).toHaveText([/102.*Вера.*102/]);
  await expect(guide).toContainText('порт ' + orbalt.uiPort + ' (TCP)');
  await expect(guide).not.toContainText('.exe');
  await guide.locator('.modal-foot').getByRole('button', { name: 'Закрыть' }).click();

  // At that address the employee's login and password open the workplace.
  const employee = await browser.newPage();
  try {
    await employee.goto(address);
    await employee.locator('input[name=login]').fill('102');
    await employee.locator('input[name=password]').fill('oper1234');
    await employee.getByRole('button', { name: 'Войти' }).click();
    await expect(employee.locator('.who-ext')).toHaveText('102');
  } finally {
    await employee.close();
  }

  await page.reload();
  const row = page.locator('tr[data-ext="102"]');
  await expect(row).toContainText('Вера');
  await expect(row.locator('td.app')).toContainText('не в программе');
  await expect(row.locator('td.phone')).toHaveText('не в сети');
  const cfg = await (await page.request.get(orbalt.url + 'api/config')).json();
  const ext = cfg.extensions.find((e) => e.number === '102');
  expect(ext).toMatchObject({ name: 'Вера', password: sipPassword, record: true, allow_wan: false, dnd: false, modems: [] });
  expect(ext.web).toMatchObject({ enabled: true, login: '102', password_hash: '********' });
  expect(ext.web.new_password).toBeUndefined();
  expect(ext.web.salt).toBeUndefined();
  expect(JSON.stringify(cfg)).not.toContain('oper1234');

  const port = await freeUDP();
  const reg = sipp(orbalt, 'register.xml', { fields: ['102;300;SIPp 102'], port, user: '102', password: sipPassword });
  expect(await reg.wait(), reg.output).toBe(0);
  await expect(row.locator('td.phone .badge')).toHaveText('в сети');
  await expect(row.locator('td.phone')).toContainText('127.0.0.1:' + port + ' SIPp');
});

test('an extension is deleted after its confirmation; a cancelled edit changes nothing', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, {
    extensions: [{ number: '101', name: 'Анна', password: 'pass101' }, { number: '102', name: 'Борис', password: 'pass102' }],
  });
  await page.goto(orbalt.url + '#/exts');
  const toasts = await recordToasts(page);
  const row = page.locator('tr[data-ext="101"]');
  await row.getByRole('button', { name: 'Изменить' }).click();
  const d = page.getByRole('dialog');
  await d.getByLabel('Имя', { exact: true }).fill('Другое');
  await d.getByRole('button', { name: 'Отмена' }).click();
  await expect(row).toContainText('Анна');

  await row.getByRole('button', { name: 'Удалить' }).click();
  await expect(d).toContainText('Удалить номер 101? Телефон перестанет работать.');
  await d.getByRole('button', { name: 'Удалить' }).click();
  await expect(row).toHaveCount(0);
  await expect.poll(() => toasts.texts()).toEqual(['Номер удалён']);
  const cfg = await (await page.request.get(orbalt.url + 'api/config')).json();
  expect(cfg.extensions.map((e) => e.number)).toEqual(['102']);
});
