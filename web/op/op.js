// The operator workplace: start-up in its three settings, login, the shell (rail, top bar,
// banners, ring card), the views, live events and browser storage; calling and audio live in the
// softphone section below. Data from the server always goes into the page as text, never as
// markup, and every element that holds it carries translate="no".
'use strict';

// ---- Page state

const O = {
  me: null,             // the "me" answer
  snap: null,           // the last "state" snapshot, lists always present
  view: '',             // the name of the view shown
  params: {},           // the parameters of the address fragment
  hooks: {},            // what the current view refreshes: state, sms, cdr, tickets, phone, chat
  embedded: false,      // inside the administrator panel's frame
  companion: false,     // inside the companion operator program
  info: null,           // the companion program's "/__api/info"
  stream: null,
  meTimer: 0,
  badgeTimer: 0,
  renewals: 0,          // workplace sessions requested in a row while embedded
  renewing: false,
  counts: null,         // the last "crm/counts"
  up: false,            // the shell is built
};

// The views, by name: { title, icon, perm, draw(box, params) }. Other scripts add their own.
const PAGES = {};

// The rail's order; a view shows only when it is in PAGES and its permission is given.
const RAIL = ['phone', 'journal', 'sms', 'chat', 'clients', 'tickets', 'team', 'notes'];

const TITLE = 'Orbalt Operator';
const NO_SERVER = 'Нет связи с сервером Orbalt';
const NEED_LOGIN = 'Нужен вход';

function emptySnap() {
  return { me: {}, calls: [], colleagues: [], parties: [], chat_unread: 0, unread: 0, queue_waiting: 0, open: true, time: '' };
}
O.snap = emptySnap();

// ---- Browser storage: "orb." + name, JSON values; a value that does not parse counts as absent.

const LS = {
  get(name, def) {
    try {
      const raw = localStorage.getItem('orb.' + name);
      if (raw === null) return def;
      const v = JSON.parse(raw);
      if (def !== undefined && def !== null && typeof v !== typeof def) return def;
      if (Array.isArray(def) && !Array.isArray(v)) return def;
      return v;
    } catch (e) {
      return def;
    }
  },
  set(name, value) {
    try { localStorage.setItem('orb.' + name, JSON.stringify(value)); } catch (e) { /* storage may be off */ }
  },
  del(name) {
    try { localStorage.removeItem('orb.' + name); } catch (e) { /* storage may be off */ }
  },
};

// ---- Elements

// Only http:, https: and places of this site become links.
function safeURL(v) {
  const s = String(v).trim();
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(s);
  if (!scheme) return s;
  const name = scheme[1].toLowerCase();
  return name === 'http' || name === 'https' ? s : '';
}

function addKids(el, kids) {
  for (const k of kids) {
    if (k == null || k === false) continue;
    if (Array.isArray(k)) addKids(el, k);
    else if (k instanceof Node) el.append(k);
    else el.append(document.createTextNode(String(k)));
  }
}

// An element; attributes "on…" take listeners, and text children stay text.
function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v == null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2).toLowerCase(), v);
    else if (k === 'value') el.value = v;
    else if (k === 'checked') el.checked = !!v;
    else if (k === 'href' || k === 'src') el.setAttribute(k, safeURL(v));
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  addKids(el, kids);
  return el;
}
// Data from the server: text that is never translated.
function dt(tag, attrs, value) { return h(tag, Object.assign({ translate: 'no' }, attrs || {}), value == null ? '' : String(value)); }

function $(sel, root) { return (root || document).querySelector(sel); }
function clear(el) { while (el && el.firstChild) el.removeChild(el.firstChild); return el; }

const ICONS = {
  phone: 'M5 4h4l2 5-3 2a11 11 0 0 0 5 5l2-3 5 2v4a2 2 0 0 1-2 2A17 17 0 0 1 3 6a2 2 0 0 1 2-2z',
  journal: 'M5 4h11a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM9 9h6M9 13h6',
  sms: 'M4 5h16v11H8l-4 4zM8 10h8',
  chat: 'M4 5h12v9H8l-4 4zM16 9h4v9l-3-3h-6',
  clients: 'M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM2 21a7 7 0 0 1 14 0M16 3a4 4 0 0 1 0 8M22 21a7 7 0 0 0-4-6',
  tickets: 'M4 7a2 2 0 0 0 2-2h12a2 2 0 0 0 2 2v3a2 2 0 0 0 0 4v3a2 2 0 0 0-2 2H6a2 2 0 0 0-2-2v-3a2 2 0 0 0 0-4z',
  team: 'M8 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM16 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM2 20a6 6 0 0 1 12 0M10 20a6 6 0 0 1 12 0',
  notes: 'M5 3h14v12l-6 6H5zM13 21v-6h6',
  in: 'M19 5L5 19M5 10v9h9',
  out: 'M5 19L19 5M10 5h9v9',
  int: 'M4 9h14l-4-4M20 15H6l4 4',
  back: 'M20 12H8M13 6l-6 6 6 6',
  call: 'M5 4h4l2 5-3 2a11 11 0 0 0 5 5l2-3 5 2v4a2 2 0 0 1-2 2A17 17 0 0 1 3 6a2 2 0 0 1 2-2z',
  hangup: 'M3 14a13 13 0 0 1 18 0l-2 3-4-2v-3a9 9 0 0 0-6 0v3l-4 2z',
  transfer: 'M4 8h14l-4-4M20 16H6l4 4',
  mic: 'M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
  hold: 'M8 5v14M16 5v14',
  plus: 'M12 5v14M5 12h14',
  logout: 'M15 4h4v16h-4M10 8l-4 4 4 4M6 12h10',
};

// A drawing of the workplace's own set, by name.
function icon(name) {
  const d = ICONS[name] || '';
  const ns = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(ns, 'svg');
  for (const [k, v] of Object.entries({ viewBox: '0 0 24 24', width: 18, height: 18, fill: 'none', stroke: 'currentColor',
    'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' })) svg.setAttribute(k, String(v));
  const path = document.createElementNS(ns, 'path');
  path.setAttribute('d', d);
  svg.append(path);
  return h('span', { class: 'ico', 'aria-hidden': 'true' }, svg);
}

// ---- Requests


// A request to the server. A path without a leading "/" is under "/api/op/". Its outcomes: the
// answer's JSON (or text); or an error with the answer's "error", "Ошибка " + status, "Нужен
// вход" (401: the login form, or a new workplace session when embedded) or no connection.
async function api(method, path, body) {
  const url = path.startsWith('/') ? path : '/api/op/' + path;
  const init = { method, headers: { 'X-Orbalt': '1' }, credentials: 'same-origin' };
  if (body !== undefined && body !== null && method !== 'GET') {
    if (body instanceof FormData || body instanceof Blob || body instanceof File) init.body = body;
    else {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch (e) {
    throw Object.assign(new Error(NO_SERVER), { status: 0 });
  }
  if (res.status === 401 && !/\/login$/.test(url) && url !== '/api/desk/session') {
    sessionLost();
    throw Object.assign(new Error(NEED_LOGIN), { status: 401 });
  }
  const type = res.headers.get('Content-Type') || '';
  let data;
  try {
    data = type.includes('json') ? await res.json() : await res.text();
  } catch (e) {
    data = null;
  }
  if (res.status < 200 || res.status > 299) {
    const text = data && typeof data === 'object' && data.error ? String(data.error) : 'Ошибка ' + res.status;
    throw Object.assign(new Error(text), { status: res.status });
  }
  if (url.startsWith('/api/op/')) O.renewals = 0;
  return data;
}
function GET(path) { return api('GET', path); }
function POST(path, body) { return api('POST', path, body === undefined ? {} : body); }

// A query string from a record, every value encoded.
function qs(params) {
  const parts = [];
  for (const [k, v] of Object.entries(params || {})) {
    if (v === undefined || v === null || v === '') continue;
    parts.push(encodeURIComponent(k) + '=' + encodeURIComponent(String(v)));
  }
  return parts.length ? '?' + parts.join('&') : '';
}

// A 401: embedded, a new workplace session (at most twice in a row) and a restart; else the
// login form.
function sessionLost() {
  if (!O.embedded) return showLogin('');
  if (O.renewing) return;
  if (O.renewals >= 2) return showLogin('');
  O.renewals += 1;
  O.renewing = true;
  POST('/api/desk/session')
    .then(() => { O.renewing = false; startWorkplace(); })
    .catch((e) => { O.renewing = false; embeddedError(e.message); });
}

// ---- Messages and dialogs

function toast(content, kind, time) {
  const box = $('#toasts');
  if (!box) return null;
  const el = h('div', { class: 'toast' + (kind ? ' ' + kind : ''), role: 'status' }, content);
  box.append(el);
  const ms = time === undefined ? 4000 : time;
  if (ms > 0) setTimeout(() => el.remove(), ms);
  return el;
}

function modalOpen() { return !!document.querySelector('.modal-back'); }

// A dialog; resolves with the value of the button pressed (or what its action returned), null
// for Escape or a click outside. An action that returns false keeps the dialog open; one that
// fails shows its error and keeps it open too.
function modal(title, body, buttons) {
  return new Promise((resolve) => {
    const back = h('div', { class: 'modal-back' });
    let done = false;
    const onKey = (e) => { if (e.key === 'Escape') close(null); };
    function close(v) {
      if (done) return;
      done = true;
      back.remove();
      document.removeEventListener('keydown', onKey);
      resolve(v);
    }
    const press = (b) => async (ev) => {
      if (!b.action) return close(b.value === undefined ? null : b.value);
      const btn = ev.currentTarget;
      btn.disabled = true;
      let r;
      try {
        r = await b.action();
      } catch (e) {
        btn.disabled = false;
        if (e && e.message !== NEED_LOGIN) toast(e.message, 'err');
        return;
      }
      btn.disabled = false;
      if (r !== false) close(r === undefined ? (b.value === undefined ? null : b.value) : r);
    };
    const foot = h('div', { class: 'modal-foot' }, (buttons || []).map((b) =>
      h('button', { class: 'btn' + (b.class ? ' ' + b.class : ''), type: 'button', onclick: press(b) }, b.text)));
    const box = h('div', { class: 'modal', role: 'dialog', 'aria-modal': 'true' },
      h('div', { class: 'modal-head' }, h('h3', null, title),
        h('button', { class: 'modal-x', type: 'button', 'aria-label': 'Закрыть', onclick: () => close(null) }, '×')),
      h('div', { class: 'modal-body' }, body), foot);
    back.append(box);
    back.addEventListener('mousedown', (e) => { if (e.target === back) close(null); });
    document.addEventListener('keydown', onKey);
    document.body.append(back);
    setTimeout(() => {
      const f = box.querySelector('.modal-body input, .modal-body select, .modal-body textarea');
      if (f) f.focus();
    }, 30);
  });
}

// Runs an action; its failure becomes a red toast (a lost session shows its own form instead).
async function guard(op) {
  try {
    return await op();
  } catch (e) {
    const msg = (e && e.message) || String(e);
    if (msg !== NEED_LOGIN) toast(msg, 'err');
    return undefined;
  }
}

// ---- Formats

const p2 = (n) => String(n).padStart(2, '0');
function toDate(t) { const d = t instanceof Date ? t : new Date(t); return isNaN(d) ? null : d; }
function dayKey(d) { return d.getFullYear() + '-' + p2(d.getMonth() + 1) + '-' + p2(d.getDate()); }
// "сегодня", "вчера", else day.month.
function fmtDay(t) {
  const d = toDate(t);
  if (!d) return '';
  const now = new Date();
  if (dayKey(d) === dayKey(now)) return 'сегодня';
  const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (dayKey(d) === dayKey(y)) return 'вчера';
  return p2(d.getDate()) + '.' + p2(d.getMonth() + 1);
}
function fmtTime(t) { const d = toDate(t); return d ? p2(d.getHours()) + ':' + p2(d.getMinutes()) : ''; }
// Minutes:seconds, from one hour on hours:minutes:seconds.
function fmtDur(sec) {
  const s = Math.max(0, Math.floor(Number(sec) || 0));
  const hh = Math.floor(s / 3600), mm = Math.floor((s % 3600) / 60), ss = s % 60;
  return hh > 0 ? hh + ':' + p2(mm) + ':' + p2(ss) : mm + ':' + p2(ss);
}
// A time the server sends as "not set".
function isZeroTime(t) { return !t || String(t).startsWith('0001-01-01'); }
function digits(s) { return String(s || '').replace(/\D/g, ''); }
// Two numbers are the same conversation when their last 8 digits agree.
function sameNumber(a, b) {
  const x = digits(a), y = digits(b);
  return !!x && !!y && x.slice(-8) === y.slice(-8);
}

// ==== Softphone: calling and audio ========================================================
// The call modes, the phone state and the call view, the call actions, the rules before a call,
// the commands to an engine, the WebSocket client, the audio graph, volumes, tones, the incoming
// call notification and the leave confirmation. The shell reads `Phone`, calls `callView()`,
// `Soft.start()`/`Soft.stop()`, `setMode()`, `Act.*`, `Vol.*`, `Tone.*`, `resumeAudio()` and
// `softDebug()`; this section calls `phoneChanged()` of the shell after every change of the
// phone and `banner()`/`unbanner()` for its notices.

const Phone = {
  mode: LS.get('mode', 'app') === 'desk' ? 'desk' : 'app',
  engine: false,       // the sound is played by a program on this computer; set at start
  state: { registered: false, status: 'idle', dir: '', number: '', name: '', since: '', hold: false, ended: '' },
  muted: false,
  spkOff: false,
  vol: { spk: 1, mic: 1 },
  level: 0,            // the microphone's last peak, 0 to 1
  rx: 0,
  tx: 0,
};

// The call as both modes show it: { status, dir, number, name, since, hold, ended, registered, contact }.
function callView() {
  const s = Phone.state;
  return { status: s.status, dir: s.dir, number: s.number, name: s.name, since: s.since, hold: s.hold, ended: s.ended,
    registered: s.registered, contact: '' };
}

// Locally generated beeps: ring, ringback, busy, key(k), sms, notice; stop ends the repeating ones.
const Tone = {
  ring() {}, ringback() {}, busy() {}, key() {}, sms() {}, notice() {}, stop() {},
  suspended() { return false; },
};

// The call actions, the same buttons in both modes.
const Act = {
  async call() {}, async answer() {}, async hangup() {}, async hold() {}, async dtmf() {}, async transfer() {},
  async conference() {}, async supervise() {}, async superviseMode() {}, mute() {},
};

// Speaker and microphone volumes: step('spk' | 'mic', ±0.1), speakerOff(on).
const Vol = { step() {}, speakerOff() {} };

// The WebSocket client of mode app.
const Soft = { wanted: false, ws: null, start() {}, stop() {}, isOpen() { return false; } };

// Switches the call mode: app starts the softphone client, desk stops it.
function setMode(mode) {
  Phone.mode = mode === 'desk' ? 'desk' : 'app';
  LS.set('mode', Phone.mode);
  if (Phone.mode === 'app') Soft.start(); else Soft.stop();
  phoneChanged();
}

// A new phone state from the bridge (mode app).
function onPhone(state) {
  Phone.state = Object.assign({}, Phone.state, state || {});
  phoneChanged();
}

// A new snapshot: in mode desk the call view follows it.
function onSnapPhone() {}

// A pointer press: a suspended audio context plays again.
function resumeAudio() {}

// The softphone's counters, the audio context and the phone state, for orbDebug.
function softDebug() { return { rx: Phone.rx, tx: Phone.tx, ctx: null, rate: 0, phone: Object.assign({}, Phone.state) }; }

// ==== End of the softphone section ========================================================

// ---- Permissions and the card options record

function perm(name) { return !!(O.me && O.me.perms && O.me.perms[name]); }
function myExt() { return (O.me && O.me.ext) || ''; }

// What the client card and chat scripts are handed: the request helper under /api/op/, the
// recording address, the permissions, calling, the templates, toasts and navigation.
function cardOpts() {
  const p = (O.me && O.me.perms) || {};
  const opts = {
    api: {
      get: (path) => api('GET', path),
      post: (path, body) => api('POST', path, body === undefined ? {} : body),
      put: (path, body) => api('PUT', path, body),
      del: (path) => api('DELETE', path),
      upload: (path, form) => api('POST', path, form),
      url: (path) => '/api/op/' + path,
    },
    recordingURL: (name) => '/api/op/recording?f=' + encodeURIComponent(name),
    perms: { sms_read: !!p.sms_read, sms_send: !!p.sms_send, files: !!p.files, recordings: !!p.recordings,
      contacts_edit: !!p.contacts_edit, tickets: !!p.tickets, tickets_all: !!p.tickets_all },
    templates: (O.me && O.me.templates) || [],
    toast,
    openContact: (id) => go('clients', { id }),
    openOrg: (id) => go('clients', { org: id }),
  };
  if (p.call_out) opts.call = (number) => Act.call(number);
  return opts;
}
function hasCard() { return typeof ClientCard === 'object' && ClientCard !== null; }

// ---- Start

function inFrame() {
  try { return window.parent !== window; } catch (e) { return true; }
}
function setting() {
  const q = new URLSearchParams(location.search);
  O.embedded = q.get('embed') === 'admin' && inFrame();
  const port = Number(location.port);
  O.companion = port >= 19951 && port <= 19960;
}

// The companion program learns the chosen language at load and on every change.
function postLang(code) {
  if (!O.companion) return Promise.resolve();
  const lang = code || (typeof orbLang === 'function' ? orbLang() : 'ru');
  return fetch('/__api/lang', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ lang }) })
    .catch(() => {});
}
window.onOrbLang = (code) => postLang(code);

async function companionInfo() {
  if (!O.companion) return null;
  if (O.info) return O.info;
  try {
    const r = await fetch('/__api/info');
    O.info = r.ok ? await r.json() : null;
  } catch (e) {
    O.info = null;
  }
  return O.info;
}

async function boot() {
  setting();
  if (O.companion) postLang();
  if (O.embedded) {
    document.documentElement.classList.add('embedded');
    return embeddedStart();
  }
  let s;
  try {
    s = await GET('session');
  } catch (e) {
    return showLogin(NO_SERVER);
  }
  if (s && s.logged) return startWorkplace();
  return showLogin('');
}

async function embeddedStart() {
  try {
    await POST('/api/desk/session');
  } catch (e) {
    return embeddedError(e.message);
  }
  return startWorkplace();
}

// Everything a running workplace holds: the stream, the timers, the softphone, the hooks.
function stopWorkplace() {
  if (O.stream) { O.stream.close(); O.stream = null; }
  clearTimeout(O.meTimer);
  clearInterval(O.badgeTimer);
  clearInterval(O.tick);
  O.meTimer = O.badgeTimer = O.tick = 0;
  O.hooks = {};
  O.up = false;
  Soft.stop();
  Tone.stop();
  document.title = TITLE;
}

async function startWorkplace() {
  stopWorkplace();
  let me;
  try {
    me = await GET('me');
  } catch (e) {
    if (e.status === 401) return undefined;  // the request helper has taken over
    return showLogin(e.message);
  }
  O.me = me;
  O.snap = emptySnap();
  if (O.companion) {
    const info = await companionInfo();
    Phone.engine = !!(info && info.engine);
  } else if (O.embedded) {
    Phone.engine = !!me.engine;
  } else {
    Phone.engine = false;
  }
  buildShell();
  openStream();
  if (Phone.mode === 'app') Soft.start(); else Soft.stop();
  drawTop();
  drawBanners();
  route();
  loadBadges();
  O.badgeTimer = setInterval(loadBadges, 60_000);
  O.tick = setInterval(tick, 1000);
  return undefined;
}

// The error screen of the workplace inside the panel.
function embeddedError(message) {
  stopWorkplace();
  clear($('#app')).append(h('div', { class: 'login-wrap' }, h('div', { class: 'login-card embed-err' },
    h('img', { src: 'icon.png', alt: '', width: 64, height: 64 }),
    h('h1', null, 'Рабочее место'),
    h('p', { class: 'err', translate: 'no' }, message || NO_SERVER),
    h('button', { class: 'btn primary', type: 'button', onclick: () => { O.renewals = 0; embeddedStart(); } }, 'Повторить'))));
}

// The login form (embedded: the error screen).
function showLogin(message) {
  if (O.embedded) return embeddedError(message || 'Войдите в панель Orbalt снова');
  stopWorkplace();
  O.me = null;
  const login = h('input', { type: 'text', name: 'login', autocomplete: 'username', value: LS.get('login', '') });
  const pass = h('input', { type: 'password', name: 'password', autocomplete: 'current-password' });
  const err = h('div', { class: 'err', role: 'alert', translate: 'no' }, message || '');
  const btn = h('button', { class: 'btn primary', type: 'submit' }, 'Войти');
  const server = h('p', { class: 'server' }, 'Сервер: ', dt('span', null, location.host), ' · Логин и пароль выдаёт администратор');
  if (O.companion) {
    companionInfo().then((info) => {
      clear(server).append('Сервер: ', dt('span', null, (info && info.server) || location.host), ' · ',
        h('a', { href: '/__setup' }, 'сменить'));
    });
  }
  const form = h('form', { class: 'login-card', onsubmit: async (e) => {
    e.preventDefault();
    btn.disabled = true;
    err.textContent = '';
    try {
      await api('POST', 'login', { login: login.value.trim(), password: pass.value });
      LS.set('login', login.value.trim());
      await startWorkplace();
    } catch (x) {
      err.textContent = x.message;
    } finally {
      btn.disabled = false;
    }
  } },
  h('div', { class: 'login-lang' }, langSwitch()),
  h('img', { src: 'icon.png', alt: '', width: 72, height: 72 }),
  h('h1', null, TITLE),
  h('p', { class: 'sub' }, 'Вход для сотрудника'),
  h('label', { class: 'field' }, h('span', null, 'Логин'), login),
  h('label', { class: 'field' }, h('span', null, 'Пароль'), pass),
  err, btn, server);
  clear($('#app')).append(h('div', { class: 'login-wrap' }, form));
  setTimeout(() => (login.value ? pass : login).focus(), 0);
  return undefined;
}

function langSwitch() { return typeof orbLangSwitch === 'function' ? orbLangSwitch() : null; }

async function logout() {
  await POST('logout').catch(() => {});
  showLogin('');
}

// ---- Shell

const RAIL_NAMES = { phone: 'Телефон', journal: 'Журнал', sms: 'SMS', chat: 'Чат', clients: 'Клиенты', tickets: 'Заявки',
  team: 'Коллеги', notes: 'Заметки' };

function railItems() {
  return RAIL.filter((name) => PAGES[name] && (!PAGES[name].perm || perm(PAGES[name].perm)));
}

function buildShell() {
  const nav = h('nav', { class: 'rail-nav' }, railItems().map((name) => h('a', {
    class: 'rail-item', href: '#/' + name, 'data-view': name },
  icon(PAGES[name].icon || name), h('span', { class: 'rail-label' }, PAGES[name].title || RAIL_NAMES[name] || name),
  h('span', { class: 'badge', 'data-badge': name, hidden: true, translate: 'no' }))));
  const rail = h('aside', { class: 'rail' },
    h('div', { class: 'rail-logo' }, h('img', { src: 'icon.png', alt: 'Orbalt', width: 44, height: 44 })),
    nav, h('span', { class: 'grow' }),
    h('div', { class: 'rail-foot' },
      h('div', { class: 'rail-version', translate: 'no' }, 'v' + ((O.me && O.me.version) || '')),
      O.embedded ? null : h('button', { class: 'rail-out', type: 'button', onclick: logout }, icon('logout'), h('span', null, 'Выйти'))));
  const top = h('header', { class: 'top', id: 'top' });
  const main = h('main', { class: 'main' }, top, h('div', { id: 'banners', class: 'banners' }),
    h('div', { id: 'view', class: 'view' }));
  clear($('#app')).append(h('div', { class: 'shell' }, rail, main, h('div', { id: 'ring' })));
  O.up = true;
}

// The top bar: who, the status switch, the lamp, the mode selector, scale and language.
function drawTop() {
  const top = $('#top');
  if (!top) return;
  const me = O.snap.me || {};
  const status = me.dnd ? 'dnd' : me.paused ? 'paused' : 'ready';
  const sw = (key, label, hint, body) => h('button', {
    type: 'button', class: 'status-btn ' + key + (status === key ? ' on' : ''), title: hint, 'aria-pressed': status === key ? 'true' : 'false',
    onclick: () => guard(async () => { await POST('status', body); }) }, label);
  let lampOn, lampText;
  if (Phone.mode === 'desk') {
    lampOn = !!me.phone;
    lampText = lampOn ? 'IP-телефон в сети' : 'IP-телефон не в сети';
  } else {
    lampOn = !!Phone.state.registered;
    lampText = lampOn ? 'Подключено к АТС' : 'Нет связи с АТС';
  }
  const modeSel = h('select', { class: 'mode-sel', 'aria-label': 'Режим звонков', onchange: (e) => setMode(e.target.value) },
    h('option', { value: 'app' }, '🎧 Звонки в программе'), h('option', { value: 'desk' }, '☎ Звонки на IP-телефоне'));
  modeSel.value = Phone.mode;
  const zoom = !O.embedded && typeof orbZoomControl === 'function' ? orbZoomControl() : null;
  clear(top).append(
    h('div', { class: 'who' }, dt('b', { class: 'who-name' }, (O.me && O.me.name) || ''), (O.me && O.me.name) ? null : h('b', null, 'Оператор'),
      h('small', null, 'Внутренний номер ', dt('span', { class: 'who-ext' }, myExt()))),
    h('div', { class: 'status-sw', role: 'group' },
      sw('ready', 'На линии', null, { dnd: false, paused: false }),
      sw('paused', 'Перерыв', 'Не получать звонки из очередей', { dnd: false, paused: true }),
      sw('dnd', 'Не беспокоить', 'Не получать никаких звонков', { dnd: true, paused: false })),
    h('span', { class: 'lamp-wrap', id: 'lamp' }, h('span', { class: 'lamp ' + (lampOn ? 'ok' : 'bad') }), h('span', null, lampText)),
    h('span', { class: 'grow' }),
    modeSel, zoom, O.embedded ? null : langSwitch());
}

// ---- Banners: fixed ones (notifications) and those the softphone raises by id.

const BANNERS = new Map();

// A banner by id; buttons are { text, action }.
function banner(id, text, buttons, kind) {
  BANNERS.set(id, { text, buttons: buttons || [], kind: kind || 'warn' });
  drawBanners();
}
function unbanner(id) {
  if (BANNERS.delete(id)) drawBanners();
}

function notifyAsk() {
  return !O.embedded && !Phone.engine && typeof Notification === 'function' && Notification.permission === 'default' &&
    !LS.get('noNotify', false);
}

function drawBanners() {
  const box = $('#banners');
  if (!box) return;
  clear(box);
  if (notifyAsk()) {
    box.append(h('div', { class: 'banner info', 'data-banner': 'notify' },
      h('span', null, 'Разрешите уведомления, чтобы видеть входящие звонки, когда окно свёрнуто.'),
      h('button', { class: 'btn primary', type: 'button', onclick: async () => {
        let answer = 'default';
        try { answer = await Notification.requestPermission(); } catch (e) { answer = 'denied'; }
        if (answer !== 'granted') {
          LS.set('noNotify', true);
          toast('Уведомления запрещены браузером. Разрешите их в настройках сайта (значок замка) или используйте Orbalt-Operator.exe.', 'err', 8000);
        }
        drawBanners();
      } }, 'Разрешить'),
      h('button', { class: 'btn ghost', type: 'button', onclick: () => { LS.set('noNotify', true); drawBanners(); } }, 'Не надо')));
  }
  for (const [id, b] of BANNERS) {
    box.append(h('div', { class: 'banner ' + b.kind, 'data-banner': id }, h('span', null, b.text),
      b.buttons.map((x) => h('button', { class: 'btn', type: 'button', onclick: x.action }, x.text))));
  }
}

// ---- Callers' names: a contact, an organisation, or nothing, kept 30 s.

const NAMES = new Map();

function colleagueName(number) {
  const c = (O.snap.colleagues || []).find((x) => x.number === number);
  return c ? c.name || '' : '';
}

// The card of a number as the contact store knows it: { contact } or { org } or null; looked
// up only with the right and for numbers of 5 characters or more.
async function lookup(number) {
  const n = String(number || '').trim();
  if (!perm('contacts') || n.length < 5) return null;
  const kept = NAMES.get(n);
  if (kept && Date.now() - kept.at < 30_000) return kept.value;
  let value = null;
  try {
    const a = await GET('contacts/lookup' + qs({ number: n }));
    if (a && a.contact) value = { contact: a.contact };
    else if (a && a.org) value = { org: a.org };
  } catch (e) {
    value = null;
  }
  NAMES.set(n, { at: Date.now(), value });
  return value;
}
function lookupName(v) { return v ? (v.contact ? v.contact.name : v.org ? v.org.name : '') : ''; }
// A name at once from what is known, else null.
function knownName(number) {
  const kept = NAMES.get(String(number || '').trim());
  return kept && Date.now() - kept.at < 30_000 ? lookupName(kept.value) : '';
}

// ---- The ring card and the window title

function ringName(cv) {
  return cv.name || colleagueName(cv.number) || knownName(cv.number) || cv.number || 'Номер скрыт';
}

function drawRing() {
  const box = $('#ring');
  if (!box) return;
  const cv = callView();
  if (cv.status !== 'incoming') {
    clear(box);
    box.className = '';
    if (document.title !== TITLE) document.title = TITLE;
    return;
  }
  const colleague = cv.dir === 'internal' || !!colleagueName(cv.number);
  const who = ringName(cv);
  if (!cv.name && !colleagueName(cv.number) && cv.number && !knownName(cv.number)) {
    lookup(cv.number).then((v) => { if (v && callView().status === 'incoming') drawRing(); });
  }
  document.title = '☎ ' + who + ' — ' + TITLE;
  const answer = h('button', { class: 'btn ok', type: 'button', onclick: async () => { await Act.answer(); go('phone'); } }, 'Ответить');
  if (Phone.mode === 'desk') answer.title = 'Работает, если телефон разрешает ответ по команде (SIP NOTIFY). Иначе снимите трубку.';
  box.className = 'ring-card';
  clear(box).append(h('div', { class: 'ring-bar' }),
    h('div', { class: 'ring-body' },
      h('div', { class: 'ring-label' }, colleague ? 'Звонит коллега' : 'Входящий звонок'),
      dt('div', { class: 'ring-name' }, who),
      cv.number && who !== cv.number ? dt('div', { class: 'ring-number' }, cv.number) : null),
    h('div', { class: 'ring-acts' }, answer,
      h('button', { class: 'btn bad', type: 'button', onclick: () => Act.hangup() }, 'Отклонить')));
}

// The softphone calls this after every change of the phone.
function phoneChanged() {
  if (!O.up) return;
  drawTop();
  drawRing();
  if (O.hooks.phone) O.hooks.phone();
}

// ---- Views and the address

function parseHash() {
  const raw = location.hash.replace(/^#\/?/, '');
  const q = raw.indexOf('?');
  const name = decodeURIComponent(q < 0 ? raw : raw.slice(0, q));
  const params = {};
  if (q >= 0) for (const [k, v] of new URLSearchParams(raw.slice(q + 1))) params[k] = v;
  return { name, params };
}

function go(name, params) {
  const target = '#/' + name + qs(params);
  if (location.hash === target) route();
  else location.hash = target;
}

function route() {
  if (!O.up) return;
  let { name, params } = parseHash();
  const page = PAGES[name];
  if (!page || (page.perm && !perm(page.perm))) { name = 'phone'; params = {}; }
  O.view = name;
  O.params = params;
  O.hooks = {};
  for (const a of document.querySelectorAll('.rail-item')) a.classList.toggle('on', a.dataset.view === name);
  const box = clear($('#view'));
  box.className = 'view view-' + name;
  try {
    const r = PAGES[name].draw(box, params);
    if (r && typeof r.catch === 'function') r.catch(viewError(box));
  } catch (e) {
    viewError(box)(e);
  }
}
function viewError(box) {
  return (e) => {
    if (e && e.message === NEED_LOGIN) return;
    box.append(h('div', { class: 'view-err', translate: 'no' }, (e && e.message) || String(e)));
  };
}
window.addEventListener('hashchange', route);

// ---- Badges

function setBadge(name, value, cls) {
  const b = document.querySelector('[data-badge="' + name + '"]');
  if (!b) return;
  b.hidden = !value;
  b.textContent = value ? String(value) : '';
  b.className = 'badge' + (cls ? ' ' + cls : '');
}

function drawBadges() {
  setBadge('sms', O.snap.unread || 0);
  setBadge('chat', O.snap.chat_unread || 0, 'green');
  const c = O.counts;
  if (c) {
    if (c.overdue > 0) setBadge('tickets', c.overdue + '!', 'red');
    else setBadge('tickets', c.tickets || 0);
    setBadge('clients', c.reminders || 0);
  }
}

async function loadBadges() {
  if (!O.up) return;
  if (perm('contacts') || perm('tickets')) {
    try { O.counts = await GET('crm/counts'); } catch (e) { /* the next round tries again */ }
  }
  drawBadges();
}

// ---- Live events

function parse(e) {
  try { return JSON.parse(e.data); } catch (x) { return null; }
}

function openStream() {
  if (O.stream) O.stream.close();
  const es = new EventSource('/api/op/events');
  O.stream = es;
  es.addEventListener('state', (e) => {
    const s = parse(e);
    if (!s) return;
    O.snap = Object.assign(emptySnap(), s);
    for (const k of ['calls', 'colleagues', 'parties']) if (!Array.isArray(O.snap[k])) O.snap[k] = [];
    if (!O.snap.me || typeof O.snap.me !== 'object') O.snap.me = {};
    onSnapPhone();
    drawTop();
    if (Phone.mode === 'desk') drawRing();
    drawBadges();
    if (O.hooks.state) O.hooks.state();
  });
  es.addEventListener('sms', (e) => onSMS(parse(e)));
  es.addEventListener('cdr', (e) => { if (O.hooks.cdr) O.hooks.cdr(parse(e)); });
  es.addEventListener('tickets', (e) => { if (O.hooks.tickets) O.hooks.tickets(parse(e)); loadBadges(); });
  es.addEventListener('chat', (e) => { if (O.hooks.chat) O.hooks.chat(parse(e)); });
  es.addEventListener('notice', (e) => onNotice(parse(e)));
  es.addEventListener('logout', (e) => {
    const d = parse(e) || {};
    showLogin(d.reason || '');
  });
  es.onerror = () => {
    // The browser reopens the stream by itself; "me" tells whether the session is still there.
    if (O.meTimer) return;
    O.meTimer = setTimeout(() => {
      O.meTimer = 0;
      if (O.up) GET('me').then((me) => { O.me = me; }).catch(() => {});
    }, 3000);
  };
}

function onSMS(m) {
  if (!m) return;
  if (O.hooks.sms) O.hooks.sms(m);
  if (O.view !== 'sms' && m.dir !== 'out') {
    const name = m.name || knownName(m.number) || m.number;
    const t = toast([h('b', null, 'SMS от ', dt('span', null, name)), dt('div', { class: 'toast-text' }, m.text)], 'sms', 10_000);
    if (t) t.addEventListener('click', () => { t.remove(); go('sms', { number: m.number }); });
  }
  if (m.dir !== 'out') Tone.sms();
}

function onNotice(n) {
  if (!n || n.kind === 'chat') return;
  const t = toast([dt('b', null, n.title), dt('div', { class: 'toast-text' }, n.text)], n.kind === 'overdue' ? 'err' : 'notice', 12_000);
  const open = () => {
    if (n.ticket) {
      if (hasCard() && ClientCard.ticketDialog) ClientCard.ticketDialog(cardOpts(), n.ticket);
      else go('tickets');
    } else if (n.contact) go('clients', { id: n.contact });
    else if (n.org) go('clients', { org: n.org });
  };
  if (t) t.addEventListener('click', () => { t.remove(); open(); });
  if (document.hidden && !O.embedded && !Phone.engine && typeof Notification === 'function' && Notification.permission === 'granted') {
    try {
      const b = new Notification(String(n.title || ''), { body: String(n.text || ''), tag: 'orbalt-' + n.id });
      b.onclick = () => { window.focus(); open(); b.close(); };
    } catch (e) { /* some browsers allow notifications only from a service worker */ }
  }
  Tone.notice();
  loadBadges();
}

// Every second: timers of the views.
function tick() { if (O.hooks.tick) O.hooks.tick(); }

// ---- Views

PAGES.phone = { title: 'Телефон', icon: 'phone', draw: (box) => { box.append(h('div', { class: 'panel' }, h('h2', null, 'Телефон'))); } };

// ---- Page-wide behaviour

document.addEventListener('pointerdown', () => resumeAudio(), true);

document.addEventListener('keydown', (e) => {
  if (!O.up || O.view !== 'phone' || e.ctrlKey || e.altKey || e.metaKey) return;
  const t = e.target;
  if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT' || t.isContentEditable)) return;
  if (!/^[0-9*#]$/.test(e.key)) return;
  if (callView().status === 'talking') {
    e.preventDefault();
    Act.dtmf(e.key);
  }
});

// The softphone's counters, the audio context's state and rate and the phone state.
window.orbDebug = () => softDebug();

window.addEventListener('DOMContentLoaded', boot);
