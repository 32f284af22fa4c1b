// The work pages: the page registry, the administrator's workplace, the dashboard, the call
// journal, SMS, campaigns, clients and tickets.
'use strict';

const PAGES = {};

// ---- Workplace

// The administrator's own extension: the workplace frame opens with it.
function deskSettings() {
  const exts = (S.cfg && S.cfg.extensions) || [];
  if (!exts.length) {
    return h('p', { class: 'hint' }, 'Сначала добавьте внутренний номер в разделе ', h('a', { href: '#/exts' }, '«Внутренние номера»'), '.');
  }
  const sel = select([['', '— не выбран —']].concat(extOptions(false)), (S.desk && S.desk.ext) || '');
  dataOptions(sel);
  const save = h('button', { class: 'btn primary', type: 'button', onclick: () => guard(async () => {
    const answer = await PUT('desk', { ext: sel.value });
    S.desk = answer || { ext: sel.value };
    toast(S.desk.ext ? 'Ваш номер — ' + S.desk.ext + '. Рабочее место готово' : 'Рабочее место выключено');
    if (typeof rebuildDesk === 'function') rebuildDesk();
  }) }, 'Сохранить');
  return h('div', { class: 'row desk-settings' }, field('Мой внутренний номер', sel), save);
}

PAGES.workplace = {
  title: 'Рабочее место',
  render(root) {
    root.append(h('section', { class: 'panel narrow' },
      h('h2', null, 'Рабочее место администратора'),
      h('p', null, 'Выберите свой внутренний номер: здесь откроется программа оператора, и вы сможете звонить и отвечать прямо из панели.'),
      deskSettings()));
  },
};

// ---- Dashboard

function lamp(color) { return color ? h('i', { class: 'lamp ' + color }) : null; }

// The state of a line: [lamp colour or '', text].
function lineState(m, calls) {
  const health = m.health || '';
  if (m.kind === 'sip') {
    const t = m.trunk || {};
    if (health === 'stopped') return ['', 'остановлен'];
    if (health === 'error') return ['red', t.text || m.health_text || ''];
    if (health === 'warn') return ['amber', m.health_text || ''];
    if (t.calls > 0) return ['amber', 'разговоров: ' + t.calls + ' из ' + (t.channels || 0)];
    return ['green', 'свободна'];
  }
  if (health === 'stopped') return ['', 'остановлен'];
  if (health === 'restarting') return ['amber', 'перезагружается…'];
  if (!m.online) return ['red', 'не подключён'];
  if (m.sim !== 'READY') return ['red', 'SIM: ' + (m.sim_text || '')];
  if (!m.voice) return ['red', 'нет голоса'];
  const call = calls.find((c) => c.line && c.line === m.name);
  if (call) return ['amber', [call.number ? h('span', { translate: 'no' }, call.number) : 'звонок', ' — ' + (call.state || '')]];
  if (m.busy) return ['amber', 'занята'];
  if (health === 'error') return ['red', m.health_text || ''];
  if (health === 'warn') return ['amber', m.health_text || ''];
  return ['green', 'свободна'];
}

function lineRow(m, calls) {
  const [color, state] = lineState(m, calls);
  const info = [];
  if (m.kind === 'sip') {
    const t = m.trunk || {};
    info.push(h('span', { class: 'muted', translate: 'no' }, 'SIP · ' + (t.server || '')));
    if (t.rtt_ms > 0) info.push(h('span', { class: 'muted' }, t.rtt_ms + ' ms'));
    info.push(h('span', { class: 'muted' }, 'каналов: ' + (t.channels || 0)));
  } else {
    if (m.operator) info.push(h('span', { class: 'muted', translate: 'no' }, m.operator));
    if (m.online) {
      info.push(bars(m.bars || 0));
      if (m.dbm) info.push(h('span', { class: 'muted' }, m.dbm + ' dBm'));
    }
    if (m.balance) info.push(h('span', { class: 'muted', translate: 'no' }, String(m.balance).slice(0, 40)));
  }
  return h('div', { class: 'line-row' },
    h('b', { class: 'line-name', translate: 'no' }, m.name || modemName(m.imei)),
    h('span', { class: 'line-info' }, info),
    h('span', { class: 'line-state ' + (color || 'none') }, lamp(color), h('span', null, state)));
}

function phoneKey(x) {
  let status;
  if (!x.online) status = 'не в сети';
  else if (x.state === 'talking') status = 'разговор';
  else if (x.state === 'ringing') status = 'звонит';
  else status = null;
  const cls = !x.online ? 'off' : x.state === 'talking' ? 'talk' : x.state === 'ringing' ? 'ring' : 'idle';
  return h('button', { class: 'phone-key ' + cls, type: 'button', 'data-ext': x.number, onclick: () => phoneDialog(x) },
    h('b', { translate: 'no' }, x.number),
    status ? h('span', null, status) : h('span', { translate: 'no' }, x.name || '') ,
    !status && !x.name ? h('span', null, 'свободен') : null,
    h('span', { class: 'key-badges' }, x.dnd ? badge('DND', 'err') : null, x.paused ? badge('пауза', 'warn') : null));
}

async function phoneDialog(x) {
  const dnd = check(x.dnd, 'Не беспокоить');
  const pause = check(x.paused, 'Перерыв (пауза в очередях)');
  await modal('Телефон ' + x.number, [h('p', { translate: 'no' }, x.name || ''), dnd, pause], [
    { text: 'Отмена', value: null },
    { text: 'Применить', class: 'primary', action: async () => {
      const path = 'ext/' + encodeURIComponent(x.number) + '/';
      if (dnd.input.checked !== !!x.dnd) await POST(path + 'dnd', { on: dnd.input.checked });
      if (pause.input.checked !== !!x.paused) await POST(path + 'pause', { on: pause.input.checked });
      toast('Готово');
    } },
  ]);
}

function dirIcon(dir) { return icon(dir === 'in' ? 'in' : dir === 'out' ? 'out' : 'int'); }

function callRow(c) {
  const answered = c.talk && !none(c.talk);
  return h('tr', null,
    h('td', { title: DIRS[c.dir] || c.dir }, dirIcon(c.dir)),
    h('td', null, c.number ? h('b', { translate: 'no' }, c.number) : h('b', null, 'скрыт'), c.name ? h('div', { class: 'muted', translate: 'no' }, c.name) : null),
    h('td', { translate: 'no' }, c.line || ''),
    h('td', { translate: 'no' }, c.ext || ''),
    h('td', null, c.state || '', (c.path || []).length ? h('div', { class: 'muted path' }, c.path.join(' → ')) : null),
    h('td', { class: 'num dur', 'data-since': answered ? c.talk : c.start }, since(answered ? c.talk : c.start)));
}

function statusStrip() {
  const st = S.live;
  const forced = st.forced || '';
  const modes = [['', 'По расписанию'], ['open', 'Открыто'], ['closed', 'Закрыто']];
  const sw = h('div', { class: 'switch3', role: 'group' }, modes.map(([v, label]) => h('button', {
    class: 'seg' + (forced === v ? ' on' : ''), type: 'button', 'data-forced': v,
    onclick: () => guard(async () => {
      await POST('system/hours', { forced: v });
      S.live.forced = v;
      drawDashboard();
    }),
  }, label)));
  const today = st.today || {};
  const counts = h('div', { class: 'counts' },
    h('span', null, 'Входящих: ', h('b', null, String(today.in || 0))),
    h('span', null, 'отвечено: ', h('b', null, String(today.answered || 0))),
    h('a', { href: '#/journal?result=missed' }, 'пропущено: ', h('b', null, String(today.missed || 0))),
    h('span', null, 'исходящих: ', h('b', null, String(today.out || 0))));
  const queues = ((S.cfg && S.cfg.queues) || []).map((q) => h('span', { class: 'queue-count' },
    h('span', { translate: 'no' }, q.name || q.number || q.id), ': ', h('b', null, String((st.queues || {})[q.id] || 0))));
  const crm = S.crmCounts;
  const crmBox = crm ? h('div', { class: 'counts' },
    h('a', { href: '#/tickets' }, 'открытых заявок: ', h('b', null, String(crm.tickets || 0))),
    crm.overdue > 0 ? h('span', { class: 'red' }, 'просрочено: ', h('b', null, String(crm.overdue))) : null,
    h('a', { href: '#/clients?tab=remind' }, 'связаться сегодня: ', h('b', null, String(crm.reminders || 0)))) : null;
  return h('section', { class: 'panel strip' },
    h('div', { class: 'open-state' }, lamp(st.open ? 'green' : 'red'), h('b', null, st.open ? 'Открыто' : 'Закрыто')),
    sw, counts, queues.length ? h('div', { class: 'counts' }, 'В очереди — ', queues) : null, crmBox);
}

// The dashboard is redrawn on every snapshot (once a second) and every log line: each part is
// built again only when what it shows changed, and a phone key only when its own row did, so that
// a panel of hundreds of extensions stays cheap.
const dash = { root: null, parts: {}, keys: new Map() };

function part(name, sig, build) {
  const p = dash.parts[name];
  if (p.sig === sig) return;
  p.sig = sig;
  // Kids as h() takes them: a part may return an element, text or a list of either, nested.
  addKids(clear(p.el), [build()]);
}

function drawPhones(box) {
  const exts = S.live.exts || [];
  if (!exts.length) {
    dash.keys.clear();
    clear(box).append(h('p', { class: 'muted' }, 'Внутренних номеров нет'));
    return;
  }
  let grid = box.firstChild;
  if (!grid || !grid.classList || !grid.classList.contains('phone-keys')) {
    clear(box);
    dash.keys.clear();
    grid = h('div', { class: 'phone-keys' });
    box.append(grid);
  }
  const next = new Map();
  const els = [];
  for (const x of exts) {
    const sig = JSON.stringify([x.name, x.online, x.state, x.dnd, x.paused]);
    let k = dash.keys.get(x.number);
    if (!k || k.sig !== sig) k = { sig, el: phoneKey(x) };
    next.set(x.number, k);
    els.push(k.el);
  }
  for (const [n, k] of dash.keys) if (next.get(n) !== k) k.el.remove();
  els.forEach((el, i) => {
    const cur = grid.children[i];
    if (cur !== el) grid.insertBefore(el, cur || null);
  });
  dash.keys = next;
}

function drawDashboard() {
  const root = $('#content');
  if (!root || S.page !== 'dashboard') return;
  const st = S.live;
  const calls = st.calls || [];
  if (dash.root !== root || !root.firstChild || !root.firstChild.classList.contains('dash')) {
    dash.root = root;
    dash.keys = new Map();
    const mk = (name, el) => { dash.parts[name] = { el, sig: null }; return el; };
    clear(root).append(h('div', { class: 'dash' },
      mk('strip', h('div')),
      h('div', { class: 'dash-grid' },
        h('section', { class: 'panel lines' }, h('h2', null, 'Линии'), mk('lines', h('div'))),
        h('section', { class: 'panel phones' }, h('h2', null, 'Телефоны'), mk('phones', h('div'))),
        h('section', { class: 'panel calls-now' }, h('h2', null, 'Звонки сейчас'), mk('calls', h('div'))),
        h('section', { class: 'panel events-box' }, h('h2', null, 'События'), mk('events', h('div')),
          h('a', { class: 'more', href: '#/settings/log' }, 'Весь журнал событий')))));
  }
  part('strip', JSON.stringify([st.open, st.forced, st.today, st.queues, S.crmCounts, ((S.cfg && S.cfg.queues) || []).map((q) => [q.id, q.name, q.number])]), statusStrip);
  part('lines', JSON.stringify([st.modems, calls.map((c) => [c.line, c.number, c.state])]), () => ((st.modems || []).length
    ? st.modems.map((m) => lineRow(m, calls))
    : [h('p', null, h('b', null, 'Модемы не найдены')), MODEM_ADVICE.map((a) => h('p', { class: 'hint' }, a))]));
  drawPhones(dash.parts.phones.el);
  part('calls', JSON.stringify(calls), () => (calls.length
    ? h('table', { class: 'tbl calls' }, h('tbody', null, calls.map(callRow)))
    : h('p', { class: 'muted empty-calls' }, 'Сейчас звонков нет')));
  // The calls' durations move with every snapshot; only their texts change.
  for (const cell of dash.parts.calls.el.querySelectorAll('td.dur')) {
    const t = since(cell.dataset.since);
    if (cell.textContent !== t) cell.textContent = t;
  }
  const last = S.log[S.log.length - 1];
  part('events', JSON.stringify([S.log.length, last && last.time, last && last.text]), () => {
    const recent = S.log.slice(-40).reverse();
    return recent.length
      ? h('ul', { class: 'events' }, recent.map((l) => h('li', null, h('span', { class: 'muted' }, fmtTime(l.time)), ' ', l.text || '')))
      : h('p', { class: 'muted' }, 'Пока тихо');
  });
}

PAGES.dashboard = {
  title: 'Главная',
  render() {
    S.onLive = drawDashboard;
    S.onLog = drawDashboard;
    drawDashboard();
  },
};

// ---- Shared pieces of the work pages

function tableHead(...names) { return h('thead', null, h('tr', null, names.map((n) => h('th', null, n)))); }
function numCell(v) { return h('td', { class: 'num' }, String(v == null ? 0 : v)); }
function dayMonth(t) { if (none(t)) return ''; const d = toDate(t); return pad(d.getDate()) + '.' + pad(d.getMonth() + 1); }

// The period of a list with its quick ranges; `.from()` and `.to()` give the days.
function periodFields(from, to, onChange) {
  const f = h('input', { type: 'date', value: from || isoDay(), class: 'from' });
  const t = h('input', { type: 'date', value: to || isoDay(), class: 'to' });
  f.addEventListener('change', onChange);
  t.addEventListener('change', onChange);
  const quick = [['Сегодня', 0, 0], ['Вчера', 1, 1], ['7 дней', 6, 0], ['30 дней', 29, 0]].map(([label, a, b]) => btn(label, () => {
    f.value = dayAgo(a);
    t.value = dayAgo(b);
    onChange();
  }, 'tiny'));
  const el = h('div', { class: 'row period' }, field('С', f), field('По', t), quick);
  el.from = () => f.value;
  el.to = () => t.value;
  return el;
}

// ---- Call journal

const JOURNAL_RESULTS = [['', 'Все'], ['answered', 'отвечен'], ['missed', 'пропущен'], ['busy', 'занято'], ['noanswer', 'нет ответа'],
  ['afterhours', 'нерабочее время'], ['blocked', 'заблокирован']];

function recordingCell(name) {
  if (!name) return h('td');
  const src = '/api/recordings?f=' + encodeURIComponent(name);
  const cell = h('td', { class: 'rec' });
  cell.append(h('button', { class: 'btn tiny', type: 'button', title: 'Прослушать', onclick: () => {
    const player = h('audio', { controls: true, autoplay: true, preload: 'auto', src });
    clear(cell).append(player, h('a', { href: src + '&download=1', download: name, class: 'btn tiny', title: 'Скачать' }, icon('download')));
  } }, icon('play')));
  return cell;
}

function journalRow(c) {
  const who = c.dir === 'internal' && (c.called || c.ext) ? c.number + ' → ' + (c.called || c.ext) : c.number;
  return h('tr', { 'data-id': c.id },
    h('td', { class: 'nowrap' }, fmtDateTime(c.start)),
    h('td', { title: DIRS[c.dir] || c.dir }, dirIcon(c.dir)),
    h('td', null, who ? h('b', { translate: 'no' }, who) : h('b', null, 'скрыт'), c.name ? h('div', { class: 'muted', translate: 'no' }, c.name) : null),
    h('td', { translate: 'no' }, c.line || ''),
    h('td', { translate: 'no' }, c.ext || ''),
    h('td', { class: 'num' }, fmtDur(c.wait)),
    h('td', { class: 'num' }, fmtDur(c.duration)),
    h('td', null, resultBadge(c.result)),
    h('td', { class: 'muted path', translate: 'no' }, (c.path || []).join(' → ')),
    recordingCell(c.recording));
}

async function journalCalls(box, qs) {
  const list = await GET('cdr?' + qs);
  clear(box).append(h('div', { class: 'row list-head' }, h('h3', { class: 'count' }, 'Звонков: ' + list.length), h('span', { class: 'grow' }),
    downloadLink('/api/cdr/xlsx?' + qs, 'journal.xlsx', 'В Excel')),
  h('table', { class: 'tbl journal' }, tableHead('Время', '', 'Номер', 'Линия', 'Внутр.', 'Ожидание', 'Разговор', 'Итог', 'Путь', 'Запись'),
    h('tbody', null, list.map(journalRow))));
}

function hourChart(hours) {
  const max = Math.max(1, ...hours.map((x) => x.in || 0));
  return h('div', { class: 'hour-chart' }, hours.map((x, i) => {
    const all = x.in || 0;
    const missedShare = all > 0 ? Math.round(((x.missed || 0) * 100) / all) : 0;
    return h('div', { class: 'hour', title: i + ':00 — ' + all },
      h('div', { class: 'hour-bar', style: { height: Math.round((all * 100) / max) + '%' } }, h('i', { style: { height: missedShare + '%' } })),
      h('small', null, String(i)));
  }));
}

async function journalStats(box, qs) {
  const s = await GET('stats?' + qs);
  const pct = s.total_in > 0 ? Math.round((s.answered * 100) / s.total_in) : 0;
  const total = (label, value) => h('div', { class: 'total' }, h('small', null, label), h('b', null, value));
  const hours = Array.isArray(s.hours) ? s.hours : [];
  clear(box).append(
    h('div', { class: 'totals' }, total('Входящих', String(s.total_in || 0)), total('Отвечено', (s.answered || 0) + ' (' + pct + '%)'),
      total('Пропущено', String(s.missed || 0)), total('Исходящих', String(s.out || 0)),
      total('Среднее ожидание', fmtDur(s.avg_wait)), total('Средний разговор', fmtDur(s.avg_talk))),
    h('h3', null, 'Входящие по часам'), hourChart(hours),
    h('div', { class: 'dash-grid' },
      h('div', null, h('h3', null, 'По дням'), h('table', { class: 'tbl small days' }, tableHead('День', 'Входящих', 'Отвечено', 'Пропущено', 'Исходящих'),
        h('tbody', null, (s.days || []).map((d) => h('tr', null, h('td', null, d.day.split('-').reverse().join('.')), numCell(d.in), numCell(d.answered), numCell(d.missed), numCell(d.out)))))),
      h('div', null, h('h3', null, 'По внутренним номерам'), h('table', { class: 'tbl small exts' }, tableHead('Номер', 'Принято входящих', 'Исходящих', 'Время разговоров'),
        h('tbody', null, (s.exts || []).map((x) => h('tr', null, h('td', { translate: 'no' }, x.ext), numCell(x.answered), numCell(x.out), h('td', { class: 'num' }, fmtDur(x.talk)))))))));
}

const OPERATOR_SUMS = ['in', 'out', 'out_ok', 'internal', 'talk', 't_created', 't_resolved', 't_open', 't_overdue', 'sms'];

async function journalOperators(box, qs) {
  const list = await GET('reports/operators?' + qs);
  const sum = Object.fromEntries(OPERATOR_SUMS.map((k) => [k, list.reduce((a, r) => a + (r[k] || 0), 0)]));
  const row = (r, head) => h('tr', { class: head ? 'sum' : null },
    head ? h('th', null, 'Итого') : h('td', null, r.ext === 'admin' ? 'Администратор' : h('span', { translate: 'no' }, r.ext + (r.name ? ' · ' + r.name : ''))),
    numCell(r.in), numCell(r.out), numCell(r.out_ok), numCell(r.internal), h('td', { class: 'num' }, fmtDur(r.talk)),
    h('td', { class: 'num' }, head ? '' : fmtDur(r.avg_talk)), h('td', { class: 'num' }, head ? '' : fmtDur(r.avg_wait)),
    numCell(r.t_created), numCell(r.t_resolved), numCell(r.t_open),
    h('td', { class: 'num' + (r.t_overdue > 0 ? ' red' : '') }, r.t_overdue > 0 ? h('b', null, String(r.t_overdue)) : '0'), numCell(r.sms));
  clear(box).append(h('div', { class: 'row list-head' }, h('span', { class: 'grow' }), downloadLink('/api/reports/operators/xlsx?' + qs, 'operators.xlsx', 'В Excel')),
    h('div', { class: 'tbl-scroll' }, h('table', { class: 'tbl operators' }, tableHead('Оператор', 'Входящих', 'Исходящих', 'Дозвонились', 'Внутренних', 'Время разговоров', 'Средний разговор',
      'Среднее ожидание', 'Заявок создано', 'Решено', 'Открыто', 'Просрочено', 'SMS'),
    h('tbody', null, list.map((r) => row(r, false))), list.length ? h('tfoot', null, row(sum, true)) : null)));
}

PAGES.journal = {
  title: 'Журнал звонков',
  render(root, query) {
    const dir = select([['', 'Все'], ['in', 'входящие'], ['out', 'исходящие'], ['internal', 'внутренние']], query.get('dir') || '', { class: 'dir' });
    const result = select(JOURNAL_RESULTS, query.get('result') || '', { class: 'result' });
    const q = text(query.get('q') || '', { type: 'search', class: 'search', placeholder: 'Номер или имя' });
    const box = h('div', { class: 'journal-body' });
    let tab = 'calls';
    const load = () => {
      const p = new URLSearchParams({ from: period.from(), to: period.to() });
      if (tab === 'calls') { p.set('dir', dir.value); p.set('result', result.value); p.set('q', q.value.trim()); }
      const qs = p.toString();
      const run = tab === 'calls' ? journalCalls : tab === 'stats' ? journalStats : journalOperators;
      return guard(() => run(box, qs));
    };
    const period = periodFields(query.get('from'), query.get('to'), load);
    dir.addEventListener('change', load);
    result.addEventListener('change', load);
    q.addEventListener('keydown', (e) => { if (e.key === 'Enter') load(); });
    const callFilters = h('div', { class: 'row' }, field('Направление', dir), field('Итог', result), field('Поиск', q));
    const tabs = tabBar([['calls', 'Звонки'], ['stats', 'Статистика'], ['ops', 'По операторам']], (id, pane) => {
      tab = id;
      callFilters.hidden = id !== 'calls';
      clear(box);
      pane.append(box);
      return load();
    });
    root.append(h('section', { class: 'panel' }, period, callFilters), h('section', { class: 'panel' }, tabs));
    tabs.pick(query.get('tab') || 'calls');
  },
};

// ---- SMS

const SMS_STATUS = { queued: ['в очереди', 'mute'], sent: ['отправлено', 'info'], delivered: ['доставлено', 'ok'], failed: ['не доставлено', 'err'], error: ['ошибка', 'err'] };

// The online GSM modems of the live state: SIP trunks carry no SMS.
function smsLines() { return (S.live.modems || []).filter((m) => m.online && m.kind !== 'sip' && !isTrunkID(m.imei)); }

function symbols(n) { return n + ' ' + orbPlural(n, 'символ', 'символа', 'символов'); }

function smsCounter(s) {
  if (!s) return '';
  const p = smsParts(s);
  return symbols(p.count) + ', ' + p.parts + ' SMS' + (p.ucs2 ? ' · текст не латиницей: в одном SMS до 70 символов, в длинном — части по 67' : '');
}

async function smsList(box, dir, from, q) {
  const p = new URLSearchParams({ dir, from, to: isoDay(), q });
  const list = await GET('sms?' + p.toString());
  const unread = dir === 'in' && list.some((m) => !m.read);
  const status = (m) => { const x = SMS_STATUS[m.status]; return x ? h('span', { class: 'badge ' + x[1], title: m.error || null }, x[0]) : m.status || ''; };
  clear(box).append(list.length ? h('table', { class: 'tbl sms-list' },
    tableHead('Время', 'Номер', 'Текст', 'Линия', dir === 'out' ? 'Статус' : ''),
    h('tbody', null, list.map((m) => h('tr', { class: dir === 'in' && !m.read ? 'unread' : null, 'data-id': m.id },
      h('td', { class: 'nowrap' }, fmtDateTime(m.time)),
      h('td', null, dir === 'in' && !m.read ? h('b', { translate: 'no' }, m.number) : h('span', { translate: 'no' }, m.number),
        m.name ? h('div', { class: 'muted', translate: 'no' }, m.name) : null),
      h('td', { class: 'sms-text', translate: 'no' }, m.text),
      h('td', { translate: 'no' }, m.line || (m.imei ? modemName(m.imei) : '')),
      h('td', null, dir === 'out' ? status(m) : h('a', { class: 'btn tiny', href: '#/sms?tab=new&to=' + encodeURIComponent(m.number) }, 'Ответить'))))))
    : h('p', { class: 'muted' }, 'Сообщений нет'));
  if (unread) await POST('sms/read', { ids: ['all'] });
}

function smsListTab(pane, dir) {
  const q = text('', { type: 'search', class: 'search', placeholder: 'Номер или текст' });
  const from = h('input', { type: 'date', value: dayAgo(30), class: 'from' });
  const box = h('div');
  const load = () => guard(() => smsList(box, dir, from.value, q.value.trim()));
  q.addEventListener('input', debounced(load, 300));
  from.addEventListener('change', load);
  pane.append(h('div', { class: 'row' }, field('Поиск', q), field('С даты', from)), box);
  return load();
}

function smsForm(pane, to, body) {
  const number = text(to || '', { type: 'tel', class: 'to' });
  const line = dataOptions(select([['', 'Любой свободный']].concat(smsLines().map((m) => [m.imei, m.name || modemName(m.imei)])), '', { class: 'line' }));
  const msg = h('textarea', { rows: 5, class: 'sms-body' });
  msg.value = body || '';
  const counter = h('small', { class: 'hint counter' });
  const count = () => { counter.textContent = smsCounter(msg.value); };
  msg.addEventListener('input', count);
  count();
  const report = check(true, 'Отчёт о доставке');
  const send = btn('Отправить', () => guard(async () => {
    send.disabled = true;
    try {
      await POST('sms/send', { imei: line.value, number: number.value.trim(), text: msg.value, report: report.input.checked });
      toast('SMS отправлено');
      msg.value = '';
      count();
    } finally {
      send.disabled = false;
    }
  }), 'primary');
  pane.append(h('div', { class: 'sms-form narrow' }, field('Кому', number), field('Линия', line), field('Текст', msg), counter, report, h('div', { class: 'row' }, send)));
}

// ---- Campaigns

const CAMPAIGN = {
  sms: {
    path: 'sms/campaigns', done: ['sent', 'delivered', 'failed', 'error', 'skipped'], what: 'рассылку',
    summary: (s) => 'доставлено: ' + (s.delivered || 0) + ', отправлено: ' + (s.sent || 0) + ', ошибок: ' + ((s.error || 0) + (s.failed || 0)),
  },
  dial: {
    path: 'dial/campaigns', done: ['answered', 'noanswer', 'busy', 'failed', 'skipped'], what: 'обзвон',
    summary: (s) => 'ответили: ' + (s.answered || 0) + ', не ответили: ' + (s.noanswer || 0) + ', занято: ' + (s.busy || 0),
  },
};
const ITEM_STATE = {
  pending: 'в очереди', sent: 'отправлено', delivered: 'доставлено', failed: 'не дошло', error: 'ошибка', skipped: 'пропущен',
  calling: 'звоним', answered: 'ответил', noanswer: 'не ответил', busy: 'занято',
};
const CAMPAIGN_SHOWN = 500;

async function campaignDialog(kind, id) {
  const c = await GET(CAMPAIGN[kind].path + '/' + encodeURIComponent(id));
  const items = c.items || [];
  const shown = items.slice(0, CAMPAIGN_SHOWN);
  const table = kind === 'sms'
    ? h('table', { class: 'tbl small items' }, tableHead('Номер', 'Статус', 'Линия', 'Время', 'Ошибка'), h('tbody', null, shown.map((x) => h('tr', null,
      h('td', { translate: 'no' }, x.number), h('td', null, ITEM_STATE[x.status] || x.status), h('td', { translate: 'no' }, x.modem ? modemName(x.modem) : ''),
      h('td', null, fmtDateTime(x.time)), h('td', { translate: 'no' }, x.error || '')))))
    : h('table', { class: 'tbl small items' }, tableHead('Номер', 'Статус', 'Попыток', 'Слушал, с', 'Линия'), h('tbody', null, shown.map((x) => h('tr', null,
      h('td', { translate: 'no' }, x.number), h('td', null, ITEM_STATE[x.status] || x.status), numCell(x.attempts), numCell(x.listened),
      h('td', { translate: 'no' }, x.modem ? modemName(x.modem) : '')))));
  await modal(h('span', { translate: 'no' }, c.name), [
    stateBadge(c.state),
    kind === 'sms' ? h('pre', { class: 'sms-template', translate: 'no' }, c.template || '') : h('p', null, 'Звук: ', h('span', { translate: 'no' }, soundName(c.sound))),
    items.length > CAMPAIGN_SHOWN ? h('p', { class: 'hint more-items' }, 'Показаны первые 500 номеров, полный список — в отчёте Excel.') : null,
    table,
  ], [{ text: 'Закрыть', value: true }], 'wide');
}

function campaignTable(kind, list, reload) {
  const def = CAMPAIGN[kind];
  if (!list.length) return h('p', { class: 'muted' }, 'Пока нет ни одной');
  const act = (c, action) => guard(async () => {
    await POST(def.path + '/' + encodeURIComponent(c.id) + '/' + action);
    await reload();
  });
  return h('table', { class: 'tbl campaigns' }, tableHead('Название', 'Состояние', 'Ход', ''), h('tbody', null, list.map((c) => {
    const stats = c.stats || {};
    const done = def.done.reduce((a, k) => a + (stats[k] || 0), 0);
    const s = c.state;
    const buttons = [
      s === 'running' ? btn('Пауза', () => act(c, 'pause'), 'tiny') : null,
      s === 'draft' || s === 'paused' ? btn('Запустить', () => act(c, 'start'), 'tiny primary') : null,
      s !== 'done' && s !== 'stopped' && s !== 'draft' ? btn('Стоп', async () => {
        if (await confirmBox('Остановить совсем? Продолжить потом будет нельзя.', 'Остановить')) await act(c, 'stop');
      }, 'tiny') : null,
      h('a', { class: 'btn tiny', href: '/api/' + def.path + '/' + encodeURIComponent(c.id) + '/xlsx', download: '' }, 'Отчёт'),
      s !== 'running' ? btn('Удалить', async () => {
        if (await confirmBox('Удалить ' + def.what + ' «' + c.name + '»?')) await act(c, 'delete');
      }, 'tiny danger') : null,
    ];
    // The row opens the campaign; its buttons and links act on their own.
    const open = (e) => { if (!e.target.closest('.acts')) guard(() => campaignDialog(kind, c.id)); };
    return h('tr', { class: 'click', 'data-id': c.id, 'data-state': s, onclick: open },
      h('td', null, h('b', { translate: 'no' }, c.name), h('div', { class: 'muted' }, fmtDateTime(c.created))),
      h('td', null, stateBadge(s)),
      h('td', null, progressBar(done, c.total || 0), h('small', { class: 'muted' }, def.summary(stats))),
      h('td', { class: 'acts' }, buttons));
  })));
}

function campaignList(pane, kind, lead, create) {
  const box = h('div', { class: 'campaign-list' });
  const reload = async () => {
    const list = await GET(CAMPAIGN[kind].path);
    clear(box).append(campaignTable(kind, Array.isArray(list) ? list : [], reload));
  };
  pane.append(pageHead(lead, btn([icon('plus'), ' ', kind === 'sms' ? 'Новая рассылка' : 'Новый обзвон'], () => create(reload), 'primary')), box);
  return guard(reload);
}

// The placeholder text for a column name, in braces.
function braced(name) { return '{' + name + '}'; }

function fillTemplate(tmpl, columns, row) {
  let out = String(tmpl || '');
  columns.forEach((c, i) => {
    const re = new RegExp('\\{' + String(c).replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '\\}', 'gi');
    out = out.replace(re, () => (row[i] == null ? '' : String(row[i])));
  });
  return out;
}

async function newSMSCampaign(reload) {
  const name = text('');
  const source = listChooser();
  const tmpl = h('textarea', { rows: 4, class: 'template' });
  const insertBox = h('div', { class: 'row inserts' });
  const preview = h('pre', { class: 'preview', translate: 'no' });
  const counter = h('small', { class: 'hint counter' });
  const insert = (s) => {
    const a = tmpl.selectionStart == null ? tmpl.value.length : tmpl.selectionStart;
    const b = tmpl.selectionEnd == null ? a : tmpl.selectionEnd;
    tmpl.value = tmpl.value.slice(0, a) + s + tmpl.value.slice(b);
    tmpl.focus();
    tmpl.selectionStart = tmpl.selectionEnd = a + s.length;
    draw();
  };
  function draw() {
    const cols = source.value() ? source.columns() : [];
    clear(insertBox);
    for (const c of cols) insertBox.append(h('button', { class: 'btn tiny', type: 'button', translate: 'no', onclick: () => insert(braced(c)) }, braced(c)));
    for (const word of ['Обращение', 'Имя']) {
      if (!cols.some((c) => String(c).toLowerCase() === word.toLowerCase())) {
        insertBox.append(h('button', { class: 'btn tiny', type: 'button', translate: 'no', onclick: () => insert(braced(word)) }, braced(word)));
      }
    }
    const first = cols.length ? fillTemplate(tmpl.value, cols, source.firstRow()) : tmpl.value;
    preview.textContent = first;
    const p = smsParts(first);
    counter.textContent = first ? 'Первое сообщение: ' + symbols(p.count) + ', ' + p.parts + ' SMS' : '';
  }
  tmpl.addEventListener('input', draw);
  new MutationObserver(draw).observe(source, { childList: true, subtree: true });
  draw();
  const lines = modemPicker([], false, true);
  const delayMin = num(10, { min: 0 }), delayMax = num(30, { min: 0 });
  const report = check(true, 'Отчёты о доставке');
  const win = windowFields({});
  const save = (start) => async () => {
    const src = source.value();
    if (!src) return refuse('Загрузите файл с номерами');
    const r = await POST('sms/campaigns', Object.assign({}, src, {
      name: name.value.trim(), template: tmpl.value, modems: lines.value(), delay_min: intv(delayMin), delay_max: intv(delayMax),
      report: report.input.checked, window: win.value(), start,
    }));
    toast('Рассылка создана, номеров: ' + r.count + '.' + skippedText(r.skipped), '', 7000);
    await reload();
    return true;
  };
  await modal('Новая рассылка', [field('Название', name), listField('Номера', source), field('Текст', tmpl), insertBox,
    h('div', { class: 'field' }, h('span', { class: 'lbl' }, 'Первое сообщение'), preview, counter),
    listField('Линии', lines, 'Ничего не выбрано — все модемы, которым разрешены SMS'),
    h('div', { class: 'row' }, field('Пауза между SMS на линии, с: от', delayMin), field('до', delayMax)), report, win], [
    { text: 'Отмена', value: false },
    { text: 'Сохранить черновик', action: save(false) },
    { text: 'Создать и запустить', class: 'primary', action: save(true) },
  ], 'wide');
}

async function newDialCampaign(reload) {
  if (!((S.cfg && S.cfg.sounds) || []).length) { toast('Сначала загрузите звуковой файл в разделе «Звуки»', 'err', 6000); return; }
  const name = text('');
  const source = listChooser();
  const sound = soundPicker(S.cfg.sounds[0].id, false);
  const repeats = num(2, { min: 1 }), ring = num(40, { min: 5 }), pause = num(5, { min: 0 });
  const rNo = num(2, { min: 0 }), rBusy = num(2, { min: 0 }), rFail = num(1, { min: 0 }), rMin = num(30, { min: 1 });
  const lines = modemPicker([], false, false);
  const win = windowFields({});
  const save = (start) => async () => {
    const src = source.value();
    if (!src) return refuse('Загрузите файл с номерами');
    const r = await POST('dial/campaigns', Object.assign({}, src, {
      name: name.value.trim(), sound: sound.value(), repeats: intv(repeats), ring_timeout: intv(ring), pause: intv(pause), modems: lines.value(),
      retry_noanswer: intv(rNo), retry_busy: intv(rBusy), retry_failed: intv(rFail), retry_minutes: intv(rMin), window: win.value(), start,
    }));
    toast('Обзвон создан, номеров: ' + r.count + '.' + skippedText(r.skipped), '', 7000);
    await reload();
    return true;
  };
  await modal('Новый обзвон', [field('Название', name), listField('Номера', source), field('Звук', sound),
    h('div', { class: 'row' }, field('Проиграть раз', repeats), field('Ждать ответа, с', ring), field('Пауза между звонками на линии, с', pause)),
    h('div', { class: 'row' }, field('Повторов: не ответил', rNo), field('занято', rBusy), field('недоступен', rFail), field('Через минут', rMin)),
    listField('Линии', lines, 'Ничего не выбрано — все линии, которым разрешён обзвон'), win], [
    { text: 'Отмена', value: false },
    { text: 'Сохранить черновик', action: save(false) },
    { text: 'Создать и запустить', class: 'primary', action: save(true) },
  ], 'wide');
}

PAGES.sms = {
  title: 'SMS',
  render(root, query) {
    const unread = S.live.unread > 0 ? ' (' + S.live.unread + ')' : '';
    const tabs = tabBar([['in', 'Входящие' + unread], ['out', 'Отправленные'], ['new', 'Написать SMS'], ['camps', 'Рассылки']], (id, pane) => {
      if (id === 'in' || id === 'out') return smsListTab(pane, id);
      if (id === 'new') return smsForm(pane, query.get('to'), query.get('text'));
      return campaignList(pane, 'sms', null, newSMSCampaign);
    });
    root.append(h('section', { class: 'panel' }, tabs));
    tabs.pick(query.get('tab') || 'in');
  },
};

PAGES.dial = {
  title: 'Обзвон',
  render(root) {
    const pane = h('section', { class: 'panel' });
    root.append(pane);
    return campaignList(pane, 'dial', 'Обзвон звонит по списку номеров и проигрывает звук тем, кто ответил.', newDialCampaign);
  },
};

// ---- Clients: the black list and VIP numbers

function listRows(entries, withDest) {
  const rows = [];
  const box = h('div', { class: 'list-rows' });
  const firstExt = ((S.cfg && S.cfg.extensions) || [])[0];
  const add = (e) => {
    const r = { pattern: text(e.pattern || '', { placeholder: 'Номер или шаблон', class: 'pattern' }),
      note: text(e.note || '', { placeholder: 'Заметка', class: 'note' }), keep: e.dest || { type: '', id: '' } };
    if (withDest) r.dest = destPicker(e.dest && e.dest.type ? e.dest : { type: 'ext', id: firstExt ? firstExt.number : '' }, { noAll: true });
    r.el = h('div', { class: 'row list-row' }, r.pattern, r.note, r.dest || null,
      h('button', { class: 'btn tiny', type: 'button', title: 'Убрать', onclick: () => { rows.splice(rows.indexOf(r), 1); r.el.remove(); } }, '×'));
    rows.push(r);
    box.append(r.el);
  };
  (entries || []).forEach(add);
  const el = h('div', null, box, btn('+ Добавить', () => add({}), 'tiny'));
  el.value = () => rows.filter((r) => r.pattern.value.trim()).map((r) => ({
    pattern: r.pattern.value.trim(), note: r.note.value.trim(), dest: r.dest ? r.dest.value() : r.keep,
  }));
  return el;
}

function listsTab(pane, which) {
  const lists = JSON.parse(JSON.stringify((S.cfg && S.cfg.lists) || {}));
  const black = listRows(lists.black, false), vip = listRows(lists.vip, true);
  const sound = select(soundOptions('— сразу положить трубку —'), lists.black_sound || '', { class: 'black-sound' });
  const save = btn('Сохранить', () => guard(async () => {
    await saveSection('lists', { black: black.value(), vip: vip.value(), black_sound: sound.value });
    // Drawn again from the saved section, unless another tab was picked meanwhile.
    if (pane.dataset.tab === which) listsTab(clear(pane), which);
  }), 'primary');
  if (which === 'black') {
    pane.append(h('p', { class: 'hint' }, 'Звонки с этих номеров сбрасываются сразу и пишутся в журнал. Номер — целиком или началом со «*» в конце (например, 555*).'),
      black, field('Звук для заблокированных', sound), h('div', { class: 'row' }, save));
  } else {
    pane.append(h('p', { class: 'hint' }, 'Звонки с этих номеров идут сразу на выбранный номер, минуя меню и очереди.'), vip, h('div', { class: 'row' }, save));
  }
}

// ---- Clients: the card component in this panel

// The options the card component works with: requests under /api/, every right of the
// administrator, the configured SMS templates, and this panel's dialogs for cards and calls.
// Each call makes a new record, so that the reference data (staff, tags) is read afresh.
function crmOpts() {
  return {
    api: {
      get: (path) => GET(path),
      post: (path, body) => POST(path, body),
      put: (path, body) => PUT(path, body),
      del: (path) => DEL(path),
      upload: (path, file) => api('POST', path, file, { raw: true }),
      url: (path) => '/api/' + path,
    },
    recordingURL: (name) => '/api/recordings?f=' + encodeURIComponent(name),
    perms: { sms_read: true, sms_send: true, files: true, recordings: true, contacts_edit: true, tickets: true, tickets_all: true },
    templates: ((S.cfg && S.cfg.templates) || []).map((t) => ({ name: t.name, text: t.text })),
    toast: (message, kind) => toast(message, kind),
    call: crmCall,
    openContact: (id) => clientCard(id),
    openOrg: (id) => orgCard(id),
  };
}

// A click-to-call: the chosen phone of the office rings first and then dials the number.
async function crmCall(number) {
  const exts = (S.live.exts || []).filter((x) => x.online && (x.phone || x.app));
  if (!exts.length) { toast('Нет телефонов в сети', 'err'); return; }
  const mine = (S.desk && S.desk.ext) || '';
  const sel = dataOptions(select(exts.map((x) => [x.number, x.name ? x.number + ' · ' + x.name : x.number]),
    exts.some((x) => x.number === mine) ? mine : exts[0].number, { class: 'call-from' }));
  await modal(['Позвонить ', h('span', { translate: 'no' }, number)], [field('Внутренний номер', sel)], [
    { text: 'Отмена', value: null },
    { text: 'Позвонить', class: 'primary', action: async () => {
      await POST('ext/' + encodeURIComponent(sel.value) + '/call', { number });
      toast('Телефон ' + sel.value + ' звонит');
    } },
  ]);
}

// A client or organisation card in a wide dialog, refreshed by "sms" events while it is open.
// Answers true when the record was deleted.
async function cardDialog(kind, id, tab) {
  const org = kind === 'org';
  const opts = crmOpts();
  if (tab) opts.tab = tab;
  const root = h('div', { class: 'card-host' });
  const view = org ? ClientCard.renderOrg(root, id, opts) : ClientCard.render(root, id, opts);
  const before = S.onSMS;
  const mine = (m) => { if (before) before(m); view.onSMS(m); };
  S.onSMS = mine;
  try {
    return await modal(org ? 'Организация' : 'Карточка клиента', root, [
      { text: 'Удалить', class: 'danger', action: async () => {
        const question = org ? 'Удалить организацию и её файлы? Её контакты останутся, без организации.' : 'Удалить клиента и его файлы? Его заявки останутся.';
        if (!(await confirmBox(question))) return false;
        await DEL((org ? 'orgs/' : 'contacts/') + encodeURIComponent(id));
        toast(org ? 'Организация удалена' : 'Клиент удалён');
        return true;
      } },
      { text: 'Закрыть', value: false },
    ], 'wide');
  } finally {
    // A page opened meanwhile has set its own.
    if (S.onSMS === mine) S.onSMS = before;
  }
}

// The shell opens these from notices and call pop-ups.
function clientCard(id, tab) { return cardDialog('contact', id, tab); }
function orgCard(id) { return cardDialog('org', id); }
function editClient(contact, number) {
  const c = Object.assign({}, contact || {});
  if (number) c.phones = [number].concat((c.phones || []).filter((p) => p !== number));
  return ClientCard.editContact(c, crmOpts());
}
function ticketDialog(id, preset) { return ClientCard.ticketDialog(id || null, crmOpts(), preset); }

// ---- Clients: lists

// The filters of the client and organisation lists; `.query()` gives them as a query text.
function clientFilters(opts, q, onChange) {
  const search = text(q || '', { type: 'search', class: 'search', placeholder: 'Имя, телефон, e-mail' });
  const tag = select([['', 'Все теги']], '', { class: 'tag' });
  const manager = select([['', 'Все менеджеры']], '', { class: 'manager' });
  const vip = check(false, 'VIP'), black = check(false, 'Чёрный список'), due = check(false, 'Связаться сегодня');
  ClientCard.getMeta(opts).then((meta) => {
    for (const t of meta.tags) tag.append(h('option', { value: t, translate: 'no' }, t));
    for (const s of meta.staff) manager.append(h('option', { value: s.number, translate: 'no' }, s.number + (s.name ? ' · ' + s.name : '')));
  });
  search.addEventListener('input', debounced(onChange, 300));
  for (const x of [tag, manager, vip.input, black.input, due.input]) x.addEventListener('change', onChange);
  const el = h('div', { class: 'row filters' }, field('Поиск', search), field('Тег', tag), field('Менеджер', manager), vip, black, due);
  el.query = () => {
    const p = new URLSearchParams({ q: search.value.trim(), tag: tag.value, manager: manager.value });
    if (vip.input.checked) p.set('vip', '1');
    if (black.input.checked) p.set('black', '1');
    if (due.input.checked) p.set('due', '1');
    return p.toString();
  };
  return el;
}

function staffText(meta, num) {
  if (!num) return '';
  const s = (meta.staff || []).find((x) => x.number === num);
  return s && s.name ? num + ' ' + s.name : num;
}

// The next contact as day.month with its time, red once its day has passed.
function nextCell(at) {
  const s = String(at || '');
  if (s.length < 10) return h('td', { translate: 'no' }, s);
  const time = s.slice(11, 16);
  return h('td', { class: 'nowrap' + (s.slice(0, 10) < isoDay() ? ' red' : '') }, s.slice(8, 10) + '.' + s.slice(5, 7) + (time ? ' ' + time : ''));
}

function marks(r) {
  return [r.vip ? badge('VIP', 'warn') : null, r.black ? badge('Чёрный список', 'err') : null];
}

// A row opens its card; the messenger chips inside it are links of their own.
function cardRow(r, open, cells) {
  return h('tr', { class: 'click', 'data-id': r.id, onclick: (e) => { if (!e.target.closest('a')) open(); } }, cells);
}

// Phones with up to four messenger chips; the card component draws the chips, whose links keep
// the messengers' own schemes.
function phonesCell(r, opts) {
  return h('td', null, (r.phones || []).map((p) => h('div', { translate: 'no' }, p)),
    (r.messengers || []).length ? h('div', { class: 'cc-line cc-chips' }, r.messengers.slice(0, 4).map((m) => ClientCard.messengerChip(m, opts))) : null);
}

function contactsTable(list, meta, opts, open) {
  return h('table', { class: 'tbl clients' }, tableHead('Клиент', 'Телефоны', 'Менеджер', 'Теги', 'Следующий контакт'),
    h('tbody', null, list.map((c) => cardRow(c, () => open('contact', c.id), [
      h('td', null, c.name ? h('b', { translate: 'no' }, c.name) : h('b', null, 'Без имени'), ' ', marks(c),
        c.org_name || c.position ? h('div', { class: 'muted', translate: 'no' }, [c.org_name, c.position].filter(Boolean).join(' · ')) : null),
      phonesCell(c, opts),
      h('td', { translate: 'no' }, staffText(meta, c.manager)),
      h('td', { translate: 'no' }, (c.tags || []).join(', ')),
      nextCell(c.next_at),
    ]))));
}

function orgsTable(list, meta, opts, open) {
  return h('table', { class: 'tbl orgs' }, tableHead('Организация', 'Телефоны', 'Контактов', 'Менеджер', 'Теги', 'Следующий контакт'),
    h('tbody', null, list.map((o) => cardRow(o, () => open('org', o.id), [
      h('td', null, h('b', { translate: 'no' }, o.name || ''), ' ', marks(o),
        o.tax_id ? h('div', { class: 'muted' }, 'ИНН ', h('span', { translate: 'no' }, o.tax_id)) : null),
      phonesCell(o, opts),
      numCell(o.members),
      h('td', { translate: 'no' }, staffText(meta, o.manager)),
      h('td', { translate: 'no' }, (o.tags || []).join(', ')),
      nextCell(o.next_at),
    ]))));
}

// The client or organisation list under the filters; `.load()` reads it again.
function clientList(pane, kind, filters, opts) {
  const count = h('h3', { class: 'count' });
  const box = h('div', { class: 'client-list' });
  let loads = 0;
  const el = { load: null };
  const open = (what, id) => guard(async () => { await cardDialog(what, id); await el.load(); });
  el.load = async () => {
    const mine = ++loads;
    let list, meta;
    try {
      [list, meta] = await Promise.all([GET((kind === 'orgs' ? 'orgs?' : 'contacts?') + filters.query()), ClientCard.getMeta(opts)]);
    } catch (e) {
      if (mine === loads) { clear(box); count.textContent = ''; }
      throw e;
    }
    if (mine !== loads) return;
    list = Array.isArray(list) ? list : [];
    count.textContent = (kind === 'orgs' ? 'Организаций: ' : 'Клиентов: ') + list.length;
    clear(box).append(kind === 'orgs' ? orgsTable(list, meta, opts, open) : contactsTable(list, meta, opts, open));
  };
  const created = (saved) => { if (saved) return guard(el.load); return null; };
  const buttons = kind === 'orgs'
    ? [btn([icon('plus'), ' ', 'Новая организация'], async () => created(await ClientCard.editOrg({}, opts)), 'primary')]
    : [btn([icon('plus'), ' ', 'Новый клиент'], async () => created(await ClientCard.editContact({}, opts)), 'primary'),
      btn([icon('upload'), ' ', 'Загрузить из Excel'], () => importClients(el.load)),
      btn([icon('upload'), ' ', 'Загрузить заказы'], () => importOrders(el.load)),
      downloadLink('/api/contacts/xlsx', 'clients.xlsx', 'В Excel')];
  pane.append(filters, h('div', { class: 'row list-head' }, count, h('span', { class: 'grow' }), buttons), box);
  return el;
}

// ---- Clients: imports

// Columns of an import: the request's key, the label, and what a header naming it looks like.
const CLIENT_COLUMNS = [
  ['name_col', 'Имя', /имя|фио|name|клиент/i], ['salutation_col', 'Обращение', /обращ|salutation/i],
  ['company_col', 'Организация', /организ|компан|фирм|company/i], ['phone2_col', 'Второй телефон', null],
  ['email_col', 'E-mail', /mail|почт/i], ['address_col', 'Адрес', /адрес|address/i], ['birthday_col', 'День рождения', /рожд|birth/i],
  ['tags_col', 'Теги', /тег|метк|групп|tag/i], ['notes_col', 'Заметки', /замет|примеч|коммент|информ|note/i],
];
const ORDER_COLUMNS = [
  ['date_col', 'Дата', /дата|date/i], ['order_col', 'Номер заказа', /заказ|order|№/i], ['desc_col', 'Описание', /описан|товар|состав|desc/i],
  ['amount_col', 'Сумма', /сумм|стоим|amount|price/i], ['status_col', 'Статус', /статус|состоян|status/i],
];

// A spreadsheet source with a column select per field, guessed from the header names; "—" sends
// -1. The dialog posts the source with the columns to `path` and shows what `report` makes of
// the answer.
async function importDialog(title, columns, path, report, done) {
  const source = listChooser({ fileOnly: true });
  const sels = {};
  const box = h('div', { class: 'row import-cols' });
  let shown = null;
  const draw = () => {
    const src = source.value();
    const names = src ? source.columns() : [];
    const sig = JSON.stringify(names);
    if (sig === shown) return;
    shown = sig;
    clear(box);
    const taken = new Set([src ? src.number_col : -1]);
    for (const [key, label, re] of columns) {
      const guess = re ? names.findIndex((n, i) => !taken.has(i) && re.test(n)) : -1;
      if (guess >= 0) taken.add(guess);
      sels[key] = dataOptions(select([[-1, '—']].concat(names.map((n, i) => [i, n])), guess, { 'data-col': key }));
      if (src) box.append(field(label, sels[key]));
    }
  };
  new MutationObserver(draw).observe(source, { childList: true, subtree: true });
  draw();
  await modal(title, [listField('Файл', source), box], [
    { text: 'Отмена', value: false },
    { text: 'Загрузить', class: 'primary', action: async () => {
      const src = source.value();
      if (!src) return refuse('Сначала выберите файл');
      const body = Object.assign({}, src);
      for (const [key] of columns) body[key] = Number(sels[key].value);
      toast(report(await POST(path, body)), '', 7000);
      await guard(done);
      return true;
    } },
  ], 'wide');
}

function importClients(done) {
  return importDialog('Загрузка клиентов', CLIENT_COLUMNS, 'contacts/import',
    (r) => 'Добавлено ' + (r.added || 0) + ', обновлено ' + (r.updated || 0), done);
}
function importOrders(done) {
  return importDialog('Загрузка заказов', ORDER_COLUMNS, 'contacts/orders-import',
    (r) => 'Загружено заказов: ' + (r.added || 0) + (r.unknown > 0 ? ', без клиента: ' + r.unknown : ''), done);
}

const CLIENT_TABS = [['list', 'Клиенты'], ['orgs', 'Организации'], ['remind', 'Напоминания'], ['dups', 'Дубли'],
  ['black', 'Чёрный список номеров'], ['vip', 'VIP-номера']];

PAGES.clients = {
  title: 'Клиенты',
  render(root, query) {
    const opts = crmOpts();
    let list = null;
    const filters = clientFilters(opts, query.get('q'), () => { if (list) guard(list.load); });
    const tabs = tabBar(CLIENT_TABS, (id, pane) => {
      list = null;
      if (id === 'list' || id === 'orgs') {
        list = clientList(pane, id, filters, opts);
        return list.load();
      }
      if (id === 'remind') return ClientCard.remindersList(pane, opts);
      if (id === 'dups') return ClientCard.dupsList(pane, opts);
      return listsTab(pane, id);
    });
    root.append(h('section', { class: 'panel' }, tabs));
    tabs.pick(query.get('tab') || 'list');
  },
};

// ---- Tickets

PAGES.tickets = {
  title: 'Заявки',
  render(root) {
    const pane = h('section', { class: 'panel' });
    root.append(pane);
    const list = ClientCard.ticketsList(pane, crmOpts());
    S.onTickets = () => list.reload();
  },
};
