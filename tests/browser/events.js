// A scripted event stream: the page's /api/events (or the workplace's `url`) answers batches that
// the test sends, one connection per batch (the browser reconnects after each), so a test can act
// between them.
async function scriptEvents(page, url = '**/api/events') {
  const ready = [];
  const waiting = [];
  await page.route(url, async (route) => {
    const body = await new Promise((resolve) => {
      if (ready.length) resolve(ready.shift());
      else waiting.push(resolve);
    });
    await route.fulfill({ status: 200, headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' }, body })
      .catch(() => {});
  });
  return {
    send(events) {
      const body = 'retry: 50\n\n' + events.map(([name, data]) => 'event: ' + name + '\ndata: ' + JSON.stringify(data) + '\n\n').join('');
      if (waiting.length) waiting.shift()(body);
      else ready.push(body);
    },
  };
}

// A snapshot with the given parts over empty defaults.
function state(parts) {
  return Object.assign({
    version: '9.9.9', time: new Date().toISOString(), started: new Date().toISOString(), open: true, forced: '',
    modems: [], exts: [], calls: [], queues: {}, sip_port: 5060, ips: [], today: { in: 0, answered: 0, missed: 0, out: 0 },
    unread: 0, alerts: [],
  }, parts || {});
}

// A modem in use with its balance, one not plugged in and a registered SIP trunk, as the
// dashboard shows them.
function sampleLines() {
  return [
    { imei: '860000000000001', name: 'Билайн 1', operator: 'Beeline AM', online: true, sim: 'READY', voice: true, bars: 4, dbm: -71, balance: 'Баланс 1520.50 драм', health: 'ok', busy: true },
    { imei: '860000000000002', name: 'Модем …0002', online: false, sim: '', sim_text: 'не подключён', health: 'offline' },
    { imei: '99000000000000001', name: 'Провайдер', kind: 'sip', online: true, health: 'ok', trunk: { server: 'sip.example.am', rtt_ms: 23, calls: 1, channels: 4, text: 'зарегистрирован' } },
  ];
}

// Toasts leave after their time; a test reads what came, not what is still there: every toast
// added from now on is recorded with its kind and text.
async function recordToasts(page) {
  await page.evaluate(() => {
    window.__toasts = [];
    new MutationObserver((changes) => {
      for (const c of changes) {
        for (const n of c.addedNodes) {
          if (n.nodeType === 1) window.__toasts.push({ kind: n.className.replace(/^toast ?/, ''), text: n.textContent, card: !!n.querySelector('.call-card') });
        }
      }
    }).observe(document.querySelector('#toasts'), { childList: true });
  });
  return {
    all: () => page.evaluate(() => window.__toasts),
    texts: () => page.evaluate(() => window.__toasts.map((t) => t.text)),
  };
}

// Every visible text and translated attribute with a Cyrillic letter, outside translate="no".
function cyrillicLeft(page) {
  return page.evaluate(() => {
    const found = [];
    const cyr = /[\u0400-\u04FF]/;
    const skipped = (el) => !el || el.closest('[translate="no"], script, style, textarea, noscript');
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (cyr.test(n.nodeValue) && !skipped(n.parentElement)) found.push(n.nodeValue.trim());
    }
    for (const el of document.body.querySelectorAll('[placeholder], [title], [aria-label], [data-tip]')) {
      if (skipped(el)) continue;
      for (const a of ['placeholder', 'title', 'aria-label', 'data-tip']) {
        const v = el.getAttribute(a);
        if (v && cyr.test(v)) found.push(a + '=' + v);
      }
    }
    if (cyr.test(document.title)) found.push('title: ' + document.title);
    return found;
  });
}

module.exports = { scriptEvents, state, sampleLines, recordToasts, cyrillicLeft };
