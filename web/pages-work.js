// The work pages: the page registry, the administrator's workplace and the dashboard.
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
  sel.setAttribute('translate', 'no');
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
    h('td', null, c.state || ''),
    h('td', { class: 'num dur', 'data-since': answered ? c.talk : c.start }, since(answered ? c.talk : c.start)),
    h('td', { class: 'muted path' }, (c.path || []).join(' → ')));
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
