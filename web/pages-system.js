// The equipment pages: lines with the SIP trunk editor, extensions and sounds.
'use strict';

// ---- Tables

// A line card's health: [lamp colour, default text].
const HEALTH = {
  ok: ['green', 'работает'],
  warn: ['amber', ''],
  error: ['red', ''],
  restarting: ['amber', 'перезагружается'],
  stopped: ['', 'остановлен'],
  offline: ['red', 'не подключён'],
};

const REG_TEXT = {
  send: 'мы регистрируемся у провайдера',
  receive: 'провайдер регистрируется у нас',
  none: 'без регистрации (по IP)',
};

const TRUNK_DEFAULTS = {
  cid_options: 'allow',
  authentication: 'outbound',
  registration: 'send',
  transport: 'udp',
  rtp_symmetric: true,
  force_rport: true,
  rewrite_contact: true,
  send_rpid: 'no',
  dtmf_mode: 'rfc4733',
  expiration: 3600,
  retry_interval: 60,
  forbidden_retry: 10,
  fatal_retry: 0,
  max_retries: 10000,
  qualify_frequency: 60,
  codecs: ['ulaw', 'alaw'],
  dial_rules: [],
  max_channels: 0,
};

const PERMS = [
  ['call_out', 'Звонить на внешние номера', 'Без этого — только внутренние звонки'],
  ['sms_read', 'Читать SMS', 'Входящие и отправленные сообщения'],
  ['sms_send', 'Отправлять SMS', 'Писать клиентам с линий АТС'],
  ['contacts', 'Видеть клиентов', 'Карточки клиентов и история звонков'],
  ['contacts_edit', 'Добавлять и менять клиентов', 'Создавать и править карточки'],
  ['files', 'Файлы клиентов (прикреплять, открывать)', 'Документы в карточках клиентов'],
  ['journal_all', 'Журнал всех операторов', 'Без этого — только свои звонки'],
  ['recordings', 'Слушать записи разговоров', 'Записи в журнале звонков'],
  ['colleagues', 'Видеть статус коллег', 'Кто свободен, кто говорит'],
  ['tickets', 'Заявки: создавать и вести свои', 'Свои заявки и заявки на себя'],
  ['tickets_all', 'Все заявки', 'Заявки всех сотрудников'],
  ['choose_line', 'Выбор линии для звонка', 'Выбирать модем или транк перед звонком'],
  ['supervise', 'Прослушка, подсказка, вмешательство', 'Подключаться к разговорам коллег'],
];
const FULL_PERMS = Object.fromEntries(PERMS.map(([k]) => [k, true]));

function lineOf(id) { return (S.cfg.modems || []).find((m) => m.imei === id); }

// ---- Lines

// The dial-rule language, compiled as the server compiles it: a set in brackets holds only
// digits, "-", "*", "#" and "+"; null for a pattern the server would refuse.
function dialPattern(p) {
  p = String(p == null ? '' : p);
  if (p.startsWith('_')) p = p.slice(1);
  p = p.trim();
  if (!p) return /^[\s\S]*$/;
  let expr = '^';
  for (let i = 0; i < p.length; i++) {
    const c = p[i];
    if (c === 'X' || c === 'x') expr += '[0-9]';
    else if (c === 'Z' || c === 'z') expr += '[1-9]';
    else if (c === 'N' || c === 'n') expr += '[2-9]';
    else if (c === '.') expr += '[\\s\\S]+';
    else if (c === '!') expr += '[\\s\\S]*';
    else if (c === '*') expr += '\\*';
    else if (c === '+') expr += '\\+';
    else if (c === '#' || (c >= '0' && c <= '9')) expr += c;
    else if (c === '[') {
      const close = p.indexOf(']', i + 1);
      if (close < 0) return null;
      const set = p.slice(i + 1, close);
      if (!set || !/^[0-9*#+-]+$/.test(set)) return null;
      expr += '[' + set.replace(/[*+]/g, '\\$&') + ']';
      i = close;
    } else return null;
  }
  try { return new RegExp(expr + '$'); } catch (e) { return null; }
}

function ruleActive(r) { return !!(r.prepend || r.prefix || r.pattern || r.callerid); }

// The number the provider gets for `number` dialled by `caller`, or null when the trunk may not
// dial it.
function applyRules(rules, dialPrefix, number, caller) {
  const active = (rules || []).filter(ruleActive);
  const pre = dialPrefix || '';
  for (const r of active) {
    const prefix = r.prefix || '';
    if (!number.startsWith(prefix)) continue;
    const rest = number.slice(prefix.length);
    const re = dialPattern(r.pattern);
    if (!re || !re.test(rest)) continue;
    if (r.callerid) {
      const cre = dialPattern(r.callerid);
      if (!cre || !cre.test(caller || '')) continue;
    }
    return pre + (r.prepend || '') + rest;
  }
  return active.length ? null : pre + number;
}

const YESNO = [['yes', 'Yes'], ['no', 'No']];
function yesno(v) { return select(YESNO, v ? 'yes' : 'no'); }
function nonNeg(input) { const n = Number(String(input.value).trim()); return Number.isInteger(n) && n >= 0 ? n : 0; }

function tabbed(names, start) {
  const bar = h('div', { class: 'tabs', role: 'tablist' });
  const panes = {};
  const links = {};
  const show = (name) => {
    for (const n of names) { links[n].classList.toggle('active', n === name); panes[n].hidden = n !== name; }
  };
  for (const n of names) {
    links[n] = h('a', { href: '#', role: 'tab', onclick: (e) => { e.preventDefault(); show(n); } }, n);
    panes[n] = h('div', { class: 'tab-pane', 'data-tab': n });
    bar.append(links[n]);
  }
  const el = h('div', { class: 'tabbed' }, bar, names.map((n) => panes[n]));
  el.panes = panes;
  el.show = show;
  show(start);
  return el;
}

function dialRulesEditor(t) {
  const rows = [];
  const box = h('div', { class: 'rules' });
  const prefix = text(t.dial_prefix || '', { placeholder: 'префикс набора' });
  const number = text('', { placeholder: 'номер' });
  const caller = text('', { placeholder: 'внутренний (необязательно)' });
  const result = h('div', { class: 'rule-result' });
  const value = () => rows.map((r) => ({ prepend: r.prepend.value.trim(), prefix: r.prefix.value.trim(), pattern: r.pattern.value.trim(), callerid: r.callerid.value.trim() }));
  const test = () => {
    for (const r of rows) {
      const bad = (r.pattern.value && !dialPattern(r.pattern.value)) || (r.callerid.value && !dialPattern(r.callerid.value));
      r.el.classList.toggle('bad', !!bad);
    }
    clear(result);
    if (!number.value.trim()) return;
    const out = applyRules(value(), prefix.value.trim(), number.value.trim(), caller.value.trim());
    if (out === null) result.append(h('span', { class: 'red' }, 'Номер не подходит ни под одно правило — через этот транк не пойдёт'));
    else result.append('Провайдер получит номер: ', h('b', { translate: 'no' }, out));
  };
  const add = (r) => {
    const row = { prepend: text(r.prepend || '', { placeholder: 'добавить' }), prefix: text(r.prefix || '', { placeholder: 'префикс' }),
      pattern: text(r.pattern || '', { placeholder: 'шаблон' }), callerid: text(r.callerid || '', { placeholder: 'кто звонит' }) };
    row.el = h('div', { class: 'row rule' }, '(', row.prepend, ') + ', row.prefix, ' | [', row.pattern, ' / ', row.callerid, ']',
      h('button', { class: 'btn tiny', type: 'button', title: 'Убрать', onclick: () => {
        rows.splice(rows.indexOf(row), 1);
        row.el.remove();
        if (!rows.length) add({});
        test();
      } }, '✕'));
    rows.push(row);
    box.append(row.el);
  };
  (t.dial_rules && t.dial_rules.length ? t.dial_rules : [{}]).forEach(add);
  const el = h('div', { class: 'dial-rules', oninput: test },
    h('p', { class: 'hint' }, 'Правило: (что добавить) + префикс | [шаблон / кто звонит]. X — любая цифра, Z — 1–9, N — 2–9, [1-5] — одна из цифр, «.» — ещё хотя бы один символ, «!» — сколько угодно символов.'),
    box, btn('+ Правило', () => { add({}); test(); }),
    field('Префикс набора', prefix),
    h('div', { class: 'row tester' }, field('Проверить номер', number), field('Звонит внутренний', caller)), result);
  el.ruleList = () => value().filter(ruleActive);
  el.dialPrefix = () => prefix.value.trim();
  test();
  return el;
}

async function editTrunk(id) {
  const list = cfgCopy('modems');
  let line;
  if (id) {
    line = list.find((m) => m.imei === id);
    if (!line) { toast('SIP-транк не найден', 'err'); return false; }
  } else {
    line = { imei: '', name: '', sim_number: '', pin: '', enabled: true, inbound: { type: '', id: '' }, allow_in: true, allow_out: true,
      allow_sms: false, allow_dialer: true, sms_per_hour: 0, sms_per_day: 0, ussd_balance: '', record: true, trunk: JSON.parse(JSON.stringify(TRUNK_DEFAULTS)) };
    list.push(line);
  }
  const t = Object.assign(JSON.parse(JSON.stringify(TRUNK_DEFAULTS)), line.trunk || {});
  const TABS = ['Общие', 'Правила набора', 'pjsip: Общие', 'pjsip: Дополнительно', 'Кодеки'];
  const tabs = tabbed(TABS, id ? 'Общие' : 'pjsip: Общие');
  const f = {};
  const txt = (k, v) => (f[k] = text(v == null ? '' : v));
  const nm = (k, v, attrs) => (f[k] = num(v, attrs));

  // General
  const name = text(line.name), did = text(line.sim_number);
  const enabled = check(line.enabled, 'Включён');
  const allowIn = check(line.allow_in, 'Входящие'), allowOut = check(line.allow_out, 'Исходящие'), allowDialer = check(line.allow_dialer, 'Обзвон');
  const record = check(line.record, 'Записывать разговоры');
  const inbound = destPicker(line.inbound);
  f.cid_options = select([['allow', 'Передавать'], ['force', 'Всегда свой номер'], ['hide', 'Скрывать']], t.cid_options);
  f.continue_busy = check(t.continue_busy, 'Если занято — пробовать следующую линию');
  tabs.panes['Общие'].append(field('Название', name), field('Номер (DID)', did), field('Исходящий CallerID', txt('out_cid', t.out_cid)),
    field('CallerID', f.cid_options), field('Каналов не больше', nm('max_channels', t.max_channels, { min: 0, max: 500 }), '0 — без ограничения'),
    enabled, h('div', { class: 'row' }, allowIn, allowOut, allowDialer), field('Входящие звонки', inbound), f.continue_busy, record);

  // Dial rules
  const rules = dialRulesEditor(t);
  tabs.panes['Правила набора'].append(rules);

  // pjsip general
  const secret = h('input', { type: 'password', value: t.secret || '', autocomplete: 'new-password' });
  const showSecret = h('button', { class: 'btn tiny', type: 'button', onclick: () => { secret.type = secret.type === 'password' ? 'text' : 'password'; } }, 'показать');
  f.authentication = select(['outbound', 'inbound', 'both', 'none'], t.authentication);
  f.registration = select(['send', 'receive', 'none'], t.registration);
  const sipPort = (S.live && S.live.sip_port) || (S.cfg.network && S.cfg.network.sip_port) || 5060;
  const ourHost = (S.cfg.network && S.cfg.network.public_ip) || location.hostname;
  tabs.panes['pjsip: Общие'].append(field('Имя пользователя', txt('username', t.username)), field('Имя для аутентификации', txt('auth_username', t.auth_username)),
    field('Пароль', h('span', { class: 'row' }, secret, showSecret)), field('Аутентификация', f.authentication), field('Регистрация', f.registration),
    field('SIP-сервер', txt('server', t.server), 'Без «sip:» и без порта'), field('Порт сервера', nm('port', t.port || '', { min: 0, max: 65535 }), 'Пусто — 5060 или DNS SRV'),
    field('Транспорт', h('span', null, 'UDP, порт ', String(sipPort))),
    h('p', { class: 'hint' }, 'Адрес АТС для провайдера: ', h('b', { translate: 'no' }, ourHost + ':' + sipPort)));

  // pjsip advanced
  const adv = tabs.panes['pjsip: Дополнительно'];
  for (const k of ['contact_user', 'from_domain', 'from_user', 'client_uri', 'server_uri', 'media_address', 'match', 'outbound_proxy']) adv.append(field(k, txt(k, t[k])));
  f.send_rpid = select(['no', 'rpid', 'pai'], t.send_rpid);
  f.dtmf_mode = select(['rfc4733', 'inband', 'info', 'auto'], t.dtmf_mode);
  adv.append(field('send_rpid', f.send_rpid));
  for (const k of ['trust_rpid']) adv.append(field(k, (f[k] = yesno(t[k]))));
  adv.append(field('dtmf_mode', f.dtmf_mode));
  for (const k of ['inband_progress', 'rewrite_contact', 'rtp_symmetric', 'user_eq_phone', 'support_path']) adv.append(field(k, (f[k] = yesno(t[k]))));
  adv.append(field('expiration', nm('expiration', t.expiration, { min: 0 })), field('retry_interval', nm('retry_interval', t.retry_interval, { min: 0 })),
    field('forbidden_retry', nm('forbidden_retry', t.forbidden_retry, { min: 0 }), '0 — не повторять после 403'),
    field('fatal_retry', nm('fatal_retry', t.fatal_retry, { min: 0 })), field('max_retries', nm('max_retries', t.max_retries, { min: 0 })),
    field('permanent_auth_reject', (f.permanent_auth_reject = yesno(t.permanent_auth_reject))),
    field('qualify_frequency', nm('qualify_frequency', t.qualify_frequency, { min: 0 }), '0 — не проверять связь (OPTIONS)'));

  // Codecs
  const codecs = t.codecs || [];
  const ulaw = check(codecs.includes('ulaw'), 'ulaw'), alaw = check(codecs.includes('alaw'), 'alaw');
  const preferred = select(['ulaw', 'alaw'], codecs[0] || 'ulaw');
  tabs.panes['Кодеки'].append(h('div', { class: 'row' }, ulaw, alaw), field('Предпочтительный', preferred));

  const ok = await modal(id ? 'SIP-транк «' + line.name + '»' : 'Новый SIP-транк', tabs, [
    { text: 'Отмена', value: false },
    { text: 'Сохранить', class: 'primary', action: async () => {
      const chosen = ['ulaw', 'alaw'].filter((c) => (c === 'ulaw' ? ulaw : alaw).input.checked);
      if (!chosen.length) { tabs.show('Кодеки'); return refuse('Выберите хотя бы один кодек'); }
      if (!name.value.trim()) { tabs.show('Общие'); return refuse('Укажите название транка'); }
      chosen.sort((a, b) => (a === preferred.value ? -1 : b === preferred.value ? 1 : 0));
      Object.assign(line, { name: name.value.trim(), sim_number: did.value.trim(), enabled: enabled.input.checked, record: record.input.checked,
        inbound: inbound.value(), allow_in: allowIn.input.checked, allow_out: allowOut.input.checked, allow_dialer: allowDialer.input.checked, allow_sms: false });
      const out = Object.assign({}, t);
      for (const [k, el] of Object.entries(f)) {
        if (el.input) out[k] = el.input.checked;
        else if (el.type === 'number') out[k] = nonNeg(el);
        else if (el.tagName === 'SELECT' && el.options[0] && (el.options[0].value === 'yes')) out[k] = el.value === 'yes';
        else out[k] = el.value.trim();
      }
      out.server = out.server.replace(/^sips?:/i, '');
      out.secret = secret.value;
      out.transport = 'udp';
      out.codecs = chosen;
      out.dial_rules = rules.ruleList();
      out.dial_prefix = rules.dialPrefix();
      line.trunk = out;
      await saveSection('modems', list, 'SIP-транк сохранён — регистрация начнётся через секунду');
      return true;
    } },
  ], 'wide trunk-editor');
  if (ok) showPage();
  return ok;
}

// The lamp and text of a line card from the health its checks gave it.
function cardState(m) {
  const sip = m.kind === 'sip';
  const health = m.health || (sip ? 'warn' : m.online ? 'ok' : 'offline');
  const [color, fallback] = HEALTH[health] || ['', ''];
  let label = m.health_text || fallback;
  const t = m.trunk || {};
  if (health === 'ok' && sip && t.calls > 0) label = [t.text || label, ' · ', 'разговоров: ' + t.calls];
  else if (health === 'ok' && !sip && m.busy) label = 'разговор';
  return { health, color, label };
}

// What the open alerts of a line advise, at most four lines.
function lineAdvice(id) {
  const out = [];
  for (const a of S.alerts || []) if (a.target === 'modem:' + id && Array.isArray(a.advice)) out.push(...a.advice);
  return out.slice(0, 4);
}

// An action on a line: its answer as a toast, the configuration read again a little later (the
// pool and the engine apply it on their own tasks).
async function lineAction(id, action, done, later) {
  const ok = await guard(async () => {
    await POST('modems/' + encodeURIComponent(id) + '/' + action);
    return true;
  });
  if (!ok) return;
  toast(done);
  setTimeout(() => guard(async () => {
    S.cfg = normCfg(await GET('config'));
    if (S.page === 'modems' && !modalOpen()) showPage();
  }), later);
}

function cardRows(rows) {
  return h('table', { class: 'kv' }, h('tbody', null, rows.map(([k, v, cls]) => h('tr', { class: cls || null }, h('th', null, k), h('td', null, v)))));
}
function kept(v) { return h('span', { translate: 'no' }, v == null ? '' : String(v)); }

function lineCard(m, rows, acts) {
  const st = cardState(m);
  const advice = lineAdvice(m.imei);
  return h('section', { class: 'panel line-card' + (m.kind === 'sip' ? ' sip' : ' gsm'), 'data-id': m.imei, 'data-health': st.health },
    h('div', { class: 'card-head' }, h('i', { class: 'lamp ' + st.color }), h('b', { translate: 'no', class: 'card-name' }, m.name || modemName(m.imei)),
      h('span', { class: 'card-kind muted' }, m.kind === 'sip' ? 'SIP-транк' : 'GSM-модем'),
      h('span', { class: 'card-state' + (st.color === 'red' ? ' red' : '') }, st.label)),
    advice.length ? h('ul', { class: 'advice' }, advice.map((a) => h('li', null, a))) : null,
    cardRows(rows),
    h('div', { class: 'row card-acts' }, acts.filter(Boolean)));
}

function gsmCard(m) {
  const conf = lineOf(m.imei) || {};
  const name = m.name || modemName(m.imei);
  const off = !m.online;
  const dash = (v) => (off ? '—' : v);
  const health = cardState(m).health;
  const restarts = m.restarts > 0 ? m.restarts + ' за сутки, последняя в ' + fmtTime(m.last_restart) : 'не было';
  const balance = String(m.balance || '');
  const rows = [
    ['SIM', dash([m.sim_text || '', conf.sim_number ? [' · ', kept(conf.sim_number)] : null])],
    ['Сеть', dash([kept(m.operator || ''), m.reg ? ' · ' + m.reg : ''])],
    ['Сигнал', dash(m.dbm ? [bars(m.bars || 0), ' ', kept(m.dbm), ' дБм'] : 'нет')],
    ['Баланс', h('span', { translate: 'no', title: balance }, balance.length > 60 ? balance.slice(0, 60) + '…' : balance)],
    ['IMEI', kept(m.imei)],
    ['Порты', dash(kept((m.ctrl || '') + ' / ' + (m.voice_port || '')))],
    ['Перезагрузки', restarts],
  ];
  const acts = [
    m.online && health !== 'restarting' ? btn('↻ Перезагрузить', async () => {
      if (m.busy && !(await confirmBox('На модеме идёт разговор. Всё равно перезагрузить?', 'Перезагрузить'))) return;
      await lineAction(m.imei, 'restart', 'Модем перезагружается — подождите до минуты', 800);
    }, 'tiny') : null,
    conf.enabled === false
      ? btn('▶ Включить', () => lineAction(m.imei, 'start', 'Модем включается', 800), 'tiny')
      : btn('■ Остановить', async () => {
        if (!(await confirmBox('Остановить «' + name + '»? Звонки и SMS через него прекратятся до включения.', 'Остановить'))) return;
        await lineAction(m.imei, 'stop', 'Модем остановлен', 800);
      }, 'tiny'),
    m.online ? btn('USSD', () => ussdBox(m.imei), 'tiny') : null,
    m.online ? h('a', { class: 'btn tiny', href: '#/sms?tab=new' }, 'SMS') : null,
    btn('Настроить', () => editModem(m.imei), 'tiny'),
    off ? btn('Забыть', async () => {
      if (!(await confirmBox('Забыть модем IMEI ' + m.imei + ' и его настройки?', 'Забыть'))) return;
      await lineAction(m.imei, 'forget', 'Модем забыт', 800);
    }, 'tiny danger') : null,
  ];
  return lineCard(m, rows, acts);
}

function trunkCard(m) {
  const conf = lineOf(m.imei) || {};
  const cfgTrunk = Object.assign({}, TRUNK_DEFAULTS, conf.trunk || {});
  const t = m.trunk || {};
  const name = m.name || conf.name || modemName(m.imei);
  const reg = cfgTrunk.registration || 'send';
  let regText = REG_TEXT[reg] || reg;
  if (reg === 'send' && t.state === 'ok' && !none(t.reg_until)) regText += ', до ' + fmtTime(t.reg_until);
  if (reg === 'receive' && t.contact) regText = [regText, ': ', kept(t.contact)];
  let link = 'проверяется…';
  if (!Number(cfgTrunk.qualify_frequency)) link = 'не проверяется';
  else if (t.reachable === 1) link = 'отвечает, ' + (t.rtt_ms || 0) + ' мс';
  else if (t.reachable === 0) link = 'не отвечает';
  const rows = [
    ['Сервер', t.server ? kept(t.server) : reg === 'receive' ? 'регистрируется у нас' : '—'],
    ['Логин', kept(cfgTrunk.username || '')],
    ['Регистрация', regText],
    ['Связь', link],
    ['Каналы', (t.calls || 0) + ' из ' + (t.channels || 0) + ' заняты'],
    ['Номер', kept(conf.sim_number || '')],
    ['ID', kept(m.imei)],
  ];
  const enabled = conf.enabled !== false;
  const acts = [
    enabled ? btn('↻ Перерегистрировать', () => lineAction(m.imei, 'restart', 'Регистрация отправлена', 500), 'tiny') : null,
    enabled
      ? btn('■ Выключить', async () => {
        if (!(await confirmBox('Выключить SIP-транк «' + name + '»? Звонки через него прекратятся до включения.', 'Выключить'))) return;
        await lineAction(m.imei, 'stop', 'SIP-транк выключен', 500);
      }, 'tiny')
      : btn('▶ Включить', () => lineAction(m.imei, 'start', 'SIP-транк включён', 500), 'tiny'),
    btn('Настроить', () => editTrunk(m.imei), 'tiny'),
    btn('Удалить', async () => {
      if (!(await confirmBox('Удалить SIP-транк «' + name + '» и его настройки?'))) return;
      await lineAction(m.imei, 'forget', 'SIP-транк удалён', 500);
    }, 'tiny danger'),
  ];
  return lineCard(m, rows, acts);
}

async function editModem(imei) {
  const list = cfgCopy('modems');
  const line = list.find((m) => m.imei === imei);
  if (!line) { toast('Модем ещё не сохранён в настройках', 'err'); return false; }
  const card = (S.live.modems || []).find((m) => m.imei === imei);
  const details = card && card.online
    ? [card.model, card.revision, 'IMEI ' + imei, card.iccid ? 'ICCID ' + card.iccid : '', (card.ctrl || '') + ' / ' + (card.voice_port || '')].filter(Boolean).join(' · ')
    : 'Модем сейчас не подключён. IMEI ' + imei;
  const name = text(line.name, { placeholder: ((card && card.operator) || 'GSM') + ' ' + imei.slice(-4) });
  const sim = text(line.sim_number), pin = text(line.pin, { autocomplete: 'off' });
  const enabled = check(line.enabled, 'Включён');
  const allowIn = check(line.allow_in, 'Входящие'), allowOut = check(line.allow_out, 'Исходящие');
  const allowSMS = check(line.allow_sms, 'SMS'), allowDialer = check(line.allow_dialer, 'Обзвон');
  const inbound = destPicker(line.inbound);
  const perHour = num(line.sms_per_hour || 0, { min: 0 }), perDay = num(line.sms_per_day || 0, { min: 0 });
  const ussd = text(line.ussd_balance, { placeholder: '*102#' });
  const record = check(line.record, 'Записывать разговоры');
  const reopen = card && card.online ? btn('Переподключить', () => guard(async () => {
    reopen.disabled = true;
    try {
      await POST('modems/' + encodeURIComponent(imei) + '/reopen');
      toast('Модем переподключён');
    } finally {
      reopen.disabled = false;
    }
  }), 'tiny') : null;
  const body = [h('p', { class: 'hint modem-details', translate: card && card.online ? 'no' : null }, details), reopen,
    field('Название линии', name), field('Номер SIM', sim), field('PIN', pin, 'Вводится автоматически при подключении'),
    enabled, h('div', { class: 'row' }, allowIn, allowOut, allowSMS, allowDialer), field('Входящие звонки', inbound),
    h('div', { class: 'row' }, field('SMS в час', perHour), field('SMS в сутки', perDay)), h('p', { class: 'hint' }, '0 — без ограничения'),
    field('USSD-код баланса', ussd, 'Баланс запрашивается раз в 6 часов'), record];
  return editDialog(['Модем ', kept(line.name || modemName(imei))], body, async () => {
    Object.assign(line, { name: name.value.trim(), sim_number: sim.value.trim(), pin: pin.value.trim(), enabled: enabled.input.checked,
      allow_in: allowIn.input.checked, allow_out: allowOut.input.checked, allow_sms: allowSMS.input.checked, allow_dialer: allowDialer.input.checked,
      inbound: inbound.value(), sms_per_hour: nonNeg(perHour), sms_per_day: nonNeg(perDay), ussd_balance: ussd.value.trim(), record: record.input.checked });
    await saveSection('modems', list);
  }, 'wide');
}

function ussdBox(imei) {
  const conf = lineOf(imei) || {};
  const code = text(conf.ussd_balance || '*102#');
  const answer = h('pre', { class: 'ussd-answer', translate: 'no' });
  const status = h('p', { class: 'ussd-status muted' });
  const send = h('button', { class: 'btn primary', type: 'button' }, 'Отправить');
  send.addEventListener('click', async () => {
    send.disabled = true;
    status.textContent = 'Жду ответ сети…';
    answer.textContent = '';
    try {
      const r = await POST('modems/' + encodeURIComponent(imei) + '/ussd', { code: code.value });
      const got = String((r && r.text) || '');
      status.textContent = got ? '' : '(пустой ответ)';
      answer.textContent = got;
    } catch (e) {
      status.textContent = 'Нет ответа';
      answer.textContent = (e && e.message) || '';
    } finally {
      send.disabled = false;
    }
  });
  return modal('USSD-запрос · ' + modemName(imei), [h('div', { class: 'row' }, field('Код', code), send), status, answer],
    [{ text: 'Закрыть', value: true }]);
}

// Cards and advice change with every snapshot; the page redraws them only when what they show
// changed, so that a button under the pointer stays the same element.
function drawCards(box) {
  const cards = S.live.modems || [];
  const key = JSON.stringify([cards, (S.alerts || []).map((a) => [a.target, a.advice]), S.cfg.modems]);
  if (box.dataset.key === key) return;
  box.dataset.key = key;
  clear(box);
  if (!cards.length) {
    box.append(h('section', { class: 'panel empty-lines' }, h('p', null, h('b', null, 'Модемы не найдены')),
      MODEM_ADVICE.map((a) => h('p', { class: 'hint' }, a))));
    return;
  }
  box.append(...cards.map((m) => (m.kind === 'sip' ? trunkCard(m) : gsmCard(m))));
}

PAGES.modems = {
  title: 'Модемы',
  render(root) {
    const scan = btn('Найти модемы', async () => {
      scan.disabled = true;
      try {
        await guard(async () => {
          const r = await POST('modems/scan');
          const n = (r && r.opened) || 0;
          toast(n > 0 ? 'Подключено модемов: ' + n : 'Новых модемов не найдено');
          S.cfg = normCfg(await GET('config'));
          showPage();
        });
      } finally {
        scan.disabled = false;
      }
    }, 'primary');
    root.append(pageHead('Каждый модем проверяется раз в 30 секунд и сам перезагружается, если завис или пропала сеть.',
      scan, btn('+ SIP-транк', () => editTrunk(''))));
    const box = h('div', { class: 'line-cards' });
    root.append(box);
    drawCards(box);
    S.onLive = () => { if (!modalOpen()) drawCards(box); };
  },
};

// ---- Extensions

function nextExt() {
  const used = new Set((S.cfg.extensions || []).map((e) => String(e.number)));
  const from = Number(S.cfg.ext_from) || 0, to = Number(S.cfg.ext_to) || 0;
  for (let n = from; n <= to; n++) if (!used.has(String(n))) return String(n);
  return '';
}

const PASSWORD_CHARS = 'abcdefghijkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789';
function genPassword() {
  const r = crypto.getRandomValues(new Uint32Array(10));
  return Array.from(r, (x) => PASSWORD_CHARS[x % PASSWORD_CHARS.length]).join('');
}

function ageText(t) {
  if (none(t)) return '';
  const now = S.live && S.live.time ? new Date(S.live.time) : new Date();
  const s = Math.max(0, (now - toDate(t)) / 1000);
  if (s < 60) return Math.floor(s) + ' с назад';
  if (s < 3600) return Math.round(s / 60) + ' мин назад';
  return fmtDateTime(t);
}

function phoneCell(number) {
  const e = (S.live.exts || []).find((x) => x.number === number);
  if (e && e.phone) {
    return [badge('в сети', 'ok'), ' ', h('span', { translate: 'no' }, (e.addr || '') + ' ' + String(e.agent || '').split(/\s+/)[0]),
      e.seen && !none(e.seen) ? h('div', { class: 'muted' }, 'ответил ' + ageText(e.seen)) : null];
  }
  if (e && e.lost) {
    return [h('span', { class: 'badge warn', title: 'Телефон зарегистрирован, но не отвечает на проверку связи: он выключен или его не пускает сеть' }, 'не отвечает'), ' ',
      h('span', { translate: 'no' }, e.addr || ''), ' · последний ответ ' + ageText(e.seen)];
  }
  return h('span', { class: 'muted' }, 'не в сети');
}
function appCell(x) {
  if (!(x.web && x.web.enabled)) return h('span', { class: 'muted' }, 'нет доступа');
  const e = (S.live.exts || []).find((y) => y.number === x.number);
  return [e && e.app ? badge('вошёл', 'ok') : h('span', { class: 'muted' }, 'не в программе'), ' ', h('span', null, 'логин ', h('span', { translate: 'no' }, x.web.login || x.number))];
}

function serverAddr() { return (S.live.ips && S.live.ips[0]) || location.hostname; }

// The operator's workplace is this server's page "/op/", opened in a browser on the employee's
// computer: its address on the local network, with the port the panel is served on.
function workplaceURL() { return location.protocol + '//' + serverAddr() + ':' + panelPort() + '/op/'; }
function workplaceLink() {
  const url = workplaceURL();
  return h('a', { href: url, target: '_blank', rel: 'noopener', translate: 'no', class: 'op-url' }, url);
}
// A browser gives the microphone only to a secure address, and http on the local network is not one.
function micHint() {
  return h('p', { class: 'hint' }, 'Для звонков через гарнитуру браузер должен дать доступ к микрофону. По адресу http:// в локальной сети Chrome и Edge дают его, только если адрес рабочего места вписан в chrome://flags/#unsafely-treat-insecure-origin-as-secure (в Edge — edge://flags/#unsafely-treat-insecure-origin-as-secure), после чего браузер перезапускают. Без гарнитуры сотрудник звонит с IP-телефона: режим «Звонки на IP-телефоне».');
}

function accessDialog(login, password) {
  return modal('Доступ для сотрудника', [
    h('p', null, 'Передайте сотруднику адрес рабочего места и данные для входа. Рабочее место открывается в браузере на компьютере сотрудника.'),
    h('table', { class: 'tbl small access' }, h('tbody', null,
      h('tr', null, h('th', null, 'Адрес'), h('td', null, workplaceLink())),
      h('tr', null, h('th', null, 'Логин'), h('td', { translate: 'no', class: 'login' }, login)),
      h('tr', null, h('th', null, 'Пароль'), h('td', { translate: 'no', class: 'password' }, password)))),
    micHint(),
  ], [{ text: 'Готово', value: true, class: 'primary' }]);
}

async function editExt(x) {
  const isNew = !x;
  x = x ? JSON.parse(JSON.stringify(x)) : { number: nextExt(), name: '', password: genPassword(), record: true, allow_wan: false, modems: [], dnd: false, mobile: '' };
  const oldNumber = isNew ? null : x.number;
  const web = x.web ? x.web : { enabled: false, login: x.number, perms: Object.assign({}, FULL_PERMS) };
  const perms = web.perms || {};
  const number = text(x.number, isNew ? {} : { disabled: true });
  const name = text(x.name), password = text(x.password), mobile = text(x.mobile);
  const record = check(x.record, 'Записывать разговоры'), allowWan = check(x.allow_wan, 'Разрешить подключение из интернета'), dnd = check(x.dnd, 'Не беспокоить');
  const lines = orderedLines(x.modems, true);
  const webOn = check(web.enabled, 'Доступ к программе оператора');
  const login = text(web.login || x.number), webPass = text('', { autocomplete: 'new-password', placeholder: web.password_hash ? 'не менять' : '' });
  const permBoxes = PERMS.map(([k, label, hint]) => { const c = check(perms[k], label, { 'data-perm': k }); c.title = hint; return [k, c]; });
  const webBox = h('div', { class: 'web-access' }, field('Логин', login),
    field('Пароль', h('span', { class: 'row' }, webPass, btn('Создать', () => { webPass.value = genPassword().slice(0, 8); }, 'tiny')), 'Не короче 4 символов; пусто — оставить прежний'),
    h('div', { class: 'perms' }, permBoxes.map(([, c]) => c)));
  const toggle = () => { webBox.hidden = !webOn.input.checked; };
  webOn.input.addEventListener('change', toggle);
  toggle();
  const body = [field('Номер', number), field('Имя', name),
    field('SIP-пароль', h('span', { class: 'row' }, password, btn('Новый', () => { password.value = genPassword(); }, 'tiny')), 'Не короче 6 символов'),
    h('div', { class: 'row' }, record, allowWan, dnd), field('Мобильный сотрудника', mobile, 'Для SMS о просроченных заявках'),
    listField('Свои линии', lines, 'Пусто — по исходящим маршрутам'), webOn, webBox];
  let shown = null;
  const ok = await editDialog(isNew ? 'Новый номер' : 'Номер ' + x.number, body, async () => {
    const num = number.value.trim();
    const newPass = webPass.value;
    const access = Object.assign({}, web, { enabled: webOn.input.checked, login: login.value.trim() || num,
      perms: Object.fromEntries(permBoxes.map(([k, c]) => [k, c.input.checked])) });
    delete access.new_password;
    if (newPass) access.new_password = newPass;
    if (access.enabled && !access.password_hash && !newPass) return refuse('Задайте пароль для программы оператора');
    const ext = { number: num, name: name.value.trim(), password: password.value.trim(), record: record.input.checked, allow_wan: allowWan.input.checked,
      dnd: dnd.input.checked, modems: lines.value(), web: access, mobile: mobile.value.trim() };
    const list = cfgCopy('extensions').filter((e) => e.number !== (oldNumber === null ? num : oldNumber)).concat([ext]);
    await saveSection('extensions', list);
    if (newPass) shown = { login: access.login, password: newPass };
  }, 'wide');
  if (ok && shown) await accessDialog(shown.login, shown.password);
  return ok;
}

function panelPort() { return location.port || (location.protocol === 'https:' ? '443' : '80'); }

function operatorSetup() {
  const withAccess = (S.cfg.extensions || []).filter((e) => e.web && e.web.enabled);
  return modal('Программа оператора', [
    h('ol', null,
      h('li', null, 'На компьютере сотрудника откройте в браузере адрес рабочего места ', workplaceLink(), '.'),
      h('li', null, 'Войдите с логином и паролем сотрудника.')),
    micHint(),
    h('p', { class: 'hint' }, 'Если адрес не открывается с другого компьютера, разрешите в брандмауэре этого компьютера порт ' + panelPort() + ' (TCP).'),
    withAccess.length ? h('table', { class: 'tbl small' }, h('thead', null, h('tr', null, h('th', null, 'Номер'), h('th', null, 'Имя'), h('th', null, 'Логин'))),
      h('tbody', { translate: 'no' }, withAccess.map((e) => h('tr', null, h('td', null, e.number), h('td', null, e.name), h('td', null, e.web.login || e.number)))))
      : h('p', { class: 'muted' }, 'Ни у одного номера нет доступа к программе оператора.'),
  ], [{ text: 'Закрыть', value: true }], 'wide');
}

function phoneSetup() {
  const ips = S.live.ips || [];
  const port = S.live.sip_port || 5060;
  const codes = S.cfg.codes || {};
  const codeRows = [['pickup', 'Перехватить звонок'], ['pickup_ext', 'Перехватить звонок номера 101', '101'], ['queue_toggle', 'Пауза в очередях'],
    ['dnd_on', 'Включить «не беспокоить»'], ['dnd_off', 'Выключить «не беспокоить»'], ['echo', 'Проверка звука (эхо)']];
  return modal('Как подключить телефон', [
    h('table', { class: 'tbl small' }, h('tbody', null,
      h('tr', null, h('th', null, 'SIP-сервер'), h('td', { translate: 'no' }, ips[0] || location.hostname, ips.length > 1 ? h('span', { class: 'muted' }, ' (также ' + ips.slice(1).join(', ') + ')') : null)),
      h('tr', null, h('th', null, 'Порт'), h('td', null, String(port) + ' / UDP')),
      h('tr', null, h('th', null, 'Логин и ID аутентификации'), h('td', null, 'внутренний номер')),
      h('tr', null, h('th', null, 'Кодеки'), h('td', { translate: 'no' }, 'PCMA, PCMU')))),
    h('p', { class: 'hint' }, 'В IP-телефоне откройте настройки SIP-аккаунта и заполните сервер, номер и пароль. В программном телефоне (MicroSIP, Zoiper) — то же самое; программный телефон на этом же компьютере указывает сервер 127.0.0.1 и свой порт 5070.'),
    h('table', { class: 'tbl small' }, h('thead', null, h('tr', null, h('th', null, 'Номер'), h('th', null, 'SIP-пароль'))),
      h('tbody', { translate: 'no' }, (S.cfg.extensions || []).map((e) => h('tr', null, h('td', null, e.number), h('td', null, e.password))))),
    h('h4', null, 'Коды на телефоне'),
    h('table', { class: 'tbl small' }, h('tbody', null, codeRows.filter(([k]) => codes[k]).map(([k, label, tail]) => h('tr', null,
      h('td', { translate: 'no' }, codes[k] + (tail || '')), h('td', null, label))))),
  ], [{ text: 'Закрыть', value: true }], 'wide');
}

function drawExtStatus(root) {
  for (const tr of root.querySelectorAll('tr[data-ext]')) {
    const x = (S.cfg.extensions || []).find((e) => e.number === tr.dataset.ext);
    if (!x) continue;
    addKids(clear(tr.querySelector('td.phone')), [phoneCell(x.number)]);
    addKids(clear(tr.querySelector('td.app')), [appCell(x)]);
  }
}

PAGES.exts = {
  title: 'Внутренние номера',
  render(root) {
    root.append(pageHead(null, btn([icon('plus'), ' Новый номер'], () => editExt(null), 'primary'),
      btn('Как подключить телефон', () => phoneSetup()), btn('Программа оператора', () => operatorSetup()),
      h('span', { class: 'hint' }, 'Номера из диапазона ' + S.cfg.ext_from + '–' + S.cfg.ext_to)));
    const exts = S.cfg.extensions;
    if (!exts.length) { root.append(emptyPanel('Внутренних номеров пока нет')); return; }
    const pass = (p) => {
      const shown = h('span', { translate: 'no' }, '••••••••');
      let open = false;
      return [shown, ' ', h('button', { class: 'btn tiny', type: 'button', onclick: () => { open = !open; shown.textContent = open ? p : '••••••••'; } }, 'показать')];
    };
    const features = (x) => [x.record && 'запись', x.dnd && 'не беспокоить', x.allow_wan && 'из интернета', (x.modems || []).length && 'свои модемы']
      .filter(Boolean).map((f) => badge(f, 'info'));
    const table = h('table', { class: 'tbl exts' },
      h('thead', null, h('tr', null, ['Номер', 'Имя', 'Телефон', 'Программа оператора', 'SIP-пароль', 'Возможности', ''].map((t) => h('th', null, t)))),
      h('tbody', null, exts.map((x) => h('tr', { 'data-ext': x.number },
        h('td', { translate: 'no' }, h('b', null, x.number)), h('td', { translate: 'no' }, x.name), h('td', { class: 'phone' }), h('td', { class: 'app' }),
        h('td', null, pass(x.password)), h('td', null, features(x)),
        h('td', { class: 'acts' }, btn('Изменить', () => editExt(x), 'tiny'),
          btn('Удалить', async () => {
            if (!(await confirmBox('Удалить номер ' + x.number + '? Телефон перестанет работать.'))) return;
            await guard(async () => { await saveSection('extensions', cfgCopy('extensions').filter((e) => e.number !== x.number), 'Номер удалён'); showPage(); });
          }, 'tiny danger'))))));
    root.append(h('section', { class: 'panel' }, table));
    drawExtStatus(table);
    S.onLive = () => drawExtStatus(table);
  },
};

// ---- Sounds

async function sendSound(wav, name) {
  const form = new FormData();
  form.append('file', new Blob([wav], { type: 'audio/wav' }), 'sound.wav');
  form.append('name', name);
  const answer = await POST('sounds', form);
  toast('Звук «' + ((answer && answer.name) || name) + '» добавлен');
  S.cfg = normCfg(await GET('config'));
  showPage();
  return answer;
}

async function uploadSound() {
  const file = await pickFile('audio/*,.mp3,.wav,.m4a,.ogg');
  if (!file) return;
  const busy = toast('Обрабатываю файл…', '', 0);
  let wav;
  try {
    wav = (await toWav8k(await file.arrayBuffer())).wav;
  } catch (e) {
    if (busy) busy.remove();
    toast('Не удалось прочитать звук: ' + ((e && e.message) || String(e)), 'err', 6000);
    return;
  }
  try {
    await guard(() => sendSound(wav, file.name.replace(/\.[^.]*$/, '')));
  } finally {
    if (busy) busy.remove();
  }
}

async function recordSound() {
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia || !window.MediaRecorder) {
    toast('Запись с микрофона недоступна в этом окне', 'err');
    return;
  }
  const name = text('', { placeholder: 'Запись' });
  const status = h('p', { class: 'rec-status' });
  const player = h('audio', { controls: true, hidden: true });
  let stream = null, rec = null, timer = 0, take = null;
  const stopAll = () => {
    clearInterval(timer);
    timer = 0;
    if (rec && rec.state !== 'inactive') rec.stop();
    if (stream) stream.getTracks().forEach((t) => t.stop());
    stream = null;
  };
  const toggle = h('button', { class: 'btn primary', type: 'button' }, icon('mic'), ' Начать запись');
  toggle.addEventListener('click', async () => {
    if (rec && rec.state === 'recording') { stopAll(); return; }
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    } catch (e) {
      toast('Нет доступа к микрофону', 'err');
      return;
    }
    const chunks = [];
    rec = new MediaRecorder(stream);
    rec.ondataavailable = (e) => { if (e.data && e.data.size) chunks.push(e.data); };
    rec.onstop = async () => {
      toggle.lastChild.textContent = ' Начать запись';
      try {
        const out = await toWav8k(await new Blob(chunks).arrayBuffer());
        take = out.wav;
        player.src = URL.createObjectURL(new Blob([take], { type: 'audio/wav' }));
        player.hidden = false;
        status.textContent = 'Готово: ' + fmtDur(out.seconds) + '. Прослушайте и сохраните.';
      } catch (e) {
        status.textContent = 'Не удалось прочитать звук: ' + ((e && e.message) || String(e));
      }
    };
    const started = Date.now();
    take = null;
    player.hidden = true;
    rec.start();
    toggle.lastChild.textContent = ' Остановить';
    const tick = () => { status.textContent = 'Идёт запись… ' + fmtDur((Date.now() - started) / 1000); };
    tick();
    timer = setInterval(tick, 300);
  });
  await modal('Запись с микрофона', [field('Название', name), h('div', { class: 'row' }, toggle), status, player], [
    { text: 'Отмена', value: false },
    { text: 'Сохранить', class: 'primary', action: async () => {
      if (!take) return refuse('Сначала запишите звук');
      await sendSound(take, name.value.trim() || 'Запись');
      return true;
    } },
  ]);
  stopAll();
}

PAGES.sounds = {
  title: 'Звуки',
  render(root) {
    root.append(pageHead('Файлы mp3, wav, m4a и ogg сами переводятся в 8 кГц для телефонной линии.',
      btn([icon('upload'), ' Загрузить файл'], () => uploadSound(), 'primary'), btn([icon('mic'), ' Записать с микрофона'], () => recordSound())));
    const sounds = S.cfg.sounds;
    if (!sounds.length) { root.append(emptyPanel('Звуков пока нет')); return; }
    root.append(h('section', { class: 'panel' }, h('table', { class: 'tbl sounds' },
      h('thead', null, h('tr', null, ['', 'Название', 'Длина', 'Загружен', '', '', ''].map((t) => h('th', null, t)))),
      h('tbody', null, sounds.map((s) => {
        const name = text(s.name);
        return h('tr', { 'data-id': s.id },
          h('td', null, h('button', { class: 'btn tiny', type: 'button', title: 'Прослушать', onclick: () => playSound(s.id) }, icon('play'))),
          h('td', null, name), h('td', { class: 'num' }, fmtDur(s.seconds)), h('td', null, s.uploaded || ''),
          h('td', null, btn('Сохранить', () => guard(() => saveSection('sounds_meta', [{ id: s.id, name: name.value.trim() }], 'Название сохранено')), 'tiny')),
          h('td', null, h('a', { href: '/api/sounds/' + encodeURIComponent(s.id), download: s.name + '.wav', class: 'btn tiny' }, icon('download'), ' Скачать')),
          h('td', null, btn('Удалить', async () => {
            if (!(await confirmBox('Удалить звук «' + s.name + '»?'))) return;
            await guard(async () => { await DEL('sounds/' + encodeURIComponent(s.id)); S.cfg = normCfg(await GET('config')); showPage(); });
          }, 'tiny danger')));
      })))));
  },
};

// ---- Settings

function saveButton(fn, label) { return btn(label || 'Сохранить', () => guard(fn), 'primary'); }
function settingsPanel(...kids) { return h('section', { class: 'panel settings-form' }, kids); }
// A list field's number, or `dflt` when it is 0.
function orDefault(v, dflt) { return Number(v) > 0 ? Number(v) : dflt; }

function networkTab(pane) {
  const n = Object.assign({}, S.cfg.network || {});
  const sip = num(n.sip_port, { name: 'sip_port' }), rtpMin = num(n.rtp_min, { name: 'rtp_min' }), rtpMax = num(n.rtp_max, { name: 'rtp_max' });
  const pub = text(n.public_ip, { name: 'public_ip' }), country = text(n.country, { name: 'country' });
  const from = num(S.cfg.ext_from, { name: 'ext_from' }), to = num(S.cfg.ext_to, { name: 'ext_to' });
  const ui = num(n.ui_port, { name: 'ui_port' });
  const remote = check(n.ui_remote, 'Открывать панель с других компьютеров сети (по паролю)');
  pane.append(settingsPanel(
    field('SIP-порт (UDP)', sip),
    h('div', { class: 'row' }, field('RTP-порты: от', rtpMin), field('до', rtpMax)),
    field('Внешний адрес для телефонов в интернете', pub, 'Пусто — телефоны только в локальной сети'),
    field('Код страны', country, 'Чтобы номера +374… и 0… считались одним номером'),
    h('div', { class: 'row' }, field('Внутренние номера: от', from), field('до', to)),
    field('Порт панели', ui), remote,
    h('div', { class: 'row' }, saveButton(async () => {
      const restart = await saveSection('network', Object.assign(n, {
        sip_port: intv(sip), rtp_min: intv(rtpMin), rtp_max: intv(rtpMax), public_ip: pub.value.trim(), country: country.value.trim(),
        ui_port: intv(ui), ui_remote: remote.input.checked,
      }));
      await PUT('config/ext_range', { from: intv(from), to: intv(to) });
      S.cfg = normCfg(await GET('config'));
      if (restart && await confirmBox('Порты изменены. Перезапустить АТС сейчас? Текущие звонки прервутся.', 'Перезапустить', false)) await restartApp();
    }))));
}

function alertsTab(pane) {
  const w = Object.assign({}, S.cfg.watch || {});
  const a = Object.assign({}, S.cfg.alerts || {});
  const auto = check(w.auto_restart, 'Перезагружать зависший модем');
  const perHour = num(orDefault(w.max_per_hour, 3), { min: 1 }), noNet = num(orDefault(w.no_net_minutes, 3), { min: 1 });
  const daily = check(!!w.daily_restart, 'Каждый день перезагружать свободные модемы в');
  const dailyAt = h('input', { type: 'time', value: w.daily_restart || '04:30' });
  const tray = check(a.tray, 'Уведомления на рабочем столе');
  const smsErr = check(a.sms_errors, 'SMS об ошибках (об одной проблеме — не чаще раза в 6 часов)');
  const smsTo = text(a.sms_to, { placeholder: '+374…' });
  const gsm = (S.live.modems || []).filter((m) => m.kind !== 'sip' && !isTrunkID(m.imei));
  const smsModem = dataOptions(select([['', 'Любой рабочий модем']].concat(gsm.map((m) => [m.imei, m.name || modemName(m.imei)])), a.sms_modem || ''));
  const disk = num(a.disk_min_mb || 0, { min: 0 });
  const history = h('div', { class: 'alert-history' });
  pane.append(settingsPanel(h('h3', null, 'Контроль линий'), auto,
    h('div', { class: 'row' }, field('Перезагрузок в час на модем, не больше', perHour), field('Перезагрузить, если нет сети, минут', noNet)),
    h('div', { class: 'row' }, daily, dailyAt),
    h('h3', null, 'Оповещения'), tray, smsErr, field('Номера для SMS', smsTo, 'Через запятую'), field('Через модем', smsModem),
    field('Предупреждать, когда на диске свободно меньше, МБ', disk, '0 — не проверять'),
    h('div', { class: 'row' }, saveButton(async () => {
      await PUT('config/watch', Object.assign(w, {
        auto_restart: auto.input.checked, max_per_hour: intv(perHour), no_net_minutes: intv(noNet),
        daily_restart: daily.input.checked ? (dailyAt.value || '04:30') : '',
      }));
      await saveSection('alerts', Object.assign(a, {
        tray: tray.input.checked, sms_errors: smsErr.input.checked, sms_to: smsTo.value.trim(), sms_modem: smsModem.value, disk_min_mb: intv(disk),
      }));
    }))), h('section', { class: 'panel' }, h('h3', null, 'История'), history));
  return guard(async () => {
    const r = await GET('alerts');
    const list = (r && r.history) || [];
    clear(history).append(list.length ? h('table', { class: 'tbl small' }, h('tbody', null, list.map((x) => h('tr', null,
      h('td', { class: 'nowrap' }, fmtDateTime(x.time)), h('td', null, h('i', { class: 'lamp ' + (x.level === 'ok' ? 'green' : x.level === 'error' ? 'red' : 'amber') })),
      h('td', null, h('b', null, x.title || '')), h('td', null, x.text || ''))))) : h('p', { class: 'muted' }, 'С момента запуска проблем не было'));
  });
}

function templatesTab(pane) {
  const box = h('div', { class: 'templates' });
  const rows = [];
  const add = (t) => {
    const name = text(t.name || '', { class: 'tpl-name' });
    const body = h('textarea', { rows: 3, class: 'tpl-text' });
    body.value = t.text || '';
    const counter = h('small', { class: 'hint counter' });
    const count = () => {
      const p = smsParts(body.value);
      counter.textContent = body.value ? symbols(p.count) + ' · ' + p.parts + ' SMS' : '';
    };
    body.addEventListener('input', count);
    count();
    const r = { id: t.id || '', name, body };
    r.el = h('section', { class: 'panel item template' }, h('div', { class: 'row' }, field('Название', name),
      h('button', { class: 'btn tiny', type: 'button', title: 'Убрать', onclick: () => { rows.splice(rows.indexOf(r), 1); r.el.remove(); } }, '×')),
    field('Текст', body, ['«{имя}»', ' заменится именем клиента']), counter);
    rows.push(r);
    box.append(r.el);
  };
  const tr = (s) => (typeof orbT === 'function' ? orbT(s) : s);
  const list = S.cfg.templates || [];
  if (list.length) list.forEach(add);
  else add({ name: tr('Адрес офиса'), text: tr('Здравствуйте, {имя}! Наш адрес: ') });
  pane.append(box, h('div', { class: 'row' }, btn('Добавить шаблон', () => add({})), saveButton(async () => {
    await saveSection('templates', rows.filter((r) => r.name.value.trim() || r.body.value.trim())
      .map((r) => ({ id: r.id, name: r.name.value.trim(), text: r.body.value })));
    showPage();
  })));
}

const CODE_FIELDS = [
  ['pickup', 'Перехватить любой звонящий телефон'], ['pickup_ext', 'Перехватить звонок номера: код и номер'],
  ['queue_toggle', 'Пауза в очередях или возврат'], ['dnd_on', 'Включить «не беспокоить»'], ['dnd_off', 'Выключить «не беспокоить»'],
  ['echo', 'Проверка звука (эхо)'],
];

function codesTab(pane) {
  const c = S.cfg.codes || {};
  const inputs = CODE_FIELDS.map(([k, label]) => [k, text(c[k] || '', { name: k }), label]);
  pane.append(settingsPanel(inputs.map(([, input, label]) => field(label, input)),
    h('p', { class: 'hint' }, 'Один гудок — включено, два — выключено.'),
    h('div', { class: 'row' }, saveButton(() => saveSection('codes', Object.fromEntries(inputs.map(([k, input]) => [k, input.value.trim()])))))));
}

function recordingTab(pane) {
  const r = S.cfg.recording || {};
  const on = check(r.enabled, 'Записывать разговоры');
  const inbound = check(r.inbound, 'Входящие'), outbound = check(r.outbound, 'Исходящие'), internal = check(r.internal, 'Внутренние');
  const keep = num(r.keep_days || 0, { min: 0 });
  pane.append(settingsPanel(on, h('div', { class: 'row' }, inbound, outbound, internal), field('Хранить дней', keep, '0 — не удалять'),
    h('p', { class: 'hint' }, 'Разговор записывается, только если запись включена здесь и у внутреннего номера или линии. Минута разговора занимает около 1 МБ.'),
    h('div', { class: 'row' }, saveButton(() => saveSection('recording', {
      enabled: on.input.checked, inbound: inbound.input.checked, outbound: outbound.input.checked, internal: internal.input.checked, keep_days: intv(keep),
    })))));
}

// ---- Backups

function fmtMB(bytes) { return (Number(bytes || 0) / 1048576).toFixed(1) + ' МБ'; }
function keySet(k) { return !!(k && !none(k.changed)); }

async function backupPassword(redraw) {
  const had = keySet(S.cfg.backup_key);
  const p1 = h('input', { type: 'password', autocomplete: 'new-password', class: 'pass1' });
  const p2 = h('input', { type: 'password', autocomplete: 'new-password', class: 'pass2' });
  await modal(had ? 'Новый пароль резервных копий' : 'Пароль резервных копий', [field('Пароль', p1), field('Ещё раз', p2),
    h('p', { class: 'hint warn' }, had ? 'Новый пароль — для следующих копий. Старые копии открываются прежним.' : 'Запишите пароль: без него копию не откроет никто, даже Calmora.')], [
    { text: 'Отмена', value: false },
    { text: 'Сохранить', class: 'primary', action: async () => {
      if (p1.value.length < 8) return refuse('Пароль — не короче 8 символов');
      if (p1.value !== p2.value) return refuse('Пароли не совпадают');
      await POST('backups/password', { password: p1.value });
      toast(had ? 'Пароль резервных копий изменён' : 'Пароль резервных копий задан');
      S.cfg = normCfg(await GET('config'));
      redraw();
      return true;
    } },
  ]);
}

function backupKeyPanel(box, reloadList) {
  const draw = () => {
    const k = S.cfg.backup_key;
    clear(box);
    const redraw = () => { draw(); setTimeout(reloadList, 1500); };
    if (keySet(k) && k.from_admin) {
      box.append(h('p', { class: 'key-note' }, '🔒 Копии шифруются паролем администратора панели. Без пароля копию не откроет никто, даже Calmora.'),
        btn('Задать отдельный пароль', () => backupPassword(redraw)));
    } else if (keySet(k)) {
      box.append(h('p', { class: 'key-note' }, '🔒 Копии шифруются паролем резервных копий. Без пароля копию не откроет никто, даже Calmora.'),
        h('p', { class: 'hint' }, 'Пароль задан ' + fmtDateTime(k.changed)), btn('Сменить пароль', () => backupPassword(redraw)));
    } else {
      box.append(h('p', { class: 'key-note red' }, 'Пароль резервных копий не задан — копии не создаются.'),
        h('p', { class: 'hint' }, 'Задайте пароль и храните его отдельно от АТС.'), btn('Задать пароль', () => backupPassword(redraw), 'primary'));
    }
  };
  draw();
}

async function restoreBackup(b) {
  let password = '';
  if (b.encrypted) {
    const pass = h('input', { type: 'password', autocomplete: 'off', class: 'restore-pass' });
    const ok = await modal(['Восстановить из «', h('span', { translate: 'no' }, b.name), '»'], [
      field('Пароль, который действовал, когда копия была сделана', pass),
      h('p', { class: 'hint' }, 'Текущие настройки будут заменены (их копия сохранится), АТС перезапустится.')], [
      { text: 'Отмена', value: false },
      { text: 'Восстановить', class: 'danger', action: async () => {
        if (!pass.value) return refuse('Введите пароль');
        password = pass.value;
        await POST('backups/' + encodeURIComponent(b.name) + '/restore', { password });
        return true;
      } },
    ]);
    if (ok) waitRestart();
    return;
  }
  if (!(await confirmBox('Восстановить данные из «' + b.name + '»? Текущие настройки будут заменены (их копия сохранится), АТС перезапустится.', 'Восстановить'))) return;
  const ok = await guard(async () => { await POST('backups/' + encodeURIComponent(b.name) + '/restore', { password }); return true; });
  if (ok) waitRestart();
}

function backupTab(pane) {
  const b = Object.assign({}, S.cfg.backup || {});
  const listBox = h('div', { class: 'backup-list' });
  const loadList = () => guard(async () => {
    const r = await GET('backups');
    const list = (r && r.list) || [];
    clear(listBox).append(h('p', { class: 'hint' }, 'Папка: ', h('span', { translate: 'no' }, (r && r.dir) || '')),
      list.length ? h('table', { class: 'tbl backups' }, h('tbody', null, list.map((x) => h('tr', { 'data-name': x.name },
        h('td', null, h('span', { translate: 'no' }, x.name), x.encrypted ? null : h('div', { class: 'muted' }, 'не зашифрована (до версии 1.8)')),
        h('td', null, fmtDateTime(x.time)), h('td', { class: 'num' }, fmtMB(x.size)),
        h('td', { class: 'acts' }, h('a', { class: 'btn tiny', href: '/api/backups/' + encodeURIComponent(x.name), download: x.name }, 'Скачать'),
          btn('Восстановить', () => restoreBackup(x), 'tiny')))))) : h('p', { class: 'muted' }, 'Копий пока нет'));
  });
  const keyBox = h('div', { class: 'backup-key' });
  backupKeyPanel(keyBox, loadList);
  const on = check(b.enabled, 'Делать копию каждый день');
  const time = h('input', { type: 'time', value: b.time || '03:00' });
  const keep = num(b.keep || 0, { min: 1 });
  const dir = text(b.dir || '', { placeholder: 'папка по умолчанию' });
  const recs = check(b.recordings, 'Включать записи разговоров');
  const upload = btn([icon('upload'), ' Загрузить копию'], () => guard(async () => {
    const f = await pickFile('.orbk,.zip');
    if (!f) return;
    const busy = toast('Загрузка ' + f.name + '…', '', 0);
    try {
      const form = new FormData();
      form.append('file', f, f.name);
      const r = await POST('backups/upload', form);
      toast('Копия загружена: ' + r.name);
    } finally {
      if (busy) busy.remove();
    }
    await loadList();
  }));
  pane.append(settingsPanel(keyBox), settingsPanel(h('h3', null, 'Расписание'), on, field('Время', time), field('Хранить копий', keep),
    field('Папка', dir), recs,
    h('div', { class: 'row' }, saveButton(() => saveSection('backup', Object.assign(b, {
      enabled: on.input.checked, time: time.value || '03:00', keep: intv(keep), dir: dir.value.trim(), recordings: recs.input.checked,
    }))), btn('Сделать копию сейчас', () => guard(async () => {
      const r = await POST('backups');
      toast('Копия создана: ' + r.name);
      await loadList();
    })), upload)), h('section', { class: 'panel' }, h('h3', null, 'Копии'), listBox));
  return loadList();
}

// ---- Export and import

function fmtSize(bytes) {
  const n = Number(bytes || 0);
  if (n <= 0) return '';
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' ГБ';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' МБ';
  return Math.max(1, Math.round(n / 1024)) + ' КБ';
}

function transferTab(pane) {
  const exportBox = h('div', { class: 'export' }), importBox = h('div', { class: 'import' });
  pane.append(h('section', { class: 'panel' }, h('h3', null, 'Экспорт'), exportBox), h('section', { class: 'panel' }, h('h3', null, 'Импорт'), importBox));
  const titles = {};
  drawImport(importBox, titles);
  return guard(async () => {
    const info = await GET('transfer');
    for (const p of (info && info.parts) || []) titles[p.key] = p.title;
    drawExport(exportBox, info);
  });
}

function drawExport(box, info) {
  const parts = (info && info.parts) || [];
  const boxes = parts.map((p) => {
    const c = check(!p.off, p.title, { 'data-part': p.key });
    return { p, c, el: h('div', { class: 'part' }, c, p.hint ? h('small', { class: 'hint' }, ' ', p.hint) : null, p.size ? h('small', { class: 'muted' }, ' · ' + fmtSize(p.size)) : null) };
  });
  const group = (g) => boxes.filter((b) => b.p.group === g).map((b) => b.el);
  const preset = (fn) => () => { for (const b of boxes) b.c.input.checked = fn(b.p); };
  const useBackup = check(!!info.backup_password, 'Пароль резервных копий');
  useBackup.input.disabled = !info.backup_password;
  const p1 = h('input', { type: 'password', autocomplete: 'new-password', class: 'file-pass1' });
  const p2 = h('input', { type: 'password', autocomplete: 'new-password', class: 'file-pass2' });
  const own = h('div', { class: 'own-pass' }, field('Пароль файла', p1), field('Ещё раз', p2));
  const sync = () => { own.hidden = useBackup.input.checked; };
  useBackup.input.addEventListener('change', sync);
  sync();
  const go = h('button', { class: 'btn primary', type: 'button' }, 'Скачать файл экспорта');
  go.addEventListener('click', () => guard(async () => {
    const chosen = boxes.filter((b) => b.c.input.checked).map((b) => b.p.key);
    if (!chosen.length) return refuse('Выберите, что выгрузить');
    const use = useBackup.input.checked;
    if (!use) {
      if (p1.value.length < 8) return refuse('Пароль файла — не короче 8 символов');
      if (p1.value !== p2.value) return refuse('Пароли не совпадают');
    }
    go.disabled = true;
    go.textContent = 'Готовлю файл…';
    try {
      const r = await POST('transfer/export', { parts: chosen, password: use ? '' : p1.value, use_backup: use });
      const a = h('a', { href: '/api/transfer/download/' + encodeURIComponent(r.token) + '?name=' + encodeURIComponent(r.name), download: r.name, hidden: true });
      document.body.append(a);
      a.click();
      a.remove();
      toast('Файл ' + r.name + ' готов. Без пароля его не открыть.');
      p1.value = p2.value = '';
    } finally {
      go.disabled = false;
      go.textContent = 'Скачать файл экспорта';
    }
  }));
  addKids(clear(box), [
    h('div', { class: 'row' }, btn('Только настройки', preset((p) => p.group === 'settings' && !p.off), 'tiny'),
      btn('Настройки и данные', preset((p) => !p.off), 'tiny'), btn('Всё', preset((p) => p.key !== 'admin'), 'tiny'), btn('Ничего', preset(() => false), 'tiny')),
    h('h4', null, 'Настройки'), group('settings'), h('h4', null, 'Данные'), group('data'),
    h('h4', null, 'Шифрование'), useBackup, own, h('div', { class: 'row' }, go)]);
}

function drawImport(box, titles) {
  let file = null, sent = null, upload = null;
  const name = h('span', { class: 'muted', translate: 'no' });
  const choose = btn('Выбрать файл', async () => {
    const f = await pickFile('.orexp,.orbk');
    if (!f) return;
    file = f;
    name.textContent = f.name;
  });
  const pass = h('input', { type: 'password', autocomplete: 'off', class: 'import-pass' });
  const result = h('div', { class: 'inspected' });
  const open = h('button', { class: 'btn primary', type: 'button' }, 'Открыть');
  open.addEventListener('click', async () => {
    if (!file) { toast('Выберите файл .orexp или .orbk', 'err'); return; }
    if (!pass.value) { toast('Введите пароль файла', 'err'); return; }
    open.disabled = true;
    open.textContent = 'Открываю…';
    try {
      // The same file is sent once: a second try with another password only inspects it again.
      if (sent !== file) {
        const form = new FormData();
        form.append('file', file, file.name);
        upload = await POST('transfer/upload', form);
        sent = file;
      }
      const info = await POST('transfer/inspect', { token: upload.token, ext: upload.ext, password: pass.value });
      drawInspected(result, info, { token: upload.token, ext: upload.ext, password: pass.value }, titles);
    } catch (e) {
      if (e && e.message !== 'нужен вход') toast(e.message, 'err');
    } finally {
      open.disabled = false;
      open.textContent = 'Открыть';
    }
  });
  box.append(h('div', { class: 'row' }, choose, name), field('Пароль файла', pass), h('div', { class: 'row' }, open), result);
}

function drawInspected(box, info, req, titles) {
  const m = info.manifest || {};
  const note = info.backup ? 'Резервная копия: можно загрузить из неё только нужные разделы.'
    : ['Экспорт Orbalt ', h('span', { translate: 'no' }, m.version || ''), m.company ? [' · ', h('span', { translate: 'no' }, m.company)] : null,
      !none(m.created) ? ' · ' + fmtDateTime(m.created) : null];
  const present = info.present || [];
  const sizes = info.sizes || {};
  const boxes = present.map((key) => {
    const c = check(key !== 'admin', titles[key] || key, { 'data-part': key });
    return { key, c, el: h('div', { class: 'part' }, c, sizes[key] ? h('small', { class: 'muted' }, ' · ' + fmtSize(sizes[key])) : null) };
  });
  const go = btn('Загрузить выбранное', async () => {
    const parts = boxes.filter((b) => b.c.input.checked).map((b) => b.key);
    if (!parts.length) { toast('Выберите, что загрузить', 'err'); return; }
    if (!(await confirmBox('Загрузить выбранные разделы и перезапустить АТС? Текущие звонки прервутся.', 'Загрузить'))) return;
    const ok = await guard(async () => { await POST('transfer/import', Object.assign({}, req, { parts })); return true; });
    if (ok) waitRestart();
  }, 'danger');
  addKids(clear(box), [h('p', { class: 'file-note' }, note),
    boxes.length ? boxes.map((b) => b.el) : h('p', { class: 'muted' }, 'В файле нет разделов, которые можно загрузить'),
    h('p', { class: 'hint warn' }, 'Выбранные разделы заменят текущие (журналы, SMS, записи и файлы добавятся к имеющимся). Сначала будет сделана копия, затем АТС перезапустится.'),
    boxes.length ? h('div', { class: 'row' }, go) : null]);
}

// ---- Clean-up

const PURGE_KINDS = [['calls', 'Звонки'], ['chats', 'Чаты'], ['sms', 'SMS'], ['clients', 'Клиенты'], ['orgs', 'Организации'], ['tickets', 'Заявки'],
  ['notes', 'Заметки'], ['logs', 'Журналы'], ['campaigns', 'Рассылки'], ['all', 'Всё']];
const PURGE_COUNTS = { calls: 'Звонки', recordings: 'Записи', sms: 'SMS', campaigns: 'Рассылки', messages: 'Сообщения', chats: 'Чаты', clients: 'Клиенты',
  orgs: 'Организации', tickets: 'Заявки', notes: 'Заметки', log_events: 'События', log_audit: 'Журнал действий', log_debug: 'Отладка' };
const PURGE_PERIOD = { clients: 'Добавлены', orgs: 'Добавлены', tickets: 'Созданы', campaigns: 'Созданы', notes: 'Изменены' };
const YES_NO = [['', 'Все'], ['yes', 'да'], ['no', 'нет']];

function purgeSummary(counts) {
  return Object.entries(counts || {}).filter(([, n]) => n > 0).map(([k, n]) => (PURGE_COUNTS[k] || k) + ': ' + n).join(', ');
}

// The filters of a kind: [key, label, kind of control, choices].
function purgeFilters(kind, info) {
  const all = (list) => [['', 'Все']].concat(list);
  const exts = all(extOptions(false));
  const lines = all((S.live.modems || []).map((m) => [m.imei, m.name || modemName(m.imei)]));
  const tags = all((info.tags || []).map((t) => [t, t]));
  switch (kind) {
    case 'calls': return [['dir', 'Направление', 'select', all([['in', 'входящие'], ['out', 'исходящие'], ['internal', 'внутренние']])],
      ['result', 'Итог', 'select', all(Object.entries(RESULT).map(([k, v]) => [k, v[0]]))], ['ext', 'Внутренний номер', 'select', exts],
      ['line', 'Линия', 'select', lines], ['number', 'Номер содержит', 'text'], ['min_dur', 'Разговор от, с', 'num'], ['max_dur', 'до, с', 'num'],
      ['only_rec', 'Только с записью', 'box']];
    case 'chats': return [['chat', 'Чат', 'select', all((info.chats || []).map((c) => [c.id, c.kind === 'group' ? '👥 ' + c.name : (c.members || []).join(' ↔ ')]))],
      ['chat_kind', 'Вид', 'select', all([['direct', 'личные'], ['group', 'групповые']])], ['ext', 'Участник', 'select', exts],
      ['author', 'Автор', 'select', exts], ['files_only', 'Только файлы', 'box'], ['whole', 'Удалять чаты целиком', 'box']];
    case 'sms': return [['dir', 'Направление', 'select', all([['in', 'входящие'], ['out', 'исходящие']])],
      ['status', 'Статус', 'select', all([['queued', 'в очереди'], ['sent', 'отправлено'], ['delivered', 'доставлено'], ['failed', 'не доставлено'], ['error', 'ошибка']])],
      ['line', 'Линия', 'select', lines], ['ext', 'Внутренний номер', 'select', exts], ['number', 'Номер содержит', 'text'], ['text', 'Текст содержит', 'text']];
    case 'clients': return [['tag', 'Метка', 'select', tags], ['manager', 'Менеджер', 'select', exts],
      ['org', 'Организация', 'select', all([['none', 'без организации']].concat((info.orgs || []).map((o) => [o.id, o.name])))],
      ['vip', 'VIP', 'select', YES_NO], ['black', 'Чёрный список', 'select', YES_NO]];
    case 'orgs': return [['tag', 'Метка', 'select', tags], ['manager', 'Менеджер', 'select', exts], ['vip', 'VIP', 'select', YES_NO],
      ['black', 'Чёрный список', 'select', YES_NO], ['with_members', 'Вместе с их клиентами', 'box']];
    case 'tickets': return [['status', 'Статус', 'select', all([['open', 'открытые'], ['new', 'новые'], ['work', 'в работе'], ['done', 'решённые']])],
      ['priority', 'Важность', 'select', all([['critical', 'критическая'], ['high', 'высокая'], ['medium', 'средняя'], ['low', 'низкая']])],
      ['ext', 'Внутренний номер', 'select', exts]];
    case 'notes': return [['ext', 'Внутренний номер', 'select', exts]];
    case 'logs': return [['logs', 'Журналы', 'list', [['events', 'События'], ['audit', 'Журнал действий'], ['debug', 'Отладка']]]];
    case 'all': return [['parts', 'Что удалить', 'list', [['calls', 'Звонки'], ['sms', 'SMS'], ['campaigns', 'Рассылки'], ['chats', 'Чаты'], ['clients', 'Клиенты'],
      ['orgs', 'Организации'], ['tickets', 'Заявки'], ['notes', 'Заметки'], ['logs', 'Журналы']]]];
    default: return [];
  }
}

const DATA_FILTERS = new Set(['ext', 'line', 'chat', 'author', 'tag', 'manager', 'org']);

// A filter control with `.get()` giving its value as the request wants it.
function purgeControl([key, label, type, choices]) {
  if (type === 'box') { const c = check(false, label, { name: key }); c.get = () => c.input.checked; return c; }
  if (type === 'num') { const n = num('', { min: 0, name: key }); const f = field(label, n); f.get = () => intv(n); return f; }
  if (type === 'text') { const t = text('', { name: key }); const f = field(label, t); f.get = () => t.value.trim(); return f; }
  if (type === 'list') {
    const boxes = choices.map(([v, l]) => { const c = check(true, l, { value: v, name: key }); return c; });
    const el = listField(label, h('div', { class: 'row' }, boxes));
    el.get = () => boxes.filter((c) => c.input.checked).map((c) => c.input.value);
    return el;
  }
  const s = select(choices, '', { name: key });
  // Extensions, lines, chats, organisations and tags are people's data: shown as written.
  if (DATA_FILTERS.has(key)) dataOptions(s);
  const f = field(label, s);
  f.get = () => s.value;
  return f;
}

function cleanupTab(pane) {
  return guard(async () => drawCleanup(pane, await GET('purge/info')));
}

function drawCleanup(pane, info) {
  let kind = 'calls', controls = [], counted = null;
  const backup = check(!!info.backup, 'Сначала резервная копия');
  backup.input.disabled = !info.backup;
  const kindBar = h('div', { class: 'row kinds' });
  const filters = h('div', { class: 'filters' });
  const from = h('input', { type: 'date', class: 'from' }), to = h('input', { type: 'date', class: 'to' });
  const periodLabel = h('span', { class: 'lbl' });
  const result = h('div', { class: 'purge-result' });
  const invalidate = () => { counted = null; clear(result); };
  const ago = (days) => () => { to.value = dayAgo(days); from.value = ''; invalidate(); };
  const period = h('div', { class: 'field period' }, periodLabel, h('div', { class: 'row' }, from, '—', to),
    h('div', { class: 'row' }, btn('Старше 30 дней', ago(30), 'tiny'), btn('Старше 90 дней', ago(90), 'tiny'), btn('Старше полугода', ago(180), 'tiny'),
      btn('Старше года', ago(365), 'tiny'), btn('За всё время', () => { from.value = to.value = ''; invalidate(); }, 'tiny')));
  const body = () => {
    const b = { kind, from: from.value, to: to.value };
    for (const c of controls) b[c.key] = c.get();
    return b;
  };
  const drawKind = () => {
    for (const el of kindBar.children) el.classList.toggle('primary', el.dataset.kind === kind);
    periodLabel.textContent = PURGE_PERIOD[kind] || 'Период';
    controls = purgeFilters(kind, info).map((f) => { const el = purgeControl(f); el.key = f[0]; return el; });
    addKids(clear(filters), [h('div', { class: 'row' }, controls),
      kind === 'campaigns' ? h('p', { class: 'hint' }, 'Идущие рассылки и обзвоны не удаляются.') : null,
      kind === 'all' ? h('p', { class: 'hint warn' }, 'Настройки, внутренние номера и линии остаются.') : null]);
    invalidate();
  };
  for (const [k, label] of PURGE_KINDS) {
    kindBar.append(h('button', { class: 'btn tiny', type: 'button', 'data-kind': k, onclick: () => { kind = k; drawKind(); } }, label));
  }
  const form = h('div', { class: 'purge-form', oninput: invalidate, onchange: invalidate }, kindBar, period, filters);
  const find = btn('Найти', () => guard(async () => {
    const b = body();
    const r = await POST('purge', Object.assign({}, b, { dry: true }));
    const summary = purgeSummary(r && r.counts);
    clear(result);
    if (!summary) { result.append(h('p', { class: 'muted' }, 'Ничего не найдено')); return; }
    counted = b;
    result.append(h('p', { class: 'found' }, 'Найдено: ' + summary), btn('Удалить', () => purgeNow(counted, summary), 'danger'));
  }), 'primary');
  const purgeNow = async (b, summary) => {
    if (!b || !(await confirmBox('Удалить? ' + summary + '. Вернуть можно только из резервной копии.'))) return;
    const pass = h('input', { type: 'password', autocomplete: 'current-password', class: 'admin-pass' });
    const done = await modal('Пароль администратора', [field('Пароль', pass)], [
      { text: 'Отмена', value: null },
      { text: 'Удалить', class: 'danger', action: async () => {
        if (!pass.value) return refuse('Введите пароль');
        return (await POST('purge', Object.assign({}, b, { password: pass.value, backup: backup.input.checked }))) || {};
      } },
    ]);
    if (!done) return;
    toast('Удалено: ' + (purgeSummary(done.counts) || 'ничего'));
    if (['chats', 'clients', 'orgs', 'all'].includes(b.kind)) {
      const fresh = await guard(() => GET('purge/info'));
      if (fresh) drawCleanup(clear(pane), fresh);
    } else invalidate();
  };
  clear(pane).append(h('section', { class: 'panel' }, h('div', { class: 'row' }, h('h3', { class: 'grow' }, 'Очистка данных'), backup),
    form, h('div', { class: 'row' }, find), result));
  drawKind();
}

// ---- CRM

function messengerRow(m, rows) {
  const r = { m: Object.assign({}, m) };
  r.on = check(m.enabled, '');
  const mark = h('span', { class: 'mark', translate: 'no', style: { background: m.color || '#667788' } }, m.short || '');
  if (m.builtin) {
    r.el = h('div', { class: 'row messenger builtin', 'data-id': m.id }, r.on, mark, h('b', { translate: 'no' }, m.name),
      h('small', { class: 'muted', translate: 'no' }, [m.phone_url, m.user_url].filter(Boolean).join(' · ')));
  } else {
    r.name = text(m.name, { placeholder: 'Название', class: 'm-name' });
    r.phone = text(m.phone_url, { placeholder: 'Ссылка по номеру: …{phone}', class: 'm-phone' });
    r.user = text(m.user_url, { placeholder: 'Ссылка по имени: …{user}', class: 'm-user' });
    r.short = text(m.short, { placeholder: 'Знак', class: 'm-short', maxlength: 3 });
    r.color = h('input', { type: 'color', value: m.color || '#667788' });
    r.el = h('div', { class: 'row messenger', 'data-id': m.id }, r.on, mark, r.name, r.phone, r.user, r.short, r.color,
      h('button', { class: 'btn tiny', type: 'button', title: 'Убрать', onclick: () => { rows.splice(rows.indexOf(r), 1); r.el.remove(); } }, '×'));
  }
  r.value = () => {
    const out = Object.assign({}, r.m, { enabled: r.on.input.checked });
    if (!out.builtin) Object.assign(out, { name: r.name.value, phone_url: r.phone.value.trim(), user_url: r.user.value.trim(), short: r.short.value.trim(), color: r.color.value });
    out.name = String(out.name || '').trim();
    if (!out.short) out.short = Array.from(out.name).slice(0, 2).join('');
    return out;
  };
  return r;
}

function gsmConfigured() { return (S.cfg.modems || []).filter((m) => !isTrunkID(m.imei)); }

function crmTab(pane) {
  const c = JSON.parse(JSON.stringify(S.cfg.crm || {}));
  const rows = [];
  const list = h('div', { class: 'messengers' });
  const add = (m) => { const r = messengerRow(m, rows); rows.push(r); list.append(r.el); };
  (c.messengers || []).forEach(add);
  const due = c.due_hours || {};
  const managerFirst = check(c.manager_first, 'Звонок клиента — сначала его менеджеру');
  const ring = num(orDefault(c.manager_ring, 20), { min: 5, max: 120 });
  const vipFirst = check(c.vip_first, 'VIP-клиенты — первыми в очередях');
  const dueInputs = [['critical', 'Критическая'], ['high', 'Высокая'], ['medium', 'Средняя'], ['low', 'Низкая']]
    .map(([k, label]) => [k, num(due[k] || 0, { min: 0, max: 2000, name: 'due_' + k }), label]);
  const ticketSMS = check(c.ticket_sms, 'SMS ответственному о просроченной заявке (на его мобильный)');
  const missed = c.missed || {}, greet = c.greet || {};
  const mOn = check(missed.enabled, 'SMS на пропущенный звонок');
  const mWhen = select([['always', 'всегда'], ['open', 'только в рабочее время'], ['closed', 'только в нерабочее время']], missed.when || 'always');
  const mText = h('textarea', { rows: 3, class: 'missed-text' });
  mText.value = missed.text || '';
  const mHours = num(orDefault(missed.hours, 12), { min: 1, max: 168 });
  const gsmLines = gsmConfigured().map((m) => [m.imei, m.name || modemName(m.imei)]);
  const mModem = dataOptions(select([['', 'Та линия, на которую звонили']].concat(gsmLines), missed.modem || ''));
  const gOn = check(greet.enabled, 'Поздравлять с днём рождения');
  const gTime = h('input', { type: 'time', value: greet.time || '10:00' });
  const gText = h('textarea', { rows: 3, class: 'greet-text' });
  gText.value = greet.text || '';
  const gModem = dataOptions(select([['', 'Любая свободная линия']].concat(gsmLines), greet.modem || ''));
  pane.append(
    settingsPanel(h('h3', null, 'Мессенджеры в карточках клиентов'), list,
      btn('Свой мессенджер', () => add({ id: 'custom' + Date.now().toString(36), name: '', short: '', color: '#667788', phone_url: '', user_url: '', enabled: true }), 'tiny')),
    settingsPanel(h('h3', null, 'Звонки клиентов'), managerFirst, field('Звонить менеджеру, секунд', ring, 'Затем — по входящему маршруту'), vipFirst,
      h('p', { class: 'hint' }, 'Звонки с номеров из чёрного списка сбрасываются сразу и записываются в журнал.')),
    settingsPanel(h('h3', null, 'Заявки'), h('p', { class: 'hint' }, 'Срок по умолчанию, часов (0 — без срока)'),
      h('div', { class: 'row' }, dueInputs.map(([, input, label]) => field(label, input))), ticketSMS),
    settingsPanel(h('h3', null, 'SMS на пропущенный звонок'), mOn, field('Когда', mWhen), field('Текст', mText, ['«{обращение}»', ' — полное имя клиента']),
      field('Не чаще одного SMS на номер за, часов', mHours), field('Линия', mModem)),
    settingsPanel(h('h3', null, 'Поздравления с днём рождения'), gOn, field('Время отправки', gTime), field('Текст', gText), field('Линия', gModem)),
    h('div', { class: 'row' }, saveButton(() => saveSection('crm', Object.assign(c, {
      messengers: rows.map((r) => r.value()),
      manager_first: managerFirst.input.checked, manager_ring: intv(ring), vip_first: vipFirst.input.checked,
      due_hours: Object.fromEntries(dueInputs.map(([k, input]) => [k, intv(input)])), ticket_sms: ticketSMS.input.checked,
      missed: Object.assign({}, missed, { enabled: mOn.input.checked, when: mWhen.value, text: mText.value, hours: intv(mHours), modem: mModem.value }),
      greet: Object.assign({}, greet, { enabled: gOn.input.checked, time: gTime.value || '10:00', text: gText.value, modem: gModem.value }),
    })))));
}

// ---- Administrator

function stoppedPage() {
  stopShell();
  clear($('#app')).append(h('div', { class: 'login-wrap' }, h('div', { class: 'login-card stopped' },
    h('h1', null, 'Orbalt остановлен'), h('p', null, 'Запустите программу снова, чтобы продолжить.'))));
}

function serviceBox(sys) {
  const svc = (sys && sys.service) || {};
  if (!svc.supported) return null;
  const box = check(svc.installed, 'Работать до входа в систему');
  box.input.disabled = !!svc.background;
  box.input.addEventListener('change', async () => {
    const want = box.input.checked;
    const ok = await guard(async () => { await POST('system/service', { on: want }); return true; });
    if (!ok) { box.input.checked = !want; return; }
    toast('Система спросит пароль администратора — введите его', '', 8000);
    for (let i = 0; i < 45; i++) {
      await new Promise((r) => setTimeout(r, 2000));
      const s = await GET('system').catch(() => null);
      if (s && s.service && s.service.installed === want) {
        toast(want ? 'АТС будет работать и до входа в систему' : 'Работа до входа в систему выключена');
        return;
      }
    }
    toast('Режим не изменился — возможно, ввод пароля администратора отменён', 'err');
  });
  return h('div', { class: 'service' }, box, h('p', { class: 'hint' }, svc.background
    ? 'Сейчас АТС работает в фоновом режиме: выключить его можно из Orbalt, открытого после входа в систему.'
    : 'АТС запускается вместе с компьютером и работает, даже когда никто не вошёл в систему.'));
}

function adminTab(pane) {
  const login = text('', { autocomplete: 'username', name: 'admin_login' });
  const old = h('input', { type: 'password', autocomplete: 'current-password', name: 'old' });
  const p1 = h('input', { type: 'password', autocomplete: 'new-password', name: 'new' });
  const p2 = h('input', { type: 'password', autocomplete: 'new-password', name: 'new2' });
  const auto = check(S.cfg.autostart === true || !!(S.cfg.autostart && S.cfg.autostart.on), 'Запускать Orbalt при входе в систему');
  const service = h('div');
  pane.append(
    settingsPanel(h('h3', null, 'Вход в панель'), field('Логин', login), field('Текущий пароль', old),
      field('Новый пароль', p1, 'Не короче 8 символов; пусто — оставить прежний'), field('Новый пароль ещё раз', p2),
      h('div', { class: 'row' }, btn('Сохранить', async () => {
        if (p1.value !== p2.value) { toast('Новые пароли не совпадают', 'err'); return; }
        const ok = await guard(async () => { await POST('password', { old: old.value, new: p1.value, login: login.value.trim() }); return true; });
        if (!ok) return;
        old.value = p1.value = p2.value = '';
        toast('Сохранено');
      }, 'primary'))),
    settingsPanel(h('h3', null, 'Запуск'), auto, h('div', { class: 'row' }, saveButton(() => saveSection('autostart', { on: auto.input.checked }))), service),
    settingsPanel(h('h3', null, 'АТС'), h('div', { class: 'row' },
      btn('Перезапустить АТС', async () => { if (await confirmBox('Перезапустить АТС? Текущие звонки прервутся.', 'Перезапустить')) await restartApp(); }),
      btn('Остановить АТС', async () => {
        if (!(await confirmBox('Остановить АТС? Звонки и SMS перестанут работать.', 'Остановить'))) return;
        const ok = await guard(async () => { await POST('system/shutdown'); return true; });
        if (ok) stoppedPage();
      }, 'danger'))),
    settingsPanel(h('h3', null, 'Рабочее место администратора'), deskSettings(),
      h('p', { class: 'hint' }, 'Свой внутренний номер позволяет звонить, писать SMS и работать с клиентами прямо из панели, со всеми правами.')));
  return guard(async () => {
    const [sess, sys] = await Promise.all([GET('session'), GET('system')]);
    login.value = (sess && sess.admin_login) || '';
    const el = serviceBox(sys);
    if (el) service.append(el);
  });
}

// ---- Protection

function ruleRows(list) {
  const rows = [];
  const box = h('div', { class: 'rule-rows' });
  const add = (x) => {
    const r = { rule: text(x.rule || '', { placeholder: '192.168.1.10, 10.0.0.0/8, 10.0.0.1-10.0.0.9, 10.0.*', class: 'ip-rule' }),
      note: text(x.note || '', { placeholder: 'Заметка', class: 'ip-note' }) };
    r.el = h('div', { class: 'row' }, r.rule, r.note,
      h('button', { class: 'btn tiny', type: 'button', title: 'Убрать', onclick: () => { rows.splice(rows.indexOf(r), 1); r.el.remove(); } }, '×'));
    rows.push(r);
    box.append(r.el);
  };
  (list || []).forEach(add);
  const el = h('div', null, box, btn('+ Добавить', () => add({}), 'tiny'));
  el.value = () => rows.filter((r) => r.rule.value.trim()).map((r) => ({ rule: r.rule.value.trim(), note: r.note.value.trim() }));
  return el;
}

const BAN_REFRESH_MS = 10000;

function protectTab(pane) {
  const bansBox = h('div', { class: 'bans' });
  const head = h('p', { class: 'hint' });
  const formBox = h('div');
  const unban = (ip, done) => guard(async () => { await POST('security/unban', { ip }); if (done) toast(done); await loadBans(); });
  const drawBans = (bans) => {
    clear(bansBox);
    if (!bans.length) { bansBox.append(h('p', { class: 'muted' }, 'Заблокированных адресов нет')); return; }
    const auto = bans.filter((b) => !b.manual).length;
    bansBox.append(h('div', { class: 'row' }, h('span', { class: 'grow' }, 'Всего: ' + bans.length + ', из них автоматически: ' + auto),
      btn('Разблокировать все', async () => {
        if (await confirmBox('Разблокировать все адреса (' + bans.length + ')?', 'Разблокировать', false)) await unban('*', 'Все адреса разблокированы');
      }, 'tiny')),
    h('table', { class: 'tbl bans-list' }, tableHead('Адрес', 'Как', 'Причина', 'С', 'До', ''), h('tbody', null, bans.map((b) => h('tr', { 'data-ip': b.ip },
      h('td', { translate: 'no' }, b.ip), h('td', null, b.manual ? 'вручную' : 'автоматически'), h('td', null, b.reason || ''),
      h('td', null, fmtDateTime(b.since)), h('td', null, none(b.until) ? 'до разблокировки' : fmtDateTime(b.until)),
      h('td', null, btn('Разблокировать', () => unban(b.ip), 'tiny')))))));
  };
  let first = true;
  const loadBans = async () => {
    const r = await GET('security');
    clear(head).append('Ваш адрес: ', h('b', { translate: 'no' }, r.your_ip || ''), '. Этот компьютер (127.0.0.1) не блокируется никогда.');
    if (first) { first = false; drawForm(r.settings || {}); }
    drawBans(r.bans || []);
  };
  const drawForm = (s) => {
    const maxFails = num(s.max_fails || 0, { min: 0 }), win = num(orDefault(s.window, 10), { min: 1 }), ban = num(s.ban_minutes || 0, { min: 0 });
    const lan = check(s.ban_lan, 'Блокировать и адреса локальной сети');
    const white = ruleRows(s.white), black = ruleRows(s.black);
    clear(formBox).append(
      h('div', { class: 'row' }, field('Неверных паролей до блокировки', maxFails, '0 — не блокировать'), field('За минут', win),
        field('Блокировать на минут', ban, '0 — до разблокировки вручную')),
      lan, h('p', { class: 'hint' }, 'Без этого адрес локальной сети блокируется на минуту после 10 неудач.'),
      h('h4', null, 'Белый список (никогда не блокируются)'), white, h('h4', null, 'Чёрный список (всегда запрещены)'), black,
      h('div', { class: 'row' }, saveButton(async () => {
        await PUT('security', { max_fails: intv(maxFails), window: intv(win), ban_minutes: intv(ban), ban_lan: lan.input.checked, white: white.value(), black: black.value() });
        toast('Сохранено');
      })));
  };
  const ip = text('', { placeholder: '203.0.113.5', class: 'ban-ip' });
  const minutes = num(0, { min: 0, class: 'ban-minutes' });
  const reason = text('', { class: 'ban-reason' });
  pane.append(settingsPanel(head, formBox),
    h('section', { class: 'panel' }, h('div', { class: 'row' }, h('h3', { class: 'grow' }, 'Заблокированные адреса'), btn('Обновить', () => guard(loadBans), 'tiny')), bansBox,
      h('h4', null, 'Заблокировать вручную'),
      h('div', { class: 'row' }, field('Адрес', ip), field('Минут', minutes, '0 — до разблокировки'), field('Причина', reason),
        btn('Заблокировать', () => guard(async () => {
          await POST('security/ban', { ip: ip.value.trim(), minutes: intv(minutes), reason: reason.value.trim() });
          ip.value = '';
          await loadBans();
        }), 'primary'))));
  // The list follows new bans while the tab is shown; it stops once the tab is gone.
  const timer = setInterval(() => {
    if (!formBox.isConnected) { clearInterval(timer); return; }
    if (!modalOpen()) guard(loadBans);
  }, BAN_REFRESH_MS);
  return guard(loadBans);
}

// ---- Logs, audit and about

function logTab(pane) {
  const lines = h('div', { class: 'event-lines' });
  const q = text('', { type: 'search', class: 'debug-q' });
  const kind = select([['sip', 'SIP'], ['at', 'AT (модемы)'], ['', 'Всё']], 'sip', { class: 'debug-kind' });
  const found = h('p', { class: 'hint debug-found' });
  const list = h('div', { class: 'debug-list' });
  const download = h('a', { class: 'btn', href: '/api/debuglog/download?q=&kind=sip' }, icon('download'), ' Скачать');
  const show = () => guard(async () => {
    const p = new URLSearchParams({ q: q.value, kind: kind.value });
    download.setAttribute('href', '/api/debuglog/download?' + p.toString());
    const r = await GET('debuglog?limit=300&' + p.toString());
    const shown = (r && r.list) || [];
    found.textContent = r.total > shown.length ? 'Найдено ' + r.total + ', показаны последние ' + shown.length : 'Найдено: ' + (r.total || 0);
    addKids(clear(list), shown.map((x) => h('pre', { class: 'debug-entry', translate: 'no' }, typeof x === 'string' ? x : JSON.stringify(x))));
  });
  q.addEventListener('keydown', (e) => { if (e.key === 'Enter') show(); });
  pane.append(h('section', { class: 'panel' }, h('h3', null, 'События'), lines),
    h('section', { class: 'panel' }, h('h3', null, 'Подробный журнал SIP и AT'), h('p', { class: 'hint' }, 'Хранится на диске в зашифрованном виде.'),
      h('div', { class: 'row' }, field('Поиск', q), field('Что', kind), btn('Показать', show, 'primary'), download), found, list));
  return guard(async () => {
    const log = await GET('log');
    const rows = (Array.isArray(log) ? log : []).slice().reverse();
    clear(lines).append(rows.length ? h('ul', { class: 'events' }, rows.map((l) => h('li', null, h('span', { class: 'muted' }, fmtDateTime(l.time)), ' ', l.text || '')))
      : h('p', { class: 'muted' }, 'Пока тихо'));
  });
}

function auditTab(pane) {
  const q = text('', { type: 'search', class: 'audit-q' });
  const box = h('div', { class: 'audit-list' });
  const load = () => guard(async () => {
    const list = await GET('audit?q=' + encodeURIComponent(q.value.trim()));
    clear(box).append(list && list.length ? h('table', { class: 'tbl audit' }, tableHead('Когда', 'Кто', 'Что сделал'), h('tbody', null, list.map((x) => h('tr', null,
      h('td', { class: 'nowrap' }, fmtDateTime(x.time)), h('td', { translate: 'no' }, x.who || ''), h('td', null, x.what || '')))))
      : h('p', { class: 'muted' }, 'Записей нет'));
  });
  q.addEventListener('input', debounced(load, 300));
  pane.append(h('section', { class: 'panel' }, h('p', { class: 'hint' }, 'Входы, изменения клиентов, заявок и настроек'), field('Поиск', q), box));
  return load();
}

function aboutTab(pane) {
  return guard(async () => {
    const s = await GET('system');
    pane.append(h('section', { class: 'panel about' },
      h('div', { class: 'row' }, h('img', { src: 'icon.png', alt: '', width: 48, height: 48 }),
        h('div', null, h('h2', null, 'Calmora Orbalt ', h('span', { translate: 'no' }, s.version || '')), h('p', null, 'АТС для колл-центров'))),
      h('table', { class: 'kv' }, h('tbody', null,
        h('tr', null, h('th', null, 'Папка данных'), h('td', { translate: 'no' }, s.dir || '')),
        h('tr', null, h('th', null, 'Адреса компьютера'), h('td', { translate: 'no' }, (s.ips || []).join(', '))),
        h('tr', null, h('th', null, 'SIP-порт'), h('td', { class: 'sip-port' }, String(s.sip_port || ''))),
        h('tr', null, h('th', null, 'Работает с'), h('td', null, fmtDateTime(s.started))))),
      h('p', { translate: 'no' }, h('a', { href: SUPPLIER.web, target: '_blank', rel: 'noopener' }, SUPPLIER.web.replace(/^https?:\/\//, '')), ' · ', SUPPLIER.phone),
      h('p', { class: 'hint' }, '🔒 Все данные на диске зашифрованы (AES-256). Ключ защищён секретом этого компьютера, копии — вашим паролем. Без Orbalt на этом компьютере папку не открыть.')));
  });
}

const SETTINGS_TABS = [
  ['network', 'Сеть', networkTab], ['alerts', 'Контроль', alertsTab], ['templates', 'Шаблоны SMS', templatesTab], ['codes', 'Коды', codesTab],
  ['recording', 'Запись', recordingTab], ['backup', 'Копии', backupTab], ['transfer', 'Экспорт и импорт', transferTab], ['cleanup', 'Очистка', cleanupTab],
  ['crm', 'CRM', crmTab], ['admin', 'Администратор', adminTab], ['protect', 'Защита', protectTab], ['log', 'События', logTab],
  ['audit', 'Журнал действий', auditTab], ['about', 'О программе', aboutTab],
];

PAGES.settings = {
  title: 'Настройки',
  render(root, query, sub) {
    const tabs = tabBar(SETTINGS_TABS.map(([id, title]) => [id, title]), (id, pane) => SETTINGS_TABS.find((t) => t[0] === id)[2](pane));
    root.append(tabs);
    tabs.pick(sub || query.get('tab') || 'network');
  },
};

// ---- Restart

async function restartApp() {
  const ok = await guard(async () => { await POST('system/restart'); return true; });
  if (ok) waitRestart();
}

// Waits for the program to come back and reloads the page; after a change of the panel's port it
// waits on the new port and opens the panel there.
function waitRestart() {
  toast('Перезапуск…', '', 0);
  const stored = Number((S.cfg && S.cfg.network && S.cfg.network.ui_port) || 0);
  const here = Number(location.port || (location.protocol === 'https:' ? 443 : 80));
  const moved = stored > 0 && stored !== here;
  const origin = location.protocol + '//' + location.hostname + ':' + stored;
  let tries = 0;
  const ping = async () => {
    if (moved) {
      await fetch(origin + '/api/ping', { mode: 'no-cors', cache: 'no-store' });
      return true;
    }
    const r = await fetch('/api/ping', { cache: 'no-store' });
    return r.ok;
  };
  const step = async () => {
    tries += 1;
    let up = false;
    try { up = await ping(); } catch (e) { up = false; }
    if (up && tries > 2) {
      if (moved) location.href = origin + '/';
      else location.reload();
      return;
    }
    if (tries >= 60) { toast('АТС не отвечает. Запустите Orbalt вручную.', 'err', 0); return; }
    setTimeout(step, 1000);
  };
  setTimeout(step, 1000);
}
