// The panel's framework: element building, requests, dialogs, toasts, form pieces, pickers and the
// small algorithms every page shares. Data from the server or a form always goes into the page as
// text; only markup written here (icons) goes in as markup.
'use strict';

const S = {
  cfg: null,
  live: { modems: [], exts: [], calls: [], ips: [], queues: {}, today: {}, alerts: [] },
  page: '',
  log: [],
  desk: { ext: '' },
  alerts: [],
  alertsKey: '',
  alertsOpen: false,
  crmCounts: null,
  onLive: null,
  onLog: null,
  onTickets: null,
  onSMS: null,
};

// ---- Elements

// An address from data may only lead to http:, https: or a place of this panel: a script scheme
// never becomes a link.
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

function h(tag, attrs, ...kids) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v == null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'style' && typeof v === 'object') Object.assign(el.style, v);
      else if (k.startsWith('on')) {
        if (typeof v === 'function') el.addEventListener(k.slice(2).toLowerCase(), v);
      } else if (k === 'html') el.innerHTML = v;
      else if (k === 'value') el.value = v;
      else if (k === 'checked') el.checked = !!v;
      else if (k === 'href' || k === 'src' || k === 'action' || k === 'formaction') el.setAttribute(k, safeURL(v));
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  addKids(el, kids);
  return el;
}

function $(sel, root) { return (root || document).querySelector(sel); }
function clear(el) { while (el && el.firstChild) el.removeChild(el.firstChild); return el; }

const ICONS = {
  home: 'M3 11l9-7 9 7v9a1 1 0 0 1-1 1h-5v-6h-6v6H4a1 1 0 0 1-1-1z',
  journal: 'M5 4h11a3 3 0 0 1 3 3v13H8a3 3 0 0 1-3-3zM9 9h6M9 13h6',
  sms: 'M4 5h16v11H8l-4 4zM8 10h8',
  dial: 'M5 4h4l2 5-3 2a11 11 0 0 0 5 5l2-3 5 2v4a2 2 0 0 1-2 2A17 17 0 0 1 3 6a2 2 0 0 1 2-2z',
  clients: 'M9 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM2 21a7 7 0 0 1 14 0M16 3a4 4 0 0 1 0 8M22 21a7 7 0 0 0-4-6',
  inbound: 'M20 4L10 14M10 7v7h7M4 20h16',
  ivr: 'M4 4h16v16H4zM8 8h.01M12 8h.01M16 8h.01M8 12h.01M12 12h.01M16 12h.01M12 16h.01',
  group: 'M8 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM16 11a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM2 20a6 6 0 0 1 12 0M10 20a6 6 0 0 1 12 0',
  queue: 'M4 6h16M4 12h16M4 18h10',
  hours: 'M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18zM12 7v5l3 3',
  outbound: 'M10 14L20 4M13 4h7v7M4 20h16',
  modem: 'M5 9h14v10H5zM9 9V4M15 9V6M8 14h.01M12 14h.01',
  ext: 'M7 3h10v18H7zM11 18h2',
  sound: 'M4 9v6h4l5 4V5L8 9zM16 9a4 4 0 0 1 0 6M19 6a8 8 0 0 1 0 12',
  settings: 'M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM19 12a7 7 0 0 0-.1-1.2l2-1.6-2-3.4-2.4 1a7 7 0 0 0-2-1.2L14 3h-4l-.5 2.6a7 7 0 0 0-2 1.2l-2.4-1-2 3.4 2 1.6a7 7 0 0 0 0 2.4l-2 1.6 2 3.4 2.4-1a7 7 0 0 0 2 1.2L10 21h4l.5-2.6a7 7 0 0 0 2-1.2l2.4 1 2-3.4-2-1.6c.1-.4.1-.8.1-1.2z',
  play: 'M7 4l13 8-13 8z',
  plus: 'M12 5v14M5 12h14',
  download: 'M12 4v11M7 10l5 5 5-5M5 20h14',
  upload: 'M12 20V9M7 14l5-5 5 5M5 4h14',
  in: 'M19 5L5 19M5 10v9h9',
  out: 'M5 19L19 5M10 5h9v9',
  int: 'M4 9h14l-4-4M20 15H6l4 4',
  ticket: 'M4 7a2 2 0 0 0 2-2h12a2 2 0 0 0 2 2v3a2 2 0 0 0 0 4v3a2 2 0 0 0-2 2H6a2 2 0 0 0-2-2v-3a2 2 0 0 0 0-4z',
  headset: 'M4 14v-2a8 8 0 0 1 16 0v2M4 14h3v6H5a1 1 0 0 1-1-1zM20 14h-3v6h2a1 1 0 0 0 1-1zM17 20a4 4 0 0 1-4 2',
  mic: 'M12 3a3 3 0 0 0-3 3v6a3 3 0 0 0 6 0V6a3 3 0 0 0-3-3zM5 11a7 7 0 0 0 14 0M12 18v3',
};

function icon(name) {
  const d = ICONS[name] || '';
  return h('span', {
    class: 'ico',
    'aria-hidden': 'true',
    html: '<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.8" ' +
      'stroke-linecap="round" stroke-linejoin="round"><path d="' + d + '"/></svg>',
  });
}

// A new record id: 10 lower-case hexadecimal characters from 5 random bytes.
function newId() {
  const b = crypto.getRandomValues(new Uint8Array(5));
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

// ---- Requests

async function api(method, path, body, opts) {
  opts = opts || {};
  const init = { method, headers: { 'X-Orbalt': '1' }, credentials: 'same-origin' };
  if (body !== undefined && body !== null && method !== 'GET') {
    if (body instanceof FormData || opts.raw) init.body = body;
    else {
      init.body = JSON.stringify(body);
      init.headers['Content-Type'] = 'application/json';
    }
  }
  let res;
  try {
    res = await fetch('/api/' + path, init);
  } catch (e) {
    throw new Error('Orbalt не отвечает');
  }
  if (res.status === 401 && !opts.noLogin) {
    if (typeof showLogin === 'function') showLogin();
    throw new Error('нужен вход');
  }
  const type = res.headers.get('Content-Type') || '';
  let data;
  try {
    data = type.includes('json') ? await res.json() : await res.text();
  } catch (e) {
    data = null;
  }
  if (res.status < 200 || res.status > 299) {
    throw new Error((data && typeof data === 'object' && data.error) || 'ошибка ' + res.status);
  }
  return data;
}
function GET(path, opts) { return api('GET', path, undefined, opts); }
function POST(path, body, opts) { return api('POST', path, body === undefined ? {} : body, opts); }
function PUT(path, body, opts) { return api('PUT', path, body, opts); }
function DEL(path, opts) { return api('DELETE', path, undefined, opts); }

// The configuration as the pages expect it: every list and map present.
function normCfg(c) {
  c = c || {};
  for (const k of ['extensions', 'modems', 'modem_groups', 'groups', 'queues', 'ivrs', 'out_routes', 'sounds', 'templates']) {
    if (!Array.isArray(c[k])) c[k] = [];
  }
  for (const k of ['alerts', 'watch', 'lists']) {
    if (!c[k] || typeof c[k] !== 'object') c[k] = {};
  }
  c.hours = c.hours || {};
  if (!Array.isArray(c.hours.holidays)) c.hours.holidays = [];
  return c;
}

async function saveSection(section, data, okText) {
  const answer = await PUT('config/' + section, data);
  const restart = !!(answer && answer.restart);
  S.cfg = normCfg(await GET('config'));
  toast((okText || 'Сохранено') + (restart ? '. Новые порты заработают после перезапуска АТС.' : ''));
  return restart;
}

async function guard(op) {
  try {
    return await op();
  } catch (e) {
    const msg = (e && e.message) || String(e);
    if (msg !== 'нужен вход') toast(msg, 'err');
    return undefined;
  }
}

// ---- Messages and dialogs

function toast(content, kind, time) {
  const box = $('#toasts');
  if (!box) return null;
  const el = h('div', { class: 'toast' + (kind ? ' ' + kind : ''), role: 'status' }, content);
  box.append(el);
  const ms = time === undefined ? 3500 : time;
  if (ms > 0) setTimeout(() => el.remove(), ms);
  return el;
}

// The client card's dialogs count too.
function modalOpen() { return !!document.querySelector('.modal-back, .cc-back'); }

function modal(title, body, buttons, cls) {
  return new Promise((resolve) => {
    const back = h('div', { class: 'modal-back' });
    let done = false;
    // Escape closes only the dialog on top: the client card's own dialogs stack with these.
    const onKey = (e) => {
      if (e.key !== 'Escape') return;
      const all = document.querySelectorAll('.modal-back, .cc-back');
      if (all[all.length - 1] === back) close(null);
    };
    function close(v) {
      if (done) return;
      done = true;
      back.remove();
      document.removeEventListener('keydown', onKey);
      resolve(v);
    }
    const foot = h('div', { class: 'modal-foot' }, (buttons || []).map((b) => h('button', {
      class: 'btn' + (b.class ? ' ' + b.class : ''),
      type: 'button',
      onclick: async (ev) => {
        if (!b.action) return close(b.value === undefined ? null : b.value);
        const btn = ev.currentTarget;
        btn.disabled = true;
        let r;
        try {
          r = await b.action();
        } catch (e) {
          btn.disabled = false;
          if (e && e.message !== 'нужен вход') toast(e.message, 'err');
          return;  // a failed action keeps the dialog open
        }
        btn.disabled = false;
        if (r === false) return;
        close(r === undefined ? (b.value === undefined ? null : b.value) : r);
      },
    }, b.text)));
    const box = h('div', { class: 'modal' + (cls ? ' ' + cls : ''), role: 'dialog', 'aria-modal': 'true' },
      h('div', { class: 'modal-head' }, h('h3', null, title),
        h('button', { class: 'modal-x', type: 'button', 'aria-label': 'Закрыть', onclick: () => close(null) }, '×')),
      h('div', { class: 'modal-body' }, body),
      foot);
    back.append(box);
    back.addEventListener('mousedown', (e) => { if (e.target === back) close(null); });
    document.addEventListener('keydown', onKey);
    document.body.append(back);
    setTimeout(() => {
      const f = box.querySelector('.modal-body input, .modal-body select, .modal-body textarea');
      // Not away from a field the user (or a quick hand) has already gone into.
      if (f && !box.contains(document.activeElement)) f.focus();
    }, 30);
  });
}

async function confirmBox(textValue, button, danger) {
  const v = await modal('Подтверждение', h('p', null, textValue), [
    { text: 'Отмена', value: false },
    { text: button || 'Удалить', value: true, class: danger === false ? 'primary' : 'danger' },
  ]);
  return v === true;
}

// ---- Form pieces

function field(label, input, hint) {
  return h('label', { class: 'field' }, h('span', { class: 'lbl' }, label), input, hint ? h('small', { class: 'hint' }, hint) : null);
}
function text(value, attrs) { return h('input', Object.assign({ type: 'text', value: value == null ? '' : String(value) }, attrs || {})); }
function num(value, attrs) { return h('input', Object.assign({ type: 'number', value: value == null ? '' : String(value) }, attrs || {})); }
// A check box with its label; the box itself is `.input` of the label.
function check(checked, label, attrs) {
  const input = h('input', Object.assign({ type: 'checkbox', checked: !!checked }, attrs || {}));
  const el = h('label', { class: 'chk' }, input, ' ', label);
  el.input = input;
  return el;
}
// Options are [value, label] pairs, {value, label} records or plain texts.
function select(options, value, attrs) {
  const el = h('select', attrs || null);
  const values = [];
  for (const o of options || []) {
    const [v, l] = Array.isArray(o) ? o : (o && typeof o === 'object') ? [o.value, o.label] : [o, o];
    values.push(String(v));
    el.append(h('option', { value: String(v) }, l));
  }
  const want = value == null ? '' : String(value);
  el.value = values.includes(want) ? want : (values[0] || '');
  return el;
}
// Options naming people's data (extensions, lines, chats) are shown as written; only the empty
// choice is the panel's own text.
function dataOptions(sel) {
  for (const o of sel.options) if (o.value && o.value !== 'none') o.setAttribute('translate', 'no');
  return sel;
}
function intv(input) {
  const n = parseInt(input && input.value, 10);
  return Number.isNaN(n) ? 0 : n;
}

// ---- Labels

const STRATEGIES = {
  all: 'Все сразу',
  order: 'По порядку',
  roundrobin: 'По кругу',
  leastrecent: 'Кто дольше без звонка',
  fewest: 'Кто меньше говорил',
};
const RESULT = {
  answered: ['отвечен', 'ok'],
  missed: ['пропущен', 'err'],
  abandoned: ['сброшен', 'err'],
  busy: ['занято', 'warn'],
  noanswer: ['нет ответа', 'warn'],
  failed: ['ошибка', 'err'],
  blocked: ['заблокирован', 'mute'],
  afterhours: ['нерабочее время', 'mute'],
  ivr: ['сообщение', 'info'],
  rejected: ['отклонён', 'mute'],
  cancelled: ['отменён', 'mute'],
};
const DIRS = { in: 'входящий', out: 'исходящий', internal: 'внутренний' };
const STATE_RU = {
  draft: ['черновик', 'mute'],
  running: ['идёт', 'ok'],
  paused: ['на паузе', 'warn'],
  stopped: ['остановлена', 'err'],
  done: ['завершена', 'info'],
};

function badge(label, kind) { return h('span', { class: 'badge ' + (kind || '') }, label); }
function resultBadge(r) { const x = RESULT[r]; return x ? badge(x[0], x[1]) : badge(r || '', ''); }
function stateBadge(s) { const x = STATE_RU[s]; return x ? badge(x[0], x[1]) : badge(s || '', ''); }

// ---- Options from the configuration

function soundOptions(withNone) {
  const out = withNone ? [['', withNone === true ? '— нет —' : withNone]] : [];
  for (const s of (S.cfg && S.cfg.sounds) || []) out.push([s.id, s.name || s.id]);
  return out;
}
function extOptions(withNone) {
  const out = withNone ? [['', withNone === true ? '— нет —' : withNone]] : [];
  for (const e of (S.cfg && S.cfg.extensions) || []) out.push([e.number, e.name ? e.number + ' · ' + e.name : e.number]);
  return out;
}
// What to do when the exchange sees no modem at all: the dashboard and the lines page say it.
const MODEM_ADVICE = [
  'Если модем вставлен: команда «ls /dev/ttyUSB*» должна показать его порты. Если их нет — модем не переключён в режим модема: установите пакет usb-modeswitch и вставьте модем снова.',
  'Закройте другие программы, которые работают с модемом (например, ModemManager), — они занимают порты.',
];
function modemName(imei) {
  const card = (S.live.modems || []).find((m) => m.imei === imei);
  if (card && card.name) return card.name;
  const conf = ((S.cfg && S.cfg.modems) || []).find((m) => m.imei === imei);
  if (conf && conf.name) return conf.name;
  return 'Модем …' + String(imei || '').slice(-4);
}
function isTrunkID(id) { return /^99\d{15}$/.test(String(id || '')); }

const DEST_TYPES = [
  ['', 'Все телефоны'], ['ext', 'Внутренний номер'], ['group', 'Группа'], ['queue', 'Очередь'],
  ['ivr', 'Голосовое меню'], ['play', 'Проиграть звук и положить трубку'], ['hangup', 'Положить трубку'],
];
function destChoices(type, skip) {
  const c = S.cfg || normCfg({});
  if (type === 'ext') return extOptions(false);
  if (type === 'group') return c.groups.map((g) => [g.id, g.name || g.number || g.id]);
  if (type === 'queue') return c.queues.map((q) => [q.id, q.name || q.number || q.id]);
  if (type === 'ivr') return c.ivrs.filter((m) => !skip || m.id !== skip).map((m) => [m.id, m.name || m.id]);
  if (type === 'play') return soundOptions(false);
  return null;
}
// A destination picker; `.value()` gives {type, id}. opts: {none: with "none", noAll: without all
// phones, empty: the label of the empty destination in place of all phones, skip: a voice menu
// left out of the choices (the menu being edited)}.
function destPicker(dest, opts) {
  opts = opts || {};
  dest = dest || { type: opts.noAll ? 'ext' : '', id: '' };
  let types = DEST_TYPES.filter((t) => !(opts.noAll && t[0] === ''));
  if (opts.empty) types = [['', opts.empty]].concat(types.filter((t) => t[0] !== '' && t[1] !== opts.empty));
  if (opts.none) types = [['none', 'Ничего']].concat(types);
  const typeSel = select(types, dest.type);
  const box = h('span', { class: 'dest-id' });
  let idSel = null;
  const fill = (id) => {
    clear(box);
    const choices = destChoices(typeSel.value, opts.skip);
    idSel = choices ? select(choices, id) : null;
    if (idSel) box.append(idSel);
  };
  typeSel.addEventListener('change', () => fill(''));
  fill(dest.id);
  const el = h('span', { class: 'dest' }, typeSel, box);
  el.value = () => ({ type: typeSel.value, id: idSel ? idSel.value : '' });
  return el;
}
function destText(d) {
  if (!d) return '';
  const c = S.cfg || normCfg({});
  const name = (list, id) => { const x = list.find((r) => r.id === id); return x ? (x.name || x.number || id) : id; };
  switch (d.type) {
    case '': case undefined: return 'Все телефоны';
    case 'ext': return 'Внутренний ' + d.id;
    case 'group': return 'Группа «' + name(c.groups, d.id) + '»';
    case 'queue': return 'Очередь «' + name(c.queues, d.id) + '»';
    case 'ivr': return 'Меню «' + name(c.ivrs, d.id) + '»';
    case 'play': return 'Звук «' + name(c.sounds, d.id) + '», затем отбой';
    case 'hangup': return 'Положить трубку';
    case 'none': return 'Ничего';
    default: return d.type;
  }
}

// An ordered check list of extensions; `.value()` gives the ticked numbers in order.
function membersPicker(selected) {
  const order = (selected || []).slice();
  for (const e of (S.cfg && S.cfg.extensions) || []) if (!order.includes(e.number)) order.push(e.number);
  const ticked = new Set(selected || []);
  const list = h('div', { class: 'members' });
  const draw = () => {
    clear(list);
    order.forEach((n, i) => {
      const e = ((S.cfg && S.cfg.extensions) || []).find((x) => x.number === n);
      const c = check(ticked.has(n), n + (e && e.name ? ' · ' + e.name : ''));
      c.input.addEventListener('change', () => { if (c.input.checked) ticked.add(n); else ticked.delete(n); });
      const move = (d) => { const j = i + d; if (j < 0 || j >= order.length) return; [order[i], order[j]] = [order[j], order[i]]; draw(); };
      list.append(h('div', { class: 'member' }, c,
        h('button', { class: 'btn tiny', type: 'button', title: 'Выше', onclick: () => move(-1) }, '↑'),
        h('button', { class: 'btn tiny', type: 'button', title: 'Ниже', onclick: () => move(1) }, '↓')));
    });
  };
  draw();
  list.value = () => order.filter((n) => ticked.has(n));
  return list;
}

// A check list of lines; `.value()` gives the ticked ids.
function modemPicker(selected, withGroups, noSIP) {
  const chosen = new Set(selected || []);
  const rows = [];
  const seen = new Set();
  for (const m of S.live.modems || []) { seen.add(m.imei); rows.push([m.imei, m.name]); }
  for (const m of (S.cfg && S.cfg.modems) || []) if (!seen.has(m.imei)) rows.push([m.imei, m.name]);
  const boxes = [];
  const list = h('div', { class: 'checklist' });
  for (const [id, name] of rows) {
    const sip = isTrunkID(id);
    if (sip && noSIP) continue;
    const c = check(chosen.has(id), (name || modemName(id)) + (sip ? ' · SIP' : ''));
    c.setAttribute('translate', 'no');
    c.input.value = id;
    boxes.push(c.input);
    list.append(c);
  }
  if (withGroups) {
    for (const g of (S.cfg && S.cfg.modem_groups) || []) {
      const v = 'group:' + g.id;
      const c = check(chosen.has(v), 'Группа «' + (g.name || g.id) + '»');
      c.input.value = v;
      boxes.push(c.input);
      list.append(c);
    }
  }
  list.value = () => boxes.filter((b) => b.checked).map((b) => b.value);
  return list;
}

let playing = null;
function playSound(id) {
  if (playing) { playing.pause(); playing = null; }
  playing = new Audio('/api/sounds/' + encodeURIComponent(id));
  playing.play().catch(() => {});
  return playing;
}
function soundPicker(value, withNone) {
  const sel = select(soundOptions(withNone), value);
  const el = h('span', { class: 'sound-pick' }, sel,
    h('button', { class: 'btn tiny', type: 'button', title: 'Прослушать', onclick: () => { if (sel.value) playSound(sel.value); } }, icon('play')));
  el.value = () => sel.value;
  el.select = sel;
  return el;
}

// ---- Time

function toDate(t) { return t instanceof Date ? t : new Date(t); }
function none(t) { const d = toDate(t); return !t || Number.isNaN(d.getTime()) || d.getFullYear() < 2000; }
function pad(n) { return String(n).padStart(2, '0'); }
function fmtTime(t) { if (none(t)) return ''; const d = toDate(t); return pad(d.getHours()) + ':' + pad(d.getMinutes()); }
function fmtDateTime(t) { if (none(t)) return ''; const d = toDate(t); return pad(d.getDate()) + '.' + pad(d.getMonth() + 1) + ' ' + fmtTime(d); }
function fmtDur(sec) {
  sec = Math.max(0, Math.floor(sec || 0));
  const hh = Math.floor(sec / 3600), mm = Math.floor((sec % 3600) / 60), ss = sec % 60;
  return hh > 0 ? hh + ':' + pad(mm) + ':' + pad(ss) : mm + ':' + pad(ss);
}
function since(t, now) {
  if (none(t)) return '';
  const base = now ? toDate(now) : (S.live && S.live.time ? new Date(S.live.time) : new Date());
  return fmtDur((base - toDate(t)) / 1000);
}
function isoDay(d) { d = d ? toDate(d) : new Date(); return d.getFullYear() + '-' + pad(d.getMonth() + 1) + '-' + pad(d.getDate()); }
function dayAgo(n) { const d = new Date(); d.setDate(d.getDate() - n); return isoDay(d); }

function bars(n) {
  const el = h('span', { class: 'bars', title: n + '/5' });
  for (let i = 1; i <= 5; i++) el.append(h('i', { class: i <= n ? 'on' : '', style: { height: (3 + i * 2) + 'px' } }));
  return el;
}

// ---- SMS counter

const GSM7 = '@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà';
const GSM7_EXT = '\f^{}\\[~]|€';
function smsParts(s) {
  s = String(s || '');
  let septets = 0, units = 0, ucs2 = false;
  for (const ch of s) {
    units += ch.codePointAt(0) > 0xffff ? 2 : 1;
    if (ucs2) continue;
    if (GSM7.includes(ch)) septets += 1;
    else if (GSM7_EXT.includes(ch)) septets += 2;
    else ucs2 = true;
  }
  if (ucs2) return { count: units, parts: units <= 70 ? 1 : Math.ceil(units / 67), ucs2: true };
  return { count: septets, parts: septets <= 160 ? 1 : Math.ceil(septets / 153), ucs2: false };
}

// ---- Sound conversion

async function toWav8k(bytes) {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  const ctx = new Ctx();
  let decoded;
  try {
    decoded = await ctx.decodeAudioData(bytes instanceof ArrayBuffer ? bytes.slice(0) : bytes);
  } finally {
    if (ctx.close) ctx.close().catch(() => {});
  }
  const length = Math.max(1, Math.ceil(decoded.duration * 8000));
  const off = new OfflineAudioContext(1, length, 8000);
  const src = off.createBufferSource();
  src.buffer = decoded;
  src.connect(off.destination);
  src.start();
  const rendered = await off.startRendering();
  const samples = rendered.getChannelData(0);
  let peak = 0;
  for (let i = 0; i < samples.length; i++) peak = Math.max(peak, Math.abs(samples[i]));
  const gain = peak > 0 ? Math.min(4, 0.89 / peak) : 1;
  const data = samples.length * 2;
  const buf = new ArrayBuffer(44 + data);
  const v = new DataView(buf);
  const str = (at, s) => { for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
  str(0, 'RIFF'); v.setUint32(4, 36 + data, true); str(8, 'WAVEfmt ');
  v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
  v.setUint32(24, 8000, true); v.setUint32(28, 16000, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
  str(36, 'data'); v.setUint32(40, data, true);
  for (let i = 0; i < samples.length; i++) {
    const x = Math.max(-1, Math.min(1, samples[i] * gain));
    v.setInt16(44 + i * 2, Math.round(x * 32767), true);
  }
  return { wav: new Uint8Array(buf), seconds: decoded.duration, gain };
}

// ---- Spreadsheet source

function pickFile(accept) {
  return new Promise((resolve) => {
    const input = h('input', { type: 'file', accept: accept || '', style: { display: 'none' } });
    input.addEventListener('change', () => { resolve(input.files && input.files[0] ? input.files[0] : null); input.remove(); });
    document.body.append(input);
    input.click();
  });
}

// A, B, ... Z, AA, AB, ... for the column at index i (from 0).
function colLetter(i) {
  let s = '';
  for (let n = i + 1; n > 0; n = Math.floor((n - 1) / 26)) s = String.fromCharCode(65 + ((n - 1) % 26)) + s;
  return s;
}

// The column with the most cells of at least 8 digits among rows 2 to 8; the first on a tie or
// when none has any.
function guessCol(rows) {
  const counts = [];
  for (const row of (rows || []).slice(1, 8)) {
    (row || []).forEach((cell, i) => {
      const digits = String(cell == null ? '' : cell).replace(/\D/g, '').length;
      if (digits >= 8) counts[i] = (counts[i] || 0) + 1;
    });
  }
  let best = 0;
  for (let i = 0; i < counts.length; i++) if ((counts[i] || 0) > (counts[best] || 0)) best = i;
  return best;
}

function skippedText(skipped) {
  const pairs = Object.entries(skipped || {}).filter(([, n]) => n > 0);
  if (!pairs.length) return '';
  return ' Пропущено — ' + pairs.map(([r, n]) => r + ': ' + n).join(', ') + '.';
}

// The chooser of a list source; `.value()` gives {token, sheet (its index), header, number_col} or null,
// `.columns()` the column names and `.firstRow()` the first data row. With `fileOnly` it offers no
// list from the client base (the imports, which fill that base).
function listChooser(opts) {
  let src = null;
  const state = { sheet: 0, header: true, col: 0 };
  const info = h('div', { class: 'chooser-info' });
  const preview = h('div', { class: 'chooser-preview' });
  const headerBox = check(true, 'Первая строка — заголовки');
  headerBox.input.addEventListener('change', () => { state.header = headerBox.input.checked; draw(); });
  const sheetBox = h('span');
  const sheet = () => (src && src.sheets && src.sheets[state.sheet]) || { name: '', rows: [], total: 0 };
  const names = () => {
    const rows = sheet().rows || [];
    const width = Math.max(0, ...rows.map((r) => (r || []).length));
    const out = [];
    for (let i = 0; i < width; i++) out.push(state.header && rows[0] && rows[0][i] ? String(rows[0][i]) : colLetter(i));
    return out;
  };
  function draw() {
    clear(info); clear(preview); clear(sheetBox);
    if (!src) return;
    info.append(h('b', { translate: 'no' }, src.file || ''), ' · ', 'строк: ', String(sheet().total || 0));
    if ((src.sheets || []).length > 1) {
      const sel = select(src.sheets.map((s, i) => [i, s.name]), state.sheet);
      sel.addEventListener('change', () => { state.sheet = +sel.value; state.col = guessCol(sheet().rows); draw(); });
      sheetBox.append(sel);
    }
    const rows = sheet().rows || [];
    const cols = names();
    const table = h('table', { class: 'tbl small', translate: 'no' });
    table.append(h('tr', null, cols.map((c, i) => h('th', { class: i === state.col ? 'chosen' : '', onclick: () => { state.col = i; draw(); } }, c))));
    for (const row of rows.slice(state.header ? 1 : 0, 6)) {
      table.append(h('tr', null, cols.map((_, i) => h('td', { class: i === state.col ? 'chosen' : '' }, row && row[i] != null ? String(row[i]) : ''))));
    }
    preview.append(table);
  }
  const take = (answer) => { src = answer; state.sheet = 0; state.col = guessCol(sheet().rows); draw(); };
  const fromFile = h('button', { class: 'btn', type: 'button', onclick: () => guard(async () => {
    const f = await pickFile('.xlsx,.csv');
    if (!f) return;
    const form = new FormData();
    form.append('file', f, f.name);
    take(await POST('upload', form));
  }) }, icon('upload'), ' Выбрать файл Excel или CSV');
  const fromBase = h('button', { class: 'btn', type: 'button', onclick: () => guard(async () => {
    const tag = text(''), manager = select(extOptions('— любой —'), ''), vip = check(false, 'Только VIP');
    const ok = await modal('Из базы клиентов', [field('Метка', tag), field('Менеджер', manager), vip], [
      { text: 'Отмена', value: false }, { text: 'Выбрать', value: true, class: 'primary' }]);
    if (!ok) return;
    take(await POST('contacts/as-list', { tag: tag.value.trim(), manager: manager.value, vip: vip.input.checked }));
  }) }, 'Из базы клиентов');
  const el = h('div', { class: 'chooser' }, h('div', { class: 'row' }, fromFile, opts && opts.fileOnly ? null : fromBase, sheetBox, headerBox), info, preview);
  el.value = () => (src ? { token: src.token, sheet: state.sheet, header: state.header, number_col: state.col } : null);
  el.columns = () => names();
  el.firstRow = () => { const rows = sheet().rows || []; return rows[state.header ? 1 : 0] || []; };
  return el;
}

// The campaign's time window; `.value()` gives {start_at, hour_from, hour_to}.
function windowFields(w) {
  w = w || {};
  const start = h('input', { type: 'datetime-local' });
  if (w.start_at && !none(w.start_at)) {
    const d = new Date(w.start_at);
    start.value = isoDay(d) + 'T' + fmtTime(d);
  }
  const from = h('input', { type: 'time', value: w.hour_from || '10:00' });
  const to = h('input', { type: 'time', value: w.hour_to || '20:00' });
  const el = h('div', { class: 'window' }, field('Начать не раньше', start),
    field('Разрешённое время', h('span', { class: 'row' }, from, ' — ', to)));
  el.value = () => ({
    start_at: start.value ? new Date(start.value).toISOString() : '0001-01-01T00:00:00Z',
    hour_from: from.value || '10:00',
    hour_to: to.value || '20:00',
  });
  return el;
}

function progressBar(done, total) {
  const pct = total > 0 ? Math.min(100, Math.round((done * 100) / total)) : 0;
  return h('div', { class: 'progress', title: done + ' / ' + total }, h('i', { style: { width: pct + '%' } }), h('span', null, pct + '%'));
}

async function copyText(s) {
  try {
    await navigator.clipboard.writeText(String(s));
  } catch (e) {
    const t = h('textarea', { style: { position: 'fixed', opacity: '0' } });
    t.value = String(s);
    document.body.append(t);
    t.select();
    document.execCommand('copy');
    t.remove();
  }
  toast('Скопировано');
}

// ---- Page tabs

// A row of tabs over one pane: picking a tab builds its pane afresh through `show(id, pane)`,
// without changing the address. `tabs` are [id, title] pairs; `.pick(id)` picks one (an unknown
// id the first), and the caller picks the first shown once the bar is in the page.
function tabBar(tabs, show) {
  const bar = h('div', { class: 'tabs', role: 'tablist' });
  const pane = h('div', { class: 'tab-pane' });
  const links = {};
  let shown = null;
  const pick = (id) => {
    if (!links[id]) id = tabs[0][0];
    shown = id;
    for (const [k] of tabs) links[k].classList.toggle('active', k === id);
    pane.dataset.tab = id;
    const r = show(id, clear(pane));
    if (r && typeof r.catch === 'function') r.catch((e) => { if (e && e.message !== 'нужен вход') toast(e.message, 'err'); });
  };
  for (const [id, title] of tabs) {
    links[id] = h('a', { href: '#', role: 'tab', 'data-tab': id, onclick: (e) => { e.preventDefault(); pick(id); } }, title);
    bar.append(links[id]);
  }
  const el = h('div', { class: 'tabbed' }, bar, pane);
  el.pick = pick;
  el.link = (id) => links[id];
  el.current = () => shown;
  el.pane = pane;
  return el;
}

// Runs `fn` once the input has been quiet for `ms`.
function debounced(fn, ms) {
  let timer = 0;
  return (...args) => { clearTimeout(timer); timer = setTimeout(() => fn(...args), ms); };
}

function downloadLink(href, name, label) {
  return h('a', { class: 'btn', href, download: name }, icon('download'), ' ', label);
}
