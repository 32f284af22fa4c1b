// Every Russian text of the pages must come out Armenian. The texts are read from the pages'
// sources themselves (string literals, template literals, texts joined with "+", the HTML), with a
// sample value wherever the code puts a variable part, and each goes through the browser's own
// translation engine (src/i18n/i18n.js with the built-in dictionary, in a window of its own).
// A text whose Armenian still holds a Cyrillic letter is listed and fails the test.
//
//   node tests/web_texts_test.js [source folder]
'use strict';

const fs = require('fs');
const path = require('path');
const vm = require('vm');

const SOURCE = path.resolve(process.argv[2] || path.join(__dirname, '..'));

// Texts that the pages show in Russian on purpose, each with its reason.
const KEPT = new Map([
  ['Русский', 'the language switch names every language in that language'],
  ...['занят', 'не удался', 'линии', 'запрещ', 'не найден'].map((t) => [t,
    'a piece of the server\'s end reason that the workplace looks for, never shown']),
  ['Данные зашифрованы для другого компьютера (или прежней установки Windows). Введите пароль резервных копий, чтобы открыть данные на этом компьютере.',
    'the unlock page: its Russian half, under the same text in Armenian'],
]);

// Pages that carry both languages side by side instead of loading the translation script: a text
// of theirs passes when it holds its Armenian too ("Գաղտնաբառ / Пароль").
const BILINGUAL = new Set(['src/desktop/unlock.html']);

// What a variable part of a text is replaced with.
const SAMPLE = '7';

// ---- The engine, as the pages load it.

function engine(dict = JSON.parse(fs.readFileSync(path.join(SOURCE, 'src/i18n/hy.json'), 'utf8'))) {
  const window = {
    ORB_LANG_DEFAULT: 'hy',
    ORB_HY: dict,
    localStorage: { getItem: () => null, setItem: () => {} },
    location: { reload: () => {} },
  };
  const document = {
    readyState: 'complete',
    documentElement: { setAttribute: () => {} },
    addEventListener: () => {},
  };
  class MutationObserver { observe() {} }
  const context = vm.createContext({ window, document, MutationObserver });
  vm.runInContext(fs.readFileSync(path.join(SOURCE, 'src/i18n/i18n.js'), 'utf8'), context,
    { filename: 'i18n.js' });
  return window.orbT;
}

// ---- A tokenizer for the pages' JavaScript: enough to find every string, template and "+".

const KEYWORDS_BEFORE_EXPR = new Set(['return', 'typeof', 'case', 'do', 'else', 'in', 'of', 'new',
  'delete', 'void', 'throw', 'instanceof', 'yield', 'await']);

function cook(raw, file, line) {
  let out = '';
  for (let i = 0; i < raw.length; i++) {
    const c = raw[i];
    if (c !== '\\') { out += c; continue; }
    const n = raw[++i];
    switch (n) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '0': out += '\0'; break;
      case '\n': break;
      case 'x': out += String.fromCharCode(parseInt(raw.substr(i + 1, 2), 16)); i += 2; break;
      case 'u':
        if (raw[i + 1] === '{') {
          const end = raw.indexOf('}', i);
          out += String.fromCodePoint(parseInt(raw.slice(i + 2, end), 16));
          i = end;
        } else {
          out += String.fromCharCode(parseInt(raw.substr(i + 1, 4), 16));
          i += 4;
        }
        break;
      default: out += n;
    }
  }
  return out;
}

// Tokens: { t: 'str' | 'tmpl' | 'name' | 'num' | 'regex' | 'punct', v, line }; a template holds
// `quasis` (its cooked texts) and `exprs` (the token lists of its ${...} parts).
function tokenize(src, file) {
  let i = 0, line = 1;
  function lex(stopAtBrace) {
    const out = [];
    let depth = 0;
    const prevAllowsRegex = () => {
      const p = out[out.length - 1];
      if (!p) return true;
      if (p.t === 'name') return KEYWORDS_BEFORE_EXPR.has(p.v);
      if (p.t === 'punct') return ![')', ']', '}'].includes(p.v);
      return false;
    };
    while (i < src.length) {
      const c = src[i];
      if (c === '\n') { line++; i++; continue; }
      if (/\s/.test(c)) { i++; continue; }
      if (c === '/' && src[i + 1] === '/') { while (i < src.length && src[i] !== '\n') i++; continue; }
      if (c === '/' && src[i + 1] === '*') {
        const end = src.indexOf('*/', i + 2);
        for (let k = i; k < end; k++) if (src[k] === '\n') line++;
        i = end + 2;
        continue;
      }
      if (c === '\'' || c === '"') {
        const start = i++, at = line;
        while (src[i] !== c) { if (src[i] === '\\') { if (src[i + 1] === '\n') line++; i++; } i++; }
        out.push({ t: 'str', v: cook(src.slice(start + 1, i), file, at), line: at });
        i++;
        continue;
      }
      if (c === '`') {
        const at = line, quasis = [], exprs = [];
        i++;
        let raw = '';
        for (;;) {
          const d = src[i];
          if (d === '\\') { raw += d + src[i + 1]; if (src[i + 1] === '\n') line++; i += 2; continue; }
          if (d === '`') { i++; break; }
          if (d === '$' && src[i + 1] === '{') {
            quasis.push(cook(raw, file, at));
            raw = '';
            i += 2;
            exprs.push(lex(true));
            continue;
          }
          if (d === '\n') line++;
          raw += d;
          i++;
        }
        quasis.push(cook(raw, file, at));
        out.push({ t: 'tmpl', quasis, exprs, line: at });
        continue;
      }
      if (c === '/' && prevAllowsRegex()) {
        let inClass = false;
        i++;
        while (i < src.length) {
          const d = src[i];
          if (d === '\\') { i += 2; continue; }
          if (d === '[') inClass = true;
          else if (d === ']') inClass = false;
          else if (d === '/' && !inClass) break;
          i++;
        }
        i++;
        while (/[a-z]/.test(src[i])) i++;
        out.push({ t: 'regex', line });
        continue;
      }
      if (/[\p{L}_$]/u.test(c)) {
        const start = i;
        while (i < src.length && /[\p{L}\p{N}_$]/u.test(src[i])) i++;
        out.push({ t: 'name', v: src.slice(start, i), line });
        continue;
      }
      if (/[0-9]/.test(c) || (c === '.' && /[0-9]/.test(src[i + 1]))) {
        const start = i;
        while (i < src.length && /[0-9a-zA-Z_.]/.test(src[i])) i++;
        out.push({ t: 'num', v: src.slice(start, i), line });
        continue;
      }
      const three = src.substr(i, 4).match(/^(>>>=|===|!==|\*\*=|<<=|>>=|>>>|\.\.\.|&&=|\|\|=|\?\?=|=>|==|!=|<=|>=|&&|\|\||\?\?|\?\.|\+\+|--|\+=|-=|\*=|\/=|%=|&=|\|=|\^=|\*\*|<<|>>)/);
      const p = three ? three[1] : c;
      if (p === '{') depth++;
      if (p === '}') {
        if (stopAtBrace && depth === 0) { i++; return out; }
        depth--;
      }
      out.push({ t: 'punct', v: p, line });
      i += p.length;
    }
    return out;
  }
  return lex(false);
}

// Brackets become nodes: { t: 'group', open, items }, so that an operand can be read as a unit.
function nest(tokens) {
  const root = { items: [] }, stack = [root];
  const CLOSE = { ')': '(', ']': '[', '}': '{' };
  for (const tok of tokens) {
    if (tok.t === 'punct' && '([{'.includes(tok.v)) {
      const g = { t: 'group', open: tok.v, items: [], line: tok.line };
      stack[stack.length - 1].items.push(g);
      stack.push(g);
    } else if (tok.t === 'punct' && CLOSE[tok.v]) {
      stack.pop();
    } else {
      if (tok.t === 'tmpl') tok.exprs = tok.exprs.map((e) => nest(e).items);
      stack[stack.length - 1].items.push(tok);
    }
  }
  return root;
}

// ---- Texts the code can show.

const cyr = /[\u0400-\u04FF]/;
const armenian = /[\u0531-\u0587]/;
const isPunct = (it, v) => it && it.t === 'punct' && it.v === v;
const UNARY = new Set(['!', '-', '+', '~', 'typeof', 'new', 'await', 'void']);

// An operand starting at items[i]: prefixes, a primary, then member accesses and calls.
// Answers the index after it, or -1 when no operand starts there.
function operandEnd(items, i) {
  while (i < items.length && ((items[i].t === 'punct' && ['!', '-', '~'].includes(items[i].v))
      || (items[i].t === 'name' && UNARY.has(items[i].v)))) i++;
  const first = items[i];
  if (!first || !['str', 'tmpl', 'name', 'num', 'group', 'regex'].includes(first.t)) return -1;
  if (first.t === 'group' && first.open === '{') return -1;
  i++;
  for (;;) {
    const it = items[i];
    if (isPunct(it, '.') || isPunct(it, '?.')) {
      i += 2;
      if (items[i - 1] && items[i - 1].t === 'group') continue;
    } else if (it && it.t === 'group' && it.open !== '{') {
      i++;
    } else if (it && it.t === 'tmpl' && first.t === 'name') {
      i++;
    } else {
      return i;
    }
  }
}

// The values an operand can take: a literal its text, a template its texts with samples, a
// bracketed choice between literals (a ? 'x' : 'y', a || 'x') each literal (and a sample for
// each other choice); anything else a sample.
function values(items, from, to, found) {
  const span = items.slice(from, to);
  if (span.length === 1 && span[0].t === 'str') return [span[0].v];
  if (span.length === 1 && span[0].t === 'tmpl') return templateValues(span[0], found);
  const called = span.length === 2 && span[0].t === 'name' && span[1].t === 'group' && span[1].open === '('
    && answers(span[0].v);
  if (called && !resolving.has(span[0].v)) {
    resolving.add(span[0].v);
    const out = [];
    for (const expr of called) out.push(...values([{ t: 'group', open: '(', items: expr }], 0, 1, []));
    resolving.delete(span[0].v);
    scanItem(span[1], found);
    return out;
  }
  const bound = span.length === 1 && span[0].t === 'name' && bindings.get(span[0].v);
  if (bound && !resolving.has(span[0].v)) {
    resolving.add(span[0].v);
    const out = [];
    for (const expr of bound) out.push(...values([{ t: 'group', open: '(', items: expr }], 0, 1, []));
    resolving.delete(span[0].v);
    return out;
  }
  if (span.length === 1 && span[0].t === 'group' && span[0].open === '(') {
    const inner = span[0].items;
    const choices = splitChoices(inner);
    if (choices && choices.some((c) => c.some((it) => it.t === 'str' || it.t === 'tmpl'))) {
      const out = [];
      for (const c of choices) {
        const v = chainValues(c, 0, found);
        if (v && v.end === c.length) out.push(...v.values);
        else { scan(c, found); out.push(SAMPLE); }
      }
      return out;
    }
    const whole = chainValues(inner, 0, found);
    if (whole && whole.end === inner.length) return whole.values;
  }
  for (const it of span) scanItem(it, found);
  return [SAMPLE];
}

// The choices of a bracketed conditional or fallback; null when it is something else.
function splitChoices(items) {
  const parts = [[]];
  let question = false;
  for (const it of items) {
    if (it.t === 'punct' && ['||', '??', ':'].includes(it.v)) { parts.push([]); continue; }
    if (it.t === 'punct' && it.v === '?') { question = true; parts[parts.length - 1] = []; continue; }
    if (it.t === 'punct' && it.v === ',') return null;
    parts[parts.length - 1].push(it);
  }
  return parts.length > 1 || question ? parts.filter((p) => p.length) : null;
}

function combine(lists) {
  let out = [''];
  for (const l of lists) {
    const next = [];
    for (const a of out) for (const b of l) next.push(a + b);
    out = next.slice(0, 64);
  }
  return out;
}

function templateValues(tok, found) {
  const lists = [];
  tok.quasis.forEach((q, k) => {
    lists.push([q]);
    if (k < tok.exprs.length) {
      lists.push(values([{ t: 'group', open: '(', items: tok.exprs[k] }], 0, 1, found));
    }
  });
  return combine(lists);
}

// A chain a + b + c starting at items[i]: the end and the texts it can make.
function chainValues(items, i, found) {
  const end0 = operandEnd(items, i);
  if (end0 < 0) return null;
  const lists = [values(items, i, end0, found)];
  let end = end0;
  while (isPunct(items[end], '+')) {
    const next = operandEnd(items, end + 1);
    if (next < 0) break;
    lists.push(values(items, end + 1, next, found));
    end = next;
  }
  return { end, values: combine(lists) };
}

function scanItem(it, found) {
  if (it.t === 'group') scan(it.items, found);
  else if (it.t === 'str') found.push({ text: it.v, line: it.line });
  else if (it.t === 'tmpl') for (const v of templateValues(it, found)) found.push({ text: v, line: it.line });
}

// Every text of a list of items: chains joined, other literals on their own.
function scan(items, found) {
  for (let i = 0; i < items.length;) {
    const it = items[i];
    const member = i > 0 && (isPunct(items[i - 1], '.') || isPunct(items[i - 1], '?.'));
    const end = member ? -1 : operandEnd(items, i);
    if (end > 0 && isPunct(items[end], '+') && operandEnd(items, end + 1) > 0) {
      const chain = chainValues(items, i, found);
      const line = it.line;
      for (const v of chain.values) found.push({ text: v, line });
      i = chain.end;
      continue;
    }
    scanItem(it, found);
    i++;
  }
}

// Names a file binds once to a text (const unread = n ? ' (' + n + ')' : ''): where such a name
// is joined into a text, it stands for the texts it can hold rather than for a sample.
let bindings = new Map();
const resolving = new Set();

// Whether an expression makes a text: a literal, a join with one, or a choice between them.
function textual(expr) {
  const lit = (x) => x.t === 'str' || x.t === 'tmpl';
  const whole = (e) => {
    const v = operandEnd(e, 0);
    let end = v;
    while (end > 0 && isPunct(e[end], '+')) end = operandEnd(e, end + 1);
    return end === e.length && e.some(lit);
  };
  const choices = splitChoices(expr);
  return choices ? choices.some(whole) : whole(expr);
}

function bind(items) {
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (it.t === 'group') bind(it.items);
    if (it.t === 'tmpl') it.exprs.forEach(bind);
    if (!(it.t === 'name' && ['const', 'let', 'var'].includes(it.v) && items[i + 1] && items[i + 1].t === 'name'
      && isPunct(items[i + 2], '='))) continue;
    let end = i + 3;
    while (end < items.length && !isPunct(items[end], ';') && !isPunct(items[end], ',')) end++;
    const expr = items.slice(i + 3, end);
    if (!textual(expr)) continue;
    const name = items[i + 1].v;
    if (!bindings.has(name)) bindings.set(name, []);
    bindings.get(name).push(expr);
  }
}

// Functions of the pages that answer a text ("function skippedText(...)" in one file, used in
// another): a call joined into a text stands for every text they return.
const functions = new Map();

function returns(items, out) {
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (it.t === 'group') { if (!returns(it.items, out)) return false; continue; }
    if (!(it.t === 'name' && it.v === 'return')) continue;
    let end = i + 1;
    while (end < items.length && !isPunct(items[end], ';')) end++;
    const expr = items.slice(i + 1, end);
    if (!textual(expr)) return false;
    // An empty answer is the "nothing to show" of a missing value, not a text of its own.
    if (!(expr.length === 1 && expr[0].t === 'str' && expr[0].v === '')) out.push(expr);
  }
  return true;
}

// A file's own function of that name first, else the one another page defines.
let currentFile = '';
function answers(name) {
  const byFile = functions.get(name);
  if (!byFile) return null;
  return byFile.get(currentFile) || byFile.values().next().value;
}

function declare(items, file) {
  for (let i = 0; i < items.length; i++) {
    const it = items[i];
    if (it.t === 'group') declare(it.items, file);
    if (!(it.t === 'name' && it.v === 'function' && items[i + 1] && items[i + 1].t === 'name'
      && items[i + 2] && items[i + 2].t === 'group' && items[i + 3] && items[i + 3].t === 'group')) continue;
    const out = [];
    if (!returns(items[i + 3].items, out) || !out.length) continue;
    if (!functions.has(items[i + 1].v)) functions.set(items[i + 1].v, new Map());
    functions.get(items[i + 1].v).set(file, out);
  }
}

function scriptTexts(src, file) {
  const found = [];
  const root = nest(tokenize(src, file));
  bindings = new Map();
  currentFile = file;
  bind(root.items);
  scan(root.items, found);
  return found;
}

function htmlDecode(s) {
  return s.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (m, e) => ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': '\'', nbsp: '\u00a0' })[e]);
}

function htmlTexts(src, file) {
  const found = [];
  const lineAt = (idx) => src.slice(0, idx).split('\n').length;
  const scripts = /<script[^>]*>([\s\S]*?)<\/script>/g;
  for (let m; (m = scripts.exec(src));) {
    for (const t of scriptTexts(m[1], file)) found.push({ text: t.text, line: t.line + lineAt(m.index) - 1 });
  }
  const body = src.replace(/<(script|style)[^>]*>[\s\S]*?<\/\1>/g, (m) => m.replace(/[^\n]/g, ' '));
  const tags = /<[^>]*>/g;
  let last = 0;
  const text = (from, to) => {
    const t = htmlDecode(body.slice(from, to));
    if (t.trim()) found.push({ text: t, line: lineAt(from) });
  };
  for (let m; (m = tags.exec(body));) {
    text(last, m.index);
    last = m.index + m[0].length;
    const attrs = /\s(placeholder|title|aria-label|data-tip|value|alt)\s*=\s*("([^"]*)"|'([^']*)')/g;
    for (let a; (a = attrs.exec(m[0]));) found.push({ text: htmlDecode(a[3] !== undefined ? a[3] : a[4]), line: lineAt(m.index) });
  }
  text(last, body.length);
  return found;
}

// ---- The engine's own cases, which the server's engine is held to as well (i18n_test).

function engineCases() {
  const file = JSON.parse(fs.readFileSync(path.join(SOURCE, 'src/i18n/testdata/engine_cases.json'), 'utf8'));
  const orbT = engine(file.dictionary);
  const wrong = [];
  for (const [text, want] of file.cases) {
    const got = orbT(text);
    if (got !== want) wrong.push('engine: ' + JSON.stringify(text) + ' -> ' + JSON.stringify(got) + ', not ' + JSON.stringify(want));
  }
  return wrong;
}

// Texts the server makes at run time, through the pages' engine with the built-in dictionary: whole,
// their parts in the Armenian order (i18n_test holds the server's engine to the same file).
function dictionaryCases(orbT) {
  const file = JSON.parse(fs.readFileSync(path.join(SOURCE, 'src/i18n/testdata/dictionary_cases.json'), 'utf8'));
  const wrong = [];
  for (const { text, order } of file.cases) {
    const got = orbT(text);
    let at = 0;
    const placed = order.every((part) => (at = got.indexOf(part, at)) >= 0);
    if (cyr.test(got) || !placed) wrong.push('dictionary: ' + JSON.stringify(text) + ' -> ' + JSON.stringify(got));
  }
  return wrong;
}

// ---- The check.

function sources() {
  const files = [];
  const walk = (dir) => {
    for (const e of fs.readdirSync(path.join(SOURCE, dir), { withFileTypes: true })) {
      const rel = path.join(dir, e.name);
      if (e.isDirectory()) walk(rel);
      else if (/\.(js|html)$/.test(e.name)) files.push(rel);
    }
  };
  walk('web');
  files.push('src/desktop/unlock.html', 'src/i18n/i18n.js');
  return files.sort();
}

function main() {
  const orbT = engine();
  for (const file of sources().filter((f) => f.endsWith('.js'))) {
    declare(nest(tokenize(fs.readFileSync(path.join(SOURCE, file), 'utf8'), file)).items, file);
  }
  const failed = [];
  const keptSeen = new Set();
  let checked = 0;
  for (const file of sources()) {
    const src = fs.readFileSync(path.join(SOURCE, file), 'utf8');
    const texts = file.endsWith('.html') ? htmlTexts(src, file) : scriptTexts(src, file);
    const seen = new Set();
    for (const { text, line } of texts) {
      if (!cyr.test(text) || seen.has(text)) continue;
      seen.add(text);
      checked++;
      const core = text.trim();
      if (KEPT.has(core)) { keptSeen.add(core); continue; }
      if (BILINGUAL.has(file) && armenian.test(core)) continue;
      const out = orbT(text);
      if (cyr.test(out)) failed.push({ where: file + ':' + line, text: core, out: out.trim() });
    }
  }
  const stale = [...KEPT.keys()].filter((k) => !keptSeen.has(k));
  const wrong = engineCases().concat(dictionaryCases(orbT));
  for (const w of wrong) console.log(w);
  console.log('texts with Cyrillic letters checked: ' + checked);
  for (const f of failed) {
    console.log(f.where + ': ' + JSON.stringify(f.text) + (f.out !== f.text ? ' -> ' + JSON.stringify(f.out) : ''));
  }
  for (const k of stale) console.log('kept as it is, but no page shows it any more: ' + JSON.stringify(k));
  if (checked === 0) console.log('no Russian text found: wrong source folder ' + SOURCE);
  if (failed.length) console.log(failed.length + ' texts are left with Russian in Armenian');
  process.exit(failed.length || stale.length || wrong.length || checked === 0 ? 1 : 0);
}

main();
