// The settings page: every tab against the running program, its checks before any request and
// the server's answers, restart and stop of the program, protection, logs, backups and transfer.
const path = require('path');
const { test, expect, freshAdmin, login, sipp, freeUDP, freeTCP, ADMIN } = require('../fixtures');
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

async function config(page, orbalt) { return (await page.request.get(orbalt.url + 'api/config')).json(); }
// Requests the page sends to `api/<path>` from now on, with their bodies.
function requests(page, p) {
  const seen = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/' + p) seen.push({ method: r.method(), body: r.postData() }); });
  return seen;
}
function tab(page, id) { return page.locator('.tab-pane[data-tab="' + id + '"]'); }

test('network: a changed SIP port asks to restart; declined, it is stored while the old one runs', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  await page.goto(orbalt.url + '#/settings/network');
  const running = orbalt.sipPort;
  await expect(page.locator('input[name=sip_port]')).toHaveValue(String(running));
  await page.locator('input[name=sip_port]').fill(String(running + 1));
  await page.locator('input[name=country]').fill(' 374 ');
  await page.locator('input[name=ext_from]').fill('200');
  await page.locator('input[name=ext_to]').fill('299');
  await page.getByRole('button', { name: 'Сохранить' }).click();
  const d = page.getByRole('dialog');
  await expect(d).toContainText('Порты изменены. Перезапустить АТС сейчас? Текущие звонки прервутся.');
  await expect(d.getByRole('button', { name: 'Перезапустить' })).toHaveClass(/primary/);
  await d.getByRole('button', { name: 'Отмена' }).click();
  const c = await config(page, orbalt);
  expect([c.network.sip_port, c.network.country, c.ext_from, c.ext_to, c.network.ui_port]).toEqual([running + 1, '374', 200, 299, orbalt.uiPort]);
  await page.locator('.tabs a[data-tab="about"]').click();
  await expect(page.locator('.about .sip-port')).toHaveText(String(running));
});

test('a changed panel port: after the restart the page waits on the new port and opens the panel there', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const port = await freeTCP();
  await page.goto(orbalt.url + '#/settings/network');
  await page.locator('input[name=ui_port]').fill(String(port));
  await page.getByRole('button', { name: 'Сохранить' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Перезапустить' }).click();
  await expect.poll(() => page.url(), { timeout: 120_000 }).toBe('http://127.0.0.1:' + port + '/');
  await expect(page.getByRole('button', { name: 'Войти' })).toBeVisible();
  const ping = await page.request.get('http://127.0.0.1:' + port + '/api/ping');
  expect(ping.status()).toBe(200);
});

test('restart waits for the program to answer again; stop leaves the notice and the program ends', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const before = await (await page.request.get(orbalt.url + 'api/system')).json();
  await page.goto(orbalt.url + '#/settings/admin');
  await page.evaluate(() => { window.__before = true; });
  const toasts = await recordToasts(page);
  await page.getByRole('button', { name: 'Перезапустить АТС' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Перезапустить' }).click();
  await expect.poll(() => toasts.texts()).toContainEqual('Перезапуск…');
  // The page reloads once the program that replaced itself answers.
  await expect.poll(() => page.evaluate(() => window.__before === undefined).catch(() => false), { timeout: 120_000 }).toBe(true);
  // Sessions live as long as the program: the new one asks to sign in.
  await expect(page.getByRole('button', { name: 'Войти' })).toBeVisible();
  await login(page, orbalt);
  const after = await (await page.request.get(orbalt.url + 'api/system')).json();
  expect(after.started).not.toBe(before.started);

  await page.reload();
  await expect(page.locator('.tabs a.active')).toHaveAttribute('data-tab', 'admin');
  await page.getByRole('button', { name: 'Остановить АТС' }).click();
  await expect(page.getByRole('dialog')).toContainText('Остановить АТС? Звонки и SMS перестанут работать.');
  await page.getByRole('dialog').getByRole('button', { name: 'Остановить' }).click();
  await expect(page.locator('h1')).toHaveText('Orbalt остановлен');
  await expect(page.locator('.login-card')).toContainText('Запустите программу снова, чтобы продолжить.');
  const { code, signal } = await orbalt.exited;
  expect([code, signal]).toEqual([0, null]);
});

test('administrator: different new passwords send nothing; a real change logs in with the new one; own extension', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: [{ number: '101', name: 'Анна', password: 'secret101' }] });
  await page.goto(orbalt.url + '#/settings/admin');
  await expect(page.locator('input[name=admin_login]')).toHaveValue(ADMIN.login);
  const sent = requests(page, 'password');
  const toasts = await recordToasts(page);
  await page.locator('input[name=old]').fill(ADMIN.password);
  await page.locator('input[name=new]').fill('new password 1');
  await page.locator('input[name=new2]').fill('new password 2');
  await tab(page, 'admin').getByRole('button', { name: 'Сохранить' }).first().click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Новые пароли не совпадают', card: false });
  expect(sent).toEqual([]);
  await page.locator('input[name=new2]').fill('new password 1');
  await tab(page, 'admin').getByRole('button', { name: 'Сохранить' }).first().click();
  await expect.poll(() => toasts.texts()).toContainEqual('Сохранено');
  await expect(page.locator('input[name=old]')).toHaveValue('');
  const r = await page.request.post(orbalt.url + 'api/login', { headers: { 'X-Orbalt': '1' }, data: { login: ADMIN.login, password: 'new password 1' } });
  expect(r.status()).toBe(200);

  // The own extension brings up the embedded workplace.
  await tab(page, 'admin').locator('.desk-settings select').selectOption('101');
  await tab(page, 'admin').locator('.desk-settings').getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(() => toasts.texts()).toContainEqual('Ваш номер — 101. Рабочее место готово');
  await page.goto(orbalt.url + '#/workplace');
  await expect(page.locator('#desk-frame iframe')).toBeVisible();
});

test('protection: a manual ban lists as manual and is lifted; the list follows new bans', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  await page.goto(orbalt.url + '#/settings/protect');
  await expect(tab(page, 'protect')).toContainText('Этот компьютер (127.0.0.1) не блокируется никогда.');
  await expect(page.locator('.bans')).toContainText('Заблокированных адресов нет');
  await page.locator('input.ban-ip').fill('192.0.2.7');
  await page.locator('input.ban-reason').fill('проверка');
  await page.getByRole('button', { name: 'Заблокировать' }).click();
  const row = page.locator('.bans-list tr[data-ip="192.0.2.7"]');
  await expect(row).toContainText('вручную');
  await expect(row).toContainText('до разблокировки');
  await expect(page.locator('input.ban-ip')).toHaveValue('');
  await expect(page.locator('.bans')).toContainText('Всего: 1, из них автоматически: 0');
  await row.getByRole('button', { name: 'Разблокировать' }).click();
  await expect(page.locator('.bans')).toContainText('Заблокированных адресов нет');

  // A ban made elsewhere shows within the refresh.
  const r = await page.request.post(orbalt.url + 'api/security/ban', { headers: { 'X-Orbalt': '1' }, data: { ip: '198.51.100.9', minutes: 5, reason: 'снаружи' } });
  expect(r.status()).toBe(200);
  await expect(page.locator('.bans-list tr[data-ip="198.51.100.9"]')).toContainText('вручную', { timeout: 30_000 });

  // Settings round trip.
  await tab(page, 'protect').getByLabel('Неверных паролей до блокировки').fill('5');
  await tab(page, 'protect').getByRole('button', { name: '+ Добавить' }).first().click();
  await tab(page, 'protect').locator('input.ip-rule').first().fill(' 10.0.0.0/8 ');
  await tab(page, 'protect').getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(async () => (await config(page, orbalt)).security.white).toEqual([{ rule: '10.0.0.0/8', note: '' }]);
  expect((await config(page, orbalt)).security.max_fails).toBe(5);
});

test('audit and events: a login name with markup stays text and is found; SIPp REGISTER in the SIP log', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: [{ number: '101', name: 'Анна', password: 's3cret' }] });
  const bad = await page.request.post(orbalt.url + 'api/login', { headers: { 'X-Orbalt': '1' }, data: { login: '<b>Пётр</b>', password: 'x' } });
  expect(bad.status()).toBe(401);
  await page.goto(orbalt.url + '#/settings/audit');
  const rows = page.locator('table.audit tbody tr');
  await expect(rows.filter({ hasText: '<b>Пётр</b>' })).toHaveCount(1);
  await expect(page.locator('table.audit b')).toHaveCount(0);
  await page.locator('input.audit-q').fill('ПЁТР');
  await expect(rows).toHaveCount(1);
  await expect(rows.first()).toContainText('<b>Пётр</b>');
  await page.locator('input.audit-q').fill('нет такого');
  await expect(tab(page, 'audit')).toContainText('Записей нет');

  const port = await freeUDP();
  const reg = sipp(orbalt, 'register.xml', { fields: ['101;300;SIPp 101'], port, user: '101', password: 's3cret' });
  expect(await reg.wait(), reg.output).toBe(0);
  await page.goto(orbalt.url + '#/settings/log');
  await expect(page.locator('.event-lines li').first()).toBeVisible();
  await expect(page.locator('select.debug-kind')).toHaveValue('sip');
  await page.locator('input.debug-q').fill('REGISTER');
  await page.locator('input.debug-q').press('Enter');
  await expect(page.locator('.debug-entry').first()).toContainText('REGISTER');
  await expect(page.locator('.debug-found')).toContainText('Найдено');
  await expect(tab(page, 'log').getByRole('link', { name: 'Скачать' })).toHaveAttribute('href', '/api/debuglog/download?q=REGISTER&kind=sip');
});

test('clean-up: "Старше 90 дней" sends the day 90 days back; any change hides the deletion until the next count', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  await page.goto(orbalt.url + '#/settings/cleanup');
  const sent = requests(page, 'purge');
  await page.getByRole('button', { name: 'Старше 90 дней' }).click();
  await page.getByRole('button', { name: 'Найти' }).click();
  await expect.poll(() => sent.length).toBe(1);
  const body = JSON.parse(sent[0].body);
  const d = new Date();
  d.setDate(d.getDate() - 90);
  const day = d.getFullYear() + '-' + String(d.getMonth() + 1).padStart(2, '0') + '-' + String(d.getDate()).padStart(2, '0');
  expect(body).toMatchObject({ kind: 'calls', from: '', to: day, dry: true, dir: '', only_rec: false, min_dur: 0 });
  await expect(page.locator('.purge-result')).toContainText('Ничего не найдено');

  // The logs have lines: counted, then a change of kind, period or filter hides "Удалить".
  await page.locator('.kinds button[data-kind="logs"]').click();
  await page.getByRole('button', { name: 'За всё время' }).click();
  await page.getByRole('button', { name: 'Найти' }).click();
  await expect(page.locator('.purge-result .found')).toContainText(/^Найдено: .*События: \d+/);
  const del = page.locator('.purge-result').getByRole('button', { name: 'Удалить' });
  await expect(del).toBeVisible();
  await page.locator('.filters input[value="audit"]').uncheck();
  await expect(del).toHaveCount(0);
  await page.getByRole('button', { name: 'Найти' }).click();
  await expect(del).toBeVisible();
  await page.getByRole('button', { name: 'Старше года' }).click();
  await expect(del).toHaveCount(0);
  await page.getByRole('button', { name: 'За всё время' }).click();
  await page.getByRole('button', { name: 'Найти' }).click();
  await expect(del).toBeVisible();
  await page.locator('.kinds button[data-kind="sms"]').click();
  await expect(del).toHaveCount(0);

  // A deletion needs the administrator's password.
  await page.locator('.kinds button[data-kind="logs"]').click();
  await page.getByRole('button', { name: 'Найти' }).click();
  await del.click();
  const dialog = page.getByRole('dialog');
  await expect(dialog).toContainText('Вернуть можно только из резервной копии.');
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  const toasts = await recordToasts(page);
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Введите пароль', card: false });
  await dialog.locator('input.admin-pass').fill(ADMIN.password);
  await dialog.getByRole('button', { name: 'Удалить' }).click();
  await expect.poll(() => toasts.texts()).toContainEqual(expect.stringMatching(/^Удалено: .*События: \d+/));
  await expect(del).toHaveCount(0);
});

async function downloaded(page, click) {
  const [d] = await Promise.all([page.waitForEvent('download'), click()]);
  const file = path.join(require('fs').mkdtempSync(path.join(require('os').tmpdir(), 'orbalt-dl-')), d.suggestedFilename());
  await d.saveAs(file);
  return { name: d.suggestedFilename(), file };
}

test('backups: the password note, a separate password, a copy made and downloaded, restores refused', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  // The administrator's password becomes the backup password in the background after the setup.
  await expect.poll(async () => ((await config(page, orbalt)).backup_key || {}).from_admin, { timeout: 60_000 }).toBe(true);
  await page.goto(orbalt.url + '#/settings/backup');
  await page.reload();
  const key = page.locator('.backup-key');
  await expect(key).toContainText('🔒 Копии шифруются паролем администратора панели.');
  const toasts = await recordToasts(page);
  await key.getByRole('button', { name: 'Задать отдельный пароль' }).click();
  const d = page.getByRole('dialog');
  await expect(d.locator('.modal-head')).toHaveText(/Новый пароль резервных копий/);
  const save = d.getByRole('button', { name: 'Сохранить' });
  await d.locator('input.pass1').fill('1234567');
  await d.locator('input.pass2').fill('1234567');
  await save.click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Пароль — не короче 8 символов', card: false });
  await d.locator('input.pass1').fill('backup pass 1');
  await d.locator('input.pass2').fill('backup pass 2');
  await save.click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Пароли не совпадают', card: false });
  await d.locator('input.pass2').fill('backup pass 1');
  await save.click();
  await expect(d).toHaveCount(0);
  await expect.poll(() => toasts.texts()).toContainEqual('Пароль резервных копий изменён');
  await expect(key).toContainText('🔒 Копии шифруются паролем резервных копий.');
  await expect(key.getByRole('button', { name: 'Сменить пароль' })).toBeVisible();

  // A copy now: a row that downloads as .orbk.
  await page.getByRole('button', { name: 'Сделать копию сейчас' }).click();
  await expect.poll(() => toasts.texts(), { timeout: 60_000 }).toContainEqual(expect.stringMatching(/^Копия создана: .+\.orbk$/));
  const row = page.locator('table.backups tbody tr').first();
  await expect(row).toBeVisible();
  const name = await row.getAttribute('data-name');
  const copy = await downloaded(page, () => row.getByRole('link', { name: 'Скачать' }).click());
  expect(copy.name).toBe(name);
  expect(copy.name.endsWith('.orbk')).toBe(true);

  // Restores: an empty password does not start, a wrong one restarts nothing.
  const before = await (await page.request.get(orbalt.url + 'api/system')).json();
  const restores = requests(page, 'backups/' + encodeURIComponent(name) + '/restore');
  await row.getByRole('button', { name: 'Восстановить' }).click();
  await expect(d.locator('.modal-head')).toContainText(name);
  await d.getByRole('button', { name: 'Восстановить' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Введите пароль', card: false });
  expect(restores).toEqual([]);
  await d.locator('input.restore-pass').fill('wrong password');
  await d.getByRole('button', { name: 'Восстановить' }).click();
  await expect.poll(() => restores.length).toBe(1);
  await expect.poll(async () => (await toasts.all()).filter((t) => t.kind === 'err').length).toBe(3);
  await expect(d).toBeVisible();
  expect(await toasts.texts()).not.toContain('Перезапуск…');
  const after = await (await page.request.get(orbalt.url + 'api/system')).json();
  expect(after.started).toBe(before.started);
});

test('transfer: the export\'s checks, an export with its own password opened on import, the file sent once', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  await page.goto(orbalt.url + '#/settings/transfer');
  const exp = page.locator('.export');
  await expect(exp.locator('input[data-part="admin"]')).not.toBeChecked();
  await expect(exp.locator('input[data-part="network"]')).toBeChecked();
  const toasts = await recordToasts(page);
  await exp.getByRole('button', { name: 'Ничего' }).click();
  await exp.getByRole('button', { name: 'Скачать файл экспорта' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Выберите, что выгрузить', card: false });
  await exp.getByRole('button', { name: 'Только настройки' }).click();
  await expect(exp.locator('input[data-part="contacts"]')).not.toBeChecked();
  await expect(exp.locator('input[data-part="templates"]')).toBeChecked();
  const useBackup = exp.getByLabel('Пароль резервных копий');
  if (await useBackup.isChecked()) await useBackup.uncheck();
  await exp.locator('input.file-pass1').fill('short');
  await exp.locator('input.file-pass2').fill('short');
  await exp.getByRole('button', { name: 'Скачать файл экспорта' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Пароль файла — не короче 8 символов', card: false });
  await exp.locator('input.file-pass1').fill('export pass 1');
  await exp.locator('input.file-pass2').fill('export pass 1');
  const file = await downloaded(page, () => exp.getByRole('button', { name: 'Скачать файл экспорта' }).click());
  expect(file.name.endsWith('.orexp')).toBe(true);
  await expect.poll(() => toasts.texts()).toContainEqual('Файл ' + file.name + ' готов. Без пароля его не открыть.');
  await expect(exp.locator('input.file-pass1')).toHaveValue('');

  // Import: a wrong password, then the right one; the file goes up once.
  const uploads = requests(page, 'transfer/upload');
  const imp = page.locator('.import');
  await imp.getByRole('button', { name: 'Открыть' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Выберите файл .orexp или .orbk', card: false });
  const chooser = page.waitForEvent('filechooser');
  await imp.getByRole('button', { name: 'Выбрать файл' }).click();
  await (await chooser).setFiles(file.file);
  await imp.getByRole('button', { name: 'Открыть' }).click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'Введите пароль файла', card: false });
  await imp.locator('input.import-pass').fill('wrong password');
  await imp.getByRole('button', { name: 'Открыть' }).click();
  await expect.poll(async () => (await toasts.all()).filter((t) => t.kind === 'err').length).toBe(5);
  await expect(imp.getByRole('button', { name: 'Открыть' })).toBeEnabled();
  await imp.locator('input.import-pass').fill('export pass 1');
  await imp.getByRole('button', { name: 'Открыть' }).click();
  await expect(imp.locator('.file-note')).toContainText('Экспорт Orbalt');
  await expect(imp.locator('.file-note')).toContainText('ООО Тест');
  await expect(imp.locator('input[data-part="network"]')).toBeChecked();
  await expect(imp.locator('.part').filter({ hasText: 'Шаблоны SMS' })).toHaveCount(1);
  await expect(imp.locator('input[data-part="contacts"]')).toHaveCount(0);
  expect(uploads.length).toBe(1);
  await imp.getByRole('button', { name: 'Загрузить выбранное' }).click();
  await expect(page.getByRole('dialog')).toContainText('Загрузить выбранные разделы и перезапустить АТС? Текущие звонки прервутся.');
  await page.getByRole('dialog').getByRole('button', { name: 'Отмена' }).click();
});

test('codes, recording, templates, CRM and control round-trip; a script link in a messenger is refused', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const toasts = await recordToasts(page);
  const steps = [
    ['codes', async (t) => { await t.locator('input[name=pickup]').fill(' *8 '); await t.locator('input[name=echo]').fill('*43'); },
      (c) => [c.codes.pickup, c.codes.echo], ['*8', '*43']],
    ['recording', async (t) => { await t.getByLabel('Записывать разговоры').check(); await t.getByLabel('Внутренние').check(); await t.getByLabel('Хранить дней').fill('30'); },
      (c) => [c.recording.enabled, c.recording.internal, c.recording.keep_days], [true, true, 30]],
    ['templates', async (t) => {
      await expect(t.locator('input.tpl-name')).toHaveValue('Адрес офиса');
      await expect(t.locator('.counter').first()).toHaveText('32 символа · 1 SMS');
      await t.getByRole('button', { name: 'Добавить шаблон' }).click();
      await t.getByRole('button', { name: 'Добавить шаблон' }).click();
      await t.locator('input.tpl-name').nth(1).fill(' Часы ');
      await t.locator('textarea.tpl-text').nth(1).fill('Работаем с 9 до 18');
    }, (c) => (c.templates || []).map((x) => [x.name, x.text]), [['Адрес офиса', 'Здравствуйте, {имя}! Наш адрес:'], ['Часы', 'Работаем с 9 до 18']]],
    ['crm', async (t) => { await t.getByLabel('Звонить менеджеру, секунд').fill('45'); await t.locator('input[name=due_high]').fill('12'); },
      (c) => [c.crm.manager_ring, c.crm.due_hours.high, c.crm.due_hours.critical], [45, 12, 4]],
    ['alerts', async (t) => {
      await t.getByLabel('Перезагрузок в час на модем, не больше').fill('5');
      await t.getByLabel('Каждый день перезагружать свободные модемы в').check();
      await t.getByLabel('Номера для SMS').fill(' +37491000000 ');
      await t.getByLabel('Предупреждать, когда на диске свободно меньше, МБ').fill('500');
    }, (c) => [c.watch.max_per_hour, c.watch.daily_restart, c.alerts.sms_to, c.alerts.disk_min_mb], [5, '04:30', '+37491000000', 500]],
  ];
  for (const [id, fill, read, want] of steps) {
    await page.goto(orbalt.url + '#/settings/' + id);
    const t = tab(page, id);
    await fill(t);
    const puts = requests(page, 'config/watch');
    await t.getByRole('button', { name: 'Сохранить' }).last().click();
    await expect.poll(async () => read(await config(page, orbalt)), { message: id }).toEqual(want);
    if (id === 'alerts') expect(puts.length).toBe(1);
  }

  // A messenger whose link runs a script: the server's refusal, nothing saved.
  const before = (await config(page, orbalt)).crm;
  await page.goto(orbalt.url + '#/settings/crm');
  const t = tab(page, 'crm');
  await t.getByRole('button', { name: 'Свой мессенджер' }).click();
  const row = t.locator('.messenger').last();
  await row.locator('input.m-name').fill('Злой');
  await row.locator('input.m-phone').fill('javascript:{phone}');
  await t.getByRole('button', { name: 'Сохранить' }).last().click();
  await expect.poll(() => toasts.all()).toContainEqual({ kind: 'err', text: 'мессенджер «Злой»: неверная ссылка javascript:{phone}', card: false });
  expect((await config(page, orbalt)).crm).toEqual(before);
  // A custom messenger with a sound link and no short mark gets the name's first two letters.
  await row.locator('input.m-phone').fill('https://example.am/{phone}');
  await t.getByRole('button', { name: 'Сохранить' }).last().click();
  await expect.poll(async () => (await config(page, orbalt)).crm.messengers.filter((m) => !m.builtin).map((m) => [m.name, m.short, m.phone_url]))
    .toEqual([['Злой', 'Зл', 'https://example.am/{phone}']]);
});
