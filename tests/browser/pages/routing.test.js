// The routing pages: each dialog filled as a user fills it, saved, the page reloaded, and the
// section read back through the API, so that a field sent under the wrong key shows.
const { test, expect, freshAdmin } = require('../fixtures');
const { recordToasts } = require('../events');

const MODEM = '861234567890123';
const BASE = {
  ext_from: 100,
  ext_to: 199,
  extensions: [{ number: '101', name: 'Анна', password: 'pass101' }, { number: '102', name: 'Борис', password: 'pass102' }],
  modems: [{ imei: MODEM, name: 'Билайн', sim_number: '+37491000001', enabled: true, allow_in: true, allow_out: true }],
  groups: [{ id: 'aaaaaaaaaa', name: 'Склад', number: '', strategy: 'all', members: ['101'], ring_time: 20, total_time: 60, fail: { type: 'hangup', id: '' } }],
};
const ID = /^[0-9a-f]{10}$/;

async function config(page, orbalt) {
  const r = await page.request.get(orbalt.url + 'api/config');
  expect(r.status()).toBe(200);
  return r.json();
}

async function open(page, orbalt, where) {
  await page.goto(orbalt.url + '#/' + where);
  await expect(page.locator('#content')).not.toBeEmpty();
}

async function save(page, toasts, text) {
  await page.getByRole('dialog').getByRole('button', { name: 'Сохранить' }).click();
  await expect(page.getByRole('dialog')).toHaveCount(0);
  if (text) await expect.poll(() => toasts.texts()).toContainEqual(expect.stringContaining(text));
}

const cases = [
  {
    name: 'inbound routes',
    page: 'inbound',
    async fill(page) {
      const row = page.locator('tr[data-id="' + MODEM + '"]');
      await row.getByLabel('принимать входящие').uncheck();
      await row.locator('.dest select').first().selectOption('ext');
      await row.locator('.dest-id select').selectOption('102');
      await page.getByRole('button', { name: 'Сохранить' }).click();
    },
    check(cfg) {
      expect(cfg.modems).toHaveLength(1);
      expect(cfg.modems[0]).toMatchObject({ imei: MODEM, name: 'Билайн', allow_in: false, inbound: { type: 'ext', id: '102' } });
    },
  },
  {
    name: 'voice menus',
    page: 'ivr',
    async fill(page, toasts) {
      await page.getByRole('button', { name: 'Новое меню' }).click();
      const d = page.getByRole('dialog');
      await d.getByLabel('Название').fill('Главное');
      await d.getByLabel('Ждать нажатия, с').fill('7');
      await d.getByLabel('Повторов').fill('3');
      await d.getByLabel('Можно набрать внутренний номер').uncheck();
      await d.getByRole('button', { name: 'Добавить пункт' }).click();
      await d.getByRole('button', { name: 'Добавить пункт' }).click();
      const opts = d.locator('.ivr-option');
      await opts.nth(0).locator('select').nth(1).selectOption('ext');
      await opts.nth(0).locator('.dest-id select').selectOption('101');
      await opts.nth(1).locator('select').nth(0).selectOption('#');
      await opts.nth(1).locator('select').nth(1).selectOption('group');
      await d.getByLabel('Неверная цифра').selectOption('hangup');
      await save(page, toasts);
    },
    check(cfg) {
      expect(cfg.ivrs).toHaveLength(1);
      expect(cfg.ivrs[0].id).toMatch(ID);
      expect(cfg.ivrs[0]).toMatchObject({
        name: 'Главное', greeting: '', timeout: 7, repeats: 3, direct_dial: false,
        options: [{ digit: '1', dest: { type: 'ext', id: '101' } }, { digit: '#', dest: { type: 'group', id: 'aaaaaaaaaa' } }],
        invalid: { type: 'hangup', id: '' }, no_input: { type: '', id: '' },
      });
    },
  },
  {
    name: 'ring groups',
    page: 'groups',
    async fill(page, toasts) {
      await page.getByRole('button', { name: 'Новая группа' }).click();
      const d = page.getByRole('dialog');
      await d.getByLabel('Название').fill('  Продажи ');
      await d.getByLabel('Свой номер').fill('200');
      await d.getByLabel('Стратегия').selectOption('order');
      await d.getByLabel('Секунд на телефон').fill('15');
      await d.getByLabel('Всего секунд').fill('45');
      await d.getByLabel('101 · Анна').check();
      await d.getByLabel('102 · Борис').check();
      await d.locator('.member').first().getByTitle('Ниже').click();
      await d.getByLabel('Если никто не ответил').selectOption('ext');
      await d.locator('.dest-id select').selectOption('102');
      await save(page, toasts);
    },
    check(cfg) {
      expect(cfg.groups).toHaveLength(2);
      expect(cfg.groups[1].id).toMatch(ID);
      expect(cfg.groups[1]).toMatchObject({ name: 'Продажи', number: '200', strategy: 'order', members: ['102', '101'], ring_time: 15, total_time: 45, fail: { type: 'ext', id: '102' } });
    },
  },
  {
    name: 'queues',
    page: 'queues',
    async fill(page, toasts) {
      await page.getByRole('button', { name: 'Новая очередь' }).click();
      const d = page.getByRole('dialog');
      await d.getByLabel('Название').fill('Поддержка');
      await d.getByLabel('Номер', { exact: true }).fill('300');
      await d.getByLabel('Стратегия').selectOption('roundrobin');
      await d.getByLabel('Секунд на оператора').fill('12');
      await d.getByLabel('101 · Анна').check();
      await d.getByLabel('Ждать не дольше, с').fill('120');
      await d.getByLabel('Звонящих не больше').fill('5');
      await d.getByLabel('Отдых после звонка, с').fill('7');
      await d.getByLabel('Если никто не ответил').selectOption('group');
      await save(page, toasts);
    },
    check(cfg) {
      expect(cfg.queues).toHaveLength(1);
      expect(cfg.queues[0].id).toMatch(ID);
      expect(cfg.queues[0]).toMatchObject({ name: 'Поддержка', number: '300', strategy: 'roundrobin', members: ['101'], moh: '', announce: '',
        max_wait: 120, max_callers: 5, ring_time: 12, wrapup: 7, timeout: { type: 'group', id: 'aaaaaaaaaa' } });
    },
  },
  {
    name: 'working hours',
    page: 'hours',
    async fill(page, toasts) {
      await page.getByLabel('Суббота').check();
      const sat = page.locator('tr[data-day="5"] input[type="time"]');
      await sat.nth(0).fill('10:00');
      await sat.nth(1).fill('14:30');
      await page.getByLabel('Понедельник').uncheck();
      await page.getByRole('button', { name: 'Добавить день' }).click();
      await page.getByRole('button', { name: 'Добавить день' }).click();
      const hol = page.locator('.holidays tbody tr');
      await hol.nth(0).locator('input[type="date"]').fill('2027-01-07');
      await hol.nth(0).locator('input[type="text"]').fill('Рождество');
      await hol.nth(1).locator('input[type="text"]').fill('без даты');
      await page.getByLabel('Режим').selectOption('closed');
      await page.getByLabel('Ждать нажатия, с').fill('15');
      await page.getByLabel('Клавиша').selectOption('0');
      await page.getByLabel('Соединить с номером').selectOption('101');
      await page.getByRole('button', { name: 'Сохранить' }).click();
      await expect.poll(() => toasts.texts()).toContainEqual(expect.stringContaining('Сохранено'));
    },
    check(cfg) {
      const h = cfg.hours;
      expect(h.days).toHaveLength(7);
      expect(h.days[0]).toMatchObject({ enabled: false });
      expect(h.days[5]).toEqual({ enabled: true, from: '10:00', to: '14:30' });
      expect(h.holidays).toEqual([{ date: '2027-01-07', name: 'Рождество' }]);
      expect(h).toMatchObject({ forced: 'closed', after_sound: '', after_digit: '0', after_ext: '101', after_wait: 15 });
    },
  },
  {
    name: 'outbound routes',
    page: 'outbound',
    async fill(page, toasts) {
      await page.getByRole('button', { name: 'Новый маршрут' }).click();
      const d = page.getByRole('dialog');
      await d.getByLabel('Название').fill('Мобильные');
      await d.getByLabel('Префиксы').fill('12, 34;56 78');
      await d.getByLabel('Убрать в начале').fill('0');
      await d.getByLabel('Добавить в начале').fill('374');
      await d.getByLabel('Билайн').check();
      await d.getByLabel('Включён').uncheck();
      await save(page, toasts);
    },
    check(cfg) {
      expect(cfg.out_routes).toHaveLength(1);
      expect(cfg.out_routes[0].id).toMatch(ID);
      expect(cfg.out_routes[0]).toMatchObject({ name: 'Мобильные', prefixes: ['12', '34', '56', '78'], strip: '0', prepend: '374', modems: [MODEM], enabled: false });
    },
  },
  {
    name: 'modem groups',
    page: 'outbound',
    async fill(page, toasts) {
      await page.getByRole('button', { name: 'Группы модемов' }).click();
      const d = page.getByRole('dialog');
      await d.getByRole('button', { name: 'Новая группа' }).click();
      await d.getByLabel('Стратегия').selectOption('roundrobin');
      await d.getByLabel('Билайн').check();
      await save(page, toasts);
    },
    check(cfg) {
      expect(cfg.modem_groups).toHaveLength(1);
      expect(cfg.modem_groups[0].id).toMatch(ID);
      expect(cfg.modem_groups[0]).toMatchObject({ name: 'Группа', strategy: 'roundrobin', modems: [MODEM] });
    },
  },
];

for (const c of cases) {
  test('round trip: ' + c.name, async ({ page, orbalt }) => {
    await freshAdmin(page, orbalt, BASE);
    await open(page, orbalt, c.page);
    const toasts = await recordToasts(page);
    await c.fill(page, toasts);
    await expect.poll(async () => { try { c.check(await config(page, orbalt)); return true; } catch (e) { return e.message; } }).toBe(true);
    expect((await toasts.all()).filter((t) => t.kind.includes('err'))).toEqual([]);
    // The page shows itself again from the saved section after a reload too.
    await page.reload();
    await expect(page.locator('#content')).not.toBeEmpty();
    c.check(await config(page, orbalt));
  });
}

test('a menu with one digit twice or without a name is not saved', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, BASE);
  await open(page, orbalt, 'ivr');
  await expect(page.getByText('Меню пока нет')).toBeVisible();
  const toasts = await recordToasts(page);
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT') puts.push(r.url()); });
  await page.getByRole('button', { name: 'Новое меню' }).click();
  const d = page.getByRole('dialog');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(() => toasts.texts()).toEqual(['Введите название']);
  await d.getByLabel('Название').fill('Меню');
  await d.getByRole('button', { name: 'Добавить пункт' }).click();
  await d.getByRole('button', { name: 'Добавить пункт' }).click();
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(() => toasts.texts()).toEqual(['Введите название', 'Одна цифра используется дважды']);
  await expect(d).toBeVisible();
  // Cancelling leaves everything as it was.
  await d.getByRole('button', { name: 'Отмена' }).click();
  await expect(d).toHaveCount(0);
  expect(puts).toEqual([]);
  expect((await config(page, orbalt)).ivrs || []).toEqual([]);
});

test('moving routes: the first one up does nothing, one down saves the swap', async ({ page, orbalt }) => {
  const routes = [
    { id: '1111111111', name: 'Первый', prefixes: ['1'], strip: '', prepend: '', modems: [], enabled: true },
    { id: '2222222222', name: 'Второй', prefixes: [], strip: '', prepend: '', modems: [MODEM], enabled: true },
  ];
  await freshAdmin(page, orbalt, Object.assign({}, BASE, { out_routes: routes }));
  await open(page, orbalt, 'outbound');
  const toasts = await recordToasts(page);
  const puts = [];
  page.on('request', (r) => { if (r.method() === 'PUT') puts.push(new URL(r.url()).pathname + ' ' + r.postData()); });
  const first = page.locator('tr[data-id="1111111111"]');
  await first.getByTitle('Выше').click();
  await first.getByTitle('Ниже').click();
  await expect.poll(() => toasts.texts()).toEqual(['Порядок сохранён']);
  expect(puts).toHaveLength(1);
  expect(puts[0]).toContain('/api/config/out_routes');
  expect(JSON.parse(puts[0].slice(puts[0].indexOf(' ') + 1)).map((r) => r.id)).toEqual(['2222222222', '1111111111']);
  await expect(page.locator('.routes tr').first()).toHaveAttribute('data-id', '2222222222');
  await expect(page.locator('.routes tr').first()).toContainText('любой номер');
  await expect(page.locator('.routes tr').first()).toContainText('Билайн');
  await expect(page.locator('.routes tr').nth(1)).toContainText('все модемы');
  expect((await config(page, orbalt)).out_routes.map((r) => r.id)).toEqual(['2222222222', '1111111111']);
});
