// The panel's shell: login and first-run forms, the menu and hash routing, the live event stream,
// call pop-ups, notices, the alerts box, badges and the workplace frame. It starts the page.
'use strict';

// The supplier's contact line under the login and company forms.
const SUPPLIER = { web: 'https://calmora.example', phone: '+374 10 000 000' };

const MENU = [
  ['Работа', [
    ['workplace', 'Рабочее место', 'headset'], ['dashboard', 'Главная', 'home'], ['journal', 'Журнал звонков', 'journal'],
    ['sms', 'SMS', 'sms'], ['dial', 'Обзвон', 'dial'], ['clients', 'Клиенты', 'clients'], ['tickets', 'Заявки', 'ticket'],
  ]],
  ['Маршрутизация', [
    ['inbound', 'Входящие маршруты', 'inbound'], ['ivr', 'Голосовое меню', 'ivr'], ['groups', 'Группы', 'group'],
    ['queues', 'Очереди', 'queue'], ['hours', 'Часы работы', 'hours'], ['outbound', 'Исходящие маршруты', 'outbound'],
  ]],
  ['Оборудование', [['modems', 'Модемы', 'modem'], ['exts', 'Внутренние номера', 'ext'], ['sounds', 'Звуки', 'sound']]],
  ['Система', [['settings', 'Настройки', 'settings']]],
];

const shell = { stream: null, badgeTimer: 0, checkTimer: 0, popups: new Map(), seenKeys: null, frame: null, frameExt: null, up: false };

// The server learns a language chosen on the login card or in the top bar.
window.onOrbLang = async (code) => {
  try { await PUT('lang', { lang: code }, { noLogin: true }); } catch (e) { /* before login: told after it */ }
};

function langSwitch() { return typeof orbLangSwitch === 'function' ? orbLangSwitch() : null; }
function browserLang() { return typeof orbLang === 'function' ? orbLang() : ''; }

function closeStream() {
  if (shell.stream) { shell.stream.close(); shell.stream = null; }
  clearTimeout(shell.checkTimer);
  shell.checkTimer = 0;
}

function stopShell() {
  closeStream();
  clearInterval(shell.badgeTimer);
  shell.badgeTimer = 0;
  shell.up = false;
  shell.frame = null;
  shell.frameExt = null;
  S.onLive = S.onLog = S.onTickets = S.onSMS = null;
}

// ---- Login, first run and the company form

function card(...body) {
  const app = clear($('#app'));
  document.title = 'Calmora Orbalt';
  const box = h('div', { class: 'login-wrap' }, h('div', { class: 'login-card' },
    h('div', { class: 'login-head' }, h('img', { src: 'icon.png', alt: '', width: 48, height: 48 }), h('h1', null, 'Calmora Orbalt'), langSwitch()),
    body,
    h('div', { class: 'login-foot', translate: 'no' }, h('a', { href: SUPPLIER.web, target: '_blank', rel: 'noopener' }, SUPPLIER.web.replace(/^https?:\/\//, '')), ' · ', SUPPLIER.phone)));
  app.append(box);
  const first = box.querySelector('input');
  if (first) first.focus();
  return box;
}

function formError() { return h('div', { class: 'form-err', role: 'alert' }); }

async function showLogin(sess) {
  stopShell();
  if (!sess) {
    try { sess = await GET('session', { noLogin: true }); } catch (e) { sess = null; }
  }
  if (!sess) {
    card(h('p', { class: 'login-down' }, h('b', null, 'Orbalt не отвечает')), h('p', null, 'Проверьте, что программа запущена.'));
    return;
  }
  if (sess.setup) return showSetup(sess);
  const login = text('', { autocomplete: 'username', name: 'login' });
  const pass = h('input', { type: 'password', autocomplete: 'current-password', name: 'password' });
  const err = formError();
  const form = h('form', { class: 'login-form', onsubmit: async (e) => {
    e.preventDefault();
    err.textContent = '';
    try {
      await POST('login', { login: login.value, password: pass.value }, { noLogin: true });
    } catch (x) {
      err.textContent = x.message;
      return;
    }
    start();
  } }, field('Логин', login), field('Пароль', pass), err, h('button', { class: 'btn primary wide', type: 'submit' }, 'Войти'));
  card(form);
}

function showSetup(sess) {
  const company = text('', { name: 'company' }), phone = text('', { name: 'phone', type: 'tel' }), login = text('', { name: 'login', autocomplete: 'username' });
  const pass = h('input', { type: 'password', name: 'password', autocomplete: 'new-password' });
  const pass2 = h('input', { type: 'password', name: 'password2', autocomplete: 'new-password' });
  const err = formError();
  const form = h('form', { class: 'login-form', onsubmit: async (e) => {
    e.preventDefault();
    err.textContent = '';
    if (pass.value.length < 8) { err.textContent = 'Пароль — не короче 8 символов'; return; }
    if (pass.value !== pass2.value) { err.textContent = 'Пароли не совпадают'; return; }
    try {
      await POST('setup', { company: company.value, phone: phone.value, login: login.value, password: pass.value }, { noLogin: true });
    } catch (x) {
      err.textContent = x.message;
      return;
    }
    start();
  } },
  h('p', { class: 'lead' }, 'Первый запуск: расскажите о компании и задайте вход администратора.'),
  field('Название компании', company), field('Телефон компании', phone), field('Логин администратора', login),
  field('Пароль', pass), field('Повторите пароль', pass2),
  h('p', { class: 'hint' }, 'Этот пароль защищает и резервные копии.'),
  sess.local === false ? h('p', { class: 'form-err' }, 'Первый запуск настраивается только на компьютере, где установлена АТС.') : null,
  err, h('button', { class: 'btn primary wide', type: 'submit' }, 'Начать работу'));
  card(form);
}

function showCompany() {
  stopShell();
  const company = text('', { name: 'company' }), phone = text('', { name: 'phone', type: 'tel' });
  const err = formError();
  card(h('form', { class: 'login-form', onsubmit: async (e) => {
    e.preventDefault();
    err.textContent = '';
    try {
      await POST('owner', { company: company.value, phone: phone.value });
    } catch (x) {
      if (x.message !== 'нужен вход') err.textContent = x.message;
      return;
    }
    start();
  } }, h('p', { class: 'lead' }, 'Укажите компанию, которая работает с АТС.'), field('Название компании', company),
  field('Телефон компании', phone), err, h('button', { class: 'btn primary wide', type: 'submit' }, 'Сохранить')));
}

// ---- Start

async function start() {
  let sess;
  try { sess = await GET('session', { noLogin: true }); } catch (e) { return showLogin(null); }
  if (!sess.logged) return showLogin(sess);
  const mine = browserLang();
  if (mine && mine !== sess.lang) {
    try { await PUT('lang', { lang: mine }); } catch (e) { /* the pages still show the browser's choice */ }
  }
  if (sess.need_owner) return showCompany();
  stopShell();
  let cfg = null;
  try {
    cfg = await GET('config');
  } catch (e) {
    if (e.message === 'нужен вход') return;
    toast(e.message, 'err');
  }
  S.cfg = normCfg(cfg);
  S.desk = (await GET('desk').catch(() => null)) || { ext: '' };
  buildShell(sess);
  const lines = await GET('log').catch(() => null);
  S.log = Array.isArray(lines) ? lines : [];
  const first = await GET('state').catch(() => null);
  if (first) takeState(first);
  connect();
  shell.up = true;
  showPage();
  fetchBadges();
  shell.badgeTimer = setInterval(fetchBadges, 60000);
}

// ---- The shell

function buildShell(sess) {
  const nav = h('nav', { class: 'menu' });
  for (const [group, items] of MENU) {
    const shown = items.filter(([id]) => PAGES[id]);
    if (!shown.length) continue;
    nav.append(h('div', { class: 'menu-group' }, group));
    for (const [id, title, ic] of shown) {
      nav.append(h('a', { class: 'menu-item', href: '#/' + id, 'data-page': id }, icon(ic), h('span', { class: 'menu-title' }, title), h('span', { class: 'menu-badge', 'data-badge': id })));
    }
  }
  const side = h('aside', { class: 'side' },
    h('div', { class: 'brand' }, h('img', { src: 'icon.png', alt: '', width: 32, height: 32 }), h('div', null, h('b', null, 'Orbalt'), h('small', null, 'Calmora'))),
    nav,
    h('div', { class: 'side-foot' }, h('div', { class: 'version' }, 'Версия ', h('span', { id: 'version', translate: 'no' }, sess.version || '')),
      h('button', { class: 'btn ghost', type: 'button', onclick: logout }, 'Выйти')));
  const zoom = typeof orbZoomControl === 'function' ? orbZoomControl() : null;
  const top = h('header', { class: 'top' },
    h('h1', { id: 'page-title' }),
    h('button', { class: 'alert-pill', id: 'alert-pill', type: 'button', hidden: true, onclick: () => { S.alertsOpen = !S.alertsOpen; drawAlerts(); } }),
    h('span', { class: 'grow' }),
    zoom, h('span', { class: 'clock', id: 'clock' }), langSwitch());
  const main = h('main', { class: 'main' }, top, h('div', { id: 'alerts-box', class: 'alerts-box', hidden: true }),
    h('div', { id: 'content', class: 'content' }), h('div', { id: 'desk-frame', class: 'desk-frame', hidden: true }));
  clear($('#app')).append(h('div', { class: 'shell' }, side, main));
  deskFrame();
}

async function logout() {
  await POST('logout', {}).catch(() => {});
  showLogin();
}

// The administrator's workplace lives for the whole panel, so that a call goes on elsewhere.
function deskFrame() {
  const box = $('#desk-frame');
  if (!box) return;
  const ext = (S.desk && S.desk.ext) || '';
  if (ext === shell.frameExt) return;
  shell.frameExt = ext;
  clear(box);
  shell.frame = null;
  if (!ext) return;
  shell.frame = h('iframe', { src: 'op/?embed=admin', allow: 'microphone; autoplay', title: 'Рабочее место' });
  box.append(shell.frame);
}
// The pages call this after the desk setting changed.
function rebuildDesk() { deskFrame(); showPage(); }

window.addEventListener('message', (e) => {
  if (e.origin !== location.origin || !shell.frame || e.source !== shell.frame.contentWindow) return;
  if (!e.data || e.data.orb !== 'ring') return;
  if (modalOpen()) toast('Входящий звонок — закройте окно, чтобы ответить', 'err', 8000);
  if (S.page !== 'workplace') location.hash = '#/workplace';
});

// ---- Routing

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const q = raw.indexOf('?');
  const path = q >= 0 ? raw.slice(0, q) : raw;
  const parts = path.split('/');
  let page = '';
  try { page = decodeURIComponent(parts[0] || ''); } catch (e) { page = ''; }
  return { page, sub: parts.slice(1).join('/'), query: new URLSearchParams(q >= 0 ? raw.slice(q + 1) : '') };
}

function showPage() {
  if (!shell.up || !$('#content')) return;
  const where = parseHash();
  const page = Object.prototype.hasOwnProperty.call(PAGES, where.page) ? where.page : 'dashboard';
  S.onLive = S.onLog = S.onTickets = null;
  S.page = page;
  const def = PAGES[page];
  for (const a of document.querySelectorAll('.menu-item')) a.classList.toggle('active', a.dataset.page === page);
  $('#page-title').textContent = def ? def.title : '';
  document.title = (def ? def.title : '') + ' — Orbalt';
  const content = clear($('#content'));
  const frameShown = page === 'workplace' && !!(S.desk && S.desk.ext) && !!shell.frame;
  content.hidden = frameShown;
  $('#desk-frame').hidden = !frameShown;
  drawAlerts();
  if (!def || frameShown) return;
  try {
    const r = def.render(content, where.query, where.sub);
    if (r && typeof r.catch === 'function') r.catch((e) => pageError(content, e));
  } catch (e) {
    pageError(content, e);
  }
}
function pageError(content, e) {
  if (e && e.message === 'нужен вход') return;
  clear(content).append(h('div', { class: 'page-err' }, 'Ошибка страницы: ', (e && e.message) || String(e)));
}
window.addEventListener('hashchange', showPage);

// ---- Live events

function takeState(st) {
  st = st || {};
  for (const k of ['modems', 'exts', 'calls', 'ips']) if (!Array.isArray(st[k])) st[k] = [];
  if (!st.queues || typeof st.queues !== 'object') st.queues = {};
  if (!st.today || typeof st.today !== 'object') st.today = {};
  S.live = st;
  const clock = $('#clock');
  if (clock && st.time) {
    clock.textContent = typeof orbDate === 'function' ? orbDate(st.time, { weekday: true, time: true }) : new Date(st.time).toLocaleString();
  }
  const v = $('#version');
  if (v && st.version) v.textContent = st.version;
  setBadge('sms', st.unread > 0 ? String(st.unread) : '');
  setAlerts(Array.isArray(st.alerts) ? st.alerts : []);
}

function parse(e) { try { return JSON.parse(e.data); } catch (x) { return null; } }

function connect() {
  closeStream();
  const es = new EventSource('/api/events');
  shell.stream = es;
  const on = (name, fn) => es.addEventListener(name, (e) => {
    if (shell.stream !== es) return;
    const data = parse(e);
    try { fn(data); } catch (x) { console.error(x); }
  });
  on('state', (st) => { takeState(st); if (S.onLive) S.onLive(); });
  on('log', (line) => {
    if (!line) return;
    S.log.push(line);
    if (S.log.length > 300) S.log.splice(0, 100);
    if (S.onLog) S.onLog(line);
  });
  on('popup', popup);
  on('tickets', () => { if (S.onTickets) S.onTickets(); fetchBadges(); });
  on('notice', notice);
  on('alerts', (list) => setAlerts(Array.isArray(list) ? list : []));
  on('sms', smsToast);
  es.onerror = () => {
    if (shell.stream !== es || shell.checkTimer) return;
    // The browser reconnects by itself; a session that is gone brings the login form.
    shell.checkTimer = setTimeout(async () => {
      shell.checkTimer = 0;
      if (shell.stream !== es) return;
      let sess = null;
      try { sess = await GET('session', { noLogin: true }); } catch (x) { return; }
      if (shell.stream === es && sess && !sess.logged) showLogin(sess);
    }, 3000);
  };
}

function cardButton(label, fn) { return h('button', { class: 'btn tiny', type: 'button', onclick: fn }, label); }

async function openCaller(number) {
  await guard(async () => {
    const found = await GET('contacts/lookup?number=' + encodeURIComponent(number || ''));
    if (found && found.contact && found.contact.id && typeof clientCard === 'function') return clientCard(found.contact.id);
    if (found && found.org && found.org.id && typeof orgCard === 'function') return orgCard(found.org.id);
    if (typeof editClient === 'function') return editClient(null, number);
  });
}

function popup(p) {
  if (!p) return;
  const key = (p.number || '') + '\n' + (p.line || '');
  const now = Date.now();
  for (const [k, t] of shell.popups) if (now - t >= 20000) shell.popups.delete(k);
  if (shell.popups.has(key)) return;
  shell.popups.set(key, now);
  const known = !!p.name;
  let el = null;
  const close = () => el && el.remove();
  const withCards = typeof clientCard === 'function' || typeof editClient === 'function';
  el = toast(h('div', { class: 'call-card' },
    h('div', { class: 'call-line' }, 'Входящий на ', h('span', { translate: 'no' }, p.line || '')),
    h('div', { class: 'call-who', translate: 'no' }, p.name || p.number || ''),
    !p.name && !p.number ? h('div', { class: 'call-who' }, 'Номер скрыт') : null,
    known && p.number ? h('div', { class: 'call-num', translate: 'no' }, p.number) : null,
    h('div', { class: 'call-btns' },
      withCards ? cardButton(known ? 'Карточка клиента' : 'Добавить клиента', () => { close(); openCaller(p.number); }) : null,
      cardButton('Закрыть', close))), 'call', 20000);
}

function notice(n) {
  if (!n) return;
  if (n.ext && n.ext !== ((S.desk && S.desk.ext) || '')) return;
  if (n.kind === 'chat') {
    if (S.page === 'workplace') return;
    const el = toast(h('div', { class: 'notice' }, h('b', { translate: 'no' }, n.title || ''), h('div', { translate: 'no' }, n.text || '')), '', 8000);
    if (el) { el.classList.add('click'); el.addEventListener('click', () => { el.remove(); location.hash = '#/workplace'; }); }
  } else {
    const btns = [];
    if (n.ticket && typeof ticketDialog === 'function') btns.push(cardButton('Открыть заявку', () => ticketDialog(n.ticket)));
    if (n.contact && typeof clientCard === 'function') btns.push(cardButton('Карточка клиента', () => clientCard(n.contact)));
    if (n.org && typeof orgCard === 'function') btns.push(cardButton('Организация', () => orgCard(n.org)));
    toast(h('div', { class: 'notice' }, h('b', null, n.title || ''), h('div', { translate: 'no' }, n.text || ''),
      btns.length ? h('div', { class: 'call-btns' }, btns) : null), n.kind === 'overdue' ? 'err' : '', 12000);
  }
  fetchBadges();
}

function smsToast(m) {
  if (S.onSMS) { try { S.onSMS(m); } catch (x) { console.error(x); } }
  if (!m) return;
  const line = m.line || (m.imei ? modemName(m.imei) : '');
  let el = null;
  el = toast(h('div', { class: 'notice' },
    h('b', null, 'SMS на ', h('span', { translate: 'no' }, line)),
    h('div', { translate: 'no' }, m.name || m.number || ''),
    h('div', { class: 'sms-text', translate: 'no' }, m.text || ''),
    h('div', { class: 'call-btns' }, cardButton('Ответить', () => {
      if (el) el.remove();
      location.hash = '#/sms?tab=new&to=' + encodeURIComponent(m.number || '');
    }))), '', 12000);
}

// ---- Badges

function setBadge(id, value, cls) {
  const el = document.querySelector('[data-badge="' + id + '"]');
  if (!el) return;
  el.textContent = value || '';
  el.className = 'menu-badge' + (value ? ' on' : '') + (cls ? ' ' + cls : '');
}

async function fetchBadges() {
  let c = null;
  try { c = await GET('crm/counts', { noLogin: true }); } catch (e) { return; }
  if (!c) return;
  S.crmCounts = c;
  if (c.overdue > 0) setBadge('tickets', c.overdue + '!', 'red');
  else setBadge('tickets', c.tickets > 0 ? String(c.tickets) : '');
  setBadge('clients', c.reminders > 0 ? String(c.reminders) : '');
  if (S.page === 'dashboard' && S.onLive) S.onLive();
}

// ---- Alerts

function alertsFingerprint(list) { return JSON.stringify(list.map((a) => [a.key, a.level, a.title, a.text])); }

function setAlerts(list) {
  const key = alertsFingerprint(list);
  if (key === S.alertsKey) return;
  const before = shell.seenKeys || new Set();
  if (list.some((a) => a.level === 'error' && !before.has(a.key))) S.alertsOpen = true;
  shell.seenKeys = new Set(list.map((a) => a.key));
  S.alerts = list;
  S.alertsKey = key;
  const modems = list.some((a) => String(a.key || '').startsWith('modem:') || a.key === 'lines');
  setBadge('modems', modems ? '!' : '', 'red');
  drawAlerts();
}

function drawAlerts() {
  const pill = $('#alert-pill'), box = $('#alerts-box');
  if (!pill || !box) return;
  const list = S.alerts || [];
  const errors = list.filter((a) => a.level === 'error').length;
  clear(pill);
  pill.hidden = list.length === 0;
  if (errors > 0) pill.append(h('i', { class: 'lamp red' }), 'Проблем: ' + errors);
  else if (list.length) pill.append(h('i', { class: 'lamp amber' }), 'Предупреждений: ' + list.length);
  clear(box);
  const shown = list.filter((a) => !(S.page === 'modems' && String(a.target || '').startsWith('modem')));
  box.hidden = !S.alertsOpen || shown.length === 0;
  if (box.hidden) return;
  for (const a of shown) {
    const advice = Array.isArray(a.advice) ? a.advice : [];
    box.append(h('div', { class: 'alert ' + (a.level === 'error' ? 'error' : 'warn') },
      h('i', { class: 'lamp ' + (a.level === 'error' ? 'red' : 'amber') }),
      h('div', { class: 'alert-body' },
        h('div', null, h('b', null, a.title || ''), ' — ', a.text || '', ' · с ' + fmtTime(a.since)),
        advice.length ? h('details', { open: list.length <= 2 }, h('summary', null, 'Что сделать'), h('ul', null, advice.map((x) => h('li', null, x)))) : null,
        String(a.target || '').startsWith('modem') && S.page !== 'modems' ? h('a', { class: 'btn tiny', href: '#/modems' }, 'К модемам') : null,
        a.target === 'backup' ? h('a', { class: 'btn tiny', href: '#/settings/backup' }, 'Задать пароль') : null)));
  }
  box.append(h('div', { class: 'alerts-foot' },
    h('button', { class: 'btn tiny', type: 'button', onclick: () => { S.alertsOpen = false; drawAlerts(); } }, 'Свернуть'),
    h('a', { href: '#/settings/alerts' }, 'Настройка оповещений')));
}

// ---- The page starts

(async () => {
  let sess = null;
  try { sess = await GET('session', { noLogin: true }); } catch (e) { sess = null; }
  if (sess && sess.logged) start();
  else showLogin(sess);
})();
