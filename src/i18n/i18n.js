// Translation of the pages in the browser, with the server's dictionary and the server's
// matching (exact text, templates, a leading sign, joined messages), so that a text reads the
// same on a page as in a tray balloon. The server puts ORB_LANG_DEFAULT and ORB_HY in front.
(function () {
  'use strict';

  var LANGS = { hy: 'Հայերեն', ru: 'Русский' };
  var lang = window.ORB_LANG_DEFAULT || 'hy';
  try {
    var stored = window.localStorage.getItem('orb.lang');
    if (stored && Object.prototype.hasOwnProperty.call(LANGS, stored)) lang = stored;
  } catch (e) { /* storage may be off */ }

  var dict = window.ORB_HY || {};
  var SLOT = '{}';
  var SEPS = ['\n', ': ', ' · ', ' — ', '. ', ', '];
  var LEAD = ': ', SLOT_DIGITS = 3;
  var TEMPLATE_DEPTH = 4, SPLIT_DEPTH = 6, CACHE_MAX = 5000;

  function hasCyr(s) { return /[\u0400-\u04FF]/.test(s); }
  function cyrCount(s) { var m = s.match(/[\u0400-\u04FF]/g); return m ? m.length : 0; }
  function escapeRe(s) { return s.replace(/[.*+?^${}()|[\]\\\/]/g, '\\$&'); }

  // A value cut at its slots ("{}" in the key's order, or "{1}", "{2}"… numbered from 1), or null
  // when its slots do not match the key's: order[i] is the key's slot between pieces[i] and
  // pieces[i + 1].
  function parseValue(value, slots) {
    var pieces = [], order = [], taken = [], plain = false, numbered = false, last = 0, re = /\{([0-9]*)\}/g, m;
    while ((m = re.exec(value))) {
      var slot = order.length;
      if (m[1] === '') {
        plain = true;
      } else {
        numbered = true;
        if (m[1].length > SLOT_DIGITS || Number(m[1]) === 0) return null;
        slot = Number(m[1]) - 1;
      }
      if (slot >= slots || taken[slot]) return null;
      taken[slot] = true;
      pieces.push(value.slice(last, m.index));
      order.push(slot);
      last = re.lastIndex;
    }
    pieces.push(value.slice(last));
    return (plain && numbered) || order.length !== slots ? null : { pieces: pieces, order: order };
  }

  var tmpls = [];
  Object.keys(dict).forEach(function (key) {
    if (key.indexOf(SLOT) < 0) return;
    var pieces = key.split(SLOT), literal = pieces.join('');
    var out = typeof dict[key] === 'string' ? parseValue(dict[key], pieces.length - 1) : null;
    if (!hasCyr(literal) || !out) return;
    var re;
    try {
      re = new RegExp('^' + pieces.map(escapeRe).join('([\\s\\S]+?)') + '$', 'u');
    } catch (e) { return; }
    tmpls.push({ re: re, out: out, strong: cyrCount(literal) >= 8, size: literal.length });
  });
  // Array.prototype.sort is stable: equal sizes keep the dictionary's order.
  tmpls.sort(function (a, b) { return b.size - a.size; });

  var cache = new Map();

  function startsText(ch) {
    return ch === '«' || ch === '"' || ch === '(' || /[\p{L}\p{N}]/u.test(ch);
  }

  function find(core, depth) {
    if (Object.prototype.hasOwnProperty.call(dict, core)) return dict[core];
    // A strong template that kept Russian in a slot answers only when nothing else translates the
    // text whole: its slot may have taken in more than a name.
    var partial = null;
    function whole(r) { return partial === null || !hasCyr(r); }
    if (depth < TEMPLATE_DEPTH) {
      for (var i = 0; i < tmpls.length; i++) {
        var t = tmpls[i], m = t.re.exec(core);
        if (!m) continue;
        var kept = [], ok = true;
        for (var k = 1; k < m.length; k++) {
          var g = m[k];
          if (!hasCyr(g)) { kept.push(g); continue; }
          var r = tr(g, depth + 1);
          if (hasCyr(r) && !t.strong) { ok = false; break; }
          kept.push(r);
        }
        if (!ok) continue;
        var result = t.out.pieces[0];
        for (var o = 0; o < t.out.order.length; o++) result += kept[t.out.order[o]] + t.out.pieces[o + 1];
        if (!hasCyr(result)) return result;
        if (partial === null) partial = result;
      }
    }
    if (depth < SPLIT_DEPTH) {
      var chars = Array.from(core);
      for (var c = 0; c < chars.length; c++) {
        if (!startsText(chars[c])) continue;
        if (c > 0) {
          // A sign is no level of its own: the text behind it gets the templates the text would have had.
          var rest = chars.slice(c).join(''), tr2 = tr(rest, depth);
          if (tr2 !== rest && whole(tr2)) return chars.slice(0, c).join('') + tr2;
        }
        break;
      }
      for (var s = 0; s < SEPS.length; s++) {
        var sep = SEPS[s], at = core.indexOf(sep);
        if (at < 0) continue;
        var parts = core.split(sep), done = parts.map(function (p) { return tr(p, depth + 1); });
        var joined = done.join(sep), russianLeft = done.some(hasCyr);
        var changed = done.some(function (d, j) { return d !== parts[j]; });
        if (changed && !russianLeft) return joined;
        if (sep === LEAD && depth < TEMPLATE_DEPTH) {
          // Part by part leaves Russian: the head may be a name or a context in front of one
          // message, which a template can take in whole.
          var head = core.slice(0, at), tail = core.slice(at + sep.length);
          var h = tr(head, depth + 1), t2 = tr(tail, depth + 1);
          if (!hasCyr(t2) && (h !== head || t2 !== tail) && whole(h + sep + t2)) return h + sep + t2;
        }
        if ((sep === '. ' || sep === ', ') && russianLeft) continue;
        if (changed && whole(joined)) return joined;
      }
    }
    return partial === null ? core : partial;
  }

  function tr(text, depth) {
    var core = text.trim();
    if (!core || !hasCyr(core)) return text;
    var out = cache.get(core);
    if (out === undefined) {
      out = find(core, depth);
      if (cache.size > CACHE_MAX) cache.clear();
      cache.set(core, out);
    }
    var before = text.slice(0, text.indexOf(core));
    return before + out + text.slice(before.length + core.length);
  }

  function orbT(text) {
    if (lang !== 'hy' || typeof text !== 'string') return text;
    return tr(text, 0);
  }

  // ---- The page.
  var SKIP = { SCRIPT: 1, STYLE: 1, TEXTAREA: 1, NOSCRIPT: 1 };
  var ATTRS = ['placeholder', 'title', 'aria-label', 'data-tip'];
  var written = new WeakMap();

  function leftAlone(el) {
    for (var e = el; e && e.nodeType === 1; e = e.parentElement) {
      if (SKIP[e.tagName] || e.getAttribute('translate') === 'no' || e.isContentEditable) return true;
    }
    return false;
  }

  function textNode(n) {
    var v = n.nodeValue;
    if (!hasCyr(v) || written.get(n) === v) return;
    var t = orbT(v);
    if (t !== v) { written.set(n, t); n.nodeValue = t; }
  }

  function attrs(el) {
    ATTRS.forEach(function (a) {
      var v = el.getAttribute(a);
      if (v && hasCyr(v)) { var t = orbT(v); if (t !== v) el.setAttribute(a, t); }
    });
    if (el.tagName === 'INPUT' && (el.type === 'button' || el.type === 'submit') && hasCyr(el.value)) {
      var t = orbT(el.value);
      if (t !== el.value) el.value = t;
    }
  }

  function walk(root) {
    if (root.nodeType === 3) {
      if (root.parentElement && !leftAlone(root.parentElement)) textNode(root);
      return;
    }
    if (root.nodeType !== 1 && root.nodeType !== 9 && root.nodeType !== 11) return;
    if (root.nodeType === 1 && leftAlone(root)) return;
    if (root.nodeType === 1) attrs(root);
    for (var c = root.firstChild; c; c = c.nextSibling) walk(c);
  }

  function start() {
    document.documentElement.setAttribute('lang', lang);
    if (lang === 'ru') return;
    walk(document.documentElement);
    new MutationObserver(function (records) {
      records.forEach(function (r) {
        if (r.type === 'childList') r.addedNodes.forEach(walk);
        else if (r.type === 'characterData') walk(r.target);
        else if (r.type === 'attributes' && !leftAlone(r.target)) attrs(r.target);
      });
    }).observe(document.documentElement, {
      childList: true, subtree: true, characterData: true,
      attributes: true, attributeFilter: ATTRS.concat(['value'])
    });
  }

  // ---- Dialogs and notifications speak the page's language.
  if (lang === 'hy') {
    var alert0 = window.alert, confirm0 = window.confirm, prompt0 = window.prompt;
    window.alert = function (m) { return alert0.call(window, orbT(String(m === undefined ? '' : m))); };
    window.confirm = function (m) { return confirm0.call(window, orbT(String(m === undefined ? '' : m))); };
    window.prompt = function (m, d) { return prompt0.call(window, orbT(String(m === undefined ? '' : m)), d); };
    if (window.Notification) {
      var N = window.Notification;
      var Translated = function (title, opts) {
        var o = Object.assign({}, opts || {});
        if (typeof o.body === 'string') o.body = orbT(o.body);
        return new N(orbT(title), o);
      };
      Object.defineProperty(Translated, 'permission', { get: function () { return N.permission; } });
      Translated.requestPermission = function () { return N.requestPermission.apply(N, arguments); };
      window.Notification = Translated;
    }
  }

  // ---- Choosing the language.
  function orbSetLang(code) {
    if (!Object.prototype.hasOwnProperty.call(LANGS, code)) return Promise.resolve();
    try { window.localStorage.setItem('orb.lang', code); } catch (e) { /* storage may be off */ }
    var hook = typeof window.onOrbLang === 'function'
      ? Promise.resolve().then(function () { return window.onOrbLang(code); }).catch(function () {})
      : Promise.resolve();
    return hook.then(function () { window.location.reload(); });
  }

  function orbLangSwitch(extra) {
    var sel = document.createElement('select');
    sel.className = 'lang-switch' + (extra ? ' ' + extra : '');
    sel.setAttribute('translate', 'no');
    sel.setAttribute('aria-label', 'Language');
    Object.keys(LANGS).forEach(function (code) {
      var o = document.createElement('option');
      o.value = code;
      o.textContent = LANGS[code];
      if (code === lang) o.selected = true;
      sel.appendChild(o);
    });
    sel.addEventListener('change', function () { orbSetLang(sel.value); });
    return sel;
  }

  // ---- Dates.
  var HY_MONTHS = ['հունվարի', 'փետրվարի', 'մարտի', 'ապրիլի', 'մայիսի', 'հունիսի', 'հուլիսի',
    'օգոստոսի', 'սեպտեմբերի', 'հոկտեմբերի', 'նոյեմբերի', 'դեկտեմբերի'];
  var HY_DAYS = ['կիր', 'երկ', 'երք', 'չրք', 'հնգ', 'ուրբ', 'շբթ'];
  function two(n) { return (n < 10 ? '0' : '') + n; }

  function orbDate(date, opts) {
    var d = date instanceof Date ? date : new Date(date);
    var o = opts || {};
    var time = o.time ? two(d.getHours()) + ':' + two(d.getMinutes()) : '';
    var s;
    if (lang !== 'hy') {
      var f = { day: 'numeric', month: 'long' };
      if (o.weekday) f.weekday = 'short';
      if (o.year) f.year = 'numeric';
      s = d.toLocaleDateString('ru-RU', f);
    } else {
      s = d.getDate() + ' ' + HY_MONTHS[d.getMonth()];
      if (o.year) s += ' ' + d.getFullYear() + 'թ.';
      if (o.weekday) s = HY_DAYS[d.getDay()] + ', ' + s;
    }
    return time ? s + ', ' + time : s;
  }

  // The Russian noun's form after a count: 1 звонок, 2 звонка, 5 звонков, 11 звонков, 21 звонок.
  // The dictionary gives every form its Armenian, where a noun after a number stays singular.
  function orbPlural(n, one, few, many) {
    var a = Math.abs(Math.trunc(Number(n) || 0)), tens = a % 100, last = a % 10;
    if (last === 1 && tens !== 11) return one;
    if (last >= 2 && last <= 4 && (tens < 12 || tens > 14)) return few;
    return many;
  }

  window.orbT = orbT;
  window.orbPlural = orbPlural;
  window.orbLang = function () { return lang; };
  window.orbLocale = lang === 'hy' ? 'hy-AM' : 'ru-RU';
  window.orbLangSwitch = orbLangSwitch;
  window.orbSetLang = orbSetLang;
  window.orbDate = orbDate;

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
