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
  opts: null,           // the card options record of this start
  up: false,            // the shell is built
};

// The views, by name: { title, icon, perm, draw(box, params) }. Other scripts add their own.
const PAGES = {};

// The rail's order; a view shows only when it is in PAGES and its permission is given.
const RAIL = ['phone', 'journal', 'sms', 'chat', 'clients', 'tickets', 'team', 'notes'];

const TITLE = 'Orbalt Operator';
const NO_SERVER = 'Нет связи с сервером Orbalt';
const NEED_LOGIN = 'Нужен вход';

// A snapshot's lists and "me" are always there; counters the operator may not see stay absent.
function emptySnap() {
  return { me: {}, calls: [], colleagues: [], parties: [] };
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

// Children of an element: nodes, texts, lists; null and false are skipped.
function add(el, ...kids) { addKids(el, kids); return el; }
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
    const told = data && typeof data === 'object' && data.error;
    throw Object.assign(new Error(told ? String(data.error) : 'Ошибка ' + res.status), { status: res.status });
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
  // Several requests may meet the end of the session at once: one form is enough.
  if (!O.embedded) return O.up || !$('form.login-card') ? showLogin('') : undefined;
  if (O.renewing) return;
  if (O.renewals >= 2) return showLogin('');
  O.renewals += 1;
  O.renewing = true;
  POST('/api/desk/session')
    .then(() => { O.renewing = false; startWorkplace(); })
    .catch((e) => { O.renewing = false; embeddedError(e); });
}

// ---- Messages and dialogs

// An error as the page shows it: the page's own words and the server's are both translated, as
// every text that comes from the server is.
function errText(e) {
  return h('span', null, (e && e.message) || String(e));
}

function toast(content, kind, time) {
  const box = $('#toasts');
  if (!box) return null;
  const el = h('div', { class: 'toast' + (kind ? ' ' + kind : ''), role: 'status' }, content);
  add(box, el);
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
        if (e && e.status !== 401) toast(errText(e), 'err');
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
    add(back, box);
    back.addEventListener('mousedown', (e) => { if (e.target === back) close(null); });
    document.addEventListener('keydown', onKey);
    add(document.body, back);
    setTimeout(() => {
      const f = box.querySelector('.modal-body input, .modal-body select, .modal-body textarea');
      // Not away from a field the user (or a quick hand) has already gone into.
      if (f && !box.contains(document.activeElement)) f.focus();
    }, 30);
  });
}

// Runs an action; its failure becomes a red toast (a lost session shows its own form instead).
async function guard(op) {
  try {
    return await op();
  } catch (e) {
    if (!e || e.status !== 401) toast(errText(e), 'err');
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

const IDLE = { registered: false, status: 'idle', dir: '', number: '', name: '', since: '', hold: false, ended: '' };

const Phone = {
  mode: LS.get('mode', 'app') === 'desk' ? 'desk' : 'app',
  engine: false,       // the sound is played by a program on this computer; set at start
  state: Object.assign({}, IDLE),
  muted: false,
  spkOff: false,
  vol: { spk: storedVolume('vol.spk'), mic: storedVolume('vol.mic') },
  level: 0,            // the microphone's last peak, 0 to 1
  rx: 0,               // binary messages received
  tx: 0,               // binary messages sent
  frames: 0,           // microphone frames made, sent or not
  deskStatus: 'idle',  // mode desk: the status the page last drew
};

// A stored volume: 0 to 2, default 1.
function storedVolume(name) {
  const v = LS.get(name, 1);
  return typeof v === 'number' && v >= 0 && v <= 2 ? v : 1;
}

// The call as both modes show it: { status, dir, number, name, since, hold, ended, registered,
// contact }. Mode app: the bridge's phone state. Mode desk: the snapshot's first live call.
function callView() {
  if (Phone.mode !== 'desk') {
    const s = Phone.state;
    return { status: s.status, dir: s.dir, number: s.number, name: s.name, since: s.since, hold: !!s.hold, ended: s.ended || '',
      registered: !!s.registered, contact: '' };
  }
  const me = O.snap.me || {};
  const c = (O.snap.calls || [])[0];
  if (!c) return Object.assign({}, IDLE, { registered: !!me.phone, contact: '' });
  // An internal call that the operator made carries the operator as its number.
  const mine = c.dir === 'internal' && c.number === myExt();
  let status = 'talking';
  if (me.state === 'ringing') status = c.dir === 'out' || mine ? 'ringing' : 'incoming';
  else if (me.state !== 'talking') status = 'dialing';
  return { status, dir: c.dir, number: mine ? c.ext : c.number, name: mine ? colleagueName(c.ext) : c.name || '',
    since: isZeroTime(c.talk) ? c.start : c.talk, hold: false, ended: '', registered: !!me.phone, contact: c.contact || '' };
}

// ---- Tones, made in the page (never part of the call's sound); none with an engine, which
// plays its own.

const KEY_ROWS = { 1: 697, 2: 697, 3: 697, 4: 770, 5: 770, 6: 770, 7: 852, 8: 852, 9: 852, '*': 941, 0: 941, '#': 941 };
const KEY_COLS = { 1: 1209, 4: 1209, 7: 1209, '*': 1209, 2: 1336, 5: 1336, 8: 1336, 0: 1336, 3: 1477, 6: 1477, 9: 1477, '#': 1477 };

const Tone = {
  ctx: null,
  timer: 0,
  live: [],            // the oscillators of the repeating tones

  // The tone context, made once per page; while it is suspended the page asks for a press.
  context() {
    if (Phone.engine) return null;
    if (!this.ctx) {
      try {
        this.ctx = new AudioContext();
      } catch (e) {
        return null;
      }
      this.ctx.onstatechange = soundHint;
      soundHint();
    }
    return this.ctx;
  },
  beep(freqs, gain, ms, after, keep) {
    const c = this.context();
    if (!c) return;
    const t0 = c.currentTime + (after || 0) / 1000;
    const g = c.createGain();
    g.gain.value = gain;
    g.connect(c.destination);
    for (const f of freqs) {
      const o = c.createOscillator();
      o.frequency.value = f;
      o.connect(g);
      o.start(t0);
      o.stop(t0 + ms / 1000);
      if (keep) this.live.push(o);
      o.onended = () => { const i = this.live.indexOf(o); if (i >= 0) this.live.splice(i, 1); };
    }
  },
  repeat(every, once) {
    this.stop();
    if (!this.context()) return;
    once();
    this.timer = setInterval(once, every);
  },
  ring() {
    this.repeat(3600, () => {
      this.beep([440, 480], 0.14, 900, 0, true);
      this.beep([440, 480], 0.14, 900, 1100, true);
    });
  },
  ringback() { this.repeat(5000, () => this.beep([425], 0.08, 1000, 0, true)); },
  busy() {
    this.stop();
    for (let i = 0; i < 3; i++) this.beep([425], 0.08, 350, i * 700, true);
  },
  key(k) {
    const key = String(k);
    if (KEY_ROWS[key]) this.beep([KEY_ROWS[key], KEY_COLS[key]], 0.06, 120);
  },
  sms() { this.beep([880], 0.06, 120); },
  notice() { this.beep([660, 880], 0.05, 120); },
  stop() {
    clearInterval(this.timer);
    this.timer = 0;
    for (const o of this.live.splice(0)) {
      try { o.stop(); } catch (e) { /* not started yet or already ended */ }
    }
  },
  suspended() { return !!this.ctx && this.ctx.state === 'suspended'; },
};

// The hint that sound needs a press on the page, while the tone context is suspended.
function soundHint() {
  if (Tone.suspended()) banner('sound', 'Нажмите в любом месте окна, чтобы включить звук звонков.', [], 'info');
  else unbanner('sound');
}

// A pointer press: suspended audio contexts play again.
function resumeAudio() {
  for (const c of [Snd.ctx, Tone.ctx]) {
    if (c && c.state === 'suspended') c.resume().catch(() => {});
  }
}

// ---- The audio graph of mode app: the microphone through its gain into the capture worklet,
// the far end from the player worklet through the speaker's gain to the output.

const Snd = { ctx: null, player: null, spk: null, mic: null, stream: null };

async function buildAudio() {
  closeAudio();
  let ctx;
  try {
    ctx = new AudioContext({ latencyHint: 'interactive' });
  } catch (e) {
    micFailed(e);
    return;
  }
  Snd.ctx = ctx;
  try {
    await ctx.audioWorklet.addModule('worklet.js');
  } catch (e) {
    if (Snd.ctx === ctx) micFailed(e);
    return;
  }
  if (Snd.ctx !== ctx) return;  // stopped meanwhile
  const player = new AudioWorkletNode(ctx, 'orb-player', { numberOfInputs: 0, numberOfOutputs: 1, outputChannelCount: [1] });
  const spk = ctx.createGain();
  player.connect(spk).connect(ctx.destination);
  Snd.player = player;
  Snd.spk = spk;
  applyVolumes();
  let stream;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true,
      autoGainControl: true, channelCount: 1 } });
  } catch (e) {
    if (Snd.ctx === ctx) micFailed(e);
    return;
  }
  if (Snd.ctx !== ctx) {
    for (const t of stream.getTracks()) t.stop();
    return;
  }
  unbanner('mic');
  Snd.stream = stream;
  const mic = ctx.createGain();
  const capture = new AudioWorkletNode(ctx, 'orb-capture', { numberOfInputs: 1, numberOfOutputs: 0, channelCount: 1,
    channelCountMode: 'explicit' });
  ctx.createMediaStreamSource(stream).connect(mic).connect(capture);
  capture.port.onmessage = (e) => onFrame(e.data);
  Snd.mic = mic;
  applyVolumes();
}

function micFailed(e) {
  const text = !window.isSecureContext
    ? ['Браузер не даёт доступ к микрофону по адресу ', dt('span', null, location.host), '. Разрешите этот адрес в chrome://flags/#unsafely-treat-insecure-origin-as-secure и перезапустите браузер или звоните с IP-телефона.']
    : 'Нет доступа к микрофону: ' + ((e && e.message) || String(e)) + '. Подключите гарнитуру и разрешите микрофон.';
  banner('mic', text, [{ text: 'Повторить', action: () => { if (Soft.wanted && !Phone.engine) buildAudio(); } }], 'err');
}

function closeAudio() {
  const ctx = Snd.ctx;
  if (Snd.stream) for (const t of Snd.stream.getTracks()) t.stop();
  Object.assign(Snd, { ctx: null, player: null, spk: null, mic: null, stream: null });
  if (ctx) ctx.close().catch(() => {});
  Phone.level = 0;
}

// One 20 ms frame of the microphone: shown as a level, and sent while the call talks.
function onFrame(d) {
  if (!d || !d.pcm) return;
  Phone.frames++;
  Phone.level = Phone.muted ? 0 : d.level;
  const s = Phone.state;
  if (s.status === 'talking' && !s.hold && !Phone.muted && Soft.isOpen()) {
    Soft.ws.send(d.pcm);
    Phone.tx++;
  }
}

// ---- Volumes

function applyVolumes() {
  if (Snd.spk) Snd.spk.gain.value = Phone.spkOff ? 0 : Phone.vol.spk;
  if (Snd.mic) Snd.mic.gain.value = Phone.vol.mic;
}

// The engine's volumes, when one plays the sound.
function sendVolumes() {
  if (Phone.engine && Soft.isOpen()) {
    Soft.ws.send(JSON.stringify({ cmd: 'volume', speaker: Phone.spkOff ? 0 : Phone.vol.spk, mic: Phone.vol.mic }));
  }
}

// Speaker and microphone volumes: step('spk' | 'mic', ±0.1), speakerOff(on).
const Vol = {
  step(which, delta) {
    if (which !== 'spk' && which !== 'mic') return;
    Phone.vol[which] = Math.round(Math.min(2, Math.max(0, Phone.vol[which] + delta)) * 10) / 10;
    if (which === 'spk') Phone.spkOff = false;
    LS.set('vol.spk', Phone.vol.spk);
    LS.set('vol.mic', Phone.vol.mic);
    applyVolumes();
    sendVolumes();
    phoneChanged();
  },
  speakerOff(on) {
    Phone.spkOff = on === undefined ? !Phone.spkOff : !!on;
    applyVolumes();
    sendVolumes();
    phoneChanged();
  },
};

// ---- The WebSocket client of mode app

const Soft = {
  wanted: false,
  ws: null,
  fails: 0,            // connections in a row that closed
  timer: 0,

  start() {
    Tone.context();
    unbanner('replaced');
    this.wanted = true;
    if (!Phone.engine && !Snd.ctx) buildAudio();
    this.connect();
  },

  connect() {
    if (!this.wanted || this.ws) return;
    clearTimeout(this.timer);
    this.timer = 0;
    const ws = new WebSocket((location.protocol === 'https:' ? 'wss:' : 'ws:') + '//' + location.host + '/api/op/ws');
    ws.binaryType = 'arraybuffer';
    this.ws = ws;
    ws.onopen = () => {
      if (this.ws !== ws) return;
      this.fails = 0;
      sendVolumes();
    };
    ws.onmessage = (e) => { if (this.ws === ws) this.message(e.data); };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      Phone.state = Object.assign({}, Phone.state, { registered: false });
      phoneChanged();
      if (!this.wanted) return;
      this.fails += 1;
      this.timer = setTimeout(() => { this.timer = 0; this.connect(); }, Math.min(10, this.fails) * 1000);
    };
  },

  message(data) {
    if (typeof data !== 'string') {
      Phone.rx++;
      if (Snd.player) Snd.player.port.postMessage(data, [data]);
      return;
    }
    let m;
    try { m = JSON.parse(data); } catch (e) { return; }
    if (!m || typeof m !== 'object') return;
    if (m.type === 'phone') onPhone(m.state);
    else if (m.type === 'error') toast(h('span', null, m.text || ''), 'err', 6000);
    else if (m.type === 'replaced') {
      // Another window took the calls: this one stays quiet until told to work here again.
      this.stop(true);
      banner('replaced', 'Программа открыта в другом окне или на другом компьютере — здесь звонки отключены.',
        [{ text: 'Работать здесь', action: () => Soft.start() }], 'warn');
      phoneChanged();
    }
  },

  // Ends the client; `quiet` leaves the engine running (another window uses it now, or the
  // workplace restarts).
  stop(quiet) {
    if (O.up) Tone.context();
    this.wanted = false;
    clearTimeout(this.timer);
    this.timer = 0;
    this.fails = 0;
    const ws = this.ws;
    this.ws = null;
    if (ws) {
      if (Phone.engine && !quiet && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ cmd: 'off' }));
      ws.close();
    }
    closeAudio();
    if (Phone.state.status !== 'idle') Tone.stop();
    Phone.state = Object.assign({}, IDLE);
    Phone.muted = false;
  },

  isOpen() { return !!this.ws && this.ws.readyState === WebSocket.OPEN; },

  // A command to the bridge or the engine; none while the socket is not open.
  send(cmd) {
    if (!this.isOpen()) {
      toast('Программа не подключена к АТС', 'err');
      return false;
    }
    this.ws.send(JSON.stringify(cmd));
    return true;
  },
};

// Switches the call mode: app starts the softphone client, desk stops it.
function setMode(mode) {
  Phone.mode = mode === 'desk' ? 'desk' : 'app';
  LS.set('mode', Phone.mode);
  if (Phone.mode === 'app') Soft.start(); else Soft.stop();
  Phone.deskStatus = callView().status;
  phoneChanged();
}

// ---- The call actions, the same buttons in both modes. Each shows its own failure and answers
// whether it was done.

const SUPERVISE_WORDS = { listen: 'Прослушка', whisper: 'Подсказка', barge: 'Вмешательство' };

// A request of mode desk or of the API; its failure becomes a toast.
async function deskDo(path, body, done) {
  try {
    await POST(path, body);
  } catch (e) {
    if (e.status !== 401) toast(errText(e), 'err');
    return false;
  }
  if (done) toast(done);
  return true;
}

// The number first of the recent list: at most 8, no repeats.
function rememberNumber(n) {
  const list = LS.get('recent', []).filter((x) => typeof x === 'string' && x !== n);
  list.unshift(n);
  LS.set('recent', list.slice(0, 8));
}

const Act = {
  async call(number) {
    const n = String(number == null ? '' : number).replace(/[^0-9+*#]/g, '');
    if (!n) return false;
    if (Phone.mode === 'app' && Phone.state.status !== 'idle') {
      toast('Сначала завершите текущий звонок', 'err');
      return false;
    }
    resumeAudio();
    rememberNumber(n);
    const line = LS.get('line', '');
    if (perm('choose_line') && line && n.length > 4) {
      if (!await deskDo('lines', { id: line })) return false;
    }
    let done;
    if (Phone.mode === 'desk') done = await deskDo('desk/call', { number: n }, 'Телефон звонит — поднимите трубку (или он ответит сам)');
    else done = Soft.send({ cmd: 'call', number: n });
    go('phone');
    return done;
  },
  async answer() {
    resumeAudio();
    if (Phone.mode === 'desk') return deskDo('desk/answer');
    return Soft.send({ cmd: 'answer' });
  },
  async hangup() {
    if (Phone.mode === 'desk') return deskDo('desk/hangup');
    return Soft.send({ cmd: 'hangup' });
  },
  async hold(on) {
    if (Phone.mode === 'desk') return false;
    return Soft.send({ cmd: 'hold', on: on === undefined ? !Phone.state.hold : !!on });
  },
  async dtmf(key) {
    const k = String(key);
    if (!/^[0-9*#]$/.test(k)) return false;
    Tone.key(k);
    if (Phone.mode === 'desk') return true;
    return Soft.send({ cmd: 'dtmf', key: k });
  },
  async transfer(target) {
    const t = String(target || '').trim();
    if (!t) return false;
    if (Phone.mode === 'desk') return deskDo('desk/transfer', { target: t }, ['Звонок переведён на ', dt('span', null, t)]);
    return Soft.send({ cmd: 'transfer', target: t });
  },
  async conference(target) {
    const t = String(target || '').trim();
    if (!t) return false;
    return deskDo('conference', { target: t }, ['Звоним ', dt('span', null, t), ' — после ответа он присоединится к разговору']);
  },
  async supervise(ext, mode) {
    return deskDo('supervise', { ext, mode }, (SUPERVISE_WORDS[mode] || mode) + ': ваш телефон сейчас зазвонит');
  },
  async superviseMode(mode) { return deskDo('supervise/mode', { mode }); },
  mute(on) {
    if (Phone.mode === 'desk') return false;
    Phone.muted = on === undefined ? !Phone.muted : !!on;
    if (Phone.muted) Phone.level = 0;
    if (Phone.engine && Soft.isOpen()) Soft.ws.send(JSON.stringify({ cmd: 'mute', on: Phone.muted }));
    phoneChanged();
    return true;
  },
};

// ---- Phone state changes

// End reasons that deserve the busy tone and a toast.
const FAILED = ['занят', 'не отвечает', 'не удался', 'линии', 'запрещ', 'не найден'];

// A new phone state from the bridge (mode app).
function onPhone(state) {
  const prev = Phone.state.status;
  Phone.state = Object.assign({}, IDLE, state || {});
  const s = Phone.state;
  if (s.status !== 'talking') Phone.muted = false;
  if (O.embedded && s.status === 'incoming' && prev !== 'incoming') {
    try { window.parent.postMessage({ orb: 'ring' }, location.origin); } catch (e) { /* the panel is gone */ }
  }
  if (!Phone.engine) {
    if (s.status === 'incoming') {
      if (prev !== 'incoming') {
        Tone.ring();
        notifyCall();
      }
    } else if (s.status === 'ringing') {
      if (prev !== 'ringing') Tone.ringback();
    } else {
      Tone.stop();
    }
  }
  if (s.status !== 'incoming') closeCallNote();
  if (s.status === 'idle' && prev !== 'idle') {
    if (Snd.player) Snd.player.port.postMessage('clear');
    const ended = s.ended || '';
    if (FAILED.some((f) => ended.includes(f))) {
      if (!Phone.engine) Tone.busy();
      toast(['Звонок ', dt('span', null, s.number), ': ', h('span', null, ended)], 'err', 6000);
    }
  }
  phoneChanged();
}

// A new snapshot: in mode desk the call view follows it.
function onSnapPhone() {
  if (Phone.mode !== 'desk') return;
  const status = callView().status;
  if (status === Phone.deskStatus) return;
  Phone.deskStatus = status;
  if (O.hooks.phone) O.hooks.phone();
}

// ---- The incoming-call notification: only for a hidden page outside the panel.

let callNote = null;

function notifyCall() {
  if (!document.hidden || O.embedded || typeof Notification !== 'function' || Notification.permission !== 'granted') return;
  const cv = callView();
  const name = cv.name || colleagueName(cv.number) || knownName(cv.number);
  const body = (name ? name + '\n' : '') + (cv.number || 'номер скрыт');
  try {
    closeCallNote();
    const n = new Notification('Входящий звонок', { body, tag: 'orbalt-call', requireInteraction: true });
    n.onclick = () => { window.focus(); n.close(); };
    callNote = n;
  } catch (e) { /* some browsers allow notifications only from a service worker */ }
}

function closeCallNote() {
  if (callNote) callNote.close();
  callNote = null;
}

// Leaving the page during a call of mode app ends it: the browser asks first.
window.addEventListener('beforeunload', (e) => {
  if (Phone.mode !== 'app' || Phone.engine || Phone.state.status === 'idle') return;
  e.preventDefault();
  e.returnValue = '';
});

// The softphone's counters, the audio context and the phone state, for orbDebug.
function softDebug() {
  return { rx: Phone.rx, tx: Phone.tx, frames: Phone.frames, ws: Soft.isOpen(), mode: Phone.mode, engine: Phone.engine,
    muted: Phone.muted, ctx: Snd.ctx ? Snd.ctx.state : null, rate: Snd.ctx ? Snd.ctx.sampleRate : 0,
    time: Snd.ctx ? Snd.ctx.currentTime : 0, tones: Tone.ctx ? Tone.ctx.state : null,
    phone: Object.assign({}, Phone.state) };
}

// ==== End of the softphone section ========================================================

// ---- Permissions and the card options record

function perm(name) { return !!(O.me && O.me.perms && O.me.perms[name]); }
function myExt() { return (O.me && O.me.ext) || ''; }

// What the client card and chat scripts are handed: the request helper under /api/op/, the
// recording address, the permissions, calling, the templates, toasts and navigation.
function cardOpts() {
  if (O.opts) return O.opts;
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
  O.opts = opts;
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
    return embeddedError(e);
  }
  return startWorkplace();
}

// Everything a running workplace holds: the stream, the timers, the softphone, the hooks. The
// engine of this computer stays as it is, with its call: a restart of the page (a renewed
// session, the error screen) is not the person switching the desk phone off.
function stopWorkplace() {
  if (O.stream) { O.stream.close(); O.stream = null; }
  clearTimeout(O.meTimer);
  clearInterval(O.badgeTimer);
  clearInterval(O.tick);
  O.meTimer = O.badgeTimer = O.tick = 0;
  O.hooks = {};
  O.up = false;
  Soft.stop(true);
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
    return showLogin(e);
  }
  O.me = me;
  O.opts = null;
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

// A message for the login form or the error screen: the page's own text (a string), or an
// error or the server's words ({ message }).
function shownText(m) {
  if (!m) return null;
  return typeof m === 'string' ? h('span', null, m) : errText(m);
}

// The error screen of the workplace inside the panel.
function embeddedError(message) {
  stopWorkplace();
  add(clear($('#app')), h('div', { class: 'login-wrap' }, h('div', { class: 'login-card embed-err' },
    h('img', { src: 'icon.png', alt: '', width: 64, height: 64 }),
    h('h1', null, 'Рабочее место'),
    h('p', { class: 'err' }, shownText(message || NO_SERVER)),
    h('button', { class: 'btn primary', type: 'button', onclick: () => { O.renewals = 0; embeddedStart(); } }, 'Повторить'))));
}

// The login form (embedded: the error screen).
function showLogin(message) {
  if (O.embedded) return embeddedError(message || 'Войдите в панель Orbalt снова');
  stopWorkplace();
  O.me = null;
  const login = h('input', { type: 'text', name: 'login', autocomplete: 'username', value: LS.get('login', '') });
  const pass = h('input', { type: 'password', name: 'password', autocomplete: 'current-password' });
  const err = h('div', { class: 'err', role: 'alert' }, shownText(message));
  const btn = h('button', { class: 'btn primary', type: 'submit' }, 'Войти');
  const server = h('p', { class: 'server' }, 'Сервер: ', dt('span', null, location.host), ' · Логин и пароль выдаёт администратор');
  if (O.companion) {
    companionInfo().then((info) => {
      add(clear(server), 'Сервер: ', dt('span', null, (info && info.server) || location.host), ' · ',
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
      add(clear(err), errText(x));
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
  add(clear($('#app')), h('div', { class: 'login-wrap' }, form));
  setTimeout(() => (login.value ? pass : login).focus(), 0);
  return undefined;
}

function langSwitch() { return typeof orbLangSwitch === 'function' ? orbLangSwitch() : null; }

async function logout() {
  // Leaving switches the engine of this computer off, while the socket still carries the word.
  Soft.stop();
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
  add(clear($('#app')), h('div', { class: 'shell' }, rail, main, h('div', { id: 'ring' })));
  O.up = true;
}

// The top bar: who, the status switch, the lamp, the mode selector, scale and language. It is
// built once for the workplace and then changed in place: the softphone and the snapshots redraw
// it at any moment, and a button made anew between a press and its release would lose the click.
function drawTop() {
  const top = $('#top');
  if (!top) return;
  const me = O.snap.me || {};
  const status = me.dnd ? 'dnd' : me.paused ? 'paused' : 'ready';
  let lampOn, lampText;
  if (Phone.mode === 'desk') {
    lampOn = !!me.phone;
    lampText = lampOn ? 'IP-телефон в сети' : 'IP-телефон не в сети';
  } else {
    lampOn = !!Phone.state.registered;
    lampText = lampOn ? 'Подключено к АТС' : 'Нет связи с АТС';
  }
  const who = JSON.stringify([(O.me && O.me.name) || '', myExt()]);
  if (top.dataset.who !== who) buildTop(top, who);
  for (const b of top.querySelectorAll('.status-btn')) {
    const on = b.dataset.status === status;
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', on ? 'true' : 'false');
  }
  $('.lamp', top).className = 'lamp ' + (lampOn ? 'ok' : 'bad');
  const said = $('.lamp-text', top);
  if (said.dataset.text !== lampText) {
    said.dataset.text = lampText;
    said.textContent = lampText;
  }
  const modeSel = $('.mode-sel', top);
  if (modeSel.value !== Phone.mode) modeSel.value = Phone.mode;
}

function buildTop(top, who) {
  const sw = (key, label, hint, body) => h('button', {
    type: 'button', class: 'status-btn ' + key, 'data-status': key, title: hint, 'aria-pressed': 'false',
    onclick: () => guard(async () => { await POST('status', body); }) }, label);
  const modeSel = h('select', { class: 'mode-sel', 'aria-label': 'Режим звонков', onchange: (e) => setMode(e.target.value) },
    h('option', { value: 'app' }, '🎧 Звонки в программе'), h('option', { value: 'desk' }, '☎ Звонки на IP-телефоне'));
  const zoom = !O.embedded && typeof orbZoomControl === 'function' ? orbZoomControl() : null;
  top.dataset.who = who;
  add(clear(top),
    h('div', { class: 'who' }, dt('b', { class: 'who-name' }, (O.me && O.me.name) || ''), (O.me && O.me.name) ? null : h('b', null, 'Оператор'),
      h('small', null, 'Внутренний номер ', dt('span', { class: 'who-ext' }, myExt()))),
    h('div', { class: 'status-sw', role: 'group' },
      sw('ready', 'На линии', null, { dnd: false, paused: false }),
      sw('paused', 'Перерыв', 'Не получать звонки из очередей', { dnd: false, paused: true }),
      sw('dnd', 'Не беспокоить', 'Не получать никаких звонков', { dnd: true, paused: false })),
    h('span', { class: 'lamp-wrap', id: 'lamp' }, h('span', { class: 'lamp' }), h('span', { class: 'lamp-text' })),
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
    add(box, h('div', { class: 'banner info', 'data-banner': 'notify' },
      h('span', null, 'Разрешите уведомления, чтобы видеть входящие звонки, когда окно свёрнуто.'),
      h('button', { class: 'btn primary', type: 'button', onclick: async () => {
        let answer = 'default';
        try { answer = await Notification.requestPermission(); } catch (e) { answer = 'denied'; }
        if (answer !== 'granted') {
          LS.set('noNotify', true);
          toast('Уведомления запрещены браузером. Разрешите их в настройках сайта (значок замка).', 'err', 8000);
        }
        drawBanners();
      } }, 'Разрешить'),
      h('button', { class: 'btn ghost', type: 'button', onclick: () => { LS.set('noNotify', true); drawBanners(); } }, 'Не надо')));
  }
  for (const [id, b] of BANNERS) {
    add(box, h('div', { class: 'banner ' + b.kind, 'data-banner': id }, h('span', null, b.text),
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
  const answer = h('button', { class: 'btn ok', type: 'button', onclick: () => guard(async () => { await Act.answer(); go('phone'); }) }, 'Ответить');
  if (Phone.mode === 'desk') answer.title = 'Работает, если телефон разрешает ответ по команде (SIP NOTIFY). Иначе снимите трубку.';
  box.className = 'ring-card';
  add(clear(box), h('div', { class: 'ring-bar' }),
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
    if (e && e.status === 401) return;
    add(box, h('div', { class: 'view-err' }, errText(e)));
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
  es.addEventListener('chat', (e) => {
    const d = parse(e);
    if (typeof ChatUI === 'object' && ChatUI) ChatUI.onEvent(d);
    if (O.hooks.chat) O.hooks.chat(d);
  });
  es.addEventListener('notice', (e) => onNotice(parse(e)));
  es.addEventListener('logout', (e) => {
    const d = parse(e) || {};
    showLogin(d.reason ? { message: String(d.reason) } : '');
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
  const t = toast([h('b', null, n.title || ''), dt('div', { class: 'toast-text' }, n.text)], n.kind === 'overdue' ? 'err' : 'notice', 12_000);
  const open = () => {
    if (n.ticket) {
      if (hasCard() && ClientCard.ticketDialog) ClientCard.ticketDialog(n.ticket, cardOpts());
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

// ---- Views: shared pieces

const STATE_WORDS = { offline: 'не в сети', dnd: 'не беспокоить', talking: 'разговаривает', ringing: 'звонит', paused: 'перерыв', free: 'свободен' };
const STATE_LAMPS = { offline: 'off', dnd: 'bad', talking: 'bad', ringing: 'busy', paused: 'busy', free: 'ok' };
// A colleague's state in one word: offline, dnd, talking, ringing, paused or free.
function colleagueState(c) {
  if (!c || c.state === 'offline') return 'offline';
  if (c.dnd) return 'dnd';
  if (c.state === 'talking') return 'talking';
  if (c.state === 'ringing') return 'ringing';
  if (c.paused) return 'paused';
  return 'free';
}
function stateLamp(c) {
  const k = colleagueState(c);
  return [h('span', { class: 'lamp ' + STATE_LAMPS[k] }), h('span', null, STATE_WORDS[k])];
}
function others() { return (O.snap.colleagues || []).filter((c) => c.number !== myExt()); }

const RESULTS = { answered: 'отвечен', missed: 'пропущен', abandoned: 'сбросил', busy: 'занято', noanswer: 'нет ответа', failed: 'не прошёл',
  blocked: 'заблокирован', afterhours: 'нерабочее время', ivr: 'сообщение', cancelled: 'отменён', rejected: 'отклонён' };
function resultTag(r) {
  const cls = r === 'answered' ? 'ok' : r === 'missed' || r === 'abandoned' || r === 'noanswer' ? 'wait' : 'bad';
  return RESULTS[r] ? h('span', { class: 'tag ' + cls }, RESULTS[r]) : dt('span', { class: 'tag' }, r);
}
function dirIcon(dir) {
  const name = dir === 'in' ? 'in' : dir === 'out' ? 'out' : 'int';
  return h('span', { class: 'dir-' + (dir || 'internal') }, icon(name));
}
// The other party of a call record: for an internal call the side that is not the operator.
function otherParty(c) {
  if (c.dir === 'internal' && c.number === myExt()) return c.called || c.ext || '';
  return c.number || '';
}
function partyName(c) {
  if (c.dir === 'internal' && c.number === myExt()) return colleagueName(c.called || c.ext || '');
  return c.name || colleagueName(c.number);
}
function isoDay(d) { return d.getFullYear() + '-' + p2(d.getMonth() + 1) + '-' + p2(d.getDate()); }
function daysAgo(n) { const d = new Date(); d.setDate(d.getDate() - n); return isoDay(d); }

// A call started from a page: the softphone's rules apply (digits, recent list, line).
function dial(number) { return guard(() => Act.call(number)); }

// A dialog asking for a target: transfer or conference.
function targetDialog(title, label, button, pickColleagues, act) {
  const input = h('input', { type: 'text', inputmode: 'tel', autocomplete: 'off' });
  const list = others();
  const pick = pickColleagues
    ? (list.length ? h('div', { class: 'pick' }, list.map((c) => h('button', { class: 'btn tiny', type: 'button', onclick: () => { input.value = c.number; input.focus(); } },
      dt('b', null, c.number), ' ', dt('span', null, c.name || ''), ' ', stateLamp(c))))
      : h('p', { class: 'muted' }, 'Введите внутренний номер, номер группы или очереди.'))
    : null;
  return modal(title, [h('label', { class: 'field' }, h('span', null, label), input), pick], [
    { text: 'Отмена', value: null },
    { text: button, class: 'primary', action: async () => {
      const v = input.value.trim();
      if (!v) return false;
      await act(v);
      return true;
    } },
  ]);
}
function transferDialog() {
  return targetDialog('Перевести звонок', 'Номер коллеги, группы или очереди', 'Перевести', true, (v) => Act.transfer(v));
}
function conferenceDialog() {
  return targetDialog('Добавить в разговор', 'Внутренний номер коллеги', 'Добавить', false, (v) => Act.conference(v));
}

// ---- Phone

const PARTY_WORDS = { operator: 'оператор', member: 'в конференции', listen: 'слушает', whisper: 'подсказывает', barge: 'вмешался' };
const SUPERVISE = [['listen', 'Слушать'], ['whisper', 'Подсказывать'], ['barge', 'Вмешаться']];
const KEYS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#'];

function myParty() { return (O.snap.parties || []).find((p) => p.ext === myExt()) || null; }
function supervising() { const p = myParty(); return !!p && ['listen', 'whisper', 'barge'].includes(p.mode); }

function callLabel(cv) {
  switch (cv.status) {
    case 'incoming': return cv.dir === 'internal' || colleagueName(cv.number) ? 'Звонит коллега' : 'Входящий звонок';
    case 'dialing': return 'Набор номера…';
    case 'ringing': return 'Вызов… абонент слышит гудки';
    case 'talking': return cv.hold ? 'На удержании' : 'Разговор';
    default: return '';
  }
}
function sinceSeconds(since) {
  if (isZeroTime(since)) return 0;
  const t = new Date(since).getTime();
  return isNaN(t) ? 0 : (Date.now() - t) / 1000;
}

function drawCallCard(card, keypad) {
  const cv = callView();
  card.className = 'panel call-card ' + cv.status;
  clear(card);
  if (cv.status === 'idle') {
    add(card, h('div', { class: 'call-label' }, cv.registered ? 'Готов к звонкам' : 'Нет связи с АТС'),
      h('div', { class: 'call-who' }, 'Нет звонка'),
      cv.ended ? h('div', { class: 'call-num' }, cv.ended) : null);
    return;
  }
  const who = cv.name || colleagueName(cv.number) || knownName(cv.number) || cv.number || 'Номер скрыт';
  const timer = h('div', { class: 'call-timer', translate: 'no' }, fmtDur(sinceSeconds(cv.since)));
  add(card, h('div', { class: 'call-label' }, callLabel(cv)), dt('div', { class: 'call-who' }, who),
    cv.number && who !== cv.number ? dt('div', { class: 'call-num' }, cv.number) : null, timer);
  const acts = h('div', { class: 'call-acts' });
  if (cv.status === 'incoming') add(acts, h('button', { class: 'btn ok', type: 'button', onclick: () => guard(() => Act.answer()) }, 'Ответить'));
  add(acts, h('button', { class: 'btn bad', type: 'button', onclick: () => guard(() => Act.hangup()) }, cv.status === 'incoming' ? 'Отклонить' : 'Завершить'));
  add(card, acts);
  if (cv.status !== 'talking') return;
  const sup = supervising();
  if (Phone.mode === 'app') {
    add(acts, 
      h('button', { class: 'btn' + (Phone.muted ? ' on' : ''), type: 'button', 'aria-pressed': Phone.muted ? 'true' : 'false', onclick: () => Act.mute(!Phone.muted) },
        icon('mic'), Phone.muted ? 'Включить микрофон' : 'Выключить микрофон'),
      h('button', { class: 'btn' + (cv.hold ? ' on' : ''), type: 'button', onclick: () => guard(() => Act.hold(!cv.hold)) },
        icon('hold'), cv.hold ? 'Снять с удержания' : 'Удержать'),
      h('button', { class: 'btn' + (keypad.open ? ' on' : ''), type: 'button', onclick: () => { keypad.open = !keypad.open; phoneChanged(); } }, 'Клавиатура'));
    if (keypad.open) add(card, h('div', { class: 'keypad' }, KEYS.map((k) => h('button', { type: 'button', onclick: () => guard(() => Act.dtmf(k)) }, k))));
  }
  if (!sup) {
    add(acts, h('button', { class: 'btn', type: 'button', onclick: () => transferDialog() }, icon('transfer'), 'Перевести'),
      h('button', { class: 'btn', type: 'button', onclick: () => conferenceDialog() }, icon('plus'), 'Конференция'));
  } else {
    const mode = myParty().mode;
    add(card, h('div', { class: 'call-acts' }, SUPERVISE.map(([m, label]) => h('button', {
      class: 'btn' + (mode === m ? ' on' : ''), type: 'button', onclick: () => guard(() => Act.superviseMode(m)) }, label))));
  }
  const parties = O.snap.parties || [];
  if (parties.length > 1) {
    add(card, h('ul', { class: 'parties' }, parties.map((p) => h('li', null, dt('b', null, p.ext), ' ',
      dt('span', null, colleagueName(p.ext)), ' — ', PARTY_WORDS[p.mode] ? h('span', null, PARTY_WORDS[p.mode]) : dt('span', null, p.mode)))));
  }
  if (Phone.mode === 'app') {
    const row = (label, key) => h('div', { class: 'vol-row' }, h('span', null, label),
      h('button', { class: 'btn tiny', type: 'button', 'aria-label': label + ' −', onclick: () => Vol.step(key, -0.1) }, '−'),
      h('span', { class: 'vol-val', translate: 'no' }, Math.round((key === 'spk' && Phone.spkOff ? 0 : Phone.vol[key]) * 100) + '%'),
      h('button', { class: 'btn tiny', type: 'button', 'aria-label': label + ' +', onclick: () => Vol.step(key, 0.1) }, '+'),
      key === 'spk' ? h('button', { class: 'btn tiny' + (Phone.spkOff ? ' on' : ''), type: 'button', 'aria-label': 'Выключить динамик',
        onclick: () => Vol.speakerOff(!Phone.spkOff) }, '🔇') : null);
    const bar = h('div');
    add(card, row('Динамик', 'spk'), row('Микрофон', 'mic'), h('div', { class: 'level' }, bar));
    card.level = bar;
  }
  card.timer = timer;
}

PAGES.phone = {
  title: 'Телефон', icon: 'phone',
  draw(box) {
    const input = h('input', { type: 'tel', class: 'dial-input', autocomplete: 'off', 'aria-label': 'Номер',
      onkeydown: (e) => { if (e.key === 'Enter') { e.preventDefault(); callTyped(); } } });
    const recentBox = h('ul', { class: 'recent' });
    const press = (k) => {
      if (callView().status === 'talking') { guard(() => Act.dtmf(k)); return; }
      input.value += k;
      input.focus();
    };
    const keypad = h('div', { class: 'keypad' }, KEYS.map((k) =>
      h('button', { type: 'button', onclick: () => press(k) }, k)));
    const recentNumbers = () => LS.get('recent', []).filter((x) => typeof x === 'string');
    function callTyped() {
      const typed = input.value.trim() || recentNumbers()[0] || '';
      if (typed) dial(typed);
    }
    let lineSel = null;
    if (perm('choose_line')) {
      lineSel = h('select', { class: 'line-sel', 'aria-label': 'Линия', onfocus: () => loadLines(),
        onchange: () => LS.set('line', lineSel.value) });
      const loadLines = async () => {
        let lines;
        try { lines = await GET('lines'); } catch (e) { return; }
        if (!Array.isArray(lines)) lines = [];
        const stored = LS.get('line', '');
        if (stored && !lines.some((l) => l.id === stored)) LS.set('line', '');
        const keep = lineSel.value;
        add(clear(lineSel), h('option', { value: '' }, 'Линия: авто (по маршрутам)'),
          lines.map((l) => h('option', { value: l.id, translate: 'no' }, String(l.name || l.id) + (l.sip ? ' · SIP' : '') + (l.free ? '' : ' — недоступна'))));
        lineSel.value = lines.some((l) => l.id === keep) ? keep : LS.get('line', '');
      };
      loadLines();
    }
    const dialer = h('div', { class: 'panel' },
      h('div', { class: 'dial-row' }, input,
        h('button', { class: 'btn', type: 'button', 'aria-label': 'Стереть', title: 'Стереть', onclick: () => { input.value = input.value.slice(0, -1); input.focus(); } }, '⌫'),
        h('button', { class: 'btn', type: 'button', 'aria-label': 'Очистить', title: 'Очистить', onclick: () => { input.value = ''; input.focus(); } }, '×')),
      lineSel, keypad,
      h('div', { class: 'dial-acts' },
        h('button', { class: 'btn', type: 'button', title: 'Повторить последний номер', onclick: () => {
          const last = recentNumbers()[0];
          if (!last) toast('Вы ещё никому не звонили');
          else dial(last);
        } }, '↻'),
        h('button', { class: 'btn ok dial-call', type: 'button', onclick: callTyped }, icon('call'), 'Позвонить'),
        h('button', { class: 'btn', type: 'button', title: 'Перевести', onclick: () => {
          if (callView().status !== 'talking') toast('Перевести можно во время разговора');
          else transferDialog();
        } }, icon('transfer'))));
    const recentPanel = h('div', { class: 'panel' }, h('h2', null, 'Недавние звонки'), recentBox);
    const card = h('div', { class: 'panel call-card' });
    const today = h('div', { class: 'panel' });
    const client = h('div', { class: 'panel client-panel' });
    add(box, h('div', { class: 'cols' }, h('div', { class: 'stack' }, dialer, recentPanel), h('div', { class: 'stack' }, card, today, client)));

    const callKeys = { open: false };
    let clientFor = null;
    function drawClient() {
      const cv = callView();
      const number = cv.status === 'idle' ? '' : cv.number;
      if (number === clientFor) return;
      clientFor = number;
      clear(client);
      client.hidden = !number;
      if (!number) return;
      if (!perm('contacts')) { add(client, h('p', { class: 'muted' }, 'Нет доступа к карточкам клиентов')); return; }
      if (colleagueName(number) || (O.snap.colleagues || []).some((c) => c.number === number)) {
        add(client, h('p', null, 'Коллега ', dt('b', null, number)));
        return;
      }
      lookup(number).then((v) => {
        if (clientFor !== number) return;
        clear(client);
        if (v && v.contact && hasCard()) O.card = ClientCard.render(client, v.contact.id, cardOpts());
        else if (v && v.org && hasCard()) O.card = ClientCard.renderOrg(client, v.org.id, cardOpts());
        else if (v) add(client, dt('h2', null, lookupName(v)));
        else {
          add(client, h('p', null, 'Этого номера нет среди клиентов'));
          const acts = h('div', { class: 'row' });
          if (perm('contacts_edit') && hasCard()) {
            add(acts, h('button', { class: 'btn', type: 'button', onclick: async () => {
              const saved = await ClientCard.editContact({ phones: [number] }, cardOpts());
              if (saved) { NAMES.delete(number); clientFor = null; drawClient(); }
            } }, 'Добавить клиента'));
          }
          if (perm('tickets') && hasCard()) {
            add(acts, h('button', { class: 'btn', type: 'button', onclick: () => ClientCard.ticketDialog(null, cardOpts(), { phone: number }) }, 'Заявка'));
          }
          add(client, acts);
        }
      });
    }
    function drawToday() {
      const me = O.snap.me || {};
      add(clear(today), h('h2', null, 'Сегодня'), h('div', { class: 'today' },
        h('div', null, h('b', { translate: 'no' }, String(me.calls_today || 0)), h('span', { class: 'muted' }, orbPlural(me.calls_today || 0, 'звонок', 'звонка', 'звонков'))),
        h('div', null, h('b', { translate: 'no' }, String(O.snap.queue_waiting || 0)), h('span', { class: 'muted' }, orbPlural(O.snap.queue_waiting || 0, 'ждёт в очереди', 'ждут в очереди', 'ждут в очереди'))),
        O.snap.time ? h('div', null, h('b', { class: O.snap.open ? 'dir-in' : 'red' }, O.snap.open ? 'открыто' : 'закрыто')) : null));
    }
    async function loadRecent() {
      let rows;
      try { rows = await GET('cdr' + qs({ scope: 'mine', from: daysAgo(30), to: daysAgo(0) })); } catch (e) { return; }
      rows = (Array.isArray(rows) ? rows : []).slice().sort((a, b) => String(b.start).localeCompare(String(a.start))).slice(0, 5);
      clear(recentBox);
      if (!rows.length) { add(recentBox, h('li', { class: 'muted' }, 'Звонков нет')); return; }
      for (const c of rows) {
        const number = otherParty(c);
        const callable = digits(number).length >= 2;
        const li = h('li', { onclick: () => { input.value = number; }, ondblclick: () => { if (callable) dial(number); } },
          dirIcon(c.dir),
          h('div', { class: 'who' }, dt('div', null, partyName(c) || number || 'Номер скрыт'),
            h('small', null, fmtDay(c.start), ' ', dt('span', null, fmtTime(c.start)), c.line ? [' · ', dt('span', null, c.line)] : null)),
          resultTag(c.result), dt('small', null, fmtDur(c.duration)),
          callable ? h('button', { class: 'btn tiny', type: 'button', 'aria-label': 'Позвонить', onclick: (e) => { e.stopPropagation(); dial(number); } }, icon('call')) : null);
        add(recentBox, li);
      }
    }
    // The snapshot comes every second: the card is drawn again only when what it shows changed,
    // so that a press on one of its buttons is never lost to a redraw.
    let cardKey = '';
    function drawAll(force) {
      const cv = callView();
      if (cv.status !== 'talking') callKeys.open = false;
      const key = JSON.stringify([cv, Phone.mode, Phone.muted, Phone.spkOff, Phone.vol, O.snap.parties, O.snap.colleagues, callKeys.open]);
      if (force === true || key !== cardKey) {
        cardKey = key;
        drawCallCard(card, callKeys);
      }
      drawToday();
      drawClient();
    }
    drawAll();
    loadRecent();
    O.hooks.state = drawAll;
    O.hooks.phone = drawAll;
    O.hooks.cdr = loadRecent;
    O.hooks.sms = (m) => { if (O.card && O.card.onSMS) O.card.onSMS(m); };
    O.hooks.tick = () => { if (card.timer) card.timer.textContent = fmtDur(sinceSeconds(callView().since)); };
    const levelTimer = setInterval(() => {
      if (!box.isConnected) { clearInterval(levelTimer); return; }
      if (card.level) card.level.style.width = Math.min(100, (Phone.muted ? 0 : Phone.level) * 300) + '%';
    }, 100);
    setTimeout(() => { if (document.activeElement === document.body) input.focus(); }, 0);
  },
};

// ---- Journal

const SCOPES = [['mine', 'Мои звонки'], ['missed', 'Пропущенные'], ['all', 'Все звонки']];
const PERIODS = [[0, 'Сегодня'], [1, 'Вчера и сегодня'], [7, '7 дней'], [30, '30 дней']];

PAGES.journal = {
  title: 'Журнал', icon: 'journal',
  draw(box, params) {
    const scopes = SCOPES.filter(([k]) => k !== 'all' || perm('journal_all'));
    let scope = scopes.some(([k]) => k === params.scope) ? params.scope : 'mine';
    const tabs = h('div', { class: 'tabs', role: 'tablist' });
    const period = h('select', { 'aria-label': 'Период', onchange: () => guard(load) }, PERIODS.map(([n, label]) => h('option', { value: String(n) }, label)));
    period.value = '1';
    const search = h('input', { type: 'search', placeholder: 'Поиск по номеру или имени', 'aria-label': 'Поиск',
      onkeydown: (e) => { if (e.key === 'Enter') guard(load); }, oninput: () => { if (!search.value) guard(load); } });
    const table = h('div');
    add(box, h('div', { class: 'panel' }, tabs, h('div', { class: 'filters' }, period, search), table));
    function drawTabs() {
      add(clear(tabs), scopes.map(([k, label]) => h('button', { class: 'tab' + (k === scope ? ' on' : ''), type: 'button', role: 'tab',
        'aria-selected': k === scope ? 'true' : 'false', onclick: () => { scope = k; drawTabs(); guard(load); } }, label)));
    }
    let seq = 0;
    async function load() {
      const mine = ++seq;
      const n = Number(period.value);
      const rows = await GET('cdr' + qs({ scope, from: daysAgo(n), to: daysAgo(0), q: search.value.trim() }));
      if (mine !== seq) return;
      drawRows(Array.isArray(rows) ? rows : []);
    }
    function drawRows(rows) {
      clear(table);
      if (!rows.length) {
        add(table, h('div', { class: 'empty' }, h('b', null, scope === 'missed' ? 'Пропущенных нет' : 'Звонков нет'), 'За выбранный период'));
        return;
      }
      const body = h('tbody');
      for (const c of rows) {
        const number = otherParty(c);
        const name = partyName(c);
        const nameEl = c.contact
          ? h('a', { href: '#/clients' + qs({ id: c.contact }), translate: 'no' }, name || number)
          : dt('span', null, name || '');
        // preload "none": nothing is fetched before the first press of play.
        const audio = c.recording ? h('audio', { controls: true, preload: 'none', class: 'rec', src: '/api/op/recording?f=' + encodeURIComponent(c.recording) }) : null;
        const other = c.ext && c.ext !== myExt() && c.dir !== 'internal';
        add(body, h('tr', null,
          h('td', null, dirIcon(c.dir)),
          h('td', null, nameEl, name ? h('br') : null, name || c.contact ? dt('small', { class: 'meta' }, number) : dt('span', null, number)),
          h('td', null, fmtDay(c.start), ' ', dt('span', null, fmtTime(c.start))),
          h('td', null, resultTag(c.result), c.called_back ? [' ', h('span', { class: 'tag ok' }, 'перезвонили')] : null),
          dt('td', null, fmtDur(c.duration)),
          h('td', null, other ? h('span', null, 'оператор ', dt('span', null, c.ext)) : dt('span', null, c.line || '')),
          h('td', null, audio),
          h('td', null, digits(number).length >= 3 ? h('button', { class: 'btn tiny', type: 'button', 'aria-label': 'Позвонить', title: 'Позвонить',
            onclick: () => dial(number) }, icon('call')) : null)));
      }
      add(table, h('table', { class: 'list journal' }, body));
    }
    drawTabs();
    O.hooks.cdr = () => guard(load);
    return load();
  },
};

// ---- SMS

const SMS_STATUS = { queued: 'в очереди', sent: 'отправлено', delivered: 'доставлено', failed: 'не доставлено', error: 'ошибка' };

function smsSender(by) {
  if (by === myExt()) return h('span', null, 'вы');
  if (by === 'admin') return h('span', null, 'администратор');
  if (!by || by === 'system') return h('span', null, 'система');
  return h('span', null, 'оператор ', dt('span', null, by));
}
// The counter of the composer: length, capacity and parts as the card script counts them.
function smsCounter(text) {
  if (!text || !hasCard() || typeof ClientCard.parts !== 'function') return '';
  const p = ClientCard.parts(text) || {};
  const len = p.length !== undefined ? p.length : p.chars;
  const cap = p.capacity !== undefined ? p.capacity : p.max;
  return len + '/' + cap + ' · ' + p.parts + ' SMS' + (p.unicode ? ' · кириллица' : '');
}
function dateLong(t) { const d = toDate(t); return d ? p2(d.getDate()) + '.' + p2(d.getMonth() + 1) + '.' + d.getFullYear() : ''; }

PAGES.sms = {
  title: 'SMS', icon: 'sms', perm: 'sms_read',
  draw(box, params) {
    let threads = [];
    let open = params.number || '';
    const search = h('input', { type: 'search', placeholder: 'Поиск', 'aria-label': 'Поиск', oninput: () => {
      clearTimeout(search.timer);
      search.timer = setTimeout(() => guard(loadThreads), 250);
    } });
    const list = h('ul', { class: 'items threads' });
    const pane = h('div', { class: 'panel conv-pane' });
    const head = h('div', { class: 'row' }, search, perm('sms_send') ? h('button', { class: 'btn primary', type: 'button', onclick: askNew }, 'Новое') : null);
    add(box, h('div', { class: 'cols list-left' }, h('div', { class: 'panel' }, head, list), pane));

    async function askNew() {
      const input = h('input', { type: 'tel', autocomplete: 'off' });
      const number = await modal('Новое SMS', h('label', { class: 'field' }, h('span', null, 'Кому'), input), [
        { text: 'Отмена', value: null },
        { text: 'Далее', class: 'primary', action: () => input.value.trim() || false },
      ]);
      if (number) { open = number; drawThreads(); guard(loadConv); }
    }
    async function loadThreads() {
      const r = await GET('sms/threads' + qs({ q: search.value.trim() }));
      threads = Array.isArray(r) ? r : [];
      drawThreads();
    }
    function drawThreads() {
      clear(list);
      if (!threads.length) add(list, h('li', { class: 'muted' }, 'Сообщений нет'));
      for (const t of threads) {
        const today = fmtDay(t.time) === 'сегодня';
        add(list, h('li', { class: sameNumber(t.number, open) ? 'on' : '', onclick: () => { open = t.number; drawThreads(); guard(loadConv); } },
          h('div', { class: 'grow' }, dt('div', null, t.name || t.number),
            h('small', { class: 'meta' }, t.last_dir === 'out' ? 'Вы: ' : '', dt('span', null, t.last))),
          h('small', { class: 'meta' }, today ? dt('span', null, fmtTime(t.time)) : fmtDay(t.time)),
          t.unread ? dt('span', { class: 'unread' }, t.unread) : null));
      }
    }
    let convSeq = 0;
    async function loadConv() {
      const mine = ++convSeq;
      if (!open) {
        add(clear(pane), h('div', { class: 'empty' }, 'Выберите переписку'));
        return;
      }
      const msgs = await GET('sms/chat' + qs({ number: open }));
      if (mine !== convSeq) return;
      drawConv(Array.isArray(msgs) ? msgs : []);
    }
    function drawConv(msgs) {
      const th = threads.find((t) => sameNumber(t.number, open)) || {};
      const name = th.name || '';
      const headRow = h('div', { class: 'row' }, h('div', { class: 'grow' }, dt('h2', null, name || open), name ? dt('div', { class: 'meta' }, open) : null),
        th.contact ? h('button', { class: 'btn', type: 'button', onclick: () => go('clients', { id: th.contact }) }, 'Карточка') : null,
        perm('call_out') ? h('button', { class: 'btn', type: 'button', onclick: () => dial(open) }, icon('call'), 'Позвонить') : null);
      const conv = h('div', { class: 'conv' });
      let day = '';
      for (const m of msgs) {
        const d = toDate(m.time);
        const k = d ? dayKey(d) : '';
        if (k !== day) {
          day = k;
          add(conv, h('div', { class: 'conv-day' }, fmtDay(m.time) === 'сегодня' ? 'Сегодня' : dateLong(m.time)));
        }
        const meta = h('small', { class: 'meta' }, dt('span', null, fmtTime(m.time)));
        if (m.dir === 'out') {
          add(meta, ' · ', smsSender(m.by));
          if (m.campaign) add(meta, ' · рассылка');
          if (m.status) add(meta, ' · ', SMS_STATUS[m.status] ? h('span', null, SMS_STATUS[m.status]) : dt('span', null, m.status));
        }
        add(conv, h('div', { class: 'msg ' + (m.dir === 'out' ? 'out' : 'in') }, dt('span', null, m.text), meta));
      }
      add(clear(pane), headRow, conv);
      if (perm('sms_send')) add(pane, composer(name));
      conv.scrollTop = conv.scrollHeight;
      if (msgs.some((m) => m.dir === 'in' && !m.read)) {
        POST('sms/read', { number: open }).then(() => loadThreads()).catch(() => {});
      }
    }
    function composer(name) {
      const area = h('textarea', { 'aria-label': orbT('Текст SMS') });
      const counter = h('small', { class: 'meta', translate: 'no' });
      const count = () => { counter.textContent = smsCounter(area.value); };
      const tpls = (O.me && O.me.templates) || [];
      const menu = tpls.length ? h('select', { 'aria-label': 'Шаблоны…', onchange: () => {
        const t = tpls[Number(menu.value)];
        menu.value = '';
        if (!t) return;
        area.value = String(t.text || '').replace(/\{name\}|\{имя\}|\{անուն\}/g, name || '');
        count();
        area.focus();
      } }, h('option', { value: '' }, 'Шаблоны…'), tpls.map((t, i) => h('option', { value: String(i), translate: 'no' }, t.name || t.text))) : null;
      const send = async () => {
        const text = area.value.trim();
        if (!text) return;
        btn.disabled = true;
        try {
          await POST('sms/send', { number: open, text });
          area.value = '';
          count();
          setTimeout(() => guard(async () => { await loadConv(); await loadThreads(); }), 500);
        } catch (e) {
          if (e.status !== 401) toast(errText(e), 'err');
        } finally {
          btn.disabled = false;
        }
      };
      area.addEventListener('input', count);
      area.addEventListener('keydown', (e) => { if (e.key === 'Enter' && e.ctrlKey) { e.preventDefault(); send(); } });
      const btn = h('button', { class: 'btn primary', type: 'button', onclick: send }, 'Отправить');
      return h('div', { class: 'composer' }, menu, area, h('div', { class: 'row' }, counter, h('span', { class: 'grow' }), btn));
    }
    O.hooks.sms = (m) => {
      guard(loadThreads);
      if (m && open && sameNumber(m.number, open)) guard(loadConv);
    };
    guard(loadConv);
    return loadThreads();
  },
};

// ---- Clients

const CLIENT_TABS = [['contacts', 'Клиенты'], ['orgs', 'Организации'], ['reminders', 'Напоминания']];

PAGES.clients = {
  title: 'Клиенты', icon: 'clients', perm: 'contacts',
  draw(box, params) {
    let tab = params.org ? 'orgs' : CLIENT_TABS.some(([k]) => k === params.tab) ? params.tab : 'contacts';
    let chosen = params.org || params.id || '';
    const tabs = h('div', { class: 'tabs', role: 'tablist' });
    const search = h('input', { type: 'search', placeholder: 'Поиск', 'aria-label': 'Поиск', oninput: () => {
      clearTimeout(search.timer);
      search.timer = setTimeout(() => guard(load), 250);
    } });
    const list = h('ul', { class: 'items' });
    const pane = h('div', { class: 'panel card-pane' });
    const newBtn = perm('contacts_edit') && hasCard() ? h('button', { class: 'btn primary', type: 'button', onclick: async () => {
      const saved = tab === 'orgs' ? await ClientCard.editOrg({}, cardOpts()) : await ClientCard.editContact({}, cardOpts());
      if (saved && saved.id) { chosen = saved.id; await load(); drawCard(); }
    } }, 'Новый') : null;
    const left = h('div', { class: 'panel' }, tabs, h('div', { class: 'row' }, search, newBtn), list);
    add(box, h('div', { class: 'cols list-left' }, left, pane));
    function drawTabs() {
      add(clear(tabs), CLIENT_TABS.map(([k, label]) => h('button', { class: 'tab' + (k === tab ? ' on' : ''), type: 'button', role: 'tab',
        'aria-selected': k === tab ? 'true' : 'false', onclick: () => { tab = k; chosen = ''; drawTabs(); guard(load); drawCard(); } }, label)));
      search.disabled = tab === 'reminders';
      if (newBtn) newBtn.hidden = tab === 'reminders';
    }
    async function load() {
      clear(list);
      if (tab === 'reminders') {
        list.hidden = true;
        if (hasCard() && ClientCard.remindersList) O.card = ClientCard.remindersList(pane, cardOpts());
        return;
      }
      list.hidden = false;
      const rows = await GET((tab === 'orgs' ? 'orgs' : 'contacts') + qs({ q: search.value.trim() }));
      clear(list);
      const shown = (Array.isArray(rows) ? rows : []).slice(0, 300);
      if (!shown.length) add(list, h('li', { class: 'muted' }, 'Ничего не найдено'));
      for (const r of shown) {
        const li = h('li', { class: r.id === chosen ? 'on' : '' },
          h('div', { class: 'grow' }, dt('div', null, (r.vip ? '★ ' : '') + (r.black ? '⛔ ' : '') + (r.name || '')),
            dt('small', { class: 'meta' }, tab === 'orgs' ? (r.phones || []).join(', ') : [(r.phones || [])[0], r.org_name || r.company].filter(Boolean).join(' · '))));
        li.addEventListener('click', () => {
          chosen = r.id;
          for (const x of list.children) x.classList.toggle('on', x === li);
          drawCard();
        });
        add(list, li);
      }
    }
    function drawCard() {
      if (tab === 'reminders') return;
      clear(pane);
      O.card = null;
      if (!chosen) { add(pane, h('div', { class: 'empty' }, 'Выберите клиента в списке')); return; }
      if (!hasCard()) return;
      O.card = tab === 'orgs' ? ClientCard.renderOrg(pane, chosen, cardOpts()) : ClientCard.render(pane, chosen, cardOpts());
    }
    drawTabs();
    drawCard();
    O.hooks.sms = (m) => { if (O.card && O.card.onSMS) O.card.onSMS(m); };
    return load();
  },
};

// ---- Tickets

PAGES.tickets = {
  title: 'Заявки', icon: 'tickets', perm: 'tickets',
  draw(box) {
    const pane = h('div', { class: 'panel' });
    add(box, pane);
    if (!hasCard() || !ClientCard.ticketsList) return;
    const list = ClientCard.ticketsList(pane, cardOpts());
    O.hooks.tickets = () => { if (list && list.reload) list.reload(); };
  },
};

// ---- Colleagues

PAGES.team = {
  title: 'Коллеги', icon: 'team', perm: 'colleagues',
  draw(box) {
    const tiles = h('div', { class: 'tiles' });
    add(box, tiles);
    let shown = '';
    function draw() {
      const list = O.snap.colleagues || [];
      const key = JSON.stringify([list, callView().status]);
      if (key === shown) return;
      shown = key;
      clear(tiles);
      if (!list.length) add(tiles, h('div', { class: 'empty' }, 'Коллег нет'));
      for (const c of list) {
        const mine = c.number === myExt();
        const tile = h('button', { class: 'tile', type: 'button', disabled: mine, onclick: () => {
          if (callView().status === 'talking') guard(() => Act.transfer(c.number));
          else dial(c.number);
        } },
        dt('div', { class: 'num' }, c.number),
        h('div', null, dt('span', null, c.name || ''), mine ? ' (вы)' : ''),
        h('div', { class: 'state' }, stateLamp(c)),
        h('div', { class: 'tags' }, c.app ? h('span', { class: 'tag' }, 'программа') : null, c.phone ? h('span', { class: 'tag' }, 'телефон') : null));
        const cell = h('div', { class: 'tile-cell' }, tile);
        if (!mine && perm('supervise') && c.state === 'talking') {
          add(cell, h('div', { class: 'sup' }, [['listen', 'Слушать'], ['whisper', 'Подсказать'], ['barge', 'Вмешаться']].map(([m, label]) =>
            h('button', { class: 'btn tiny', type: 'button', onclick: () => guard(() => Act.supervise(c.number, m)) }, label))));
        }
        add(tiles, cell);
      }
    }
    draw();
    O.hooks.state = draw;
  },
};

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
