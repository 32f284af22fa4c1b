// The phone dialog of the dashboard: only the boxes that changed are posted.
const { test, expect, freshAdmin } = require('../fixtures');
const { scriptEvents, state, recordToasts } = require('../events');

test('the phone dialog posts only the boxes that changed', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: [{ number: '102', name: 'Борис', password: 'pass102', dnd: true }] });
  const stream = await scriptEvents(page);
  await page.reload();
  stream.send([['state', state({ exts: [{ number: '102', name: 'Борис', online: true, state: 'idle', dnd: true, paused: false }] })]]);
  const key = page.locator('.phone-key[data-ext="102"]');
  await expect(key.locator('.badge')).toHaveText('DND');
  const toasts = await recordToasts(page);
  const posted = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/ext/')) posted.push(r.method() + ' ' + new URL(r.url()).pathname + ' ' + r.postData());
  });

  await key.click();
  const dialog = page.getByRole('dialog');
  await expect(dialog.getByLabel('Не беспокоить')).toBeChecked();
  await dialog.getByLabel('Перерыв (пауза в очередях)').check();
  await dialog.getByRole('button', { name: 'Применить' }).click();
  await expect(dialog).toHaveCount(0);
  await expect.poll(() => toasts.texts()).toContainEqual(expect.stringContaining('Готово'));
  expect(posted).toEqual(['POST /api/ext/102/pause {"on":true}']);

  // Unticking do-not-disturb and leaving the break as it is posts do-not-disturb alone.
  posted.length = 0;
  await key.click();
  await dialog.getByLabel('Не беспокоить').uncheck();
  await dialog.getByRole('button', { name: 'Применить' }).click();
  await expect(dialog).toHaveCount(0);
  expect(posted).toEqual(['POST /api/ext/102/dnd {"on":false}']);
  // Nothing changed: nothing is posted.
  posted.length = 0;
  await key.click();
  await dialog.getByRole('button', { name: 'Применить' }).click();
  await expect(dialog).toHaveCount(0);
  expect(posted).toEqual([]);
});
