// The staff chat and the sticky notes of the operator workplace, on the shell's helpers. What
// people wrote (messages, names, file names, notes) goes into the page as text with
// translate="no"; only http and https addresses in messages become links.
'use strict';

const GROUP_COLORS = ['#0e5cab', '#1f9d55', '#a35a10', '#8e44ad', '#c0392b', '#16a085', '#d35400', '#2c3e50'];
const NOTE_COLORS = ['#fff3a3', '#ffd6e0', '#c8f0d0', '#cfe8ff', '#ffe0b8', '#e6dcff', '#ffffff'];
const CHAT_PAGE = 80;
const MAX_FILE = 50 * 1048576;

const ChatUI = {
  list: [],
  people: [],
  cur: null,
  view: null,
  msgs: [],
  reply: null,
  noMore: false,
  page: null,
  listTimer: 0,
  onEvent: (ev) => chatEvent(ev),
};

const enc = encodeURIComponent;
function chatPath(id, rest) { return 'chat/' + enc(id) + (rest || ''); }

// ---- Small pieces

function nameHash(s) {
  let x = 0;
  const str = String(s || '');
  for (let i = 0; i < str.length; i++) x = (Math.imul(x, 31) + str.charCodeAt(i)) >>> 0;
  return GROUP_COLORS[x % GROUP_COLORS.length];
}

function initials(name) {
  const words = String(name || '?').replace(/\([^)]*\)/g, '').trim().split(/\s+/).filter(Boolean);
  const s = words.map((w) => Array.from(w)[0]).slice(0, 2).join('').toUpperCase();
  return s || '?';
}

function avatar(name, color, online) {
  return h('span', { class: 'cav', translate: 'no', style: { background: color || nameHash(name) } }, initials(name),
    online ? h('span', { class: 'on', title: 'в сети' }) : null);
}

// Message text: plain text, with http and https addresses as links to a new tab.
function richText(text) {
  const out = [];
  const re = /https?:\/\/[^\s<]+/gi;
  const s = String(text || '');
  let at = 0;
  for (let m = re.exec(s); m; m = re.exec(s)) {
    if (m.index > at) out.push(s.slice(at, m.index));
    out.push(h('a', { href: m[0], target: '_blank', rel: 'noopener noreferrer' }, m[0]));
    at = m.index + m[0].length;
  }
  if (at < s.length) out.push(s.slice(at));
  return h('div', { class: 'mtext', translate: 'no' }, out);
}

function fmtSize(n) {
  const b = Number(n) || 0;
  if (b >= 1048576) return (b / 1048576).toFixed(1) + ' МБ';
  return Math.max(1, Math.round(b / 1024)) + ' КБ';
}

function cut(s, n) { const a = Array.from(String(s || '')); return a.length > n ? a.slice(0, n).join('') : a.join(''); }

function personName(ext) {
  const U = ChatUI;
  const m = U.view && (U.view.members || []).find((x) => x.ext === ext);
  if (m && m.name) return m.name;
  const p = U.people.find((x) => x.ext === ext);
  return (p && p.name) || ext || '';
}
function isOnline(ext) { const p = ChatUI.people.find((x) => x.ext === ext); return !!(p && p.online); }
function otherMember(view) { return (view.members || []).find((m) => m.ext !== myExt()) || { ext: '', name: '' }; }
function isAdmin(view) { return !!view && view.kind === 'group' && (view.admins || []).includes(myExt()); }
function chatShown() { const p = ChatUI.page; return !!p && document.contains(p.root); }
function fileURL(chat, m, download) {
  return '/api/op/' + chatPath(chat, '/file/' + enc(m.id)) + (download ? '?download=1' : '');
}
function isImage(f) { return !!f && String(f.type || '').startsWith('image/'); }
// What a message says in one line: its text, or its file.
function msgLine(m) {
  if (m.deleted) return null;
  if (m.text) return m.text;
  if (m.file) return '📎 ' + m.file.name;
  return '';
}

// ---- The list

async function loadList() {
  let a;
  try { a = await GET('chat'); } catch (e) { return; }
  ChatUI.list = (a && a.chats) || [];
  ChatUI.people = (a && a.people) || [];
  if (chatShown()) ChatUI.page.drawList();
}

function soonList(ms) {
  clearTimeout(ChatUI.listTimer);
  ChatUI.listTimer = setTimeout(loadList, ms);
}

function preview(c) {
  const m = c.last;
  if (!m) return h('span', null, c.kind === 'group' ? 'Группа создана' : 'Нет сообщений');
  if (m.deleted) return h('span', null, 'Сообщение удалено');
  if (m.system) return dt('span', null, m.system);
  const who = m.from === myExt() ? h('span', null, 'Вы')
    : c.kind === 'group' ? dt('span', null, (c.members || []).find((x) => x.ext === m.from)?.name || m.from) : null;
  return h('span', null, who, who ? ': ' : null, dt('span', null, msgLine(m)));
}

function listAvatar(c) {
  if (c.kind === 'group') return avatar(c.name, c.color || nameHash(c.id));
  const o = otherMember(c);
  return avatar(c.name, null, isOnline(o.ext));
}

function drawList(box, search) {
  const q = search.trim().toLowerCase();
  const shown = ChatUI.list.filter((c) => !q || String(c.name || '').toLowerCase().includes(q));
  clear(box);
  if (!shown.length) {
    if (ChatUI.list.length && q) add(box, h('div', { class: 'cempty' }, 'Ничего не найдено'));
    else add(box, h('div', { class: 'cempty' }, h('b', null, 'Чатов пока нет'), h('div', null, 'Нажмите «Написать» или «Группа»')));
    return;
  }
  for (const c of shown) {
    const t = c.last ? c.last.time : c.created;
    const time = fmtDay(t) === 'сегодня' ? fmtTime(t) : fmtDay(t);
    add(box, h('div', { class: 'citem' + (c.id === ChatUI.cur ? ' on' : ''), 'data-id': c.id, onclick: () => openChat(c.id) },
      listAvatar(c),
      h('div', { class: 'cmain' },
        h('div', { class: 'crow' }, dt('b', null, c.name), h('small', null, time)),
        h('div', { class: 'crow' }, h('span', { class: 'cprev' }, preview(c)),
          c.unread > 0 ? h('span', { class: 'cun', translate: 'no' }, String(c.unread)) : null))));
  }
}

// ---- Opening, reading, closing

// Opens a chat (keep: a refresh of the open one). Answers whether it worked; `quiet` leaves a
// failure unshown.
async function openChat(id, keep, quiet) {
  let a;
  try {
    a = await GET(chatPath(id, '?limit=' + CHAT_PAGE));
  } catch (e) {
    if (!quiet && e.status !== 401) toast(errText(e), 'err');
    return false;
  }
  const U = ChatUI;
  const same = keep && U.cur === id && chatShown();
  U.cur = id;
  U.view = a.chat;
  U.msgs = a.messages || [];
  U.noMore = U.msgs.length < CHAT_PAGE;
  if (!keep) U.reply = null;
  if (!chatShown()) return true;
  if (same) drawMsgs(true); else drawConv();
  markRead();
  U.page.drawList();
  const here = parseHash();
  if (here.name === 'chat' && here.params.id !== id) history.replaceState(null, '', '#/chat?id=' + enc(id));
  return true;
}

// Forgets the open chat, its messages and the reply.
function forgetChat() {
  Object.assign(ChatUI, { cur: null, view: null, msgs: [], reply: null, noMore: false });
}

function closeConv() {
  const U = ChatUI;
  forgetChat();
  if (!chatShown()) return;
  drawConv();
  U.page.drawList();
  if (parseHash().name === 'chat') history.replaceState(null, '', '#/chat');
}

function markRead() {
  const U = ChatUI;
  if (!U.cur || !U.view || document.hidden || !U.msgs.length) return;
  const seq = U.msgs[U.msgs.length - 1].seq;
  const read = U.view.read || (U.view.read = {});
  if ((read[myExt()] || 0) >= seq && !U.view.unread) return;
  read[myExt()] = seq;
  U.view.unread = 0;
  POST(chatPath(U.cur, '/read'), { seq }).catch(() => {});
  const item = U.list.find((c) => c.id === U.cur);
  if (item) item.unread = 0;
  if (chatShown()) U.page.drawList();
}

document.addEventListener('visibilitychange', () => {
  if (!document.hidden && chatShown()) markRead();
});

// Re-reads the open chat's view; a failure (as after a removal from the group) closes it.
async function rereadView(whole) {
  const U = ChatUI;
  const id = U.cur;
  let a;
  try { a = await GET(chatPath(id, '?limit=1')); } catch (e) { if (U.cur === id) closeConv(); return; }
  if (U.cur !== id) return;
  U.view = a.chat;
  if (whole) drawConv(); else drawMsgs(true);
}

// ---- Messages

function dayLabel(t) {
  const d = new Date(t);
  const w = fmtDay(d);
  if (w === 'сегодня') return 'Сегодня';
  if (w === 'вчера') return 'Вчера';
  return d.toLocaleDateString();
}

function quoteOf(m) {
  const who = m.from === myExt() ? h('b', null, 'Вы') : dt('b', null, personName(m.from));
  const line = m.deleted ? h('span', null, 'Сообщение удалено') : dt('span', null, cut(msgLine(m), 120));
  return [who, ' ', line];
}

function flash(id) {
  const el = ChatUI.page && ChatUI.page.root.querySelector('.mrow[data-id="' + CSS.escape(id) + '"]');
  if (!el) return;
  el.scrollIntoView({ block: 'center' });
  el.classList.add('flash');
  setTimeout(() => el.classList.remove('flash'), 1200);
}

function ticks(m) {
  const read = ChatUI.view.read || {};
  const all = (ChatUI.view.members || []).filter((x) => x.ext !== myExt()).every((x) => (read[x.ext] || 0) >= m.seq);
  return all ? h('span', { class: 'ticks read', title: 'Прочитано' }, '✓✓') : h('span', { class: 'ticks', title: 'Отправлено' }, '✓');
}

function fileBox(m) {
  const f = m.file;
  if (isImage(f)) {
    return h('a', { href: fileURL(ChatUI.cur, m), target: '_blank', rel: 'noopener noreferrer' },
      h('img', { class: 'mimg', src: fileURL(ChatUI.cur, m), alt: f.name, loading: 'lazy', translate: 'no' }));
  }
  const dot = f.name.lastIndexOf('.');
  const ext = dot > 0 ? f.name.slice(dot + 1) : '';
  const label = ext && ext.length <= 4 ? h('span', { class: 'fic', translate: 'no' }, ext.toUpperCase()) : h('span', { class: 'fic' }, 'файл');
  return h('a', { class: 'mfile', href: fileURL(ChatUI.cur, m, true), rel: 'noopener noreferrer' }, label,
    h('span', { class: 'fmeta' }, dt('b', null, f.name), h('small', null, fmtSize(f.size))));
}

function askDelete(m) {
  return async () => {
    const ok = await modal('Удалить сообщение у всех?', h('p', null, 'Сообщение исчезнет у всех участников чата.'),
      [{ text: 'Отмена', value: null }, { text: 'Удалить', value: true, class: 'bad' }]);
    if (!ok) return;
    const id = ChatUI.cur;
    const done = await guard(async () => { await api('DELETE', chatPath(id, '/msg/' + enc(m.id))); return true; });
    if (done && ChatUI.cur === id) markDeleted(m.id);
  };
}

function markDeleted(id) {
  const m = ChatUI.msgs.find((x) => x.id === id);
  if (!m || m.deleted) return;
  m.deleted = true;
  m.text = '';
  delete m.file;
  drawMsgs(true);
}

function bubble(m, prev) {
  const U = ChatUI;
  const mine = m.from === myExt();
  const kids = [];
  if (U.view.kind === 'group' && !mine && (!prev || prev.system || prev.from !== m.from)) {
    const name = personName(m.from);
    kids.push(dt('div', { class: 'mname', style: { color: nameHash(name) } }, name));
  }
  if (m.reply) {
    const q = U.msgs.find((x) => x.id === m.reply);
    if (q) kids.push(h('div', { class: 'mquote', onclick: () => flash(q.id) }, quoteOf(q)));
  }
  if (m.deleted) kids.push(h('div', { class: 'mdel' }, 'Сообщение удалено'));
  else {
    if (m.file) kids.push(fileBox(m));
    if (m.text) kids.push(richText(m.text));
  }
  kids.push(h('div', { class: 'mtime' }, h('span', { translate: 'no' }, fmtTime(m.time)), mine && !m.deleted ? ticks(m) : null));
  const acts = m.deleted ? null : h('div', { class: 'macts' },
    h('button', { type: 'button', class: 'linklike', onclick: () => startReply(m) }, 'Ответить'),
    mine || isAdmin(U.view) ? h('button', { type: 'button', class: 'linklike', onclick: askDelete(m) }, 'Удалить у всех') : null);
  return h('div', { class: 'mrow ' + (mine ? 'mine' : 'their'), 'data-id': m.id }, h('div', { class: 'mb' }, kids), acts);
}

function drawMsgs(keep) {
  const U = ChatUI;
  const box = U.page && U.page.root.querySelector('.cmsgs');
  if (!box || !U.view) return;
  const fromBottom = box.scrollHeight - box.scrollTop - box.clientHeight;
  clear(box);
  if (U.msgs.length >= CHAT_PAGE && !U.noMore) {
    add(box, h('button', { type: 'button', class: 'btn ghost cmore', onclick: older }, 'Показать раньше'));
  }
  let day = '';
  let prev = null;
  for (const m of U.msgs) {
    const d = new Date(m.time);
    const key = isNaN(d) ? '' : dayKey(d);
    if (key && key !== day) {
      day = key;
      add(box, h('div', { class: 'mday' }, dayLabel(m.time)));
    }
    if (m.system) add(box, dt('div', { class: 'msys', 'data-id': m.id }, m.system));
    else add(box, bubble(m, prev));
    prev = m;
  }
  if (keep && fromBottom >= 80) box.scrollTop = box.scrollHeight - box.clientHeight - fromBottom;
  else box.scrollTop = box.scrollHeight;
}

async function older() {
  const U = ChatUI;
  const id = U.cur;
  if (!id || !U.msgs.length) return;
  const a = await guard(() => GET(chatPath(id, '?before=' + enc(U.msgs[0].seq) + '&limit=' + CHAT_PAGE)));
  if (!a || U.cur !== id) return;
  const got = (a.messages || []).filter((m) => !U.msgs.some((x) => x.id === m.id));
  if ((a.messages || []).length < CHAT_PAGE) U.noMore = true;
  U.msgs = got.concat(U.msgs);
  const box = U.page.root.querySelector('.cmsgs');
  const fromBottom = box.scrollHeight - box.scrollTop;
  drawMsgs(false);
  box.scrollTop = box.scrollHeight - fromBottom;
}

function addMessage(m) {
  const U = ChatUI;
  if (!m || U.msgs.some((x) => x.id === m.id)) return;
  U.msgs.push(m);
  if (m.seq > (U.view.seq || 0)) U.view.seq = m.seq;
  drawMsgs(m.from !== myExt());
}

// ---- Composing

function startReply(m) {
  ChatUI.reply = m;
  drawReply();
  const ta = ChatUI.page && ChatUI.page.root.querySelector('.ccomp textarea');
  if (ta) ta.focus();
}

function takeReply() {
  const r = ChatUI.reply;
  ChatUI.reply = null;
  drawReply();
  return r ? r.id : '';
}

function drawReply() {
  const box = ChatUI.page && ChatUI.page.root.querySelector('.creply');
  if (!box) return;
  const r = ChatUI.reply;
  clear(box);
  box.hidden = !r;
  if (!r) return;
  add(box, h('div', { class: 'mquote' }, quoteOf(r)),
    h('button', { type: 'button', class: 'modal-x', 'aria-label': 'Отменить ответ', onclick: () => takeReply() }, '×'));
}

async function sendText(ta) {
  const U = ChatUI;
  const text = ta.value.trim();
  if (!text || !U.cur) return;
  const id = U.cur;
  ta.value = '';
  grow(ta);
  const reply = takeReply();
  const m = await guard(() => POST(chatPath(id, '/send'), { text, reply }));
  if (!m) {
    if (!ta.value) { ta.value = text; grow(ta); }
    return;
  }
  if (U.cur === id) addMessage(m);
}

function grow(ta) {
  ta.style.height = 'auto';
  ta.style.height = Math.min(160, ta.scrollHeight) + 'px';
}

// Files one after another; the reply goes with the first.
async function sendFiles(files) {
  const U = ChatUI;
  const id = U.cur;
  if (!id || !files.length) return;
  let reply = takeReply();
  for (const { file, name } of files) {
    if (file.size > MAX_FILE) {
      toast([dt('span', null, name), ': файл больше 50 МБ'], 'err');
      continue;
    }
    const note = toast(name ? ['Отправка ', dt('span', null, name), '…'] : 'Отправка файла…', '', 0);
    const m = await guard(() => api('POST', chatPath(id, '/file' + qs({ name: name || 'файл', reply })), file));
    if (note) note.remove();
    reply = '';
    if (m && U.cur === id) addMessage(m);
  }
}

function chosen(list) { return Array.from(list || []).map((file) => ({ file, name: file.name })); }

// Pasted files without a name (or the browsers' "image.png") get one of their own.
function pastedNames(list) {
  const now = Date.now();
  return Array.from(list).map((file, i) => ({
    file, name: !file.name || file.name === 'image.png' ? 'картинка-' + now + (i > 0 ? '-' + i : '') + '.png' : file.name,
  }));
}

// ---- The conversation

function drawConv() {
  const U = ChatUI;
  const box = U.page && U.page.root.querySelector('.cconv');
  if (!box) return;
  // A redraw of the same chat (after an "update") keeps what is being typed.
  const old = box.querySelector('.ccomp textarea');
  const draft = old && box.dataset.chat === U.cur ? old.value : '';
  box.dataset.chat = U.cur || '';
  clear(box);
  if (!U.cur || !U.view) {
    add(box, h('div', { class: 'cempty' }, h('h3', null, 'Чат с коллегами'),
      h('p', null, 'Выберите чат, напишите коллеге или создайте группу. Файлы — перетащите в окно или Ctrl+V.')));
    return;
  }
  const v = U.view;
  let sub, ava;
  const acts = [];
  if (v.kind === 'group') {
    ava = avatar(v.name, v.color || nameHash(v.id));
    sub = dt('small', null, (v.members || []).map((m) => m.name || m.ext).join(', '));
    acts.push(h('button', { type: 'button', class: 'btn', onclick: () => membersDialog() }, 'Участники'));
    if (isAdmin(v)) acts.push(h('button', { type: 'button', class: 'btn', onclick: () => renameGroup() }, 'Переименовать'));
    acts.push(h('button', { type: 'button', class: 'btn', onclick: () => leaveGroup() }, 'Выйти'));
  } else {
    const o = otherMember(v);
    const on = isOnline(o.ext);
    ava = avatar(v.name, null, on);
    sub = h('small', null, on ? 'в сети' : 'не в сети', ' · номер ', dt('span', null, o.ext));
    if (/^\d+$/.test(o.ext)) acts.push(h('button', { type: 'button', class: 'btn', onclick: () => dial(o.ext) }, icon('call'), 'Позвонить'));
  }
  const ta = h('textarea', { rows: 1, placeholder: orbT('Сообщение') });
  ta.value = draft;
  ta.addEventListener('input', () => grow(ta));
  ta.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); sendText(ta); }
  });
  ta.addEventListener('paste', (e) => {
    const files = e.clipboardData ? Array.from(e.clipboardData.files || []) : [];
    if (!files.length) return;
    e.preventDefault();
    sendFiles(pastedNames(files));
  });
  const picker = h('input', { type: 'file', multiple: true, hidden: true, onchange: () => { sendFiles(chosen(picker.files)); picker.value = ''; } });
  add(box,
    h('div', { class: 'chead' }, ava, h('div', { class: 'cmain' }, dt('b', null, v.name), sub), h('div', { class: 'chead-acts' }, acts)),
    h('div', { class: 'cmsgs' }),
    h('div', { class: 'creply', hidden: true }),
    h('div', { class: 'ccomp' },
      h('button', { type: 'button', class: 'btn ghost', title: 'Прикрепить файл', 'aria-label': 'Прикрепить файл', onclick: () => picker.click() }, '📎'),
      picker, ta,
      h('button', { type: 'button', class: 'btn primary csend', onclick: () => sendText(ta) }, 'Отправить')));
  drawReply();
  drawMsgs(false);
}

// ---- Groups and people

function pickPeople({ title, multi, exclude }) {
  const skip = new Set([myExt(), ...(exclude || [])]);
  const all = ChatUI.people.filter((p) => !skip.has(p.ext));
  const picked = new Set();
  let one = null;
  const search = h('input', { type: 'search', placeholder: 'Имя или номер' });
  const rows = h('div', { class: 'cmembers' });
  const draw = () => {
    const q = search.value.trim().toLowerCase();
    const shown = all.filter((p) => !q || String(p.name || '').toLowerCase().includes(q) || p.ext.toLowerCase().includes(q));
    clear(rows);
    if (!shown.length) add(rows, h('div', { class: 'cempty' }, 'Никого нет'));
    for (const p of shown) {
      const box = multi ? h('input', { type: 'checkbox', checked: picked.has(p.ext),
        onchange: (e) => { if (e.target.checked) picked.add(p.ext); else picked.delete(p.ext); } }) : null;
      const row = h(multi ? 'label' : 'div', { class: 'cmem', 'data-ext': p.ext }, box, avatar(p.name || p.ext, null, p.online),
        h('div', { class: 'cmain' }, dt('b', null, p.name || p.ext),
          h('small', null, dt('span', null, p.ext), p.online ? ' · в сети' : null)));
      if (!multi) {
        row.addEventListener('click', () => { one = p.ext; row.closest('.modal').querySelector('.modal-x').click(); });
      }
      add(rows, row);
    }
  };
  search.addEventListener('input', draw);
  draw();
  const buttons = multi ? [{ text: 'Отмена', value: null }, { text: 'Готово', class: 'primary', action: () => Array.from(picked) }] : [];
  return modal(title, h('div', null, search, rows), buttons).then((r) => (multi ? r : one));
}

async function newDirect() {
  await loadList();
  const ext = await pickPeople({ title: 'Написать коллеге', multi: false });
  if (!ext) return;
  const v = await guard(() => POST('chat/direct', { ext }));
  if (!v) return;
  await loadList();
  await openChat(v.id);
}

async function newGroup() {
  await loadList();
  const name = h('input', { type: 'text', maxlength: 80, placeholder: 'Например: Смена утро' });
  let color = GROUP_COLORS[Math.floor(Math.random() * GROUP_COLORS.length)];
  const sw = h('div', { class: 'swatches' });
  const drawSw = () => add(clear(sw), GROUP_COLORS.map((c) => h('button', {
    type: 'button', class: 'sw' + (c === color ? ' on' : ''), style: { background: c }, 'aria-label': c,
    onclick: () => { color = c; drawSw(); } })));
  drawSw();
  const first = await modal('Новая группа', h('div', null, h('label', { class: 'lbl' }, 'Название'), name, h('div', { class: 'lbl' }, 'Цвет'), sw),
    [{ text: 'Далее: участники', class: 'primary', action: () => {
      if (!name.value.trim()) { toast('Укажите название', 'err'); return false; }
      return { name: name.value.trim(), color };
    } }]);
  if (!first) return;
  const members = await pickPeople({ title: ['Участники группы «', dt('span', null, first.name), '»'], multi: true });
  if (!members) return;
  const v = await guard(() => POST('chat/group', { name: first.name, members, color: first.color }));
  if (!v) return;
  await loadList();
  await openChat(v.id);
}

async function membersDialog() {
  const U = ChatUI;
  const body = h('div', { class: 'cmembers' });
  const change = (fn) => async () => {
    const id = U.cur;
    if (!(await guard(fn))) return;
    if (U.cur === id) await openChat(id, true);
    draw();
  };
  const draw = () => {
    const v = U.view;
    clear(body);
    if (!v) return;
    const admin = isAdmin(v);
    if (admin) {
      add(body, h('button', { type: 'button', class: 'btn', onclick: async () => {
        const id = U.cur;
        const add = await pickPeople({ title: 'Добавить участников', multi: true, exclude: (v.members || []).map((m) => m.ext) });
        if (!add || !add.length) return;
        await change(async () => { await POST(chatPath(id, '/members'), { add }); return true; })();
      } }, icon('plus'), 'Добавить участников'));
    }
    for (const m of v.members || []) {
      const isAdm = (v.admins || []).includes(m.ext);
      add(body, h('div', { class: 'cmem', 'data-ext': m.ext }, avatar(m.name || m.ext, null, isOnline(m.ext)),
        h('div', { class: 'cmain' }, dt('b', null, m.name || m.ext),
          h('small', null, dt('span', null, m.ext), isAdm ? ' · администратор группы' : null)),
        admin && m.ext !== myExt() ? h('span', { class: 'grow' }) : null,
        admin && m.ext !== myExt() ? [
          h('button', { type: 'button', class: 'linklike', onclick: change(async () => {
            await POST(chatPath(U.cur, '/admin'), { ext: m.ext, on: !isAdm }); return true;
          }) }, isAdm ? 'Снять админа' : 'Сделать админом'),
          h('button', { type: 'button', class: 'linklike', onclick: change(async () => {
            await POST(chatPath(U.cur, '/members'), { remove: [m.ext] }); return true;
          }) }, 'Удалить')] : null));
    }
  };
  draw();
  await modal(['Участники: ', dt('span', null, U.view.name)], body, [{ text: 'Закрыть', value: null }]);
}

async function renameGroup() {
  const U = ChatUI;
  const id = U.cur;
  const input = h('input', { type: 'text', maxlength: 80, value: U.view.name });
  const name = await modal('Название группы', input, [{ text: 'Отмена', value: null }, { text: 'Сохранить', class: 'primary', action: () => input.value.trim() || null }]);
  if (!name) return;
  if (!(await guard(async () => { await POST(chatPath(id, '/rename'), { name }); return true; }))) return;
  if (U.cur === id) await openChat(id, true);
}

async function leaveGroup() {
  const U = ChatUI;
  const id = U.cur;
  const ok = await modal(['Выйти из группы «', dt('span', null, U.view.name), '»?'],
    h('p', null, 'Сообщения группы перестанут приходить. Вернуть вас сможет администратор группы.'),
    [{ text: 'Отмена', value: null }, { text: 'Выйти', value: true, class: 'bad' }]);
  if (!ok) return;
  if (!(await guard(async () => { await POST(chatPath(id, '/leave'), {}); return true; }))) return;
  if (U.cur === id) closeConv();
  loadList();
}

// ---- Events

function chatEvent(ev) {
  if (!ev) return;
  const U = ChatUI;
  const m = ev.msg;
  if (ev.type === 'msg' && m && m.from !== myExt() && !m.system && !(chatShown() && U.cur === ev.chat && !document.hidden)) {
    let text = msgLine(m) || '';
    if (Array.from(text).length > 160) text = cut(text, 160) + '…';
    const t = toast([h('b', null, '💬 ', dt('span', null, ev.name || personName(m.from)), ev.title ? [' · ', dt('span', null, ev.title)] : null),
      dt('div', { class: 'toast-text' }, text)], 'sms', 8000);
    if (t) t.addEventListener('click', () => { t.remove(); go('chat', { id: ev.chat }); });
    Tone.beep([740, 990], 0.05, 90);
  }
  if (!chatShown()) {
    soonList(300);
    return;
  }
  if (ev.type === 'purge') {
    if (U.cur) { const id = U.cur; openChat(id, true, true).then((ok) => { if (!ok && U.cur === id) closeConv(); }); }
  } else if (U.cur && ev.chat === U.cur && U.view) {
    if (ev.type === 'msg' && m) {
      addMessage(m);
      if (m.from !== myExt()) markRead();
    } else if (ev.type === 'delete' && m) {
      markDeleted(m.id);
    } else if (ev.type === 'read' || ev.type === 'update') {
      rereadView(ev.type === 'update');
    }
  }
  soonList(250);
}

// ---- The chat page

PAGES.chat = {
  title: 'Чат',
  icon: 'chat',
  draw(box, params) {
    const U = ChatUI;
    forgetChat();
    const search = h('input', { type: 'search', class: 'csearch', placeholder: 'Поиск' });
    const list = h('div', { class: 'clist' });
    const conv = h('section', { class: 'cconv' });
    conv.addEventListener('dragover', (e) => { if (U.cur) { e.preventDefault(); conv.classList.add('drop'); } });
    conv.addEventListener('dragleave', (e) => { if (e.target === conv) conv.classList.remove('drop'); });
    conv.addEventListener('drop', (e) => {
      conv.classList.remove('drop');
      if (!U.cur || !e.dataTransfer || !e.dataTransfer.files.length) return;
      e.preventDefault();
      sendFiles(chosen(e.dataTransfer.files));
    });
    const root = h('div', { class: 'chat flushpage' },
      h('aside', { class: 'cside' },
        h('div', { class: 'ntool' },
          h('button', { type: 'button', class: 'btn primary', onclick: newDirect }, 'Написать'),
          h('button', { type: 'button', class: 'btn', onclick: newGroup }, icon('plus'), 'Группа')),
        search, list),
      conv);
    U.page = { root, drawList: () => drawList(list, search.value), markRead, onEvent: chatEvent };
    search.addEventListener('input', () => U.page.drawList());
    add(box, root);
    drawConv();
    U.page.drawList();
    return (async () => {
      await loadList();
      if (params.id) await openChat(params.id);
      else if (params.to) {
        const v = await guard(() => POST('chat/direct', { ext: params.to }));
        if (v) { await loadList(); await openChat(v.id); }
      }
    })();
  },
};

// ---- Sticky notes

const noteSaves = new Map();

// One waiting save per note; a later change replaces it.
function saveNote(n, ms) {
  clearTimeout(noteSaves.get(n.id));
  noteSaves.delete(n.id);
  const run = () => { noteSaves.delete(n.id); guard(() => api('PUT', 'notes/' + enc(n.id), n)); };
  if (ms > 0) noteSaves.set(n.id, setTimeout(run, ms)); else run();
}

function zoom() { return typeof window.orbZoom === 'number' && window.orbZoom > 0 ? window.orbZoom : 1; }
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

PAGES.notes = {
  title: 'Заметки',
  icon: 'notes',
  async draw(box) {
    let notes = [];
    const board = h('div', { class: 'nboard' });
    const topZ = () => notes.reduce((z, n) => Math.max(z, n.z || 0), 0);
    const swatches = h('div', { class: 'swatches' });
    const drawSw = () => {
      const cur = LS.get('noteColor', NOTE_COLORS[0]);
      add(clear(swatches), NOTE_COLORS.map((c) => h('button', { type: 'button', class: 'sw' + (c === cur ? ' on' : ''),
        style: { background: c }, 'aria-label': c, onclick: () => { LS.set('noteColor', c); drawSw(); } })));
    };
    drawSw();
    const empty = () => {
      const e = board.querySelector('.nempty');
      if (notes.length && e) e.remove();
      if (!notes.length && !e) add(board, h('div', { class: 'nempty' }, 'Нажмите «Заметка», чтобы приклеить листочек.'));
    };

    // Drags the card by `onMove(dx, dy)` in page pixels; saves on release.
    const dragging = (card, n, onMove) => (e) => {
      if (e.button !== 0 || e.target.closest('button')) return;
      e.preventDefault();
      const sx = e.clientX, sy = e.clientY;
      const from = { x: n.x, y: n.y, w: n.w, h: n.h };
      card.classList.add('drag');
      const move = (ev) => { onMove(from, (ev.clientX - sx) / zoom(), (ev.clientY - sy) / zoom()); place(card, n); };
      const up = () => {
        window.removeEventListener('pointermove', move);
        window.removeEventListener('pointerup', up);
        card.classList.remove('drag');
        saveNote(n, 0);
      };
      window.addEventListener('pointermove', move);
      window.addEventListener('pointerup', up);
    };
    const place = (card, n) => Object.assign(card.style, { left: n.x + 'px', top: n.y + 'px', width: n.w + 'px', height: n.h + 'px',
      zIndex: String(Math.max(1, n.z || 0)), background: n.color });

    const cardOf = (n) => {
      const text = h('textarea', { class: 'ntext', placeholder: orbT('Текст заметки…'), spellcheck: 'false' });
      text.value = n.text || '';
      text.addEventListener('input', () => { n.text = text.value; saveNote(n, 500); });
      const colors = h('div', { class: 'ncolors' }, NOTE_COLORS.map((c) => h('button', { type: 'button', class: 'sw', style: { background: c },
        'aria-label': c, onclick: () => { n.color = c; place(card, n); saveNote(n, 0); } })));
      const x = h('button', { type: 'button', class: 'nx', 'aria-label': 'Удалить заметку', onclick: async () => {
        if (String(n.text || '').trim()) {
          const ok = await modal('Удалить заметку?', dt('p', { class: 'ntext-view' }, cut(n.text, 300)),
            [{ text: 'Отмена', value: null }, { text: 'Удалить', value: true, class: 'bad' }]);
          if (!ok) return;
        }
        const done = await guard(async () => { await api('DELETE', 'notes/' + enc(n.id)); return true; });
        if (!done) return;
        clearTimeout(noteSaves.get(n.id));
        noteSaves.delete(n.id);
        notes = notes.filter((o) => o !== n);
        card.remove();
        empty();
      } }, '×');
      const bar = h('div', { class: 'nbar' }, colors, h('span', { class: 'grow' }), x);
      const grip = h('div', { class: 'ngrip' });
      const card = h('div', { class: 'note', 'data-id': n.id }, bar, text, grip);
      place(card, n);
      card.addEventListener('pointerdown', () => {
        if (notes.some((o) => o !== n && (o.z || 0) >= (n.z || 0))) {
          n.z = topZ() + 1;
          place(card, n);
          saveNote(n, 50);
        }
      }, true);
      bar.addEventListener('pointerdown', dragging(card, n, (from, dx, dy) => {
        n.x = Math.max(0, Math.round(from.x + dx));
        n.y = Math.max(0, Math.round(from.y + dy));
      }));
      grip.addEventListener('pointerdown', dragging(card, n, (from, dx, dy) => {
        n.w = clamp(Math.round(from.w + dx), 140, 1600);
        n.h = clamp(Math.round(from.h + dy), 100, 1600);
      }));
      return card;
    };

    const newNote = async () => {
      const k = (notes.length % 8) * 26;
      const body = { text: '', color: LS.get('noteColor', NOTE_COLORS[0]), x: 24 + k + board.scrollLeft, y: 24 + k + board.scrollTop,
        w: 240, h: 200, z: topZ() + 1 };
      const n = await guard(() => POST('notes', body));
      if (!n || !document.contains(board)) return;
      notes.push(n);
      const card = cardOf(n);
      add(board, card);
      empty();
      card.querySelector('textarea').focus();
    };

    add(box, h('div', { class: 'ntool' },
      h('button', { type: 'button', class: 'btn primary', onclick: newNote }, icon('plus'), 'Заметка'),
      swatches, h('small', null, 'Заметки видите только вы. Двигайте за полоску, размер — за угол.')), board);
    notes = (await GET('notes')) || [];
    for (const n of notes) add(board, cardOf(n));
    empty();
  },
};
