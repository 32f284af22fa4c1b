// Every page of the menu as a person opens it, on an exchange with nothing set up and on one with
// every section filled: no page shows an element's name, "undefined" or "NaN" where text belongs.
// The events box is photographed with the pictogram of its messages.
const fs = require('fs');
const path = require('path');
const { test, expect, freshAdmin, freeUDP, SOURCE } = require('../fixtures');

const OUT = path.join(process.env.ORBALT_BROWSER_OUT || path.join(__dirname, '..', 'out'), 'screens');
const BAD = /\[object|undefined|NaN/;

// What a person reads on the page: its text, the values of its fields, and its hints and titles.
function shown(page) {
  return page.evaluate(() => {
    const out = [document.title, document.body.innerText];
    for (const el of document.querySelectorAll('input, textarea, select')) out.push(el.value);
    for (const el of document.querySelectorAll('[title], [placeholder], [alt], [aria-label]')) {
      for (const a of ['title', 'placeholder', 'alt', 'aria-label']) out.push(el.getAttribute(a) || '');
    }
    return out.join('\n');
  });
}

// The text around the first bad word, which says where it stands; empty when there is none.
function badIn(text) {
  const m = BAD.exec(text);
  return m ? text.slice(Math.max(0, m.index - 160), m.index + 80) : '';
}

// Opens each page of the menu from the menu itself and reads it.
async function everyPage(page) {
  const ids = await page.locator('.menu-item').evaluateAll((els) => els.map((e) => e.dataset.page));
  expect(ids).toContain('dashboard');
  for (const id of ids) {
    await page.locator('.menu-item[data-page="' + id + '"]').click();
    await expect(page.locator('.menu-item.active')).toHaveAttribute('data-page', id);
    await expect(page.locator('#content, #desk-frame').first()).toBeAttached();
    expect(badIn(await shown(page)), 'the page ' + id).toBe('');
  }
  return ids;
}

// Whether the page's font draws `glyph` in colour, as the pictogram font does; a glyph that no
// font has is drawn as an empty box in the text's own colour.
function drawnInColour(page, selector, glyph) {
  return page.evaluate(([sel, g]) => {
    const c = document.createElement('canvas');
    c.width = c.height = 80;
    const ctx = c.getContext('2d');
    ctx.font = getComputedStyle(document.querySelector(sel)).font;
    ctx.fillStyle = '#000';
    ctx.textBaseline = 'top';
    ctx.fillText(g, 8, 8);
    const d = ctx.getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < d.length; i += 4) {
      if (d[i + 3] > 128 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) return true;
    }
    return false;
  }, [selector, glyph]);
}

test('every page with nothing set up', async ({ page, orbalt }) => {
  await freshAdmin(page, orbalt);
  // No modem: the advice, each line its own paragraph.
  const lines = page.locator('.panel.lines');
  await expect(lines.locator('p b')).toHaveText('Модемы не найдены');
  const advice = await page.evaluate(() => MODEM_ADVICE);
  await expect(lines.locator('p.hint')).toHaveText(advice);

  // The start encrypted the first configuration and said so, with its pictogram.
  const lock = page.locator('.events li', { hasText: 'Зашифровано файлов с данными: 1' });
  await expect(lock).toContainText('🔒');
  expect(await drawnInColour(page, '.events li', '🔒')).toBe(true);
  await page.locator('.events-box').screenshot({ path: path.join(OUT, 'events-lock.png') });

  await everyPage(page);
});

test('every page with every section filled', async ({ page, orbalt }) => {
  // The fullest stored configuration, with its provider on this computer and the first
  // administrator left to the setup.
  const cfg = JSON.parse(fs.readFileSync(path.join(SOURCE, 'src', 'store', 'testdata', 'config_full.json'), 'utf8'));
  delete cfg.admin;
  delete cfg.network;
  cfg.backup.enabled = false;
  for (const x of cfg.extensions) if (x.password.length < 6) x.password = 'pass' + x.number + 'x';
  for (const m of cfg.modems) {
    if (!m.trunk) continue;
    Object.assign(m.trunk, { server: '127.0.0.1', port: await freeUDP(), outbound_proxy: '', server_uri: '', client_uri: '',
      from_domain: '', media_address: '', match: '127.0.0.1', max_retries: 3, secret: m.trunk.secret || 'secret ' + m.imei,
      username: m.trunk.username + '-' + m.imei, auth_username: (m.trunk.auth_username || m.trunk.username) + '-' + m.imei });
  }
  await freshAdmin(page, orbalt, cfg);

  // The exchange's own live state: the configuration's modem (not plugged in) and its two
  // trunks, and its three extensions, none of them online.
  await expect(page.locator('.line-row')).toHaveCount(3);
  await expect(page.locator('.phone-key')).toHaveCount(3);
  expect(badIn(await shown(page)), 'the dashboard').toBe('');
  await page.screenshot({ path: path.join(OUT, 'dashboard-filled.png'), fullPage: true });

  const ids = await everyPage(page);
  expect(ids).toEqual(expect.arrayContaining(['inbound', 'ivr', 'groups', 'queues', 'hours', 'outbound', 'modems', 'exts', 'sounds']));
});
