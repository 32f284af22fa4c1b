// The page scale, 70 to 150 % in steps of 5, kept under "orb.zoom" for the whole site and
// applied as the document's zoom. A page inside a frame takes the scale of the page around it
// and neither scales itself nor shows the control. `orbZoom` is screen pixels per page pixel,
// for pages that compute drags.
(function () {
  'use strict';

  var KEY = 'orb.zoom', MIN = 70, MAX = 150, STEP = 5;
  var framed;
  try { framed = window.parent !== window; } catch (e) { framed = true; }

  function fit(v) {
    var n = Math.round(Number(v) / STEP) * STEP;
    if (!isFinite(n)) return 100;
    return Math.min(MAX, Math.max(MIN, n));
  }
  function stored() {
    try {
      var raw = window.localStorage.getItem(KEY);
      if (raw === null || !/^\s*\d+\s*$/.test(raw)) return 100;
      return fit(parseInt(raw, 10));
    } catch (e) {
      return 100;
    }
  }

  var scale = framed ? 100 : stored();
  var controls = [];

  function apply() {
    window.orbZoom = scale / 100;
    if (framed) return;
    document.documentElement.style.zoom = scale === 100 ? '' : String(scale / 100);
    controls.forEach(function (c) { c(); });
  }
  function set(v) {
    if (framed) return;
    scale = fit(v);
    try { window.localStorage.setItem(KEY, String(scale)); } catch (e) { /* storage may be off */ }
    apply();
  }

  // The control: the two letter buttons, a slider and the percentage (a click resets to 100 %).
  function control() {
    if (framed) return null;
    var box = document.createElement('span');
    box.className = 'zoomctl';
    function button(label, cls, title, delta) {
      var b = document.createElement('button');
      b.type = 'button';
      b.className = 'zoom-btn ' + cls;
      b.title = title;
      b.textContent = label;
      b.addEventListener('click', function () { set(scale + delta); });
      return b;
    }
    var less = button('A', 'zoom-less', 'Мельче', -10);
    var slider = document.createElement('input');
    slider.type = 'range';
    slider.min = String(MIN);
    slider.max = String(MAX);
    slider.step = String(STEP);
    slider.className = 'zoom-range';
    slider.setAttribute('aria-label', 'Масштаб');
    slider.addEventListener('input', function () { set(slider.value); });
    var more = button('A', 'zoom-more', 'Крупнее', 10);
    var pct = document.createElement('button');
    pct.type = 'button';
    pct.className = 'zoom-pct';
    // The tip is the page's own text and is translated with it; the percentage holds no words.
    pct.title = 'Масштаб 100 %';
    pct.addEventListener('click', function () { set(100); });
    box.append(less, slider, more, pct);
    function draw() {
      slider.value = String(scale);
      pct.textContent = scale + '%';
    }
    controls = controls.filter(function (c) { return c.box.isConnected; });
    draw.box = box;
    controls.push(draw);
    draw();
    return box;
  }

  document.addEventListener('keydown', function (e) {
    if (framed || !(e.ctrlKey || e.metaKey) || e.altKey) return;
    if (e.key === '+' || e.key === '=') set(scale + 10);
    else if (e.key === '-') set(scale - 10);
    else if (e.key === '0') set(100);
    else return;
    e.preventDefault();
  });

  window.orbZoomControl = control;
  apply();
})();
