// The client card: contact and organisation cards with their panes, the edit forms, tickets,
// reminders and duplicates. Both web applications load it; each hands every function an options
// record with its own request functions, so the same code serves the panel under "/api/" and an
// operator under "/api/op/". Data always goes into the page as text nodes marked translate="no";
// markup is never built from strings.
(function () {
  'use strict';

  // ---- Elements

  function addKids(node, kids) {
    for (const k of kids) {
      if (k == null || k === false) continue;
      if (Array.isArray(k)) addKids(node, k);
      else if (k instanceof Node) node.append(k);
      else node.append(document.createTextNode(String(k)));
    }
  }

  // Handlers come only from code: an attribute beginning with "on" must be a function.
  function el(tag, attrs, ...kids) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v == null || v === false) continue;
      if (k.startsWith('on')) {
        if (typeof v === 'function') node.addEventListener(k.slice(2).toLowerCase(), v);
      } else if (k === 'class') node.className = v;
      else if (k === 'style' && typeof v === 'object') Object.assign(node.style, v);
      else if (k === 'value') node.value = v;
      else if (k === 'checked') node.checked = !!v;
      else if (k === 'translate') node.setAttribute('translate', v === true ? 'yes' : String(v));
      else node.setAttribute(k, v === true ? '' : String(v));
    }
    addKids(node, kids);
    return node;
  }

  // Text that people wrote: never translated.
  function data(tag, attrs, value) {
    return el(tag, Object.assign({ translate: 'no' }, attrs || {}), value == null ? '' : String(value));
  }

  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); return node; }

  const ICONS = {
    in: 'M19 5L5 19M5 10v9h9',
    out: 'M5 19L19 5M10 5h9v9',
    int: 'M4 9h14l-4-4M20 15H6l4 4',
    phone: 'M5 4h4l2 5-3 2a11 11 0 0 0 5 5l2-3 5 2v4a2 2 0 0 1-2 2A17 17 0 0 1 3 6a2 2 0 0 1 2-2z',
    sms: 'M4 5h16v11H8l-4 4zM8 10h8',
    clip: 'M20 11l-8.5 8.5a5 5 0 0 1-7-7L13 4a3.5 3.5 0 0 1 5 5l-8.5 8.5a2 2 0 0 1-3-3L14 7',
    file: 'M6 3h8l5 5v13H6zM14 3v5h5',
    send: 'M4 12l16-8-6 16-3-7zM11 13l9-9',
    trash: 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
    edit: 'M4 20h4L19 9l-4-4L4 16zM13 7l4 4',
    pin: 'M12 21s-7-6.5-7-12a7 7 0 0 1 14 0c0 5.5-7 12-7 12zM12 11a2 2 0 1 0 0-4 2 2 0 0 0 0 4z',
    mail: 'M3 6h18v12H3zM3 7l9 6 9-6',
    org: 'M4 21V5l8-3v19M12 8h8v13M4 21h16M8 8h.01M8 12h.01M8 16h.01M16 12h.01M16 16h.01',
    plus: 'M12 5v14M5 12h14',
    ticket: 'M4 7a2 2 0 0 0 2-2h12a2 2 0 0 0 2 2v3a2 2 0 0 0 0 4v3a2 2 0 0 0-2 2H6a2 2 0 0 0-2-2v-3a2 2 0 0 0 0-4z',
    bell: 'M6 16V11a6 6 0 0 1 12 0v5l2 2H4zM10 20a2 2 0 0 0 4 0',
    cake: 'M4 21h16M5 21v-7h14v7M5 16c2 1.5 3.5 1.5 5 0 1.5 1.5 3 1.5 4.5 0 1.5 1.5 3 1.5 4.5 0M12 14v-4M12 7a1 1 0 0 0 1-1c0-1-1-2.5-1-2.5S11 5 11 6a1 1 0 0 0 1 1z',
    user: 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zM4 21a8 8 0 0 1 16 0',
    x: 'M6 6l12 12M18 6L6 18',
    link: 'M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1',
  };

  const SVG = 'http://www.w3.org/2000/svg';
  function ico(name) {
    const svg = document.createElementNS(SVG, 'svg');
    for (const [k, v] of Object.entries({
      viewBox: '0 0 24 24', width: '16', height: '16', fill: 'none', stroke: 'currentColor', 'stroke-width': '1.8',
      'stroke-linecap': 'round', 'stroke-linejoin': 'round', class: 'cc-ico', 'aria-hidden': 'true',
    })) svg.setAttribute(k, v);
    const p = document.createElementNS(SVG, 'path');
    p.setAttribute('d', ICONS[name] || '');
    svg.append(p);
    return svg;
  }

  // A path segment or query value taken from data.
  const enc = (v) => encodeURIComponent(String(v == null ? '' : v));

  function say(opts, text, kind) {
    if (opts && typeof opts.toast === 'function') opts.toast(text, kind);
    else window.alert(text);
  }
  function errText(e) { return (e && e.message) || String(e); }

  // ---- Labels

  const RESULTS = {
    answered: ['отвечен', 'ok'], missed: ['пропущен', 'bad'], abandoned: ['сбросил', 'bad'], busy: ['занято', 'warn'],
    noanswer: ['нет ответа', 'warn'], failed: ['не прошёл', 'bad'], blocked: ['заблокирован', ''],
    afterhours: ['нерабочее время', ''], ivr: ['сообщение', ''], cancelled: ['отменён', ''], rejected: ['отклонён', ''],
  };
  const SMS_STATUS = { queued: 'в очереди', sent: 'отправлено', delivered: 'доставлено', failed: 'не доставлено', error: 'ошибка' };
  const PRIO = {
    critical: { label: 'Критический', cls: 'crit' },
    high: { label: 'Высокий', cls: 'high' },
    medium: { label: 'Средний', cls: 'med' },
    low: { label: 'Низкий', cls: 'low' },
  };
  const STATUS = { new: 'Новое', work: 'В работе', done: 'Решено' };

  function resultLabel(r) {
    const l = RESULTS[r];
    return el('span', { class: 'cc-label' + (l && l[1] ? ' cc-' + l[1] : '') }, l ? l[0] : r || '');
  }
  function prioLabel(p) {
    const l = PRIO[p];
    return el('span', { class: 'cc-label' + (l ? ' cc-' + l.cls : '') }, l ? l.label : p || '');
  }
  function statusText(s) { return STATUS[s] || s || ''; }

  // ---- Formats

  const two = (n) => (n < 10 ? '0' : '') + n;
  const isUnset = (t) => !t || String(t).startsWith('0001');
  function dateOf(t) { return t instanceof Date ? t : new Date(t); }
  function fmtDateTime(t) {
    if (isUnset(t)) return '';
    const d = dateOf(t);
    return two(d.getDate()) + '.' + two(d.getMonth() + 1) + '.' + d.getFullYear() + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function fmtShort(t) {
    if (isUnset(t)) return '';
    const d = dateOf(t);
    return two(d.getDate()) + '.' + two(d.getMonth() + 1) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }
  function fmtTime(t) {
    if (isUnset(t)) return '';
    const d = dateOf(t);
    return two(d.getHours()) + ':' + two(d.getMinutes());
  }
  // Stored dates: YYYY-MM-DD with an optional " HH:MM"; a birthday without year "--MM-DD" shows
  // day and month.
  function fmtStored(s) {
    s = String(s || '');
    const noYear = /^--(\d\d)-(\d\d)$/.exec(s);
    if (noYear) return noYear[2] + '.' + noYear[1];
    if (s.length < 10) return s;
    const out = s.slice(8, 10) + '.' + s.slice(5, 7) + '.' + s.slice(0, 4);
    const rest = s.slice(10).trim();
    return rest ? out + ' ' + rest : out;
  }
  function localDay(d) { return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()); }
  function localInput(d) { return localDay(d) + 'T' + two(d.getHours()) + ':' + two(d.getMinutes()); }
  function dayHeading(t) {
    const d = dateOf(t);
    const now = new Date();
    if (localDay(d) === localDay(now)) return 'Сегодня';
    const y = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
    if (localDay(d) === localDay(y)) return 'Вчера';
    const year = d.getFullYear() !== now.getFullYear();
    if (typeof window.orbDate === 'function') return window.orbDate(d, { year });
    return d.toLocaleDateString('ru-RU', year ? { day: 'numeric', month: 'long', year: 'numeric' } : { day: 'numeric', month: 'long' });
  }
  function fmtDur(sec) {
    sec = Math.max(0, Math.floor(Number(sec) || 0));
    const h = Math.floor(sec / 3600), m = Math.floor((sec % 3600) / 60), s = sec % 60;
    return h > 0 ? h + ':' + two(m) + ':' + two(s) : m + ':' + two(s);
  }
  function fmtSize(n) {
    n = Number(n) || 0;
    if (n > 1048576) return (n / 1048576).toFixed(1) + ' МБ';
    return Math.max(1, Math.round(n / 1024)) + ' КБ';
  }
  function byName(by) {
    const b = String(by || '');
    if (b === '' || b === 'admin' || b === 'администратор') return 'администратор';
    if (b === 'система') return 'система';
    return 'оператор ' + b;  // one text: translated as a whole
  }
  function staffName(meta, num) {
    if (!num) return '';
    const s = ((meta && meta.staff) || []).find((x) => x.number === num);
    return s && s.name ? num + ' ' + s.name : num;
  }
  function staffSelect(meta, value) {
    const sel = el('select', { class: 'cc-input' },
      el('option', { value: '' }, '— не назначен —'),
      ((meta && meta.staff) || []).map((s) => el('option', { value: s.number, translate: 'no' }, s.number + ' — ' + (s.name || ''))));
    if (value && !Array.from(sel.options).some((o) => o.value === value)) sel.append(el('option', { value, translate: 'no' }, value));
    sel.value = value || '';
    return sel;
  }
  function money(v) {
    const n = Number(v) || 0;
    return n.toLocaleString(window.orbLocale || 'ru-RU', { maximumFractionDigits: 2 });
  }

  // ---- Numbers, messengers and SMS lengths

  // The international digits of a number, without "+".
  function intl(number, country) {
    const s = String(number == null ? '' : number).replace(/[^\d+]/g, '');
    if (s.startsWith('+')) return s.replace(/\D/g, '');
    let d = s.replace(/\D/g, '');
    if (d.startsWith('00')) d = d.slice(2);
    const cc = String(country || '').replace(/\D/g, '');
    if (!cc) return d;
    if (d.startsWith(cc) && d.length > 9) return d;
    if (d.startsWith('0')) return cc + d.slice(1);
    if (d.length <= 8) return cc + d;
    return d;
  }

  function isPhone(v) {
    const s = String(v || '').trim();
    return /^[+\d][\d\s\-()]{5,}/.test(s) && s.replace(/\D/g, '').length >= 7;
  }

  function messengerURL(def, value, country) {
    if (!def) return '';
    const v = String(value == null ? '' : value).trim();
    let url;
    if (isPhone(v) && def.phone_url) {
      url = def.phone_url.split('{phone}').join(intl(v, country));
    } else if (def.user_url) {
      const user = encodeURIComponent(v.replace(/^@/, '')).replace(/%40/g, '@');
      url = def.user_url.split('{user}').join(user).split('{phone}').join(intl(v, country));
    } else {
      return '';
    }
    return url.split('{value}').join(encodeURIComponent(v));
  }

  function messengerDef(opts, type) {
    const meta = (opts && opts.meta) || {};
    return ((meta.messengers || []).find((d) => d.id === type)) ||
      (((opts && opts.all_messengers) || []).find((d) => d.id === type)) || null;
  }

  function messengerChip(m, opts) {
    const def = messengerDef(opts, m.type);
    const country = ((opts && opts.meta) || {}).country || '';
    const url = messengerURL(def, m.value, country);
    const badge = el('span', { class: 'cc-badge', style: { background: (def && def.color) || '#667' } }, (def && def.short) || '?');
    const kids = [badge, data('span', { class: 'cc-chip-v' }, m.value), m.label ? data('span', { class: 'cc-chip-l' }, '(' + m.label + ')') : null];
    if (!url) return el('span', { class: 'cc-chip', title: def ? def.name : m.type }, kids);
    const web = /^https?:/i.test(url);
    return el('a', {
      class: 'cc-chip', href: url, title: 'Написать в ' + (def ? def.name : ''),
      target: web ? '_blank' : null, rel: web ? 'noopener noreferrer' : null,
    }, kids);
  }

  // The GSM 7-bit default alphabet; the extension characters take two septets.
  const GSM = '@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !"#¤%&\'()*+,-./0123456789:;<=>?¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà';
  const GSM_EXT = '\f^{}\\[~]|€';
  function parts(text) {
    const t = String(text == null ? '' : text);
    let septets = 0, gsm = true;
    for (const ch of t) {
      if (GSM.includes(ch)) septets += 1;
      else if (GSM_EXT.includes(ch)) septets += 2;
      else { gsm = false; break; }
    }
    const chars = gsm ? septets : t.length;
    const one = gsm ? 160 : 70, many = gsm ? 153 : 67;
    const n = chars === 0 ? 0 : chars <= one ? 1 : Math.ceil(chars / many);
    return { chars, parts: n, max: n <= 1 ? one : n * many, unicode: !gsm };
  }
  function partsText(text) {
    const p = parts(text);
    if (!p.chars) return '';
    return p.chars + '/' + p.max + ' · ' + p.parts + ' SMS' + (p.unicode ? ' · кириллица' : '');
  }

  // ---- Reference data

  const pendingMeta = new WeakMap();
  function emptyMeta() { return { messengers: [], staff: [], tags: [], country: '' }; }
  function getMeta(opts) {
    if (opts.meta) return Promise.resolve(opts.meta);
    if (pendingMeta.has(opts)) return pendingMeta.get(opts);
    const p = opts.api.get('crm/meta').then((m) => m || emptyMeta(), () => emptyMeta()).then((m) => {
      for (const k of ['messengers', 'staff', 'tags']) if (!Array.isArray(m[k])) m[k] = [];
      if (!m.due_hours || typeof m.due_hours !== 'object') m.due_hours = {};
      opts.meta = m;
      pendingMeta.delete(opts);
      return m;
    });
    pendingMeta.set(opts, p);
    return p;
  }

  // ---- Dialogs

  let dialogs = 0;
  // The title may be a text or nodes (a label with a name people wrote).
  function dlg(title, body, buttons, cls) {
    return new Promise((resolve) => {
      const back = el('div', { class: 'cc-back' });
      let done = false;
      const onKey = (e) => {
        if (e.key !== 'Escape') return;
        // The host's own dialogs may lie above this one.
        const all = document.querySelectorAll('.cc-back, .modal-back');
        if (all[all.length - 1] === back) close(null);
      };
      function close(v) {
        if (done) return;
        done = true;
        back.remove();
        document.removeEventListener('keydown', onKey);
        resolve(v);
      }
      const foot = el('div', { class: 'cc-dlg-foot' }, (buttons || []).map((b) => el('button', {
        class: 'cc-btn' + (b.class ? ' ' + b.class : ''),
        type: 'button',
        onclick: async (ev) => {
          if (!b.action) return close(b.value === undefined ? null : b.value);
          const btn = ev.currentTarget;
          btn.disabled = true;
          let r;
          try {
            r = await b.action();
          } catch (e) {
            r = undefined;
            say(b.opts, errText(e), 'err');
          }
          btn.disabled = false;
          if (r === false || r === undefined) return;  // a failed save keeps the dialog open
          close(r);
        },
      }, b.text)));
      const head = 'cc-dlg-' + (++dialogs);
      const box = el('div', { class: 'cc-dlg' + (cls ? ' ' + cls : ''), role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': head },
        el('div', { class: 'cc-dlg-head' }, el('h3', { id: head }, title),
          el('button', { class: 'cc-dlg-x', type: 'button', 'aria-label': 'Закрыть', onclick: () => close(null) }, ico('x'))),
        el('div', { class: 'cc-dlg-body' }, body),
        foot);
      back.append(box);
      back.addEventListener('mousedown', (e) => { if (e.target === back) close(null); });
      document.addEventListener('keydown', onKey);
      document.body.append(back);
      setTimeout(() => {
        const f = Array.from(box.querySelectorAll('.cc-dlg-body input, .cc-dlg-body textarea, .cc-dlg-body select'))
          .find((x) => x.type !== 'checkbox' && !x.disabled);
        // Not away from a field the user (or a quick hand) has already gone into.
        if (f && !box.contains(document.activeElement)) f.focus();
      }, 30);
    });
  }

  // ---- Form pieces

  function field(label, input, hint, cls) {
    // A select's name would otherwise take in its chosen option.
    if (input instanceof Element && /^(INPUT|SELECT|TEXTAREA)$/.test(input.tagName) && !input.hasAttribute('aria-label')) {
      input.setAttribute('aria-label', label);
    }
    return el('label', { class: 'cc-field' + (cls ? ' ' + cls : '') }, el('span', { class: 'cc-lbl' }, label), input,
      hint ? el('small', { class: 'cc-hint' }, hint) : null);
  }
  // A field of several inputs under one caption.
  function group(label, content, hint, cls) {
    return el('div', { class: 'cc-field' + (cls ? ' ' + cls : '') },
      el('span', { class: 'cc-lbl' }, label), content, hint ? el('small', { class: 'cc-hint' }, hint) : null);
  }
  function input(value, attrs) {
    return el('input', Object.assign({ type: 'text', class: 'cc-input', value: value == null ? '' : String(value) }, attrs || {}));
  }
  function box(checked, label) {
    const i = el('input', { type: 'checkbox', checked: !!checked });
    const l = el('label', { class: 'cc-check' }, i, ' ', label);
    l.input = i;
    return l;
  }

  // A list of texts with a row per value, "+ ещё" and a remove button per row.
  function listEditor(values, attrs, onChange) {
    const rows = el('div', { class: 'cc-list-rows' });
    function add(v) {
      const i = input(v, Object.assign({ oninput: () => onChange && onChange() }, attrs || {}));
      const row = el('div', { class: 'cc-list-row' }, i,
        el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Убрать', onclick: () => { row.remove(); if (onChange) onChange(); } }, ico('x')));
      rows.append(row);
      return i;
    }
    (values && values.length ? values : ['']).forEach(add);
    const node = el('div', { class: 'cc-list' }, rows,
      el('button', { type: 'button', class: 'cc-btn cc-small', onclick: () => add('').focus() }, '+ ещё'));
    return {
      node,
      get: () => Array.from(rows.querySelectorAll('input')).map((i) => i.value.trim()).filter(Boolean),
    };
  }

  function messengersEditor(list, opts, firstPhone) {
    const meta = opts.meta || emptyMeta();
    const rows = el('div', { class: 'cc-list-rows' });
    function add(m) {
      const sel = el('select', { class: 'cc-input' }, meta.messengers.map((d) => el('option', { value: d.id }, d.name)));
      if (m.type && !meta.messengers.some((d) => d.id === m.type)) {
        const def = messengerDef(opts, m.type);
        sel.append(el('option', { value: m.type }, def ? def.name : m.type));
      }
      if (m.type) sel.value = m.type;
      const value = input(m.value, { placeholder: 'номер или @имя', 'aria-label': 'Мессенджер: номер или имя' });
      const label = input(m.label, { placeholder: 'подпись', 'aria-label': 'Подпись мессенджера' });
      const row = el('div', { class: 'cc-list-row cc-msgr-row' }, sel, value, label,
        el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Убрать', onclick: () => row.remove() }, ico('x')));
      row.read = () => ({ type: sel.value, value: value.value.trim(), label: label.value.trim() });
      rows.append(row);
    }
    (list || []).forEach(add);
    const quick = el('span', { class: 'cc-quick' });
    function drawQuick() {
      clear(quick);
      const phone = firstPhone();
      if (!phone) return;
      meta.messengers.filter((d) => d.phone_url).slice(0, 4).forEach((d) => quick.append(el('button', {
        type: 'button', class: 'cc-btn cc-small', title: d.name,
        onclick: () => add({ type: d.id, value: firstPhone() || '' }),
      }, el('span', { class: 'cc-badge', style: { background: d.color || '#667' } }, d.short || '?'), d.name)));
    }
    drawQuick();
    const node = el('div', { class: 'cc-list' }, rows, el('div', { class: 'cc-row' },
      meta.messengers.length ? el('button', { type: 'button', class: 'cc-btn cc-small', onclick: () => add({}) }, '+ мессенджер') : null, quick));
    return {
      node,
      drawQuick,
      get: () => Array.from(rows.children).map((r) => r.read()).filter((m) => m.value && m.type)
        .map((m) => (m.label ? m : { type: m.type, value: m.value })),
    };
  }

  function nextEditor(value) {
    const s = String(value || '');
    const date = el('input', { type: 'date', class: 'cc-input', value: s.slice(0, 10), 'aria-label': 'Дата следующего контакта' });
    const time = el('input', { type: 'time', class: 'cc-input', value: s.length > 11 ? s.slice(11, 16) : '', 'aria-label': 'Время следующего контакта' });
    const node = el('div', { class: 'cc-row' }, date, time,
      el('button', { type: 'button', class: 'cc-btn cc-small', onclick: () => {
        const d = new Date();
        date.value = localDay(new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1));
      } }, 'завтра'),
      el('button', { type: 'button', class: 'cc-btn cc-small', onclick: () => { date.value = ''; time.value = ''; } }, 'очистить'));
    return { node, get: () => (date.value ? date.value + (time.value ? ' ' + time.value : '') : '') };
  }

  function tagsInput(tags, meta) {
    const id = 'cc-tags-' + Math.random().toString(36).slice(2);
    const i = input((tags || []).join(', '), { list: id, placeholder: 'через запятую' });
    const dl = el('datalist', { id }, ((meta && meta.tags) || []).map((t) => el('option', { value: t })));
    return { node: el('span', { class: 'cc-tags-in' }, i, dl), input: i, get: () => i.value.split(',').map((t) => t.trim()).filter(Boolean) };
  }

  // ---- Contact form

  async function editContact(c, opts) {
    const meta = await getMeta(opts);
    c = Object.assign({}, c || {});
    let orgs = [];
    try { orgs = (await opts.api.get('orgs')) || []; } catch (e) { orgs = []; }
    const name = input(c.name, { autocomplete: 'off' });
    const salutation = input(c.salutation);
    const org = el('select', { class: 'cc-input' }, el('option', { value: '' }, '— без организации —'),
      orgs.map((o) => el('option', { value: o.id, translate: 'no' }, o.name)), el('option', { value: '+new' }, '+ новая организация…'));
    org.value = c.org_id && orgs.some((o) => o.id === c.org_id) ? c.org_id : '';
    const position = input(c.position);
    let messengers;
    const phones = listEditor(c.phones, { type: 'tel', placeholder: '+374 …' }, () => messengers && messengers.drawQuick());
    const emails = listEditor(c.emails, { type: 'email' });
    messengers = messengersEditor(c.messengers, opts, () => phones.get()[0] || '');
    const manager = staffSelect(meta, c.manager);
    const tags = tagsInput(c.tags, meta);
    const next = nextEditor(c.next_at);
    const nextNote = input(c.next_note);
    const bd = String(c.birthday || '');
    const noYear = /^--\d\d-\d\d$/.test(bd);
    const birthday = el('input', { type: 'date', class: 'cc-input', value: noYear ? '2000' + bd.slice(1) : bd.slice(0, 10), 'aria-label': 'День рождения' });
    const unknownYear = box(noYear, 'год неизвестен');
    const noGreeting = box(c.no_greeting, 'не поздравлять');
    const vip = box(c.vip, 'VIP');
    const black = box(c.black, 'Чёрный список');
    const addresses = listEditor(c.addresses);
    const notes = el('textarea', { class: 'cc-input', rows: 3 });
    notes.value = c.notes || '';

    const form = el('div', { class: 'cc-form' },
      field('Имя', name),
      field('Обращение в SMS', salutation, 'Полное имя для подстановки {обращение} в рассылках и поздравлениях'),
      field('Организация', org),
      field('Должность', position),
      group('Телефоны', phones.node),
      group('E-mail', emails.node),
      group('Мессенджеры', messengers.node, null, 'cc-span'),
      field('Ответственный менеджер', manager),
      field('Теги (группы)', tags.node),
      group('Следующий контакт', next.node),
      field('Что сделать', nextNote),
      group('День рождения', el('div', { class: 'cc-row' }, birthday, unknownYear, noGreeting)),
      group('Отметки', el('div', { class: 'cc-row' }, vip, black)),
      group('Адреса', addresses.node, null, 'cc-span'),
      field('Информация', notes, null, 'cc-span'));

    async function save() {
      let orgId = org.value;
      if (orgId === '+new') {
        const n = window.prompt('Название новой организации');
        if (n == null || !n.trim()) return undefined;
        let made;
        try {
          made = await opts.api.post('orgs', { name: n.trim() });
        } catch (e) {
          say(opts, errText(e), 'err');
          return undefined;
        }
        org.insertBefore(el('option', { value: made.id, translate: 'no' }, made.name), org.lastChild);
        org.value = made.id;
        orgId = made.id;
      }
      let birth = '';
      if (birthday.value) birth = unknownYear.input.checked ? '--' + birthday.value.slice(5) : birthday.value;
      const rec = Object.assign({}, c, {
        name: name.value.trim(), salutation: salutation.value.trim(), org_id: orgId, position: position.value.trim(),
        phones: phones.get(), emails: emails.get(), messengers: messengers.get(), manager: manager.value,
        tags: tags.get(), next_at: next.get(), next_note: nextNote.value.trim(), birthday: birth,
        no_greeting: noGreeting.input.checked, vip: vip.input.checked, black: black.input.checked,
        addresses: addresses.get(), notes: notes.value.trim(),
      });
      if (orgId) rec.company = '';
      try {
        return await opts.api.post('contacts', rec);
      } catch (e) {
        say(opts, errText(e), 'err');
        return undefined;
      }
    }
    const title = c.name ? ['Клиент ', data('span', null, c.name)] : 'Новый клиент';
    return dlg(title, form, [{ text: 'Отмена', value: null }, { text: 'Сохранить', class: 'cc-primary', action: save, opts }], 'wide cc-edit');
  }

  // ---- Organisation form

  async function editOrg(o, opts) {
    const meta = await getMeta(opts);
    o = Object.assign({}, o || {});
    const name = input(o.name, { autocomplete: 'off' });
    const tax = input(o.tax_id);
    let messengers;
    const phones = listEditor(o.phones, { type: 'tel' }, () => messengers && messengers.drawQuick());
    const emails = listEditor(o.emails, { type: 'email' });
    messengers = messengersEditor(o.messengers, opts, () => phones.get()[0] || '');
    const website = input(o.website, { placeholder: 'example.com' });
    const manager = staffSelect(meta, o.manager);
    const tags = tagsInput(o.tags, meta);
    const vip = box(o.vip, 'VIP');
    const black = box(o.black, 'Чёрный список');
    const next = nextEditor(o.next_at);
    const nextNote = input(o.next_note);
    const addresses = listEditor(o.addresses);
    const notes = el('textarea', { class: 'cc-input', rows: 3 });
    notes.value = o.notes || '';
    const form = el('div', { class: 'cc-form' },
      field('Название', name),
      field('ИНН (налоговый номер)', tax),
      group('Телефоны', phones.node),
      group('E-mail', emails.node),
      group('Мессенджеры', messengers.node, null, 'cc-span'),
      field('Сайт', website),
      field('Ответственный менеджер', manager),
      field('Теги (группы)', tags.node),
      group('Отметки', el('div', { class: 'cc-row' }, vip, black), 'VIP и чёрный список действуют на всех контактов организации'),
      group('Следующий контакт', next.node),
      field('Что сделать', nextNote),
      group('Адреса', addresses.node, null, 'cc-span'),
      field('Информация', notes, null, 'cc-span'));
    async function save() {
      const rec = Object.assign({}, o, {
        name: name.value.trim(), tax_id: tax.value.trim(), phones: phones.get(), emails: emails.get(),
        messengers: messengers.get(), website: website.value.trim(), manager: manager.value, tags: tags.get(),
        vip: vip.input.checked, black: black.input.checked, next_at: next.get(), next_note: nextNote.value.trim(),
        addresses: addresses.get(), notes: notes.value.trim(),
      });
      try {
        return await opts.api.post('orgs', rec);
      } catch (e) {
        say(opts, errText(e), 'err');
        return undefined;
      }
    }
    const title = o.name ? ['Организация ', data('span', null, o.name)] : 'Новая организация';
    return dlg(title, form, [{ text: 'Отмена', value: null }, { text: 'Сохранить', class: 'cc-primary', action: save, opts }], 'wide cc-edit');
  }

  // ---- The cards

  function initials(name) {
    const words = String(name || '').trim().split(/\s+/).filter(Boolean).slice(0, 2);
    const s = words.map((w) => Array.from(w)[0]).join('').toUpperCase();
    return s || '?';
  }

  // A website is a link only to http or https; a value without a scheme is taken as https.
  function websiteLink(v) {
    const s = String(v || '').trim();
    if (!s) return null;
    const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(s);
    let url = '';
    if (!scheme) url = 'https://' + s;
    else if (/^https?$/i.test(scheme[1])) url = s;
    if (!url) return data('span', { class: 'cc-fact cc-site' }, s);
    return el('a', { class: 'cc-fact cc-site', href: url, target: '_blank', rel: 'noopener noreferrer', translate: 'no' }, ico('link'), s);
  }

  function last8(v) { return String(v || '').replace(/\D/g, '').slice(-8); }

  // Shared by the contact and the organisation card.
  function cardView(root, kind, id, opts) {
    const st = { tab: opts.tab || '', phone: '', focusSMS: false, d: null, meta: null, drafts: {}, focused: '' };
    const self = { reload, onSMS };
    const path = (kind === 'org' ? 'orgs/' : 'contacts/') + enc(id);

    // An SMS from this client redraws the card while the operator is typing, often the answer to it:
    // the boxes marked with data-draft give their text, caret and focus to the next draw, and keep
    // their text across a change of tab.
    function keepDrafts() {
      const active = document.activeElement;
      st.focused = '';
      for (const box of root.querySelectorAll('[data-draft]')) {
        const key = box.dataset.draft;
        st.drafts[key] = { value: box.value, start: box.selectionStart, end: box.selectionEnd, dir: box.selectionDirection, top: box.scrollTop };
        if (box === active) st.focused = key;
      }
    }
    function giveDrafts() {
      for (const box of root.querySelectorAll('[data-draft]')) {
        const key = box.dataset.draft;
        const d = st.drafts[key];
        if (!d || !d.value || box.value) continue;
        box.value = d.value;
        box.dispatchEvent(new Event('input'));
        box.scrollTop = d.top;
        if (st.focused === key) {
          box.focus();
          box.setSelectionRange(d.start, d.end, d.dir);
        }
      }
    }
    // A text sent while a redraw gave it to a new box is not offered again.
    function sentDraft(key, text) {
      delete st.drafts[key];
      for (const box of root.querySelectorAll('[data-draft="' + key + '"]')) {
        if (box.value.trim() === text) { box.value = ''; box.dispatchEvent(new Event('input')); }
      }
    }

    // Only the newest load draws: an older answer arriving late never covers a newer one.
    let loads = 0;
    async function reload() {
      const mine = ++loads;
      st.meta = await getMeta(opts);
      let d;
      try {
        d = await opts.api.get(path);
      } catch (e) {
        if (mine !== loads) return;
        keepDrafts();
        clear(root).append(el('div', { class: 'cc-card' }, el('div', { class: 'cc-error' }, errText(e))));
        return;
      }
      if (mine !== loads) return;
      for (const k of ['calls', 'sms', 'files', 'tickets', 'members']) if (!Array.isArray(d[k])) d[k] = [];
      st.d = d;
      draw();
    }

    function onSMS(msg) {
      if (!st.d) return;
      if (kind === 'org') { reload(); return; }
      const tail = last8(msg && msg.number);
      if (tail && (st.d.contact.phones || []).some((p) => last8(p) === tail)) reload();
    }

    function rec() { return kind === 'org' ? st.d.org : st.d.contact; }
    // Every phone the SMS pane offers.
    function smsPhones() {
      const r = rec();
      const list = (r.phones || []).slice();
      if (kind === 'org') for (const m of st.d.members) for (const p of m.phones || []) list.push(p);
      return Array.from(new Set(list));
    }

    function afterSaved(saved) { if (saved) reload(); }

    function header() {
      const r = rec();
      const org = kind === 'contact' ? st.d.org : null;
      const vip = r.vip || (org && org.vip);
      const black = r.black || (org && org.black);
      const perms = opts.perms || {};
      const avatar = el('div', { class: 'cc-avatar' + (kind === 'org' ? ' cc-org-avatar' : '') + (black ? ' cc-black' : vip ? ' cc-vip' : '') },
        kind === 'org' ? ico('org') : data('span', null, initials(r.name)));
      const sub = [];
      if (kind === 'contact') {
        if (org) {
          sub.push(opts.openOrg ? el('a', { href: '#', class: 'cc-link', translate: 'no', onclick: (e) => { e.preventDefault(); opts.openOrg(org.id); } }, org.name)
            : data('span', null, org.name));
        } else if (r.company) sub.push(data('span', null, r.company));
        if (r.position) sub.push(sub.length ? ' · ' : '', data('span', null, r.position));
      } else {
        sub.push('Контактов: ' + st.d.members.length);
      }
      const actions = el('div', { class: 'cc-actions' });
      if (perms.contacts_edit) {
        actions.append(el('button', { type: 'button', class: 'cc-btn', onclick: async () => {
          afterSaved(kind === 'org' ? await editOrg(r, opts) : await editContact(r, opts));
        } }, ico('edit'), 'Изменить'));
        if (kind === 'org') {
          actions.append(el('button', { type: 'button', class: 'cc-btn', onclick: async () => afterSaved(await editContact({ org_id: r.id }, opts)) },
            ico('user'), 'Контакт'));
        }
      }
      if (perms.tickets) {
        actions.append(el('button', { type: 'button', class: 'cc-btn', onclick: async () => {
          const preset = kind === 'org' ? { org_id: r.id, phone: (r.phones || [])[0] || '' } : { contact_id: r.id, phone: (r.phones || [])[0] || '' };
          afterSaved(await ticketDialog(null, opts, preset));
        } }, ico('ticket'), 'Заявка'));
      }
      return el('div', { class: 'cc-head' }, avatar,
        el('div', { class: 'cc-head-main' },
          el('div', { class: 'cc-name' }, data('span', null, r.name || 'Без имени'),
            vip ? el('span', { class: 'cc-tag cc-vip' }, 'VIP') : null,
            black ? el('span', { class: 'cc-tag cc-black' }, 'Чёрный список') : null),
          sub.length ? el('div', { class: 'cc-sub' }, sub) : null,
          lines(r)),
        actions);
    }

    function lines(r) {
      const perms = opts.perms || {};
      const out = el('div', { class: 'cc-lines' });
      const phones = r.phones || [];
      if (phones.length) {
        out.append(el('div', { class: 'cc-line cc-phones' }, phones.map((p) => el('span', { class: 'cc-phone' },
          ico('phone'), data('span', null, p),
          opts.call ? el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Позвонить', title: 'Позвонить', onclick: () => opts.call(p) }, ico('phone')) : null,
          perms.sms_send ? el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Написать SMS', title: 'Написать SMS', onclick: () => {
            st.phone = p;
            st.tab = 'sms';
            st.focusSMS = true;
            draw();
          } }, ico('sms')) : null))));
      }
      const chips = [];
      for (const m of r.messengers || []) chips.push(messengerChip(m, opts));
      for (const e of r.emails || []) {
        chips.push(el('a', { class: 'cc-chip', href: 'mailto:' + e, title: 'Написать письмо' }, ico('mail'), data('span', null, e)));
      }
      if (chips.length) out.append(el('div', { class: 'cc-line cc-chips' }, chips));
      const facts = [];
      if (r.manager) facts.push(el('span', { class: 'cc-fact' }, 'Менеджер: ', data('span', null, staffName(st.meta, r.manager))));
      if (r.next_at) {
        const today = localDay(new Date());
        const day = String(r.next_at).slice(0, 10);
        const cls = day < today ? ' cc-late' : day === today ? ' cc-today' : '';
        facts.push(el('span', { class: 'cc-fact cc-next' + cls }, ico('bell'), 'Связаться: ', data('span', null, fmtStored(r.next_at)),
          r.next_note ? [' — ', data('span', null, r.next_note)] : null));
      }
      if (r.birthday) facts.push(el('span', { class: 'cc-fact cc-bday' }, ico('cake'), data('span', null, fmtStored(r.birthday))));
      if (r.tax_id) facts.push(el('span', { class: 'cc-fact' }, 'ИНН ', data('span', null, r.tax_id)));
      if (r.website) facts.push(websiteLink(r.website));
      if (facts.length) out.append(el('div', { class: 'cc-line cc-facts' }, facts));
      if ((r.tags || []).length) out.append(el('div', { class: 'cc-line cc-tags' }, r.tags.map((t) => data('span', { class: 'cc-tag' }, t))));
      if ((r.addresses || []).length) out.append(el('div', { class: 'cc-line cc-addr' }, r.addresses.map((a) => el('span', { class: 'cc-fact' }, ico('pin'), data('span', null, a)))));
      if (r.notes) out.append(data('div', { class: 'cc-line cc-notes-text' }, r.notes));
      return out;
    }

    function tabs() {
      const perms = opts.perms || {};
      const d = st.d;
      const open = d.tickets.filter((t) => t.status !== 'done').length;
      const r = rec();
      const notes = (r.note_log || []).length;
      const list = [];
      if (kind === 'contact') {
        if (perms.sms_read) list.push(['sms', 'SMS', d.sms.length]);
        list.push(['calls', 'Звонки', d.calls.length]);
        if (perms.tickets) list.push(['tickets', 'Заявки', open]);
        list.push(['orders', 'Заказы', (r.orders || []).length]);
        list.push(['notes', 'Заметки', notes]);
        if (perms.files) list.push(['files', 'Файлы', d.files.length]);
      } else {
        list.push(['members', 'Контакты', d.members.length]);
        list.push(['calls', 'Звонки', d.calls.length]);
        if (perms.sms_read) list.push(['sms', 'SMS', d.sms.length]);
        if (perms.tickets) list.push(['tickets', 'Заявки', open]);
        list.push(['notes', 'Заметки', notes]);
        if (perms.files) list.push(['files', 'Файлы', d.files.length]);
      }
      return list;
    }

    function chooseTab(list) {
      const has = (k) => list.some((t) => t[0] === k);
      if (st.tab && has(st.tab)) return st.tab;
      if (!st.tab && kind === 'contact' && has('tickets') && st.d.tickets.some((t) => t.status !== 'done')) return 'tickets';
      return list[0][0];
    }

    function draw() {
      const list = tabs();
      st.tab = chooseTab(list);
      const pane = el('div', { class: 'cc-pane', role: 'tabpanel' });
      const bar = el('div', { class: 'cc-tabs', role: 'tablist' }, list.map(([k, label, n]) => el('button', {
        type: 'button', class: 'cc-tab' + (k === st.tab ? ' cc-on' : ''), role: 'tab', 'aria-selected': k === st.tab ? 'true' : 'false',
        'data-tab': k, onclick: () => { st.tab = k; draw(); },
      }, label, el('span', { class: 'cc-count' }, String(n)))));
      keepDrafts();
      clear(root).append(el('div', { class: 'cc-card cc-' + kind }, header(), bar, pane));
      const ctx = { opts, meta: st.meta, kind, id, d: st.d, rec: rec(), reload, st, path, phones: smsPhones(), sentDraft };
      ({ sms: smsPane, calls: callsPane, tickets: ticketsPane, orders: ordersPane, notes: notesPane, files: filesPane, members: membersPane })[st.tab](pane, ctx);
      giveDrafts();
    }

    reload();
    return self;
  }

  function render(root, id, opts) { return cardView(root, 'contact', id, opts); }
  function renderOrg(root, id, opts) { return cardView(root, 'org', id, opts); }

  // ---- Panes

  function withDays(list, timeOf, row) {
    const out = [];
    let last = '';
    for (const x of list) {
      const t = timeOf(x);
      const day = isUnset(t) ? '' : localDay(dateOf(t));
      if (day !== last) {
        out.push(el('div', { class: 'cc-day' }, day ? dayHeading(t) : ''));
        last = day;
      }
      out.push(row(x));
    }
    return out;
  }

  function fillTemplate(text, name, salutation) {
    const addr = salutation || name || '';
    return String(text).replace(/\{(name|имя|անուն)\}/giu, name || '').replace(/\{(обращение|դիմելաձև)\}/giu, addr);
  }

  function smsPane(pane, ctx) {
    const { opts, d } = ctx;
    const perms = opts.perms || {};
    const many = ctx.phones.length > 1;
    const feed = el('div', { class: 'cc-feed cc-sms-feed' });
    if (!d.sms.length) feed.append(el('div', { class: 'cc-empty' }, 'Переписки ещё нет'));
    feed.append(...withDays(d.sms, (m) => m.time, (m) => {
      const out = m.dir === 'out';
      const bad = m.status === 'failed' || m.status === 'error';
      const meta = [fmtTime(m.time)];
      if (many) meta.push(data('span', null, m.number));
      if (out) meta.push(byName(m.by));
      const tail = [];
      if (m.campaign) tail.push(' · ', 'рассылка');
      if (out && m.status) tail.push(' · ', SMS_STATUS[m.status] || m.status);
      if (m.error) tail.push(' · ', data('span', null, m.error));
      return el('div', { class: 'cc-msg ' + (out ? 'cc-out' : 'cc-in') + (bad ? ' cc-failed' : '') },
        data('div', { class: 'cc-msg-text' }, m.text),
        el('div', { class: 'cc-msg-meta' }, meta.map((x, i) => [i ? ' · ' : '', x]), tail));
    }));
    pane.append(feed);
    requestAnimationFrame(() => { feed.scrollTop = feed.scrollHeight; });
    if (!perms.sms_send || !ctx.phones.length) return;

    const r = ctx.rec;
    const text = el('textarea', { class: 'cc-input cc-sms-text', rows: 3, placeholder: orbT('Текст SMS') });
    text.dataset.draft = 'sms';
    const counter = el('span', { class: 'cc-counter' });
    const number = el('select', { class: 'cc-input', 'aria-label': 'Номер' }, ctx.phones.map((p) => el('option', { value: p, translate: 'no' }, p)));
    number.value = ctx.phones.includes(ctx.st.phone) ? ctx.st.phone : ctx.phones[0];
    number.addEventListener('change', () => { ctx.st.phone = number.value; });
    const templates = opts.templates || [];
    const tpl = templates.length ? el('select', { class: 'cc-input', 'aria-label': 'Шаблоны', onchange: (e) => {
      const t = templates[Number(e.target.value)];
      e.target.value = '';
      if (!t) return;
      text.value = fillTemplate(t.text, r.name, r.salutation);
      counter.textContent = partsText(text.value);
      text.focus();
    } }, el('option', { value: '' }, 'Шаблоны…'), templates.map((t, i) => el('option', { value: String(i), translate: 'no' }, t.name))) : null;
    const send = el('button', { type: 'button', class: 'cc-btn cc-primary', onclick: sendNow }, ico('send'), 'Отправить');
    async function sendNow() {
      const t = text.value.trim();
      if (!t) return;
      send.disabled = true;
      try {
        await opts.api.post('sms/send', { number: many ? number.value : ctx.phones[0], text: t });
        text.value = '';
        counter.textContent = '';
        ctx.sentDraft('sms', t);
        setTimeout(ctx.reload, 600);
      } catch (e) {
        say(opts, errText(e), 'err');
      }
      send.disabled = false;
    }
    text.addEventListener('input', () => { counter.textContent = partsText(text.value); });
    text.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) { e.preventDefault(); sendNow(); }
    });
    pane.append(el('div', { class: 'cc-compose' },
      el('div', { class: 'cc-row' }, many ? number : null, tpl, el('span', { class: 'cc-grow' }), counter),
      el('div', { class: 'cc-row' }, text, send)));
    if (ctx.st.focusSMS) {
      ctx.st.focusSMS = false;
      setTimeout(() => text.focus(), 0);
    }
  }

  function callsPane(pane, ctx) {
    const { opts, d } = ctx;
    const list = el('div', { class: 'cc-feed cc-calls' });
    if (!d.calls.length) list.append(el('div', { class: 'cc-empty' }, 'Звонков ещё не было'));
    list.append(...withDays(d.calls, (c) => c.start, (c) => {
      const dir = c.dir === 'in' ? 'in' : c.dir === 'out' ? 'out' : 'int';
      const word = dir === 'in' ? 'Входящий' : dir === 'out' ? 'Исходящий' : 'Внутренний';
      const second = [data('span', null, c.number)];
      if (c.ext) second.push(' · ', dir === 'in' ? 'ответил ' + c.ext : 'звонил ' + c.ext);
      if (c.duration) second.push(' · ', 'разговор ' + fmtDur(c.duration));
      if (dir === 'in' && c.wait) second.push(' · ', 'ожидание ' + fmtDur(c.wait));
      const audio = c.recording && opts.recordingURL
        ? el('audio', { controls: true, preload: 'none', src: opts.recordingURL(c.recording), class: 'cc-audio' }) : null;
      return el('div', { class: 'cc-call' },
        el('span', { class: 'cc-dir cc-' + dir }, ico(dir)),
        el('div', { class: 'cc-call-main' },
          el('div', null, word, ' ', fmtTime(c.start), c.line ? [' · ', data('span', null, c.line)] : null),
          el('div', { class: 'cc-small' }, second)),
        resultLabel(c.result), audio);
    }));
    pane.append(list);
  }

  function ticketsPane(pane, ctx) {
    const { opts, d } = ctx;
    const preset = ctx.kind === 'org' ? { org_id: ctx.id } : { contact_id: ctx.id, phone: (ctx.rec.phones || [])[0] || '' };
    pane.append(el('div', { class: 'cc-row' }, el('button', { type: 'button', class: 'cc-btn', onclick: async () => {
      if (await ticketDialog(null, opts, preset)) ctx.reload();
    } }, ico('plus'), 'Новая заявка')));
    pane.append(ticketRows(d.tickets, opts, ctx.meta, ctx.reload));
  }

  function ordersPane(pane, ctx) {
    const { opts } = ctx;
    const perms = opts.perms || {};
    const orders = (ctx.rec.orders || []).slice();
    async function putOrders(list) {
      try {
        await opts.api.put(ctx.path + '/orders', list);
      } catch (e) {
        say(opts, errText(e), 'err');
        return false;
      }
      ctx.reload();
      return true;
    }
    async function form(o) {
      o = o || { date: localDay(new Date()) };
      const date = el('input', { type: 'date', class: 'cc-input', value: o.date || '' });
      const number = input(o.number);
      const amount = el('input', { type: 'number', class: 'cc-input', step: 'any', value: o.amount == null ? '' : String(o.amount) });
      const status = input(o.status);
      const desc = el('textarea', { class: 'cc-input', rows: 3 });
      desc.value = o.description || '';
      return dlg('Заказ', el('div', { class: 'cc-form' },
        field('Дата', date), field('Номер', number), field('Сумма', amount), field('Статус', status),
        field('Что заказано', desc, null, 'cc-span')), [
        { text: 'Отмена', value: null },
        { text: 'Сохранить', class: 'cc-primary', opts, action: async () => {
          const rec = {
            id: o.id || '', date: date.value, number: number.value.trim(), description: desc.value.trim(),
            amount: Number(amount.value) || 0, status: status.value.trim(),
          };
          const list = orders.filter((x) => !o.id || x.id !== o.id);
          list.push(rec);
          return (await putOrders(list)) ? true : undefined;
        } },
      ]);
    }
    if (perms.contacts_edit) {
      const sum = orders.reduce((a, o) => a + (Number(o.amount) || 0), 0);
      pane.append(el('div', { class: 'cc-row' },
        el('button', { type: 'button', class: 'cc-btn', onclick: () => form(null) }, ico('plus'), 'Заказ'),
        orders.length ? el('span', { class: 'cc-muted' }, 'Заказов: ' + orders.length + ' на сумму ' + money(sum)) : null));
    }
    if (!orders.length) {
      pane.append(el('div', { class: 'cc-empty' }, 'Заказов нет. Их можно загрузить и из таблицы Excel.'));
      return;
    }
    const sorted = orders.slice().sort((a, b) => String(b.date || '').localeCompare(String(a.date || '')));
    pane.append(el('div', { class: 'cc-scroll' }, el('table', { class: 'cc-table cc-orders' },
      el('thead', null, el('tr', null, ['Дата', '№', 'Что заказано', 'Сумма', 'Статус'].map((t) => el('th', null, t)), perms.contacts_edit ? el('th') : null)),
      el('tbody', null, sorted.map((o) => el('tr', null,
        el('td', null, fmtStored(o.date)), data('td', null, o.number), data('td', null, o.description),
        el('td', { class: 'cc-num' }, money(o.amount)), data('td', null, o.status),
        perms.contacts_edit ? el('td', { class: 'cc-row-actions' },
          el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Изменить заказ', title: 'Изменить', onclick: () => form(o) }, ico('edit')),
          el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Удалить заказ', title: 'Удалить', onclick: () => {
            if (!window.confirm('Удалить заказ?')) return;
            putOrders(orders.filter((x) => x.id !== o.id));
          } }, ico('trash'))) : null))))));
  }

  function notesPane(pane, ctx) {
    const { opts } = ctx;
    const text = el('textarea', { class: 'cc-input', rows: 2, placeholder: orbT('Заметка для коллег…') });
    text.dataset.draft = 'note';
    const add = el('button', { type: 'button', class: 'cc-btn cc-primary', onclick: async () => {
      const t = text.value.trim();
      if (!t) return;
      add.disabled = true;
      try {
        await opts.api.post(ctx.path + '/notes', { text: t });
        text.value = '';
        ctx.sentDraft('note', t);
        ctx.reload();
      } catch (e) {
        say(opts, errText(e), 'err');
      }
      add.disabled = false;
    } }, 'Добавить');
    pane.append(el('div', { class: 'cc-row cc-note-new' }, text, add));
    const notes = (ctx.rec.note_log || []).slice().reverse();
    const list = el('div', { class: 'cc-feed cc-notes' });
    if (!notes.length) list.append(el('div', { class: 'cc-empty' }, 'Заметок пока нет'));
    for (const n of notes) {
      list.append(el('div', { class: 'cc-note' },
        el('div', { class: 'cc-small cc-muted' }, fmtDateTime(n.time), ' · ', byName(n.by)),
        data('div', { class: 'cc-note-text' }, n.text)));
    }
    pane.append(list);
  }

  // Uploads one file after another; each failure is named; then `done`.
  async function uploadAll(opts, base, files) {
    const stored = [];
    for (const f of files) {
      try {
        const info = await opts.api.upload(base + '?name=' + enc(f.name), f);
        stored.push(info && info.name ? info.name : f.name);
      } catch (e) {
        say(opts, f.name + ': ' + errText(e), 'err');
      }
    }
    return stored;
  }

  function fileChip(opts, base, f) {
    return el('a', { class: 'cc-chip cc-file', href: opts.api.url(base + '/' + enc(f)), target: '_blank', rel: 'noopener noreferrer', translate: 'no' },
      ico('clip'), f);
  }

  function filesPane(pane, ctx) {
    const { opts, d } = ctx;
    const base = ctx.path + '/files';
    const chooser = el('input', { type: 'file', multiple: true, hidden: true });
    async function take(files) {
      if (!files.length) return;
      await uploadAll(opts, base, files);
      ctx.reload();
    }
    chooser.addEventListener('change', () => take(Array.from(chooser.files || [])));
    const drop = el('div', {
      class: 'cc-drop', tabindex: '0', role: 'button',
      onclick: () => chooser.click(),
      onkeydown: (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); chooser.click(); } },
      ondragover: (e) => { e.preventDefault(); drop.classList.add('cc-over'); },
      ondragleave: () => drop.classList.remove('cc-over'),
      ondrop: (e) => {
        e.preventDefault();
        drop.classList.remove('cc-over');
        take(Array.from((e.dataTransfer && e.dataTransfer.files) || []));
      },
    }, ico('clip'), el('span', null, 'Перетащите файлы сюда или ', el('u', null, 'выберите на компьютере')),
    el('small', { class: 'cc-hint' }, 'Файлы до 50 МБ'), chooser);
    pane.append(drop);
    const list = el('div', { class: 'cc-feed cc-files' });
    if (!d.files.length) list.append(el('div', { class: 'cc-empty' }, 'Файлов нет'));
    for (const f of d.files) {
      const href = opts.api.url(base + '/' + enc(f.name));
      list.append(el('div', { class: 'cc-file-row' }, ico('file'),
        el('a', { href, target: '_blank', rel: 'noopener noreferrer', translate: 'no', class: 'cc-file-name' }, f.name),
        el('span', { class: 'cc-small cc-muted' }, fmtSize(f.size), ' · ', fmtDateTime(f.time), f.by ? [' · ', byName(f.by)] : null),
        el('a', { href: href + '?download=1', class: 'cc-btn cc-icon', title: 'Скачать', 'aria-label': 'Скачать' }, '↓'),
        el('button', { type: 'button', class: 'cc-btn cc-icon', title: 'Удалить', 'aria-label': 'Удалить файл', onclick: async () => {
          if (!window.confirm('Удалить файл «' + f.name + '»?')) return;
          try {
            await opts.api.del(base + '/' + enc(f.name));
          } catch (e) {
            say(opts, errText(e), 'err');
          }
          ctx.reload();
        } }, ico('trash'))));
    }
    pane.append(list);
  }

  function membersPane(pane, ctx) {
    const { opts, d } = ctx;
    const list = el('div', { class: 'cc-feed cc-members' });
    if (!d.members.length) list.append(el('div', { class: 'cc-empty' }, 'В организации пока нет контактов'));
    for (const m of d.members) {
      list.append(el('div', {
        class: 'cc-member' + (opts.openContact ? ' cc-click' : ''),
        onclick: opts.openContact ? () => opts.openContact(m.id) : null,
      }, ico('user'),
      data('span', { class: 'cc-member-name' }, m.name || 'Без имени'),
      m.vip ? el('span', { class: 'cc-tag cc-vip' }, 'VIP') : null,
      m.position ? data('span', { class: 'cc-muted' }, m.position) : null,
      data('span', { class: 'cc-muted' }, (m.phones || []).join(', ')),
      m.manager ? el('span', { class: 'cc-muted' }, 'Менеджер: ', data('span', null, staffName(ctx.meta, m.manager))) : null));
    }
    pane.append(list);
  }

  // ---- Tickets

  function ticketRows(list, opts, meta, after) {
    const out = el('div', { class: 'cc-tickets' });
    if (!list || !list.length) {
      out.append(el('div', { class: 'cc-empty' }, 'Заявок нет'));
      return out;
    }
    for (const t of list) {
      const over = t.overdue && t.status !== 'done';
      out.append(el('div', {
        class: 'cc-trow' + (t.status === 'done' ? ' cc-done' : '') + (over ? ' cc-overdue' : ''), role: 'button', tabindex: '0',
        'data-id': t.id,
        onclick: async () => { await ticketDialog(t.id, opts); if (after) after(); },
        onkeydown: async (e) => { if (e.key === 'Enter') { await ticketDialog(t.id, opts); if (after) after(); } },
      },
      el('span', { class: 'cc-tnum' }, '№' + t.num),
      el('span', { class: 'cc-ttitle' }, data('span', null, t.title),
        (t.contact || t.org) ? data('small', { class: 'cc-muted' }, [t.contact, t.org].filter(Boolean).join(' · ')) : null),
      prioLabel(t.priority),
      el('span', { class: 'cc-tstatus' }, statusText(t.status)),
      data('span', { class: 'cc-tassignee' }, t.assignee ? staffName(meta, t.assignee) : '—'),
      el('span', { class: 'cc-tdue' + (over ? ' cc-late' : '') }, fmtShort(t.due))));
    }
    return out;
  }

  function defaultDue(meta, prio) {
    const h = Number(((meta && meta.due_hours) || {})[prio]) || 0;
    if (h <= 0) return '';
    return localInput(new Date(Date.now() + h * 3600e3));
  }

  const ZERO_TIME = '0001-01-01T00:00:00Z';

  async function newTicket(opts, preset) {
    const meta = await getMeta(opts);
    preset = preset || {};
    const title = input('', { autocomplete: 'off' });
    const text = el('textarea', { class: 'cc-input', rows: 3 });
    const prio = el('select', { class: 'cc-input' }, Object.keys(PRIO).map((k) => el('option', { value: k }, PRIO[k].label)));
    prio.value = 'medium';
    const assignee = staffSelect(meta, meta.me || '');
    const due = el('input', { type: 'datetime-local', class: 'cc-input', value: defaultDue(meta, 'medium'), 'aria-label': 'Срок выполнения' });
    const noDue = box(false, 'без срока');
    prio.addEventListener('change', () => { due.value = defaultDue(meta, prio.value); });
    const phone = input(preset.phone || '', { type: 'tel' });

    let client = null;
    const chosen = el('div', { class: 'cc-row cc-client-chosen' });
    const results = el('div', { class: 'cc-client-results' });
    const search = input('', { placeholder: 'имя или телефон клиента', autocomplete: 'off', 'aria-label': 'Клиент' });
    function drawChoice() {
      clear(chosen);
      clear(results);
      if (!client) return;
      chosen.append(el('span', { class: 'cc-chip' }, ico('user'), data('span', null, client.name || (client.phones || [])[0] || ''),
        el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Убрать клиента', onclick: () => { client = null; drawChoice(); } }, ico('x'))));
    }
    let timer = 0;
    search.addEventListener('input', () => {
      clearTimeout(timer);
      timer = setTimeout(async () => {
        const q = search.value.trim();
        if (q.length < 2) { drawChoice(); return; }
        let list;
        try { list = (await opts.api.get('contacts?q=' + enc(q))) || []; } catch (e) { return; }
        clear(results);
        for (const c of list.slice(0, 8)) {
          results.append(el('button', { type: 'button', class: 'cc-client-opt', onclick: () => {
            client = c;
            search.value = '';
            drawChoice();
          } }, data('span', null, c.name || '—'), ' ', data('span', { class: 'cc-muted' }, (c.phones || [])[0] || ''),
          c.org_name ? [' · ', data('span', { class: 'cc-muted' }, c.org_name)] : null));
        }
      }, 250);
    });
    if (preset.contact_id && !preset.org_id) {
      try {
        const card = await opts.api.get('contacts/' + enc(preset.contact_id));
        if (card && card.contact) { client = card.contact; drawChoice(); }
      } catch (e) { /* no preset client */ }
    }

    const form = el('div', { class: 'cc-form' },
      field('Тема', title, null, 'cc-span'),
      field('Описание', text, null, 'cc-span'),
      field('Приоритет', prio),
      field('Ответственный', assignee),
      group('Срок выполнения', el('div', { class: 'cc-row' }, due, noDue)),
      field('Телефон', phone),
      preset.org_id ? null : group('Клиент', el('div', null, chosen, search, results), null, 'cc-span'));

    async function create() {
      const body = {
        title: title.value.trim(), text: text.value.trim(), priority: prio.value, assignee: assignee.value,
        phone: phone.value.trim(), contact_id: client ? client.id : '', org_id: preset.org_id || '',
        no_due: noDue.input.checked || !due.value,
      };
      if (!body.no_due) body.due = new Date(due.value).toISOString();
      if (!body.phone && client) body.phone = (client.phones || [])[0] || '';
      let t;
      try {
        t = await opts.api.post('tickets', body);
      } catch (e) {
        say(opts, errText(e), 'err');
        return undefined;
      }
      say(opts, 'Заявка №' + t.num + ' создана');
      return t;
    }
    return dlg('Новая заявка', form, [{ text: 'Отмена', value: null }, { text: 'Создать', class: 'cc-primary', action: create, opts }], 'wide cc-ticket-new');
  }

  async function viewTicket(id, opts) {
    const meta = await getMeta(opts);
    const st = { changed: false };
    const body = el('div', { class: 'cc-tview' });
    const base = 'tickets/' + enc(id);

    async function change(fieldName, value) {
      try {
        await opts.api.put(base, { [fieldName]: value });
        st.changed = true;
      } catch (e) {
        say(opts, errText(e), 'err');
      }
      draw();
    }

    let draws = 0;
    async function draw() {
      const mine = ++draws;
      let card;
      try {
        card = await opts.api.get(base);
      } catch (e) {
        if (mine === draws) clear(body).append(el('div', { class: 'cc-error' }, errText(e)));
        return;
      }
      if (mine !== draws) return;
      const t = card.ticket;
      const files = card.files || [];
      const over = t.status !== 'done' && !isUnset(t.due) && dateOf(t.due) < new Date();
      const who = [];
      if (card.contact) {
        who.push(ico('user'), opts.openContact
          ? el('a', { href: '#', class: 'cc-link', translate: 'no', onclick: (e) => { e.preventDefault(); opts.openContact(card.contact.id); } }, card.contact.name || '—')
          : data('span', null, card.contact.name || '—'));
      }
      if (card.org) {
        who.push(ico('org'), opts.openOrg
          ? el('a', { href: '#', class: 'cc-link', translate: 'no', onclick: (e) => { e.preventDefault(); opts.openOrg(card.org.id); } }, card.org.name)
          : data('span', null, card.org.name));
      }
      if (t.phone) {
        who.push(ico('phone'), data('span', null, t.phone),
          opts.call ? el('button', { type: 'button', class: 'cc-btn cc-icon', 'aria-label': 'Позвонить', onclick: () => opts.call(t.phone) }, ico('phone')) : null);
      }
      const off = !card.can_edit;
      const status = el('select', { class: 'cc-input', disabled: off, onchange: (e) => change('status', e.target.value) },
        Object.keys(STATUS).map((k) => el('option', { value: k }, STATUS[k])));
      status.value = t.status;
      const prio = el('select', { class: 'cc-input', disabled: off, onchange: (e) => change('priority', e.target.value) },
        Object.keys(PRIO).map((k) => el('option', { value: k }, PRIO[k].label)));
      prio.value = t.priority;
      const assignee = staffSelect(meta, t.assignee);
      assignee.disabled = off;
      assignee.addEventListener('change', () => change('assignee', assignee.value));
      const due = el('input', { type: 'datetime-local', class: 'cc-input', disabled: off, value: isUnset(t.due) ? '' : localInput(dateOf(t.due)) });
      due.addEventListener('change', () => change('due', due.value ? new Date(due.value).toISOString() : ZERO_TIME));

      const convo = el('div', { class: 'cc-feed cc-comments' });
      if (t.text) {
        convo.append(el('div', { class: 'cc-comment cc-desc' },
          el('div', { class: 'cc-small cc-muted' }, fmtDateTime(t.created), ' · ', byName(t.created_by)),
          data('div', { class: 'cc-comment-text' }, t.text)));
      }
      for (const c of t.comments || []) {
        convo.append(el('div', { class: 'cc-comment' },
          el('div', { class: 'cc-small cc-muted' }, fmtDateTime(c.time), ' · ', byName(c.by)),
          c.text ? data('div', { class: 'cc-comment-text' }, c.text) : null,
          (c.files || []).length ? el('div', { class: 'cc-row' }, c.files.map((f) => fileChip(opts, base + '/files', f))) : null));
      }
      const comment = el('textarea', { class: 'cc-input', rows: 3, placeholder: orbT('Комментарий: что сделано, что дальше…') });
      const chooser = el('input', { type: 'file', multiple: true, class: 'cc-files-in', 'aria-label': 'Файлы к комментарию' });
      const send = el('button', { type: 'button', class: 'cc-btn cc-primary', onclick: async () => {
        send.disabled = true;
        const names = await uploadAll(opts, base + '/files', Array.from(chooser.files || []));
        const textValue = comment.value.trim();
        if (textValue || names.length) {
          try {
            await opts.api.post(base + '/comments', { text: textValue, files: names });
            st.changed = true;
          } catch (e) {
            say(opts, errText(e), 'err');
          }
        }
        send.disabled = false;
        draw();
      } }, ico('send'), 'Отправить');
      const history = (t.history || []).slice().reverse();

      clear(body).append(
        el('div', { class: 'cc-thead-line' }, el('h3', null, '№' + t.num + ' ', data('span', null, t.title))),
        el('div', { class: 'cc-small cc-muted' }, 'Создана ' + fmtDateTime(t.created), ' · ', byName(t.created_by),
          over ? [' · ', el('span', { class: 'cc-late' }, 'просрочена')] : null),
        who.length ? el('div', { class: 'cc-row cc-who' }, who) : null,
        el('div', { class: 'cc-form cc-tfields' },
          field('Статус', status), field('Приоритет', prio), field('Ответственный', assignee), field('Срок', due)),
        off ? el('div', { class: 'cc-hint cc-readonly' }, 'Менять может ответственный, автор или сотрудник с правом «все заявки».') : null,
        files.length ? el('div', { class: 'cc-row cc-tfiles' }, files.map((f) => fileChip(opts, base + '/files', f.name))) : null,
        convo,
        el('div', { class: 'cc-compose' }, comment, el('div', { class: 'cc-row' }, chooser, el('span', { class: 'cc-grow' }), send)),
        el('details', { class: 'cc-history' }, el('summary', null, 'История (' + history.length + ')'),
          history.map((h) => el('div', { class: 'cc-small' }, fmtDateTime(h.time), ' · ', byName(h.by), ': ', data('span', null, h.text)))));
    }
    draw();
    await dlg('Заявка', body, [{ text: 'Закрыть', value: true }], 'wide cc-ticket');
    return st.changed;
  }

  function ticketDialog(id, opts, preset) {
    return id ? viewTicket(id, opts) : newTicket(opts, preset);
  }

  function ticketsList(root, opts) {
    const perms = opts.perms || {};
    const status = el('select', { class: 'cc-input', 'aria-label': 'Статус' },
      [['open', 'Открытые'], ['new', 'Новые'], ['work', 'В работе'], ['done', 'Решённые'], ['', 'Все']].map(([v, t]) => el('option', { value: v }, t)));
    status.value = opts.status != null ? opts.status : 'open';
    const q = input('', { type: 'search', placeholder: 'поиск: №, тема, телефон', 'aria-label': 'Поиск заявок' });
    const mine = perms.tickets_all ? box(false, 'только мои') : null;
    const overdue = box(false, 'просроченные');
    const rows = el('div', { class: 'cc-tlist-rows' });
    let seq = 0;
    async function reload() {
      const my = ++seq;
      let p = 'tickets?status=' + enc(status.value) + '&q=' + enc(q.value.trim());
      if (mine && mine.input.checked) p += '&mine=1';
      if (overdue.input.checked) p += '&overdue=1';
      let list;
      try {
        list = (await opts.api.get(p)) || [];
      } catch (e) {
        if (my === seq) clear(rows).append(el('div', { class: 'cc-error' }, errText(e)));
        return;
      }
      const meta = await getMeta(opts);
      if (my !== seq) return;
      clear(rows).append(ticketRows(list, opts, meta, reload));
    }
    let timer = 0;
    q.addEventListener('input', () => { clearTimeout(timer); timer = setTimeout(reload, 300); });
    status.addEventListener('change', reload);
    if (mine) mine.input.addEventListener('change', reload);
    overdue.input.addEventListener('change', reload);
    clear(root).append(el('div', { class: 'cc-tlist' },
      el('div', { class: 'cc-toolbar' },
        el('button', { type: 'button', class: 'cc-btn cc-primary', onclick: async () => { if (await ticketDialog(null, opts, {})) reload(); } }, ico('plus'), 'Новая заявка'),
        status, q, mine, overdue),
      el('div', { class: 'cc-thead' }, ['№', 'Тема', 'Приоритет', 'Статус', 'Ответственный', 'Срок'].map((t) => el('span', null, t))),
      rows));
    reload();
    return { reload };
  }

  // ---- Reminders and duplicates

  // A list loaded from `path` and drawn by `draw` (list, reload) into the root; a failure shows
  // its message.
  function loadedList(root, opts, path, draw) {
    let loads = 0;
    async function reload() {
      const mine = ++loads;
      let list;
      try {
        list = (await opts.api.get(path)) || [];
      } catch (e) {
        if (mine === loads) clear(root).append(el('div', { class: 'cc-error' }, errText(e)));
        return;
      }
      const out = await draw(list, reload);
      if (mine === loads) clear(root).append(out);
    }
    reload();
    return { reload };
  }

  function remindersList(root, opts) {
    return loadedList(root, opts, 'crm/reminders', async (list) => {
      const meta = await getMeta(opts);
      const out = el('div', { class: 'cc-reminders' });
      if (!list.length) out.append(el('div', { class: 'cc-empty' }, 'На сегодня контактов нет. Дату следующего ставят в карточке клиента.'));
      for (const r of list) {
        const open = r.kind === 'org' ? opts.openOrg : opts.openContact;
        out.append(el('div', { class: 'cc-rem' },
          ico(r.kind === 'org' ? 'org' : 'user'),
          open ? el('a', { href: '#', class: 'cc-link', translate: 'no', onclick: (e) => { e.preventDefault(); open(r.id); } }, r.name || 'Без имени')
            : data('span', null, r.name || 'Без имени'),
          r.vip ? el('span', { class: 'cc-tag cc-vip' }, 'VIP') : null,
          r.note ? data('small', { class: 'cc-muted' }, r.note) : null,
          el('span', { class: 'cc-grow' }),
          el('span', { class: 'cc-rem-at' + (r.late ? ' cc-late' : '') }, fmtStored(r.at)),
          r.manager ? data('span', { class: 'cc-muted' }, staffName(meta, r.manager)) : null,
          r.phone ? (opts.call
            ? el('button', { type: 'button', class: 'cc-btn cc-small', onclick: () => opts.call(r.phone) }, ico('phone'), data('span', null, r.phone))
            : data('span', null, r.phone)) : null));
      }
      return out;
    });
  }

  function dupsList(root, opts) {
    return loadedList(root, opts, 'crm/dups', (groups, reload) => {
      const out = el('div', { class: 'cc-dups' });
      if (!groups.length) {
        out.append(el('div', { class: 'cc-empty' }, 'Дублей нет: у каждого номера телефона один клиент.'));
      } else {
        out.append(el('div', { class: 'cc-hint' }, 'Клиенты с одинаковыми номерами. Отметьте главную карточку — в неё перейдёт всё остальное.'));
      }
      groups.forEach((g, gi) => {
        let keep = g[0] && g[0].id;
        const name = 'cc-dup-' + gi + '-' + Math.random().toString(36).slice(2);
        const choices = g.map((c, i) => el('label', { class: 'cc-dup' },
          el('input', { type: 'radio', name, value: c.id, checked: i === 0, onchange: () => { keep = c.id; } }),
          el('span', { class: 'cc-dup-main' }, data('b', null, c.name || 'Без имени'), ' ',
            data('span', null, (c.phones || []).join(', ')),
            c.org_name ? [' · ', data('span', null, c.org_name)] : null,
            ' · ', el('small', { class: 'cc-muted' }, 'создан ' + fmtDateTime(c.created)))));
        out.append(el('div', { class: 'cc-dup-group' }, choices,
          el('button', { type: 'button', class: 'cc-btn cc-primary', onclick: async () => {
            if (!window.confirm('Объединить ' + g.length + ' ' + orbPlural(g.length, 'карточку', 'карточки', 'карточек') + ' в одну?')) return;
            try {
              await opts.api.post('crm/merge', { keep, ids: g.map((c) => c.id) });
            } catch (e) {
              say(opts, errText(e), 'err');
              return;
            }
            say(opts, 'Карточки объединены');
            reload();
          } }, 'Объединить')));
      });
      return out;
    });
  }

  window.ClientCard = Object.freeze({
    render, renderOrg, editContact, editOrg,
    ticketDialog, ticketsList, remindersList, dupsList,
    dlg, messengerURL, messengerChip, parts, el, ico, intl, PRIO, STATUS, getMeta,
  });
})();
