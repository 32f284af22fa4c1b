// Benchmark, outside the suite: how long the dashboard takes to redraw one snapshot of 200
// extensions and 30 calls (the budget is one frame, 16 ms). The pages come from web/ on disk
// and every API answer is scripted, so no program needs to run.
//
//   node tests/browser/bench/dashboard_redraw.js [snapshots]
const fs = require('fs');
const path = require('path');
const { chromium } = require('@playwright/test');

const WEB = path.resolve(__dirname, '..', '..', '..', 'web');
const ORIGIN = 'http://orbalt.bench';
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };

function snapshot(i) {
  const now = Date.now();
  const exts = [], calls = [];
  for (let n = 0; n < 200; n++) {
    exts.push({ number: String(100 + n), name: 'Оператор ' + n, online: (n + (i % 2)) % 7 !== 0,
      state: (n + (i % 3)) % 11 === 0 ? "talking" : n % 13 === 0 ? "ringing" : "idle", dnd: n % 17 === 0, paused: n % 19 === 0 });
  }
  for (let n = 0; n < 30; n++) {
    const start = new Date(now - (n + 1) * 7000).toISOString();
    calls.push({ id: 'c' + n, dir: n % 3 ? 'in' : 'out', number: '+3749100' + String(1000 + n), name: n % 2 ? 'Клиент ' + n : '',
      line: 'Линия ' + (n % 4), ext: String(100 + n), state: 'разговор', start, talk: start, path: ['Меню', 'Очередь', String(100 + n)] });
  }
  const modems = [];
  for (let n = 0; n < 8; n++) {
    modems.push({ imei: '86000000000000' + n, name: 'Линия ' + n, operator: 'Team', online: true, sim: 'READY', voice: true,
      bars: 4, dbm: -70, balance: '1500 драм', health: 'ok', busy: n < 4 });
  }
  return { version: '1', time: new Date(now + i * 1000).toISOString(), started: new Date(now).toISOString(), open: true, forced: '',
    modems, exts, calls, queues: {}, sip_port: 5060, ips: [], today: { in: 300, answered: 280, missed: 20, out: 120 }, unread: 3, alerts: [] };
}

(async () => {
  const rounds = Number(process.argv[2] || 300);
  const browser = await chromium.launch({ executablePath: process.env.ORBALT_CHROMIUM || '/usr/bin/chromium', headless: true,
    args: ['--disable-gpu', '--disable-quic', '--disable-background-networking'] });
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  await page.route(ORIGIN + '/**', async (route) => {
    const url = new URL(route.request().url());
    const p = url.pathname;
    const json = (v) => route.fulfill({ contentType: 'application/json', body: JSON.stringify(v) });
    if (p === '/api/session') return json({ logged: true, setup: false, local: true, version: '1', need_owner: false, lang: 'ru' });
    if (p === '/api/config') return json({ queues: [], extensions: [] });
    if (p === '/api/state') return json(snapshot(0));
    if (p === '/api/events') return route.fulfill({ contentType: 'text/event-stream', body: 'retry: 100000000\n\n' });
    if (p.startsWith('/api/')) return route.fulfill({ status: 404, contentType: 'application/json', body: '{"error":"нет"}' });
    const file = path.join(WEB, p === '/' ? 'index.html' : p);
    if (!file.startsWith(WEB) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ contentType: TYPES[path.extname(file)] || 'application/octet-stream', body: fs.readFileSync(file) });
  });
  await page.goto(ORIGIN + '/');
  await page.waitForSelector('.phone-key');
  const snaps = [];
  for (let i = 1; i <= 20; i++) snaps.push(snapshot(i));
  const times = await page.evaluate(({ snaps, rounds }) => {
    const out = [];
    for (let r = 0; r < rounds; r++) {
      const t = performance.now();
      takeState(snaps[r % snaps.length]);
      S.onLive();
      // The layout the browser must do before it paints counts too.
      document.body.offsetHeight;
      out.push(performance.now() - t);
    }
    return out;
  }, { snaps, rounds });
  times.sort((a, b) => a - b);
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  const q = (f) => times[Math.min(times.length - 1, Math.floor(f * times.length))];
  console.log(`dashboard redraw, 200 extensions, 30 calls, ${rounds} snapshots: ` +
    `mean ${mean.toFixed(2)} ms, median ${q(0.5).toFixed(2)} ms, p95 ${q(0.95).toFixed(2)} ms, max ${times[times.length - 1].toFixed(2)} ms ` +
    `(budget 16 ms)`);
  await browser.close();
})().catch((e) => { console.error(e); process.exit(1); });
