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
  const code = text(conf.ussd_balance || '*102#', { translate: 'no' });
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

function accessDialog(login, password) {
  return modal('Доступ для сотрудника', [
    h('p', null, 'Передайте сотруднику данные для входа в программу оператора «Orbalt-Operator.exe»:'),
    h('table', { class: 'tbl small access' }, h('tbody', null,
      h('tr', null, h('th', null, 'Сервер'), h('td', { translate: 'no' }, serverAddr())),
      h('tr', null, h('th', null, 'Логин'), h('td', { translate: 'no', class: 'login' }, login)),
      h('tr', null, h('th', null, 'Пароль'), h('td', { translate: 'no', class: 'password' }, password)))),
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

function panelPort() { return location.port || '1995'; }

function operatorSetup() {
  const addr = serverAddr() + ':' + panelPort();
  const withAccess = (S.cfg.extensions || []).filter((e) => e.web && e.web.enabled);
  return modal('Программа оператора', [
    h('ol', null,
      h('li', null, 'Скопируйте программу оператора «Orbalt-Operator.exe» на компьютер сотрудника.'),
      h('li', null, 'Запустите её: она сама найдёт АТС в сети. Если не нашла — укажите адрес ',
        h('a', { href: '#', translate: 'no', class: 'copy', onclick: (e) => { e.preventDefault(); copyText(addr); } }, addr), '.'),
      h('li', null, 'Войдите с логином и паролем сотрудника.')),
    h('p', { class: 'hint' }, 'Если программа не видит АТС, разрешите в брандмауэре этого компьютера порт ' + panelPort() + ' (TCP и UDP).'),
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
        const name = text(s.name, { translate: 'no' });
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
