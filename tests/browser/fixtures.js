// The harness: every worker runs its own built orbalt on a temporary data folder with free ports,
// and gives the tests helpers to set it up, log in and drive SIPp phones against it.
const { test: base, expect } = require('@playwright/test');
const { spawn } = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');

const SOURCE = process.env.ORBALT_SOURCE_DIR || path.resolve(__dirname, '..', '..');
const PROGRAM = process.env.ORBALT_PROGRAM || path.join(SOURCE, 'build', 'test', 'cmd', 'orbalt', 'orbalt');
const SIPP_DIR = path.join(SOURCE, 'src', 'pbx', 'testdata', 'sipp');
const ADMIN = { login: 'admin', password: 'correct horse', company: 'ООО Тест', phone: '+374 10 123456' };

function freeTCP() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '0.0.0.0', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
function freeUDP() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.once('error', reject);
    s.bind(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Text that a sanitizer writes when it finds something.
const SANITIZER = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|WARNING: ThreadSanitizer/;

class Orbalt {
  constructor(workerIndex) {
    this.workerIndex = workerIndex;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'orbalt-browser-'));
    this.proc = null;
    this.runs = 0;
    this.output = '';
    this.extra = {};
  }

  get url() { return 'http://127.0.0.1:' + this.uiPort + '/'; }

  // A minimal configuration: the ports, the language and whatever the test adds.
  async writeConfig(extra) {
    this.uiPort = await freeTCP();
    this.sipPort = await freeUDP();
    // RTP above the kernel's ephemeral ports, where a socket bound to port 0 never lands.
    const rtp = 61000 + (this.workerIndex % 8) * 400 + (process.pid % 10) * 40;
    const cfg = Object.assign({ version: 4, language: 'ru' }, extra || {});
    cfg.network = Object.assign({}, (extra && extra.network) || {}, {
      ui_port: this.uiPort, sip_port: this.sipPort, rtp_min: rtp, rtp_max: rtp + 38,
    });
    fs.writeFileSync(path.join(this.data, 'config.json'), JSON.stringify(cfg, null, 2), { mode: 0o600 });
  }

  // Starts the program; `fresh` gives it a new data folder (and `config` its first contents);
  // `devices` is a folder with dev/ and sys/ (the modem simulator's), else an empty pair; `files`
  // maps paths inside the data folder to contents laid there before the start.
  async start({ fresh = true, config, devices, files } = {}) {
    this.runs += 1;
    if (fresh) {
      this.data = path.join(this.root, 'data' + this.runs);
      fs.mkdirSync(this.data, { recursive: true, mode: 0o700 });
      this.extra = config || {};
      await this.writeConfig(this.extra);
    }
    for (const [name, content] of Object.entries(files || {})) {
      const file = path.join(this.data, name);
      fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
      fs.writeFileSync(file, content, { mode: 0o600 });
    }
    const where = devices || this.root;
    for (const d of ['dev', 'sys']) fs.mkdirSync(path.join(where, d), { recursive: true });
    const env = Object.assign({}, process.env, {
      ORBALT_MACHINE_SECRET: path.join(this.root, 'machine.secret'),
      ORBALT_DEV_ROOT: path.join(where, 'dev'),
      ORBALT_SYSFS_ROOT: path.join(where, 'sys'),
    });
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    this.output = '';
    const proc = spawn(PROGRAM, ['--data', this.data], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
    const keep = (b) => { this.output += b.toString(); };
    proc.stdout.on('data', keep);
    proc.stderr.on('data', keep);
    let gone = false;
    this.exited.then(() => { gone = true; });
    const end = Date.now() + 90_000;
    for (;;) {
      if (gone) throw new Error('orbalt ended at start:\n' + this.output);
      try {
        const r = await fetch(this.url + 'api/ping');
        if (r.ok) return;
      } catch (e) { /* not listening yet */ }
      if (Date.now() > end) throw new Error('orbalt did not answer /api/ping:\n' + this.output);
      await sleep(100);
    }
  }

  // SIGTERM; the program must end by itself, cleanly and without a sanitizer's report.
  async stop() {
    if (!this.proc) return;
    const proc = this.proc;
    this.proc = null;
    proc.kill('SIGTERM');
    const timer = setTimeout(() => proc.kill('SIGKILL'), 60_000);
    const { code, signal } = await this.exited;
    clearTimeout(timer);
    if (code !== 0 || SANITIZER.test(this.output)) {
      throw new Error('orbalt ended with ' + (signal || code) + ':\n' + this.output);
    }
  }

  async restart({ fresh = false, config, devices, files } = {}) {
    await this.stop();
    await this.start({ fresh, config, devices, files });
  }

  // A request from this computer, as the pages make it.
  async api(method, p, body, cookie) {
    const headers = { 'X-Orbalt': '1' };
    if (cookie) headers.Cookie = cookie;
    if (body !== undefined) headers['Content-Type'] = 'application/json';
    const r = await fetch(this.url + 'api/' + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
    const type = r.headers.get('content-type') || '';
    return { status: r.status, body: type.includes('json') ? await r.json() : await r.text(), cookie: r.headers.get('set-cookie') };
  }

  // The first administrator and the company, through the API; the session's cookie.
  async setup(who = ADMIN) {
    const r = await this.api('POST', 'setup', who);
    if (r.status !== 200) throw new Error('setup: ' + r.status + ' ' + JSON.stringify(r.body));
    return r.cookie.split(';')[0];
  }

  async cleanup() {
    await this.stop();
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

// A SIPp run of one scenario of the engine's tests against the worker's program.
class Sipp {
  constructor(orbalt, scenario, args) {
    this.dir = fs.mkdtempSync(path.join(orbalt.root, 'sipp-'));
    this.output = '';
    // A scenario named by its file is one of the engine's tests; one with a folder, of this tree.
    const file = scenario.includes('/') ? path.join(SOURCE, scenario) : path.join(SIPP_DIR, scenario);
    this.proc = spawn('sipp', ['127.0.0.1:' + orbalt.sipPort, '-sf', file, '-i', '127.0.0.1',
      '-nostdin', '-trace_err', ...args], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    const keep = (b) => { this.output += b.toString(); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
  }
  // The exit code; a run that does not end in time is killed and fails.
  async wait(limit = 60_000) {
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), limit);
    const code = await this.exited;
    clearTimeout(timer);
    return code;
  }
  kill() { this.proc.kill('SIGKILL'); }
}

// Tells a SIPp phone of phone_dials.xml, listening on `port`, to hang up its call `callId`.
function tellHangup(port, callId) {
  const msg = ['MESSAGE sip:phone@127.0.0.1:' + port + ' SIP/2.0', 'Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKbrowser' + Date.now(),
    'From: <sip:test@127.0.0.1>;tag=browsertest', 'To: <sip:phone@127.0.0.1>', 'Call-ID: ' + callId, 'CSeq: 1 MESSAGE',
    'Max-Forwards: 70', 'Content-Length: 0', '', ''].join('\r\n');
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.send(msg, port, '127.0.0.1', (err) => { s.close(); if (err) reject(err); else resolve(); });
  });
}

// Injection files are written before SIPp starts.
function sipp(orbalt, scenario, { fields, port, user, password, extra = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(orbalt.root, 'inf-'));
  const args = ['-m', '1'];
  if (fields) {
    const f = path.join(dir, 'fields.csv');
    fs.writeFileSync(f, 'SEQUENTIAL\n' + fields.join('\n') + '\n');
    args.push('-inf', f);
  }
  if (port) args.push('-p', String(port));
  if (user) args.push('-au', user, '-ap', password);
  return new Sipp(orbalt, scenario, args.concat(extra));
}

const test = base.extend({
  orbalt: [async ({}, use, workerInfo) => {
    const o = new Orbalt(workerInfo.workerIndex);
    await o.start();
    let failed = null;
    try {
      await use(o);
    } finally {
      try { await o.stop(); } catch (e) { failed = e; }
      if (!failed) fs.rmSync(o.root, { recursive: true, force: true });
    }
    if (failed) throw failed;
  }, { scope: 'worker', timeout: 180_000 }],
});

// Stops the page's clock: from here on the page's timers fire only as the test moves it on
// (runFor). Installed alone, the clock goes on with real time, and a timer of the page fires on
// its own however far the test has got. The pause is set a minute ahead: a time already passed
// is refused, and no call to the browser takes a minute to arrive.
async function holdClock(page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 60_000);
}

// Logs the page's browser context in through the API (its cookie jar gets the session).
async function login(page, orbalt, who = ADMIN) {
  const r = await page.request.post(orbalt.url + 'api/login', { headers: { 'X-Orbalt': '1' }, data: { login: who.login, password: who.password } });
  expect(r.status()).toBe(200);
}

// A fresh program with its administrator made and the page logged in, on the dashboard.
async function freshAdmin(page, orbalt, config, devices, files) {
  await orbalt.restart({ fresh: true, config, devices, files });
  await orbalt.setup();
  await login(page, orbalt);
  await page.goto(orbalt.url);
  await expect(page.locator('.shell')).toBeVisible();
}

// Every right of the operator workplace.
const ALL_PERMS = { call_out: true, sms_read: true, sms_send: true, contacts: true, contacts_edit: true, files: true, journal_all: true,
  recordings: true, colleagues: true, tickets: true, tickets_all: true, choose_line: true, supervise: true };
const OPERATOR = { number: '101', name: 'Анна', password: 'secret101', login: 'anna', webPassword: 'anna-pass', perms: ALL_PERMS };

// A fresh program with its administrator and the extensions of `config` (plus the operator's),
// the operator's workplace opened with `op.login`, `op.webPassword` and `op.perms` through the
// panel's API, and the page logged in on the workplace at `hash` (e.g. "#/journal?scope=missed").
// With `page: false` among the options only the operator is made. Answers the administrator's
// cookie and the operator.
async function opLogin(page, orbalt, op = {}, { config = {}, hash = '', devices, files, page: onPage = true } = {}) {
  const who = Object.assign({}, OPERATOR, op);
  const ext = { number: who.number, name: who.name, password: who.password, web: { enabled: false, login: who.login, perms: who.perms } };
  const others = (config.extensions || []).filter((e) => e.number !== who.number);
  await orbalt.restart({ fresh: true, config: Object.assign({}, config, { extensions: [ext, ...others] }), devices, files });
  const admin = await orbalt.setup();
  const list = (await orbalt.api('GET', 'config', undefined, admin)).body.extensions;
  for (const e of list) if (e.number === who.number) e.web = Object.assign({}, e.web, { enabled: true, new_password: who.webPassword });
  const put = await orbalt.api('PUT', 'config/extensions', list, admin);
  if (put.status !== 200) throw new Error('operator password: ' + put.status + ' ' + JSON.stringify(put.body));
  if (page && onPage) {
    const r = await page.request.post(orbalt.url + 'api/op/login', { headers: { 'X-Orbalt': '1' }, data: { login: who.login, password: who.webPassword } });
    expect(r.status()).toBe(200);
    await page.goto(orbalt.url + 'op/' + hash);
    await expect(page.locator('.shell')).toBeVisible();
  }
  return { admin, op: who };
}

module.exports = { test, expect, holdClock, login, freshAdmin, opLogin, OPERATOR, ALL_PERMS, sipp, tellHangup, freeUDP, freeTCP, ADMIN, SOURCE, sleep };
