// The client card as people meet it, drawn by ClientCard inside the administrator panel with the
// panel's "/api/" request functions, or with "/api/op/" ones for an operator logged in beside it:
// what each permission takes away, websites, the pure functions, the forms, orders, attachments,
// tickets with their deadlines, comments and files, the ticket list, duplicates, and the card's
// look at two widths and in Armenian.
const path = require('path');
const { test, expect, freshAdmin, login, opLogin: workplaceLogin } = require('../fixtures');
const { ModemSim, deliverPDU } = require('../modemsim');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');
const PERMS = ['call_out', 'sms_read', 'sms_send', 'contacts', 'contacts_edit', 'files', 'journal_all', 'recordings', 'colleagues',
  'tickets', 'tickets_all', 'choose_line', 'supervise'];
const ZERO = '0001-01-01T00:00:00Z';

function perms(missing) {
  const p = {};
  for (const k of PERMS) p[k] = !missing.includes(k);
  return p;
}

// Extensions 101… with operator access; `missing` lists, per extension, the permissions it lacks.
function extensions(missing) {
  return missing.map((m, i) => ({ number: String(101 + i), name: 'Оператор ' + (101 + i), password: 'sip' + (101 + i) }));
}
async function giveAccess(page, orbalt, missing) {
  const list = missing.map((m, i) => ({
    number: String(101 + i), name: 'Оператор ' + (101 + i), password: 'sip' + (101 + i),
    web: { enabled: true, login: String(101 + i), new_password: 'pass' + (101 + i), perms: perms(m) },
  }));
  const r = await page.request.put(orbalt.url + 'api/config/extensions', { headers: { 'X-Orbalt': '1' }, data: list });
  expect(r.status(), await r.text()).toBe(200);
}
async function opLogin(page, orbalt, ext) {
  const r = await page.request.post(orbalt.url + 'api/op/login', { headers: { 'X-Orbalt': '1' }, data: { login: ext, password: 'pass' + ext } });
  expect(r.status(), await r.text()).toBe(200);
}

// A request of the panel's API from the test, with the page's session.
async function call(page, orbalt, method, p, body) {
  const r = await page.request.fetch(orbalt.url + 'api/' + p, { method, headers: { 'X-Orbalt': '1' }, data: body });
  const text = await r.text();
  expect(r.status(), method + ' ' + p + ': ' + text).toBe(200);
  return JSON.parse(text);
}

// The card's host in the page: request functions under `prefix` that record what they send, a
// recorder of messages, and a box on top of the panel that the card draws into.
async function host(page, prefix) {
  await page.evaluate((prefix) => {
    window.__sent = [];
    window.__said = [];
    const req = async (method, p, body, file) => {
      window.__sent.push({ method, path: p, body: file ? { file: body.name } : body });
      const init = { method, headers: { 'X-Orbalt': '1' }, credentials: 'same-origin' };
      if (body !== undefined) {
        if (file) init.body = body;
        else { init.body = JSON.stringify(body); init.headers['Content-Type'] = 'application/json'; }
      }
      const r = await fetch(prefix + p, init);
      const type = r.headers.get('Content-Type') || '';
      const data = type.includes('json') ? await r.json() : await r.text();
      if (!r.ok) throw new Error((data && data.error) || 'ошибка ' + r.status);
      return data;
    };
    window.mkOpts = (perms, extra) => {
      const o = Object.assign({
        api: {
          get: (p) => req('GET', p), post: (p, b) => req('POST', p, b), put: (p, b) => req('PUT', p, b),
          del: (p) => req('DELETE', p), upload: (p, f) => req('POST', p, f, true), url: (p) => prefix + p,
        },
        recordingURL: (f) => prefix + 'recordings?f=' + encodeURIComponent(f),
        perms,
        templates: [{ name: 'Привет', text: 'Здравствуйте, {обращение}!' }],
        toast: (text, kind) => window.__said.push({ text, kind: kind || '' }),
      }, extra || {});
      if (perms.call_out) o.call = (n) => { window.__called = n; };
      return o;
    };
    let root = document.getElementById('cc-host');
    if (!root) {
      root = document.createElement('div');
      root.id = 'cc-host';
      Object.assign(root.style, { position: 'fixed', inset: '0', background: '#fff', overflow: 'auto', padding: '16px', zIndex: 50 });
      document.body.append(root);
    }
  }, prefix);
}

// Every visible text and translated attribute with a Cyrillic letter, outside translate="no",
// in the card and its dialogs (the panel around them has its own test).
function cyrillicLeft(page) {
  return page.evaluate(() => {
    const found = [];
    const cyr = /[\u0400-\u04FF]/;
    const skipped = (el) => !el || el.closest('[translate="no"], script, style, textarea, noscript');
    for (const root of document.querySelectorAll('#cc-host, .cc-back')) {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (cyr.test(n.nodeValue) && !skipped(n.parentElement)) found.push(n.nodeValue.trim());
      }
      for (const el of root.querySelectorAll('[placeholder], [title], [aria-label]')) {
        if (skipped(el)) continue;
        for (const a of ['placeholder', 'title', 'aria-label']) {
          const v = el.getAttribute(a);
          if (v && cyr.test(v)) found.push(a + '=' + v);
        }
      }
    }
    return found;
  });
}

function sent(page) { return page.evaluate(() => window.__sent); }
function said(page) { return page.evaluate(() => window.__said); }
const card = (page) => page.locator('#cc-host .cc-card');
const tab = (page, name) => page.locator('#cc-host .cc-tab', { hasText: name });
const selectedTab = (page) => page.locator('#cc-host .cc-tab[aria-selected="true"]');

// The card keeps what it showed until the new contact has loaded: the host is emptied first, so
// that what the test reads next is the new card and never the one before it.
async function renderContact(page, id, p, extra) {
  await page.evaluate(([id, p, extra]) => {
    const root = document.getElementById('cc-host');
    root.replaceChildren();
    window.__card = ClientCard.render(root, id, mkOpts(p, extra));
  }, [id, p, extra || {}]);
  await expect(card(page)).toBeVisible();
}

test('an operator without one permission misses exactly its tabs and buttons; the first tab follows tickets and SMS', async ({ page, orbalt }) => {
  const missing = [['sms_read'], ['sms_send'], ['files'], ['contacts_edit'], ['call_out'], ['tickets'], ['sms_read', 'tickets']];
  await freshAdmin(page, orbalt, { extensions: extensions(missing) });
  await giveAccess(page, orbalt, missing);
  const withTicket = await call(page, orbalt, 'POST', 'contacts', { name: 'Анна Петрова', phones: ['+374 91 111111'], orders: [{ id: 'o1', date: '2026-01-02', number: 'A-1', amount: 10, description: 'Чайник', status: 'выдан' }] });
  const plain = await call(page, orbalt, 'POST', 'contacts', { name: 'Борис', phones: ['+374 91 222222'] });
  await call(page, orbalt, 'POST', 'tickets', { title: 'Сломался чайник', contact_id: withTicket.id, priority: 'medium' });
  await host(page, '/api/op/');

  const expectations = [
    { ext: '101', absentTabs: ['SMS'], first: 'Заявки', plainFirst: 'Звонки' },
    { ext: '102', absentButtons: ['Написать SMS'], noCompose: true, first: 'Заявки', plainFirst: 'SMS' },
    { ext: '103', absentTabs: ['Файлы'], first: 'Заявки', plainFirst: 'SMS' },
    { ext: '104', absentButtons: ['Изменить'], noOrderEdit: true, first: 'Заявки', plainFirst: 'SMS' },
    { ext: '105', absentButtons: ['Позвонить'], first: 'Заявки', plainFirst: 'SMS' },
    { ext: '106', absentTabs: ['Заявки'], absentButtons: ['Заявка'], first: 'SMS', plainFirst: 'SMS' },
    { ext: '107', absentTabs: ['SMS', 'Заявки'], absentButtons: ['Заявка'], first: 'Звонки', plainFirst: 'Звонки' },
  ];
  for (const [i, want] of expectations.entries()) {
    await opLogin(page, orbalt, want.ext);
    const p = perms(missing[i]);
    await renderContact(page, withTicket.id, p);
    await expect(selectedTab(page), want.ext).toContainText(want.first);
    const tabs = await page.locator('#cc-host .cc-tab').evaluateAll((els) => els.map((e) => e.dataset.tab));
    for (const name of ['SMS', 'Звонки', 'Заявки', 'Заказы', 'Заметки', 'Файлы']) {
      const shown = await tab(page, name).count();
      expect(shown, want.ext + ' ' + name + ' ' + tabs).toBe((want.absentTabs || []).includes(name) ? 0 : 1);
    }
    for (const name of ['Изменить', 'Заявка', 'Позвонить', 'Написать SMS']) {
      const n = await card(page).locator('.cc-head').getByRole('button', { name, exact: true }).count();
      if ((want.absentButtons || []).includes(name)) expect(n, want.ext + ' ' + name).toBe(0);
      else expect(n, want.ext + ' ' + name).toBeGreaterThan(0);
    }
    if (p.sms_read) {
      await tab(page, 'SMS').click();
      await expect(card(page).locator('.cc-compose')).toHaveCount(want.noCompose ? 0 : 1);
    }
    await tab(page, 'Заказы').click();
    await expect(card(page).locator('.cc-orders')).toContainText('Чайник');
    await expect(card(page).getByRole('button', { name: 'Заказ', exact: true })).toHaveCount(want.noOrderEdit ? 0 : 1);
    await expect(card(page).getByRole('button', { name: 'Изменить заказ' })).toHaveCount(want.noOrderEdit ? 0 : 1);

    await renderContact(page, plain.id, p);
    await expect(selectedTab(page), want.ext).toContainText(want.plainFirst);
  }
  // What the pages asked for went under the operator's prefix, and nothing was refused.
  const failed = (await said(page)).filter((s) => s.kind === 'err');
  expect(failed).toEqual([]);
});

test('a website is a link only for http and https; a script address stays text', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const good = await call(page, orbalt, 'POST', 'orgs', { name: 'Пример', website: 'example.com' });
  const bad = await call(page, orbalt, 'POST', 'orgs', { name: 'Злой', website: 'javascript:alert(1)' });
  await host(page, '/api/');
  let dialogs = 0;
  page.on('dialog', (d) => { dialogs += 1; d.dismiss().catch(() => {}); });

  await page.evaluate((id) => ClientCard.renderOrg(document.getElementById('cc-host'), id, mkOpts({ sms_read: true, files: true, tickets: true })), good.id);
  const link = card(page).locator('.cc-site');
  await expect(link).toHaveText('example.com');
  await expect(link).toHaveAttribute('href', 'https://example.com');
  await expect(link).toHaveAttribute('rel', 'noopener noreferrer');

  await page.evaluate((id) => ClientCard.renderOrg(document.getElementById('cc-host'), id, mkOpts({})), bad.id);
  const text = card(page).locator('.cc-site');
  await expect(text).toHaveText('javascript:alert(1)');
  expect(await text.evaluate((e) => e.tagName)).toBe('SPAN');
  await expect(card(page).locator('a[href^="javascript"]')).toHaveCount(0);
  await text.click();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  expect(dialogs).toBe(0);
});

test('international numbers, messenger links and SMS lengths', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const got = await page.evaluate(() => {
    const tg = { phone_url: 'tg://resolve?phone={phone}', user_url: 'tg://resolve?domain={user}' };
    const wa = { phone_url: 'whatsapp://send?phone={phone}' };
    const fb = { user_url: 'https://m.example/{user}?v={value}' };
    const p = (t) => { const r = ClientCard.parts(t); return [r.chars, r.max, r.parts, r.unicode]; };
    return {
      intl: [
        ClientCard.intl('091 123456', '374'), ClientCard.intl('+374 91 12-34-56', '374'), ClientCard.intl('0037491123456', '374'),
        ClientCard.intl('91123456', '374'), ClientCard.intl('37491123456', '374'), ClientCard.intl('0911234567', ''),
        ClientCard.intl('+7 (900) 123-45-67', '374'), ClientCard.intl('1234567890', '374'),
      ],
      url: [
        ClientCard.messengerURL(wa, '091 123456', '374'), ClientCard.messengerURL(wa, '+374 91 123456', '374'),
        ClientCard.messengerURL(wa, '0037491123456', '374'), ClientCard.messengerURL(wa, '91123456', '374'),
        ClientCard.messengerURL(tg, '@name', '374'), ClientCard.messengerURL(tg, '091 123456', '374'),
        ClientCard.messengerURL(wa, '@name', '374'), ClientCard.messengerURL(null, '091 123456', '374'),
        ClientCard.messengerURL(fb, '@a b&c', '374'),
      ],
      parts: [p(''), p('a'.repeat(160)), p('a'.repeat(161)), p('€'), p('a'.repeat(159) + '€'), p('я'.repeat(70)), p('я'.repeat(71)), p('{}'.repeat(40)), p('{}'.repeat(40) + 'a')],
    };
  });
  expect(got.intl).toEqual(['37491123456', '37491123456', '37491123456', '37491123456', '37491123456', '0911234567', '79001234567', '1234567890']);
  expect(got.url).toEqual([
    'whatsapp://send?phone=37491123456', 'whatsapp://send?phone=37491123456', 'whatsapp://send?phone=37491123456',
    'whatsapp://send?phone=37491123456', 'tg://resolve?domain=name', 'tg://resolve?phone=37491123456', '', '',
    'https://m.example/a%20b%26c?v=%40a%20b%26c',
  ]);
  expect(got.parts).toEqual([
    [0, 160, 0, false], [160, 160, 1, false], [161, 306, 2, false], [2, 160, 1, false], [161, 306, 2, false],
    [70, 70, 1, true], [71, 134, 2, true], [160, 160, 1, false], [161, 306, 2, false],
  ]);
});

test('the contact form: a cancelled new organisation, a birthday without year, an organisation empties the company', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const org = await call(page, orbalt, 'POST', 'orgs', { name: 'ООО Ромашка' });
  const c = await call(page, orbalt, 'POST', 'contacts', { name: 'Вера', company: 'Старая фирма', phones: ['+374 91 333333'] });
  await host(page, '/api/');
  await renderContact(page, c.id, { contacts_edit: true, tickets: true, sms_read: true });
  await expect(card(page).locator('.cc-sub')).toHaveText('Старая фирма');

  // A new organisation whose name prompt is cancelled: the form stays, nothing is posted.
  const prompts = [];
  page.once('dialog', (d) => { prompts.push(d.message()); d.dismiss(); });
  await card(page).getByRole('button', { name: 'Изменить' }).click();
  const form = page.getByRole('dialog', { name: 'Клиент Вера' });
  await form.getByLabel('Организация').selectOption({ label: '+ новая организация…' });
  await page.evaluate(() => { window.__sent = []; });
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await expect.poll(() => prompts).toEqual(['Название новой организации']);
  await expect(form).toBeVisible();
  expect((await sent(page)).filter((s) => s.method !== 'GET')).toEqual([]);

  // A birthday without year, and an organisation chosen: "--MM-DD" and an empty company.
  await form.getByLabel('Организация').selectOption({ label: 'ООО Ромашка' });
  await form.getByLabel('День рождения').fill('1990-05-17');
  await form.getByLabel('год неизвестен').check();
  await form.getByRole('button', { name: 'Сохранить' }).click();
  await expect(form).toHaveCount(0);
  const posted = (await sent(page)).filter((s) => s.method === 'POST');
  expect(posted).toHaveLength(1);
  expect(posted[0].path).toBe('contacts');
  expect(posted[0].body).toMatchObject({ id: c.id, name: 'Вера', org_id: org.id, company: '', birthday: '--05-17', phones: ['+374 91 333333'] });
  await expect(card(page).locator('.cc-bday')).toHaveText('17.05');
  await expect(card(page).locator('.cc-sub')).toHaveText('ООО Ромашка');

  await card(page).getByRole('button', { name: 'Изменить' }).click();
  const again = page.getByRole('dialog', { name: 'Клиент Вера' });
  await expect(again.getByLabel('День рождения')).toHaveValue('2000-05-17');
  await expect(again.getByLabel('год неизвестен')).toBeChecked();
  await again.getByRole('button', { name: 'Отмена' }).click();
  await expect(again).toHaveCount(0);
});

test('orders: each addition, change and deletion is one PUT of the whole list', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const c = await call(page, orbalt, 'POST', 'contacts', { name: 'Гарик', phones: ['+374 91 444444'] });
  await call(page, orbalt, 'PUT', 'contacts/' + c.id + '/orders', [
    { id: 'first', date: '2026-01-05', number: 'A-1', description: 'Стол', amount: 100, status: 'новый' },
    { id: 'second', date: '2026-01-06', number: 'A-2', description: 'Стул', amount: 50, status: 'новый' },
  ]);
  await host(page, '/api/');
  await renderContact(page, c.id, { contacts_edit: true }, { tab: 'orders' });
  const puts = async () => (await sent(page)).filter((s) => s.method === 'PUT');
  await expect(card(page).locator('.cc-orders tbody tr')).toHaveCount(2);
  await expect(card(page)).toContainText('Заказов: 2 на сумму 150');

  // Added: appended without an id.
  await card(page).getByRole('button', { name: 'Заказ', exact: true }).click();
  const d = page.getByRole('dialog', { name: 'Заказ' });
  await d.getByLabel('Номер').fill('A-3');
  await d.getByLabel('Сумма').fill('');
  await d.getByLabel('Что заказано').fill('Лампа');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect(d).toHaveCount(0);
  await expect(card(page).locator('.cc-orders tbody tr')).toHaveCount(3);
  let list = await puts();
  expect(list).toHaveLength(1);
  expect(list[0].path).toBe('contacts/' + c.id + '/orders');
  expect(list[0].body.map((o) => o.number)).toEqual(['A-1', 'A-2', 'A-3']);
  expect(list[0].body[2]).toMatchObject({ id: '', amount: 0, description: 'Лампа' });

  // Changed: the edited order moves to the end.
  await card(page).locator('.cc-orders tbody tr', { hasText: 'Стол' }).getByRole('button', { name: 'Изменить заказ' }).click();
  await d.getByLabel('Сумма').fill('120');
  await d.getByRole('button', { name: 'Сохранить' }).click();
  await expect(d).toHaveCount(0);
  await expect.poll(async () => (await puts()).length).toBe(2);
  list = await puts();
  expect(list[1].body.map((o) => o.number)).toEqual(['A-2', 'A-3', 'A-1']);
  expect(list[1].body[2]).toMatchObject({ id: 'first', amount: 120 });
  await expect(card(page).locator('.cc-orders tbody tr').last()).toContainText('120');

  // Deleted after the confirmation.
  const asked = [];
  page.once('dialog', (q) => { asked.push(q.message()); q.accept(); });
  await card(page).locator('.cc-orders tbody tr', { hasText: 'Стул' }).getByRole('button', { name: 'Удалить заказ' }).click();
  await expect(card(page).locator('.cc-orders tbody tr')).toHaveCount(2);
  expect(asked).toEqual(['Удалить заказ?']);
  list = await puts();
  expect(list).toHaveLength(3);
  expect(list[2].body.map((o) => o.number)).toEqual(['A-3', 'A-1']);
});

test('attachments: two dropped, one refused and named, the other listed; deleted after the confirmation', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const c = await call(page, orbalt, 'POST', 'contacts', { name: 'Давид' });
  await host(page, '/api/');
  await renderContact(page, c.id, { files: true }, { tab: 'files' });
  await expect(card(page).locator('.cc-files')).toContainText('Файлов нет');
  await card(page).locator('.cc-drop').evaluate((drop) => {
    const dt = new DataTransfer();
    dt.items.add(new File(['договор'], 'договор №1.txt', { type: 'text/plain' }));
    dt.items.add(new File([], 'пустой.txt', { type: 'text/plain' }));
    drop.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  });
  await expect(card(page).locator('.cc-file-row')).toHaveCount(1);
  const row = card(page).locator('.cc-file-row');
  await expect(row.locator('.cc-file-name')).toHaveText('договор №1.txt');
  await expect(row.locator('.cc-file-name')).toHaveAttribute('href', '/api/contacts/' + c.id + '/files/' + encodeURIComponent('договор №1.txt'));
  await expect(row).toContainText('1 КБ');
  await expect(row).toContainText('администратор');
  expect(await said(page)).toEqual([{ text: 'пустой.txt: файл пустой', kind: 'err' }]);
  const uploads = (await sent(page)).filter((s) => s.method === 'POST').map((s) => s.path);
  expect(uploads).toEqual(['contacts/' + c.id + '/files?name=' + encodeURIComponent('договор №1.txt'), 'contacts/' + c.id + '/files?name=' + encodeURIComponent('пустой.txt')]);

  const asked = [];
  page.once('dialog', (q) => { asked.push(q.message()); q.accept(); });
  await row.getByRole('button', { name: 'Удалить файл' }).click();
  await expect(card(page).locator('.cc-files')).toContainText('Файлов нет');
  expect(asked).toEqual(['Удалить файл «договор №1.txt»?']);
});

test('a new ticket: the deadline follows the priority, an empty deadline sends no_due', async ({ page, orbalt }) => {
  const now = new Date(2026, 2, 10, 9, 30);
  await page.clock.setFixedTime(now);
  await freshAdmin(page, orbalt, { extensions: extensions([[]]) });
  const c = await call(page, orbalt, 'POST', 'contacts', { name: 'Ева', phones: ['+374 91 555555'] });
  await host(page, '/api/');
  const local = (hours) => page.evaluate((h) => {
    const d = new Date(Date.now() + h * 3600e3);
    const two = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + 'T' + two(d.getHours()) + ':' + two(d.getMinutes());
  }, hours);

  let done = page.evaluate((id) => ClientCard.ticketDialog(null, mkOpts({ tickets: true }), { contact_id: id, phone: '' }), c.id);
  const d = page.getByRole('dialog', { name: 'Новая заявка' });
  await expect(d.locator('.cc-client-chosen')).toContainText('Ева');
  await expect(d.getByLabel('Приоритет')).toHaveValue('medium');
  await expect(d.getByLabel('Ответственный')).toHaveValue('');
  await expect(d.getByLabel('Срок выполнения')).toHaveValue(await local(72));
  await d.getByLabel('Приоритет').selectOption({ label: 'Высокий' });
  await expect(d.getByLabel('Срок выполнения')).toHaveValue(await local(24));
  await d.getByLabel('Тема').fill('  Перезвонить  ');
  await d.getByRole('button', { name: 'Создать' }).click();
  const made = await done;
  expect(made.num).toBe(1);
  let post = (await sent(page)).filter((s) => s.method === 'POST').pop();
  expect(post.body).toMatchObject({ title: 'Перезвонить', priority: 'high', contact_id: c.id, phone: '+374 91 555555', no_due: false });
  expect(new Date(post.body.due).getTime()).toBe(now.getTime() + 24 * 3600e3);
  expect(await said(page)).toContainEqual({ text: 'Заявка №1 создана', kind: '' });

  done = page.evaluate(() => ClientCard.ticketDialog(null, mkOpts({ tickets: true }), {}));
  await d.getByLabel('Тема').fill('Без срока');
  await d.getByLabel('Срок выполнения').fill('');
  await d.getByRole('button', { name: 'Создать' }).click();
  await done;
  post = (await sent(page)).filter((s) => s.method === 'POST').pop();
  expect(post.body.no_due).toBe(true);
  expect(post.body.due).toBeUndefined();
  const stored = await call(page, orbalt, 'GET', 'tickets/' + (await call(page, orbalt, 'GET', 'tickets?status=&q=' + encodeURIComponent('Без срока')))[0].id);
  expect(stored.ticket.due).toBe(ZERO);
});

test('a ticket: read-only fields still take a comment; files alone, a failing file, a cleared deadline', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: extensions([['tickets_all'], []]) });
  await giveAccess(page, orbalt, [['tickets_all'], []]);
  const t = await call(page, orbalt, 'POST', 'tickets', { title: 'Чужая заявка', text: 'Описание', assignee: '102', priority: 'low' });
  await opLogin(page, orbalt, '101');
  await host(page, '/api/op/');

  // Operator 101 is neither the assignee nor the author and may not see every ticket.
  let done = page.evaluate((id) => ClientCard.ticketDialog(id, mkOpts({ tickets: true })), t.id);
  const d = page.getByRole('dialog', { name: 'Заявка' });
  await expect(d).toContainText('Чужая заявка');
  await expect(d.locator('.cc-readonly')).toHaveText('Менять может ответственный, автор или сотрудник с правом «все заявки».');
  for (const name of ['Статус', 'Приоритет', 'Ответственный', 'Срок']) await expect(d.getByLabel(name, { exact: true })).toBeDisabled();
  await d.getByPlaceholder('Комментарий: что сделано, что дальше…').fill('Посмотрел');
  await d.getByRole('button', { name: 'Отправить' }).click();
  await expect(d.locator('.cc-comment')).toHaveCount(2);
  await expect(d.locator('.cc-comment').last()).toContainText('оператор 101');

  // Only a file, and a file the server refuses: named, left out.
  await page.evaluate(() => { window.__sent = []; window.__said = []; });
  await d.getByLabel('Файлы к комментарию').setInputFiles([
    { name: 'фото.png', mimeType: 'image/png', buffer: Buffer.from('png-bytes') },
    { name: 'пусто.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
  ]);
  await d.getByRole('button', { name: 'Отправить' }).click();
  await expect(d.locator('.cc-comment')).toHaveCount(3);
  await expect(d.locator('.cc-comment').last().locator('.cc-file')).toHaveText('фото.png');
  expect(await said(page)).toEqual([{ text: 'пусто.txt: файл пустой', kind: 'err' }]);
  const comment = (await sent(page)).find((s) => s.path.endsWith('/comments'));
  expect(comment.body).toEqual({ text: '', files: ['фото.png'] });
  // Nothing to send sends nothing.
  await page.evaluate(() => { window.__sent = []; });
  await d.getByRole('button', { name: 'Отправить' }).click();
  await expect(d.getByRole('button', { name: 'Отправить' })).toBeEnabled();
  expect((await sent(page)).filter((s) => s.method === 'POST')).toEqual([]);
  await d.locator('.cc-dlg-foot').getByRole('button', { name: 'Закрыть' }).click();
  expect(await done).toBe(true);

  // The assignee clears the deadline: the zero time is sent and no deadline is shown.
  await opLogin(page, orbalt, '102');
  done = page.evaluate((id) => ClientCard.ticketDialog(id, mkOpts({ tickets: true, tickets_all: true })), t.id);
  await expect(d.locator('.cc-readonly')).toHaveCount(0);
  await expect(d.getByLabel('Срок', { exact: true })).not.toHaveValue('');
  await page.evaluate(() => { window.__sent = []; });
  await d.getByLabel('Срок', { exact: true }).fill('');
  await expect.poll(async () => (await sent(page)).filter((s) => s.method === 'PUT').map((s) => s.body)).toEqual([{ due: ZERO }]);
  await expect.poll(async () => (await call(page, orbalt, 'GET', 'tickets/' + t.id)).ticket.due).toBe(ZERO);
  await expect(d.getByLabel('Срок', { exact: true })).toHaveValue('');
  await d.getByLabel('Статус').selectOption({ label: 'Решено' });
  await expect.poll(async () => (await call(page, orbalt, 'GET', 'tickets/' + t.id)).ticket.status).toBe('done');
  await page.keyboard.press('Escape');
  expect(await done).toBe(true);
});

test('the ticket list: "только мои" only with every ticket, the query, a reload on the "tickets" event', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: extensions([[]]) });
  await call(page, orbalt, 'POST', 'tickets', { title: 'Первая', assignee: '101', priority: 'critical' });
  await host(page, '/api/');
  await page.evaluate(() => { window.__list = ClientCard.ticketsList(document.getElementById('cc-host'), mkOpts({ tickets: true })); });
  const root = page.locator('#cc-host');
  await expect(root.locator('.cc-trow')).toHaveCount(1);
  await expect(root.getByLabel('только мои')).toHaveCount(0);
  await expect(root.locator('.cc-trow')).toContainText('Критический');

  await page.evaluate(() => {
    window.__list = ClientCard.ticketsList(document.getElementById('cc-host'), mkOpts({ tickets: true, tickets_all: true }));
    S.onTickets = () => window.__list.reload();
  });
  await page.evaluate(() => { window.__sent = []; });
  await root.getByLabel('только мои').check();
  await expect.poll(async () => (await sent(page)).map((s) => s.path)).toContainEqual('tickets?status=open&q=&mine=1');
  await root.getByLabel('только мои').uncheck();
  await root.getByPlaceholder('поиск: №, тема, телефон').fill('  №1 & ');
  await expect.poll(async () => (await sent(page)).map((s) => s.path)).toContainEqual('tickets?status=open&q=' + encodeURIComponent('№1 &'));

  await root.getByPlaceholder('поиск: №, тема, телефон').fill('');
  await expect(root.locator('.cc-trow')).toHaveCount(1);
  // Another session makes a ticket: the stream's event reloads the list.
  await call(page, orbalt, 'POST', 'tickets', { title: 'Вторая', priority: 'low' });
  await expect(root.locator('.cc-trow')).toHaveCount(2);
  await expect(root.locator('.cc-trow').filter({ hasText: 'Вторая' })).toContainText('Низкий');
});

test('duplicates: the merge sends every id, the kept one included', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  const a = await call(page, orbalt, 'POST', 'contacts', { name: 'Жанна', phones: ['+374 91 777777'] });
  const b = await call(page, orbalt, 'POST', 'contacts', { name: 'Жанна П.', phones: ['091 777777'] });
  await host(page, '/api/');
  await page.evaluate(() => ClientCard.dupsList(document.getElementById('cc-host'), mkOpts({ contacts_edit: true })));
  const root = page.locator('#cc-host');
  await expect(root.locator('.cc-dup')).toHaveCount(2);
  const keep = root.locator('.cc-dup', { hasText: 'Жанна П.' });
  await keep.locator('input').check();
  const asked = [];
  page.once('dialog', (q) => { asked.push(q.message()); q.accept(); });
  await root.getByRole('button', { name: 'Объединить' }).click();
  await expect(root).toContainText('Дублей нет: у каждого номера телефона один клиент.');
  expect(asked).toEqual(['Объединить 2 карточки в одну?']);
  const merge = (await sent(page)).find((s) => s.path === 'crm/merge');
  expect(merge.body.keep).toBe(b.id);
  expect([...merge.body.ids].sort()).toEqual([a.id, b.id].sort());
  expect(await said(page)).toContainEqual({ text: 'Карточки объединены', kind: '' });
});

async function fullContact(page, orbalt) {
  const org = await call(page, orbalt, 'POST', 'orgs', { name: 'ООО «Арарат»', vip: true, website: 'ararat.example' });
  const c = await call(page, orbalt, 'POST', 'contacts', {
    name: 'Карен Саргсян', salutation: 'Карен Ашотович', org_id: org.id, position: 'директор', phones: ['+374 91 888888', '010 555555'],
    emails: ['karen@example.com'], messengers: [{ type: 'whatsapp', value: '+374 91 888888' }, { type: 'telegram', value: '@karen', label: 'личный' }],
    manager: '101', tags: ['опт', 'Ереван'], next_at: '2026-01-01 10:00', next_note: 'обсудить скидку', birthday: '--03-08',
    addresses: ['Ереван, ул. Абовяна 1'], notes: 'Предпочитает звонки после обеда',
  });
  await call(page, orbalt, 'POST', 'contacts/' + c.id + '/notes', { text: 'Просил перезвонить' });
  await call(page, orbalt, 'POST', 'tickets', { title: 'Доставка заказа', contact_id: c.id, assignee: '101', priority: 'high' });
  return c;
}

test('a full contact card at 1280 and 700 pixels', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: extensions([[]]) });
  const c = await fullContact(page, orbalt);
  await host(page, '/api/');
  for (const width of [1280, 700]) {
    await page.setViewportSize({ width, height: 900 });
    await renderContact(page, c.id, perms([]));
    await expect(selectedTab(page)).toContainText('Заявки');
    await expect(card(page).locator('.cc-trow')).toContainText('Доставка заказа');
    await expect(card(page).locator('a.cc-chip[href="whatsapp://send?phone=37491888888"]')).toBeVisible();
    await expect(card(page).locator('a.cc-chip[href="tg://resolve?domain=karen"]')).toContainText('(личный)');
    await expect(card(page).locator('.cc-bday')).toHaveText('08.03');
    await expect(card(page).locator('.cc-next')).toHaveClass(/cc-late/);
    await expect(card(page).locator('.cc-name')).toContainText('VIP');
    await page.screenshot({ path: path.join(OUT, 'card-contact-' + width + '.png'), fullPage: true });
    const overflow = await page.locator('#cc-host').evaluate((e) => e.scrollWidth - e.clientWidth);
    expect(overflow).toBeLessThanOrEqual(0);
    await card(page).getByRole('button', { name: 'Изменить' }).click();
    const form = page.getByRole('dialog');
    const columns = await form.locator('.cc-form').evaluate((e) => getComputedStyle(e).gridTemplateColumns.split(' ').length);
    expect(columns).toBe(width < 760 ? 1 : 2);
    await page.screenshot({ path: path.join(OUT, 'card-contact-form-' + width + '.png') });
    await form.getByRole('button', { name: 'Отмена' }).click();
  }
});

test('in Armenian no Russian is left outside the data people wrote', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt, { extensions: extensions([[]]) });
  const c = await fullContact(page, orbalt);
  await call(page, orbalt, 'PUT', 'contacts/' + c.id + '/orders', [{ date: '2026-01-05', number: 'A-1', description: 'Стол', amount: 100, status: 'новый' }]);
  await page.evaluate(() => localStorage.setItem('orb.lang', 'hy'));
  await page.reload();
  await expect(page.locator('.shell')).toBeVisible();
  await host(page, '/api/');
  await renderContact(page, c.id, perms([]));
  for (const name of ['SMS', 'Звонки', 'Заявки', 'Заказы', 'Заметки', 'Файлы']) {
    await page.locator('#cc-host .cc-tab[data-tab="' + { SMS: 'sms', Звонки: 'calls', Заявки: 'tickets', Заказы: 'orders', Заметки: 'notes', Файлы: 'files' }[name] + '"]').click();
    await expect.poll(() => cyrillicLeft(page), { message: name }).toEqual([]);
  }
  await card(page).locator('.cc-head .cc-actions button').first().click();
  await expect(page.locator('.cc-dlg')).toBeVisible();
  await expect.poll(() => cyrillicLeft(page)).toEqual([]);
  await page.keyboard.press('Escape');
  await page.evaluate(() => { ClientCard.ticketsList(document.getElementById('cc-host'), mkOpts({ tickets: true, tickets_all: true })); });
  await expect(page.locator('#cc-host .cc-trow')).toHaveCount(1);
  await expect.poll(() => cyrillicLeft(page)).toEqual([]);
  await page.locator('#cc-host .cc-trow').click();
  await expect(page.locator('.cc-dlg .cc-tview h3')).toBeVisible();
  await expect.poll(() => cyrillicLeft(page)).toEqual([]);
  await page.screenshot({ path: path.join(OUT, 'card-ticket-hy-1280.png') });
});

// An SMS from the client redraws its open cards while an answer is being typed: the panel's card
// dialog keeps the SMS box's text, caret and focus, the workplace's clients view its note box's,
// and both list the new message.
test('an SMS from the client keeps what is typed in its open cards, with the caret and the focus', async ({ page, orbalt, browser }) => {
  const IMEI = '861234567891000';
  const sim = await ModemSim.start(orbalt, 1);
  const panel = await browser.newPage();
  try {
    const modems = [{ imei: IMEI, name: 'Линия 1', enabled: true, allow_in: true, allow_out: true, allow_sms: true }];
    const { admin } = await workplaceLogin(page, orbalt, {}, { config: { modems }, devices: sim.folder });
    const made = await orbalt.api('POST', 'contacts', { name: 'Гоар', phones: ['+37499111222'] }, admin);
    expect(made.status, JSON.stringify(made.body)).toBe(200);
    const id = made.body.id;

    await login(panel, orbalt);
    await panel.goto(orbalt.url);
    await expect.poll(() => panel.evaluate((imei) => (S.live.modems || []).some((m) => m.imei === imei && m.online), IMEI), { timeout: 120_000 }).toBe(true);
    await panel.evaluate((cid) => { clientCard(cid, 'sms'); }, id);
    const dialog = panel.getByRole('dialog').filter({ has: panel.getByRole('heading', { name: 'Карточка клиента' }) });
    await expect(dialog.locator('.cc-sms-feed')).toContainText('Переписки ещё нет');
    const sms = dialog.locator('textarea.cc-sms-text');
    await sms.click();
    await panel.keyboard.type('Заказ готов');
    for (let i = 0; i < 6; i++) await panel.keyboard.press('ArrowLeft');

    await page.goto(orbalt.url + 'op/#/clients?id=' + encodeURIComponent(id));
    const card = page.locator('.card-pane .cc-card');
    await card.locator('.cc-tab[data-tab="notes"]').click();
    const note = card.locator('.cc-note-new textarea');
    await note.click();
    await page.keyboard.type('Перезвонить');
    await page.keyboard.press('Home');

    await sim.run('deliver 1 ' + deliverPDU('+37499111222', 'Privet'));
    await expect(dialog.locator('.cc-sms-feed .cc-msg')).toHaveCount(1, { timeout: 60_000 });
    await expect(dialog.locator('.cc-sms-feed')).toContainText('Privet');
    await expect(card.locator('.cc-tab[data-tab="sms"] .cc-count')).toHaveText('1', { timeout: 60_000 });

    // Whatever is typed next lands where the caret was, in the box that had the focus.
    await expect(sms).toBeFocused();
    await expect(sms).toHaveValue('Заказ готов');
    await panel.keyboard.type(' уже');
    await expect(sms).toHaveValue('Заказ уже готов');
    await expect(dialog.locator('.cc-counter')).toContainText('15/70');
    await expect(note).toBeFocused();
    await expect(note).toHaveValue('Перезвонить');
    await page.keyboard.type('Завтра: ');
    await expect(note).toHaveValue('Завтра: Перезвонить');

    // The note box's text also outlives a change of tab, and a sent note leaves the box empty.
    await card.locator('.cc-tab[data-tab="sms"]').click();
    await expect(card.locator('.cc-sms-feed')).toContainText('Privet');
    await card.locator('.cc-tab[data-tab="notes"]').click();
    await expect(note).toHaveValue('Завтра: Перезвонить');
    await card.locator('.cc-note-new').getByRole('button', { name: 'Добавить' }).click();
    await expect(card.locator('.cc-notes .cc-note-text')).toHaveText(['Завтра: Перезвонить']);
    await expect(note).toHaveValue('');
  } finally {
    await panel.close();
    await sim.stop();
  }
});
