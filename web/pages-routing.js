// The routing pages: inbound routes, voice menus, ring groups, queues, working hours and outbound
// routes with modem groups. Each edits a copy of its configuration section and sends the whole
// section back; the server checks ranges and references.
'use strict';

// A deep copy of a configuration section, so that a cancelled dialog leaves `S.cfg` as it was.
function cfgCopy(key) { return JSON.parse(JSON.stringify((S.cfg && S.cfg[key]) || [])); }

function pageHead(lead, ...buttons) {
  return h('div', { class: 'page-head' }, lead ? h('p', { class: 'hint lead' }, lead) : null,
    h('div', { class: 'row' }, buttons));
}
function btn(label, onclick, cls) { return h('button', { class: 'btn' + (cls ? ' ' + cls : ''), type: 'button', onclick }, label); }
function emptyPanel(textValue) { return h('section', { class: 'panel empty' }, h('p', { class: 'muted' }, textValue)); }
function nameOf(list, id) { const x = (list || []).find((r) => r.id === id); return x ? (x.name || x.number || id) : ''; }
function soundName(id) { return nameOf(S.cfg.sounds, id) || id; }
function digitsUsed(options) {
  const seen = new Set();
  for (const o of options) { if (seen.has(o.digit)) return true; seen.add(o.digit); }
  return false;
}

// Replaces the entry with `item`'s id in a copy of the section's list or appends a new one.
function withItem(key, item) {
  const list = cfgCopy(key);
  const at = list.findIndex((x) => x.id === item.id);
  if (at >= 0) list[at] = item;
  else list.push(item);
  return list;
}

async function deleteItem(key, item, question, done) {
  if (!(await confirmBox(question))) return;
  await guard(async () => {
    await saveSection(key, cfgCopy(key).filter((x) => x.id !== item.id), done);
    showPage();
  });
}

// A dialog whose "Сохранить" runs `save`: false from it keeps the dialog open, a thrown error
// too (as a toast); on success the page is shown again.
async function editDialog(title, body, save, cls) {
  const ok = await modal(title, body, [
    { text: 'Отмена', value: false },
    { text: 'Сохранить', class: 'primary', action: async () => { const r = await save(); return r === false ? false : true; } },
  ], cls);
  if (ok) showPage();
  return ok;
}
function refuse(textValue) { toast(textValue, 'err'); return false; }
// A labelled block for a list of check boxes: a <label> around it would tick the first box
// whenever its caption is clicked.
function listField(label, el, hint) {
  return h('div', { class: 'field' }, h('span', { class: 'lbl' }, label), el, hint ? h('small', { class: 'hint' }, hint) : null);
}

// ---- Inbound routes

function flowLine() {
  const steps = ['Звонок на SIM', 'Чёрный список', 'VIP-список', 'Часы работы', 'Маршрут модема'];
  return h('div', { class: 'flow' }, steps.map((s, i) => [i ? h('span', { class: 'flow-arrow' }, '→') : null, h('span', { class: 'flow-step' }, s)]));
}

PAGES.inbound = {
  title: 'Входящие маршруты',
  render(root) {
    root.append(pageHead('Каждый входящий звонок проходит проверки по порядку: сначала списки, затем часы работы, затем маршрут линии, на которую он пришёл.'), flowLine());
    const lines = cfgCopy('modems');
    if (!lines.length) { root.append(emptyPanel('Модемов пока нет')); return; }
    const rows = lines.map((m) => {
      const allow = check(m.allow_in, 'принимать входящие');
      const dest = destPicker(m.inbound);
      const who = m.sim_number ? [modemName(m.imei), ' · ', m.sim_number] : [modemName(m.imei), ' · IMEI ', m.imei];
      return { m, allow, dest, tr: h('tr', { 'data-id': m.imei }, h('td', { translate: 'no' }, who), h('td', null, allow), h('td', null, dest)) };
    });
    const save = btn('Сохранить', () => guard(async () => {
      for (const r of rows) { r.m.allow_in = r.allow.input.checked; r.m.inbound = r.dest.value(); }
      await saveSection('modems', lines);
      showPage();
    }), 'primary');
    root.append(h('section', { class: 'panel' },
      h('table', { class: 'tbl inbound' }, h('thead', null, h('tr', null, h('th', null, 'Линия'), h('th', null, 'Входящие'), h('th', null, 'Куда направлять'))),
        h('tbody', null, rows.map((r) => r.tr))),
      h('div', { class: 'row' }, save)));
  },
};

// ---- Voice menus

const MENU_DIGITS = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '*', '#'];

async function editIVR(m) {
  const isNew = !m;
  m = m ? JSON.parse(JSON.stringify(m)) : { id: '', name: '', greeting: '', timeout: 5, repeats: 2, direct_dial: true, options: [], invalid: { type: '', id: '' }, no_input: { type: '', id: '' } };
  const name = text(m.name);
  const greeting = soundPicker(m.greeting, 'нет приветствия');
  const timeout = num(m.timeout, { min: 1 });
  const repeats = num(m.repeats, { min: 0 });
  const direct = check(m.direct_dial, 'Можно набрать внутренний номер');
  const optBox = h('div', { class: 'ivr-options' });
  const opts = [];
  const addOpt = (o) => {
    const row = { digit: select(MENU_DIGITS, o.digit || '1'), dest: destPicker(o.dest, { skip: m.id }) };
    row.el = h('div', { class: 'row ivr-option' }, row.digit, row.dest,
      h('button', { class: 'btn tiny', type: 'button', title: 'Убрать', onclick: () => { opts.splice(opts.indexOf(row), 1); row.el.remove(); } }, '×'));
    opts.push(row);
    optBox.append(row.el);
  };
  (m.options || []).forEach(addOpt);
  const invalid = destPicker(m.invalid, { empty: 'Повторить меню', skip: m.id });
  const noInput = destPicker(m.no_input, { empty: 'Положить трубку', skip: m.id });
  const body = [
    field('Название', name), field('Приветствие', greeting),
    h('div', { class: 'row' }, field('Ждать нажатия, с', timeout), field('Повторов', repeats)), direct,
    h('h4', null, 'Пункты меню'), optBox,
    btn('Добавить пункт', () => addOpt({ digit: '1', dest: null })),
    field('Неверная цифра', invalid), field('Ничего не нажали', noInput),
  ];
  return editDialog(isNew ? 'Новое меню' : 'Меню «' + m.name + '»', body, async () => {
    const item = Object.assign(m, {
      name: name.value.trim(), greeting: greeting.value(), timeout: intv(timeout), repeats: intv(repeats),
      direct_dial: direct.input.checked, options: opts.map((r) => ({ digit: r.digit.value, dest: r.dest.value() })),
      invalid: invalid.value(), no_input: noInput.value(),
    });
    if (!item.name) return refuse('Введите название');
    if (digitsUsed(item.options)) return refuse('Одна цифра используется дважды');
    if (isNew) item.id = newId();
    await saveSection('ivrs', cfgCopy('ivrs').filter((x) => x.id !== item.id).concat([item]));
  }, 'wide');
}

PAGES.ivr = {
  title: 'Голосовое меню (IVR)',
  render(root) {
    root.append(pageHead('Меню приветствует звонящего и ведёт его по нажатой цифре.', btn([icon('plus'), ' Новое меню'], () => editIVR(null), 'primary')));
    const menus = S.cfg.ivrs;
    if (!menus.length) { root.append(emptyPanel('Меню пока нет')); return; }
    for (const m of menus) {
      const users = S.cfg.modems.filter((l) => l.inbound && l.inbound.type === 'ivr' && l.inbound.id === m.id).map((l) => l.name || modemName(l.imei));
      root.append(h('section', { class: 'panel item', 'data-id': m.id },
        h('div', { class: 'item-head' }, h('h3', { translate: 'no' }, m.name),
          users.length ? h('span', { class: 'muted' }, 'Используется: ', h('span', { translate: 'no' }, users.join(', '))) : null),
        h('p', null, m.greeting ? ['Приветствие: ', h('span', { translate: 'no' }, soundName(m.greeting))] : 'нет приветствия'),
        h('ul', { class: 'ivr-list' }, (m.options || []).map((o) => h('li', null, h('b', null, o.digit), ' → ', destText(o.dest)))),
        m.direct_dial ? h('p', { class: 'muted' }, 'можно набрать внутренний номер') : null,
        h('div', { class: 'row' }, btn('Изменить', () => editIVR(m)),
          btn('Удалить', () => deleteItem('ivrs', m, 'Удалить меню «' + m.name + '»? Проверьте, что на него никто не ссылается.', 'Меню удалено'), 'danger'))));
    }
  },
};

// ---- Ring groups

function strategyOptions() { return Object.entries(STRATEGIES); }
function membersText(list) { return (list || []).join(', ') || '—'; }

async function editGroup(g) {
  const isNew = !g;
  g = g ? JSON.parse(JSON.stringify(g)) : { id: '', number: '', name: '', strategy: 'all', members: [], ring_time: 20, total_time: 60, fail: { type: 'hangup', id: '' } };
  const name = text(g.name), number = text(g.number), strategy = select(strategyOptions(), g.strategy);
  const ring = num(g.ring_time, { min: 1 }), total = num(g.total_time, { min: 1 });
  const members = membersPicker(g.members);
  const fail = destPicker(g.fail, { noAll: true });
  const body = [field('Название', name), field('Свой номер', number, 'Необязательно: по нему группу можно набрать'),
    field('Стратегия', strategy), field('Секунд на телефон', ring), listField('Участники', members),
    field('Всего секунд', total), field('Если никто не ответил', fail)];
  return editDialog(isNew ? 'Новая группа' : 'Группа «' + g.name + '»', body, async () => {
    const item = Object.assign(g, { name: name.value.trim(), number: number.value.trim(), strategy: strategy.value,
      ring_time: intv(ring), total_time: intv(total), members: members.value(), fail: fail.value() });
    if (!item.name) return refuse('Введите название');
    if (isNew) item.id = newId();
    await saveSection('groups', withItem('groups', item));
  });
}

PAGES.groups = {
  title: 'Группы',
  render(root) {
    root.append(pageHead('Группа звонит нескольким телефонам сразу или по очереди.', btn([icon('plus'), ' Новая группа'], () => editGroup(null), 'primary')));
    if (!S.cfg.groups.length) { root.append(emptyPanel('Групп пока нет')); return; }
    root.append(h('section', { class: 'panel' }, h('table', { class: 'tbl groups' },
      h('thead', null, h('tr', null, ['Название', 'Номер', 'Стратегия', 'Участники', 'Нет ответа', ''].map((t) => h('th', null, t)))),
      h('tbody', null, S.cfg.groups.map((g) => h('tr', { 'data-id': g.id },
        h('td', { translate: 'no' }, g.name), h('td', { translate: 'no' }, g.number || '—'), h('td', null, STRATEGIES[g.strategy] || g.strategy),
        h('td', { translate: 'no' }, membersText(g.members)), h('td', null, 'нет ответа → ', destText(g.fail)),
        h('td', { class: 'acts' }, btn('Изменить', () => editGroup(g), 'tiny'),
          btn('Удалить', () => deleteItem('groups', g, 'Удалить группу «' + g.name + '»?', 'Группа удалена'), 'tiny danger'))))))));
  },
};

// ---- Queues

async function editQueue(q) {
  const isNew = !q;
  q = q ? JSON.parse(JSON.stringify(q)) : { id: '', number: '', name: '', strategy: 'order', members: [], moh: '', announce: '', max_wait: 300, max_callers: 10, ring_time: 15, wrapup: 10, timeout: { type: 'hangup', id: '' } };
  const name = text(q.name), number = text(q.number), strategy = select(strategyOptions(), q.strategy);
  const ring = num(q.ring_time, { min: 1 }), members = membersPicker(q.members);
  const moh = soundPicker(q.moh, 'встроенная мелодия'), announce = soundPicker(q.announce, true);
  const maxWait = num(q.max_wait, { min: 0 }), maxCallers = num(q.max_callers, { min: 0 }), wrapup = num(q.wrapup, { min: 0 });
  const timeout = destPicker(q.timeout, { noAll: true });
  const body = [field('Название', name), field('Номер', number), field('Стратегия', strategy), field('Секунд на оператора', ring),
    listField('Операторы', members), field('Музыка ожидания', moh), field('Сообщение при входе', announce),
    h('div', { class: 'row' }, field('Ждать не дольше, с', maxWait), field('Звонящих не больше', maxCallers, '0 — без ограничения'),
      field('Отдых после звонка, с', wrapup)),
    field('Если никто не ответил', timeout)];
  return editDialog(isNew ? 'Новая очередь' : 'Очередь «' + q.name + '»', body, async () => {
    const item = Object.assign(q, { name: name.value.trim(), number: number.value.trim(), strategy: strategy.value, ring_time: intv(ring),
      members: members.value(), moh: moh.value(), announce: announce.value(), max_wait: intv(maxWait), max_callers: intv(maxCallers),
      wrapup: intv(wrapup), timeout: timeout.value() });
    if (!item.name) return refuse('Введите название');
    if (isNew) item.id = newId();
    await saveSection('queues', withItem('queues', item));
  }, 'wide');
}

PAGES.queues = {
  title: 'Очереди',
  render(root) {
    const code = (S.cfg.codes && S.cfg.codes.queue_toggle) || '*45';
    root.append(pageHead('Звонящие ждут под музыку, пока освободится оператор. Оператор уходит на паузу и возвращается кодом ' + code + '.',
      btn([icon('plus'), ' Новая очередь'], () => editQueue(null), 'primary')));
    if (!S.cfg.queues.length) { root.append(emptyPanel('Очередей пока нет')); return; }
    const waiting = (S.live && S.live.queues) || {};
    root.append(h('section', { class: 'panel' }, h('table', { class: 'tbl queues' },
      h('thead', null, h('tr', null, ['Название', 'Номер', 'Ждут', 'Операторы', 'Музыка', 'Ожидание', ''].map((t) => h('th', null, t)))),
      h('tbody', null, S.cfg.queues.map((q) => h('tr', { 'data-id': q.id },
        h('td', { translate: 'no' }, q.name), h('td', { translate: 'no' }, q.number), h('td', { class: 'num' }, String(waiting[q.id] || 0)),
        h('td', { translate: 'no' }, membersText(q.members)), h('td', null, q.moh ? h('span', { translate: 'no' }, soundName(q.moh)) : 'встроенная музыка'),
        h('td', null, 'ждать до ', String(q.max_wait || 300), ' с, затем ', destText(q.timeout)),
        h('td', { class: 'acts' }, btn('Изменить', () => editQueue(q), 'tiny'),
          btn('Удалить', () => deleteItem('queues', q, 'Удалить очередь «' + q.name + '»?', 'Очередь удалена'), 'tiny danger'))))))));
  },
};

// ---- Working hours

const DAY_NAMES = ['Понедельник', 'Вторник', 'Среда', 'Четверг', 'Пятница', 'Суббота', 'Воскресенье'];

PAGES.hours = {
  title: 'Часы работы',
  render(root) {
    const src = JSON.parse(JSON.stringify(S.cfg.hours || {}));
    const days = DAY_NAMES.map((n, i) => {
      const d = (src.days || [])[i] || {};
      const on = check(d.enabled, n);
      const from = h('input', { type: 'time', value: d.from || '09:00' });
      const to = h('input', { type: 'time', value: d.to || '18:00' });
      return { on, from, to, el: h('tr', { 'data-day': i }, h('td', null, on), h('td', null, from), h('td', null, to)) };
    });
    const holBody = h('tbody');
    const hols = [];
    const addHol = (x) => {
      const row = { date: h('input', { type: 'date', value: x.date || '' }), name: text(x.name || '') };
      row.el = h('tr', null, h('td', null, row.date), h('td', null, row.name),
        h('td', null, h('button', { class: 'btn tiny', type: 'button', title: 'Убрать', onclick: () => { hols.splice(hols.indexOf(row), 1); row.el.remove(); } }, '×')));
      hols.push(row);
      holBody.append(row.el);
    };
    (src.holidays || []).forEach(addHol);
    const forced = select([['', 'По расписанию'], ['open', 'Всегда открыто'], ['closed', 'Всегда закрыто']], src.forced || '');
    const afterSound = soundPicker(src.after_sound || '', 'без сообщения, положить трубку');
    const afterWait = num(src.after_wait || 10, { min: 1 });
    const afterDigit = select([['', 'нет']].concat(MENU_DIGITS.map((d) => [d, d])), src.after_digit || '');
    const afterExt = select(extOptions(true), src.after_ext || '');
    const save = btn('Сохранить', () => guard(async () => {
      const hours = Object.assign(src, {
        days: days.map((d) => ({ enabled: d.on.input.checked, from: d.from.value || '09:00', to: d.to.value || '18:00' })),
        holidays: hols.map((r) => ({ date: r.date.value, name: r.name.value.trim() })).filter((r) => r.date),
        forced: forced.value, after_sound: afterSound.value(), after_digit: afterDigit.value, after_ext: afterExt.value,
        after_wait: intv(afterWait),
      });
      await saveSection('hours', hours);
      showPage();
    }), 'primary');
    const open = S.live && S.live.open;
    root.append(
      h('section', { class: 'panel' }, h('div', { class: 'item-head' }, h('h3', null, 'Расписание'),
        h('span', { class: 'open-now' }, lamp(open ? 'green' : 'red'), open ? 'сейчас открыто' : 'сейчас закрыто')),
        h('table', { class: 'tbl days' }, h('thead', null, h('tr', null, h('th', null, 'День'), h('th', null, 'С'), h('th', null, 'До'))), h('tbody', null, days.map((d) => d.el))),
        field('Режим', forced)),
      h('section', { class: 'panel' }, h('h3', null, 'Праздники'),
        h('table', { class: 'tbl holidays' }, h('thead', null, h('tr', null, h('th', null, 'Дата'), h('th', null, 'Название'), h('th'))), holBody),
        btn('Добавить день', () => addHol({}))),
      h('section', { class: 'panel' }, h('h3', null, 'Звонок в нерабочее время'),
        field('Сообщение', afterSound), field('Ждать нажатия, с', afterWait),
        h('div', { class: 'row' }, field('Клавиша', afterDigit), field('Соединить с номером', afterExt))),
      h('div', { class: 'row' }, save));
  },
};

// ---- Outbound routes

function splitPrefixes(s) { return String(s || '').split(/[,;\s]+/).filter(Boolean); }

function lineText(id) {
  if (String(id).startsWith('group:')) {
    const g = (S.cfg.modem_groups || []).find((x) => x.id === id.slice(6));
    return 'группа «' + (g ? g.name || g.id : id.slice(6)) + '»';
  }
  return modemName(id);
}

// The line picker keeps the order in which the lines were ticked: the route tries them so.
function orderedLines(selected, withGroups) {
  const picker = modemPicker(selected, withGroups);
  let order = (selected || []).slice();
  picker.addEventListener('change', (e) => {
    const v = e.target.value;
    order = order.filter((x) => x !== v);
    if (e.target.checked) order.push(v);
  });
  const ticked = picker.value;
  picker.value = () => { const now = new Set(ticked()); return order.filter((x) => now.has(x)); };
  return picker;
}

async function editRoute(r) {
  const isNew = !r;
  r = r ? JSON.parse(JSON.stringify(r)) : { id: '', name: '', prefixes: [], strip: '', prepend: '', modems: [], enabled: true };
  const name = text(r.name), prefixes = text((r.prefixes || []).join(', ')), strip = text(r.strip), prepend = text(r.prepend);
  const lines = orderedLines(r.modems, true);
  const enabled = check(r.enabled, 'Включён');
  const body = [field('Название', name), field('Префиксы', prefixes, 'Через запятую; пусто — любой номер'),
    h('div', { class: 'row' }, field('Убрать в начале', strip), field('Добавить в начале', prepend)),
    listField('Линии', lines, 'В порядке, в котором их отметили; пусто — все модемы'), enabled];
  return editDialog(isNew ? 'Новый маршрут' : 'Маршрут «' + r.name + '»', body, async () => {
    const item = Object.assign(r, { name: name.value.trim(), prefixes: splitPrefixes(prefixes.value), strip: strip.value.trim(),
      prepend: prepend.value.trim(), modems: lines.value(), enabled: enabled.input.checked });
    if (!item.name) return refuse('Введите название');
    if (isNew) item.id = newId();
    await saveSection('out_routes', withItem('out_routes', item));
  }, 'wide');
}

async function moveRoute(i, d) {
  const list = cfgCopy('out_routes');
  const j = i + d;
  if (j < 0 || j >= list.length) return;
  [list[i], list[j]] = [list[j], list[i]];
  await guard(async () => { await saveSection('out_routes', list, 'Порядок сохранён'); showPage(); });
}

async function modemGroups() {
  const box = h('div', { class: 'mgroups' });
  const panels = [];
  const add = (g) => {
    const p = { id: g.id, name: text(g.name), strategy: select([['first', 'Первый свободный'], ['roundrobin', 'По кругу']], g.strategy || 'first'), lines: modemPicker(g.modems, false) };
    p.el = h('section', { class: 'panel mgroup', 'data-id': g.id }, field('Название', p.name), field('Стратегия', p.strategy), listField('Линии', p.lines),
      btn('Удалить группу', () => { panels.splice(panels.indexOf(p), 1); p.el.remove(); }, 'danger tiny'));
    panels.push(p);
    box.append(p.el);
  };
  cfgCopy('modem_groups').forEach(add);
  const ok = await modal('Группы модемов', [box, btn([icon('plus'), ' Новая группа'], () => add({ id: newId(), name: '', strategy: 'first', modems: [] }))], [
    { text: 'Отмена', value: false },
    { text: 'Сохранить', class: 'primary', action: async () => {
      await saveSection('modem_groups', panels.map((p) => ({ id: p.id, name: p.name.value.trim() || 'Группа', strategy: p.strategy.value, modems: p.lines.value() })));
      return true;
    } },
  ], 'wide');
  if (ok) showPage();
}

PAGES.outbound = {
  title: 'Исходящие маршруты',
  render(root) {
    root.append(pageHead('Маршруты проверяются сверху вниз. Если все линии маршрута заняты, звонок уйдёт через любую свободную. Свои линии внутреннего номера важнее маршрутов.',
      btn([icon('plus'), ' Новый маршрут'], () => editRoute(null), 'primary'), btn('Группы модемов', () => modemGroups())));
    const routes = S.cfg.out_routes;
    if (!routes.length) { root.append(emptyPanel('Маршрутов нет — звонки идут через любой свободный модем')); return; }
    root.append(h('section', { class: 'panel' }, h('table', { class: 'tbl routes' },
      h('tbody', null, routes.map((r, i) => h('tr', { 'data-id': r.id },
        h('td', { class: 'acts' }, h('button', { class: 'btn tiny', type: 'button', title: 'Выше', onclick: () => moveRoute(i, -1) }, '↑'),
          h('button', { class: 'btn tiny', type: 'button', title: 'Ниже', onclick: () => moveRoute(i, 1) }, '↓')),
        h('td', null, h('b', { translate: 'no' }, r.name), r.enabled ? null : [' ', badge('выключен', 'warn')]),
        h('td', { translate: 'no' }, (r.prefixes || []).length ? r.prefixes.join(', ') : h('span', { translate: 'yes' }, 'любой номер')),
        h('td', null, r.strip ? 'убрать «' + r.strip + '» ' : '', r.prepend ? 'добавить «' + r.prepend + '»' : ''),
        h('td', null, (r.modems || []).length ? r.modems.map(lineText).join(', ') : 'все модемы'),
        h('td', { class: 'acts' }, btn('Изменить', () => editRoute(r), 'tiny'),
          btn('Удалить', () => deleteItem('out_routes', r, 'Удалить маршрут «' + r.name + '»?', 'Маршрут удалён'), 'tiny danger'))))))));
  },
};
