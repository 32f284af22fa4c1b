// The sounds page: files converted in the browser to 8 kHz mono, a take from the (fake)
// microphone, renaming, and the server refusing to delete a sound in use.
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { test, expect, freshAdmin } = require('../fixtures');
const { recordToasts } = require('../events');

async function config(page, orbalt) { return (await page.request.get(orbalt.url + 'api/config')).json(); }

async function upload(page, file) {
  const chooser = page.waitForEvent('filechooser');
  await page.getByRole('button', { name: 'Загрузить файл' }).click();
  await (await chooser).setFiles(file);
}

test('a file is converted, stored as 8 kHz mono, renamed, and kept while a menu greets with it', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const wav = path.join(orbalt.root, 'Привет.wav');
  execFileSync('sox', ['-n', '-r', '44100', '-c', '2', '-b', '16', wav, 'synth', '1.5', 'sine', '440']);
  const junk = path.join(orbalt.root, 'notes.mp3');
  fs.writeFileSync(junk, 'это не звук, а просто текст\n');

  await page.goto(orbalt.url + '#/sounds');
  await expect(page.getByText('Звуков пока нет')).toBeVisible();
  const toasts = await recordToasts(page);

  await upload(page, junk);
  await expect.poll(() => toasts.all()).toContainEqual(expect.objectContaining({ kind: 'err', text: expect.stringMatching(/^Не удалось прочитать звук: ./) }));

  await upload(page, wav);
  await expect.poll(() => toasts.texts()).toContainEqual('Звук «Привет» добавлен');
  const row = page.locator('.sounds tbody tr');
  await expect(row).toHaveCount(1);
  await expect(row.locator('td.num')).toHaveText('0:01');
  const cfg = await config(page, orbalt);
  expect(cfg.sounds).toHaveLength(1);
  const sound = cfg.sounds[0];
  expect(sound.name).toBe('Привет');
  expect(sound.seconds).toBeCloseTo(1.5, 2);
  await expect(row.getByRole('link', { name: 'Скачать' })).toHaveAttribute('download', 'Привет.wav');

  const got = await page.request.get(orbalt.url + 'api/sounds/' + sound.id);
  expect(got.status()).toBe(200);
  const body = await got.body();
  expect(body.toString('latin1', 0, 4)).toBe('RIFF');
  expect(body.readUInt16LE(20)).toBe(1);     // PCM
  expect(body.readUInt16LE(22)).toBe(1);     // mono
  expect(body.readUInt32LE(24)).toBe(8000);  // 8 kHz
  expect(body.readUInt16LE(34)).toBe(16);    // 16-bit

  // A rename survives a reload.
  await row.locator('input[type="text"]').fill('Приветствие днём');
  await row.getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(() => toasts.texts()).toContainEqual('Название сохранено');
  await page.reload();
  await expect(page.locator('.sounds tbody tr input[type="text"]')).toHaveValue('Приветствие днём');

  // A sound that a menu greets with stays, with the server's reason.
  const put = await page.request.put(orbalt.url + 'api/config/ivrs', {
    headers: { 'X-Orbalt': '1' },
    data: [{ id: 'bbbbbbbbbb', name: 'Утро', greeting: sound.id, timeout: 5, repeats: 2, direct_dial: true, options: [], invalid: { type: '', id: '' }, no_input: { type: '', id: '' } }],
  });
  expect(put.status()).toBe(200);
  await page.reload();
  const after = await recordToasts(page);
  await page.locator('.sounds tbody tr').getByRole('button', { name: 'Удалить' }).click();
  const d = page.getByRole('dialog');
  await expect(d).toContainText('Удалить звук «Приветствие днём»?');
  await d.getByRole('button', { name: 'Удалить' }).click();
  await expect.poll(() => after.all()).toEqual([{ kind: 'err', text: 'звук используется: меню «Утро»', card: false }]);
  await expect(page.locator('.sounds tbody tr')).toHaveCount(1);
  expect((await config(page, orbalt)).sounds).toHaveLength(1);
});

test('two seconds from the microphone are saved as «Запись»', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  await page.goto(orbalt.url + '#/sounds');
  const toasts = await recordToasts(page);
  await page.getByRole('button', { name: 'Записать с микрофона' }).click();
  const d = page.getByRole('dialog');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(() => toasts.texts()).toEqual(['Сначала запишите звук']);

  await d.getByRole('button', { name: 'Начать запись' }).click();
  await expect(d.locator('.rec-status')).toHaveText(/^Идёт запись… 0:0[2-9]$/);
  await d.getByRole('button', { name: 'Остановить' }).click();
  await expect(d.locator('.rec-status')).toContainText('Готово: ');
  await expect(d.locator('.rec-status')).toContainText('. Прослушайте и сохраните.');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect(d).toHaveCount(0);
  await expect.poll(() => toasts.texts()).toEqual(['Сначала запишите звук', 'Звук «Запись» добавлен']);
  const sounds = (await config(page, orbalt)).sounds;
  expect(sounds.map((s) => s.name)).toEqual(['Запись']);
  expect(sounds[0].seconds).toBeGreaterThan(1.5);
  await expect(page.locator('.sounds tbody tr')).toHaveCount(1);
});
