// Every page, tab, workplace view and main dialog in Armenian at the two common laptop sizes:
// no text is cut by its box or pushed past it, the page never scrolls sideways, and no Russian
// letter is left outside people's data. Each is photographed for a person to look at.
const path = require('path');
const { test, expect, login, opLogin, ADMIN } = require('../fixtures');
const { scriptEvents, state, sampleLines } = require('../events');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens', 'hy');
const SIZES = [{ width: 1280, height: 800 }, { width: 1366, height: 768 }];
// Names are Latin where the server puts them into its own texts (notices, events), which are
// translated around them.
const EXTS = [
  { number: '102', name: 'Boris', password: 'secret102' },
  { number: '103', name: 'Vera', password: 'secret103' },
];

// Counts the page's requests in flight, so that a check waits for what a page loads.
function countRequests() {
  window.__pending = 0;
  const fetch0 = window.fetch;
  window.fetch = function (...args) {
    window.__pending++;
    return fetch0.apply(this, args).finally(() => { window.__pending--; });
  };
}

async function settled(page) {
  await page.waitForFunction(() => window.__pending === 0);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// What is wrong on the page as it is drawn: a page wider than the window, a top bar on two rows,
// neighbours that overlap, text boxes whose content is wider than the box (for boxes that do not
// scroll), a word of the page's own broken across lines, and Russian letters outside the
// elements that hold people's data.
function faults(page) {
  return page.evaluate(() => {
    const out = [];
    const cyr = /[\u0400-\u04FF]/;
    const data = (el) => !!el.closest('[translate="no"], script, style, textarea, noscript');
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
    };
    const name = (el) => el.tagName.toLowerCase() + (el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : '');
    const doc = document.documentElement;
    if (doc.scrollWidth > doc.clientWidth) out.push('the page scrolls sideways: ' + doc.scrollWidth + ' > ' + doc.clientWidth);

    // The top bars keep their controls on one row.
    for (const bar of document.querySelectorAll('header.top, .main > .top')) {
      const kids = [...bar.children].filter(shown).map((k) => k.getBoundingClientRect());
      const firstRow = Math.min(...kids.map((r) => r.bottom));
      if (kids.some((r) => r.top >= firstRow)) out.push('the top bar wraps onto a second row');
    }

    // Neighbours in a row or a grid do not overlap.
    for (const box of document.body.querySelectorAll('*')) {
      if (!/flex|grid/.test(getComputedStyle(box).display) || !shown(box)) continue;
      const kids = [...box.children].filter((k) => shown(k) && k.textContent.trim());
      for (let i = 1; i < kids.length; i++) {
        const a = kids[i - 1].getBoundingClientRect(), b = kids[i].getBoundingClientRect();
        if (a.right > b.left + 1 && b.right > a.left + 1 && a.bottom > b.top + 1 && b.bottom > a.top + 1) {
          out.push('overlapping: ' + name(kids[i - 1]) + ' «' + kids[i - 1].textContent.trim().slice(0, 40) + '» and «' + kids[i].textContent.trim().slice(0, 40) + '»');
        }
      }
    }

    const wide = [];
    for (const el of document.body.querySelectorAll('*')) {
      if (el.namespaceURI !== 'http://www.w3.org/1999/xhtml' || /^(INPUT|TEXTAREA|SELECT|OPTION|SCRIPT|STYLE|IMG|BR|IFRAME)$/.test(el.tagName)) continue;
      if (!el.textContent.trim() || !shown(el)) continue;
      const cs = getComputedStyle(el);
      if (cs.display === 'inline' || cs.display === 'contents') continue;
      if (/auto|scroll/.test(cs.overflowX)) continue;
      // People's data may be cut short on purpose, with its ellipsis.
      if (cs.textOverflow === 'ellipsis' && data(el)) continue;
      if (el.scrollWidth > el.clientWidth + 1) wide.push(el);
    }
    for (const el of wide) {
      if (wide.some((o) => o !== el && el.contains(o))) continue;
      out.push('text wider than its box (' + el.scrollWidth + ' > ' + el.clientWidth + '): ' + name(el) + ' «' + el.textContent.trim().slice(0, 60) + '»');
    }

    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || data(el) || !shown(el)) continue;
      if (cyr.test(n.nodeValue)) out.push('Russian: ' + n.nodeValue.trim());
      // The page's own words wrap between words, never inside one.
      for (const m of n.nodeValue.matchAll(/[^\s\u2014\u2013\-\/·]{2,}/gu)) {
        const r = document.createRange();
        r.setStart(n, m.index);
        r.setEnd(n, m.index + m[0].length);
        const tops = new Set([...r.getClientRects()].filter((x) => x.width > 0).map((x) => Math.round(x.top)));
        if (tops.size > 1) out.push('a word broken across lines: ' + name(el) + ' «' + m[0] + '»');
      }
    }
    for (const el of document.body.querySelectorAll('[placeholder], [title], [aria-label]')) {
      if (data(el) || !shown(el)) continue;
      for (const a of ['placeholder', 'title', 'aria-label']) {
        const v = el.getAttribute(a);
        if (v && cyr.test(v)) out.push('Russian ' + a + ': ' + v);
      }
    }
    return out;
  });
}

// Every page is looked at, whatever an earlier one showed.
const soft = expect.configure({ soft: true });

// Waits for what the page loads, then photographs it and checks it.
async function look(page, size, name) {
  await settled(page);
  await page.screenshot({ path: path.join(OUT, name + '-' + size.width + '.png'), fullPage: true });
  await soft.poll(() => faults(page), { message: name, timeout: 10_000 }).toEqual([]);
}

// Every tab of the page shown now, each checked.
async function everyTab(page, size, name) {
  const tabs = await page.locator('#content .tabs a[data-tab]').evaluateAll((els) => els.map((e) => e.dataset.tab));
  if (!tabs.length) return look(page, size, name);
  for (const t of tabs) {
    await page.locator('#content .tabs a[data-tab="' + t + '"]').click();
    await expect(page.locator('#content .tab-pane[data-tab="' + t + '"]')).toBeVisible();
    await look(page, size, name + '-' + t);
  }
}

async function filled(orbalt, cookie) {
  const made = async (p, body) => {
    const r = await orbalt.api('POST', p, body, cookie);
    expect(r.status, p + ' ' + JSON.stringify(r.body)).toBe(200);
    return r.body;
  };
  const org = await made('orgs', { name: 'Romashka LLC', tax_id: '01234567', phones: ['+37410000001'], tags: ['опт'] });
  const c = await made('contacts', { name: 'Anna Petrosyan', org_id: org.id, position: 'директор', phones: ['+37491000001'], vip: true,
    tags: ['опт'], manager: '102', next_at: '2020-01-02 10:00', messengers: [{ type: 'whatsapp', value: '+37491000001' }] });
  await made('tickets', { title: 'Delivery: call back', contact_id: c.id, assignee: '102', priority: 'critical' });
  await made('tickets', { title: 'Invoice', priority: 'low' });
  return { org, contact: c };
}

for (const size of SIZES) {
  test('the panel in Armenian at ' + size.width + '×' + size.height, async ({ page, orbalt }) => {
    await page.setViewportSize(size);
    await page.addInitScript(() => window.localStorage.setItem('orb.lang', 'hy'));
    await page.addInitScript(countRequests);
    const who = Object.assign({}, ADMIN, { company: 'Test LLC' });
    await orbalt.restart({ fresh: true, config: { language: 'hy', extensions: EXTS } });
    const cookie = await orbalt.setup(who);
    await filled(orbalt, cookie);
    await login(page, orbalt, who);
    await page.goto(orbalt.url);
    await expect(page.locator('.shell')).toBeVisible();
    await expect(page.locator('html')).toHaveAttribute('lang', 'hy');

    const ids = await page.locator('.menu-item').evaluateAll((els) => els.map((e) => e.dataset.page));
    for (const id of ids) {
      await page.locator('.menu-item[data-page="' + id + '"]').click();
      await expect(page.locator('.menu-item.active')).toHaveAttribute('data-page', id);
      if (id === 'workplace') continue;
      await everyTab(page, size, id);
    }

    // The main dialogs: a client's card, a ticket, a new extension.
    await page.goto(orbalt.url + '#/clients');
    await page.locator('table.clients tbody tr').first().click();
    await expect(page.locator('.modal .cc-tab').first()).toBeVisible();
    for (const tab of await page.locator('.modal .cc-tab').evaluateAll((els) => els.map((e) => e.dataset.tab))) {
      await page.locator('.modal .cc-tab[data-tab="' + tab + '"]').click();
      await look(page, size, 'client-card-' + tab);
    }
    await page.keyboard.press('Escape');
    await expect(page.locator('.modal')).toHaveCount(0);
    await page.goto(orbalt.url + '#/tickets');
    await page.locator('.cc-trow').first().click();
    await expect(page.locator('.cc-dlg')).toBeVisible();
    await look(page, size, 'ticket');
    await page.keyboard.press('Escape');
    await expect(page.locator('.cc-dlg')).toHaveCount(0);

    // The dashboard with lines, phones in every state, calls and an alert.
    const stream = await scriptEvents(page);
    await page.goto(orbalt.url + '#/dashboard');
    await page.reload();
    const since = new Date(Date.now() - 95_000).toISOString();
    const exts = [];
    for (let i = 0; i < 12; i++) {
      exts.push({ number: String(101 + i), name: ['Анна', 'Борис', 'Вера', 'Григорий'][i % 4] + ' ' + (i + 1), online: i % 5 !== 3,
        state: ['talking', 'idle', 'ringing', 'offline', 'idle', 'talking'][i % 6], dnd: i === 4, paused: i === 6 });
    }
    stream.send([['state', state({
      today: { in: 42, answered: 37, missed: 5, out: 18 },
      modems: sampleLines(),
      exts,
      calls: [
        { id: 'c1', dir: 'in', number: '+37491234567', name: 'ООО Ромашка', line: 'Билайн 1', ext: '101', state: 'разговор', start: since, talk: since, path: ['Menu', '101'] },
        { id: 'c2', dir: 'out', number: '010555111', name: '', line: 'Провайдер', ext: '106', state: 'вызов', start: since, talk: '0001-01-01T00:00:00Z', path: ['106'] },
      ],
      alerts: [{ key: 'disk', level: 'warn', title: 'Мало места на диске', text: 'осталось 3 ГБ', advice: ['Удалите старые записи'], since, seen: since }],
    })]]);
    await expect(page.locator('.phone-key')).toHaveCount(12);
    await look(page, size, 'dashboard-live');
    await page.locator('.phone-key').first().click();
    await expect(page.locator('.modal')).toBeVisible();
    await look(page, size, 'phone');
  });

  test('the workplace in Armenian at ' + size.width + '×' + size.height, async ({ page, orbalt }) => {
    await page.setViewportSize(size);
    await page.addInitScript(() => window.localStorage.setItem('orb.lang', 'hy'));
    await page.addInitScript(countRequests);
    const { admin } = await opLogin(page, orbalt, {}, { config: { language: 'hy', extensions: EXTS } });
    await filled(orbalt, admin);
    await page.reload();
    await expect(page.locator('.shell')).toBeVisible();
    await expect(page.locator('html')).toHaveAttribute('lang', 'hy');

    const views = await page.locator('.rail-item').evaluateAll((els) => els.map((e) => e.dataset.view));
    expect(views.length).toBeGreaterThan(5);
    for (const v of views) {
      await page.locator('.rail-item[data-view="' + v + '"]').click();
      await expect(page.locator('.rail-item.on')).toHaveAttribute('data-view', v);
      await look(page, size, 'op-' + v);
    }

    await page.locator('.rail-item[data-view="tickets"]').click();
    await page.locator('.cc-trow').first().click();
    await expect(page.locator('.cc-dlg')).toBeVisible();
    await look(page, size, 'op-ticket');
    await page.keyboard.press('Escape');
    await page.locator('.rail-item[data-view="clients"]').click();
    await page.locator('ul.items li').first().click();
    await expect(page.locator('.card-pane .cc-tab').first()).toBeVisible();
    for (const tab of await page.locator('.card-pane .cc-tab').evaluateAll((els) => els.map((e) => e.dataset.tab))) {
      await page.locator('.card-pane .cc-tab[data-tab="' + tab + '"]').click();
      await look(page, size, 'op-client-' + tab);
    }
  });
}
