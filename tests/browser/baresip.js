// A real SIP phone for the workplace's browser tests: baresip registered as an extension of the worker's
// program, in a folder of its own, set up as the engine's own tests set it up: a WAV file as its
// microphone, a dump of what it hears, and console commands over UDP. Also the key tones that the
// tests play into both ends and the detector that finds them again.
const { spawn, execFileSync } = require('child_process');
const dgram = require('dgram');
const fs = require('fs');
const net = require('net');
const path = require('path');
const { freeUDP, sleep } = require('./fixtures');

// The keys' frequency pairs.
const ROWS = [697, 770, 852, 941];
const COLS = [1209, 1336, 1477, 1633];
const KEYS = ['123A', '456B', '789C', '*0#D'];

function pairOf(key) {
  for (let r = 0; r < 4; r++) {
    const c = KEYS[r].indexOf(key);
    if (c >= 0) return [ROWS[r], COLS[c]];
  }
  throw new Error('no such key: ' + key);
}

// A mono 16-bit WAV at `rate` that plays `keys` over and over for about `seconds`: each key for
// 150 ms, then 100 ms of silence.
function keyTones(file, keys, { rate = 8000, seconds = 30 } = {}) {
  const dir = fs.mkdtempSync(file + '.parts-');
  const parts = Array.from(keys).map((k, i) => {
    const [lo, hi] = pairOf(k);
    const part = path.join(dir, i + '.wav');
    execFileSync('sox', ['-n', '-r', String(rate), '-b', '16', '-c', '1', part, 'synth', '0.15', 'sine', String(lo),
      'sine', String(hi), 'gain', '-n', '-8', 'pad', '0', '0.1']);
    return part;
  });
  const times = Math.max(1, Math.round(seconds / (0.25 * parts.length)));
  execFileSync('sox', [...parts, file, 'repeat', String(times - 1)]);
  fs.rmSync(dir, { recursive: true, force: true });
  return file;
}

// The keys heard in 16-bit PCM at 8000 Hz, in order, each once per burst: every 20 ms frame is
// measured at the eight frequencies, and a frame holds a key when one row and one column carry
// most of its energy.
function keysIn(pcm) {
  const N = 160;
  const power = (x, at, hz) => {
    const k = 2 * Math.cos((2 * Math.PI * hz) / 8000);
    let s1 = 0;
    let s2 = 0;
    for (let i = at; i < at + N; i++) {
      const s = x[i] + k * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
  };
  let out = '';
  let last = '';
  for (let at = 0; at + N <= pcm.length; at += N) {
    let energy = 0;
    for (let i = at; i < at + N; i++) energy += pcm[i] * pcm[i];
    let key = '';
    // Quieter than about -40 dB of full scale is silence.
    if (energy / N > 300 * 300) {
      const full = (energy * N) / 2;
      const best = (freqs) => {
        const p = freqs.map((f) => power(pcm, at, f) / full).map((v, i) => [v, i]).sort((a, b) => b[0] - a[0]);
        return p[0][0] > 0.15 && p[1][0] < p[0][0] / 6 ? p[0][1] : -1;
      };
      const r = best(ROWS);
      const c = best(COLS);
      if (r >= 0 && c >= 0) key = KEYS[r][c];
    }
    if (key && key !== last) out += key;
    last = key;
  }
  return out;
}

// 16-bit little-endian PCM from a buffer or a list of them.
function pcmOf(buffers) {
  const all = Buffer.concat([].concat(buffers));
  const out = new Int16Array(all.length >> 1);
  for (let i = 0; i < out.length; i++) out[i] = all.readInt16LE(2 * i);
  return out;
}

function bindable(port, kind) {
  return new Promise((resolve) => {
    if (kind === 'tcp') {
      const s = net.createServer();
      s.once('error', () => resolve(false));
      s.listen(port, '127.0.0.1', () => s.close(() => resolve(true)));
    } else {
      const s = dgram.createSocket('udp4');
      s.once('error', () => { s.close(); resolve(false); });
      s.bind(port, '127.0.0.1', () => s.close(() => resolve(true)));
    }
  });
}

// A port for baresip's SIP: it listens there on UDP and TCP, and for TLS on the next port.
async function freeSIPPort() {
  for (let tries = 0; tries < 100; tries++) {
    const p = await freeUDP();
    if (p < 65535 && await bindable(p, 'tcp') && await bindable(p + 1, 'tcp')) return p;
  }
  throw new Error('no free port for baresip');
}

// A port for baresip's console: it listens there on UDP and TCP, and gives up the console
// (every command then lost) when either is taken.
async function freeConsolePort() {
  for (let tries = 0; tries < 100; tries++) {
    const p = await freeUDP();
    if (await bindable(p, 'tcp')) return p;
  }
  throw new Error('no free port for baresip');
}

class Baresip {
  // Extension `ext` with its SIP password, registered at the worker's program; `mic` is a WAV of
  // 8000 Hz mono sound played as its microphone; `autoAnswer` answers every call by itself.
  constructor(orbalt, { ext, password, mic, autoAnswer = false }) {
    this.orbalt = orbalt;
    this.ext = ext;
    this.password = password;
    this.mic = mic;
    this.autoAnswer = autoAnswer;
    this.dir = fs.mkdtempSync(path.join(orbalt.root, 'baresip-'));
    this.output = '';
  }

  // The ports are free when chosen, but another program may take one before baresip binds it:
  // baresip then gives up (its SIP) or goes on without its console, and starts again on others.
  async start() {
    fs.writeFileSync(path.join(this.dir, 'accounts'), '<sip:' + this.ext + '@127.0.0.1:' + this.orbalt.sipPort + '>;auth_pass=' +
      this.password + ';answermode=' + (this.autoAnswer ? 'auto' : 'manual') + ';regint=600;audio_codecs=PCMU\n');
    for (let attempt = 0; attempt < 5; attempt++) {
      if (await this.startOnce()) return this;
      await this.stop();
    }
    throw new Error('baresip found its ports taken at every start:\n' + this.output);
  }

  // One start on ports chosen now; false when it lost one of them.
  async startOnce() {
    this.sipPort = await freeSIPPort();
    this.cons = await freeConsolePort();
    fs.writeFileSync(path.join(this.dir, 'config'), [
      'poll_method\tepoll',
      'sip_listen\t127.0.0.1:' + this.sipPort,
      'audio_player\taubridge,nowhere',
      'audio_alert\taubridge,nowhere',
      'audio_source\taufile,' + this.mic,
      'ausrc_srate\t8000',
      'auplay_srate\t8000',
      'ausrc_channels\t1',
      'auplay_channels\t1',
      'module_path\t/usr/lib/baresip/modules',
      'module\tg711.so',
      'module\taufile.so',
      'module\taubridge.so',
      'module\tsndfile.so',
      'module\tcons.so',
      'module_app\tmenu.so',
      'module_app\taccount.so',
      'cons_listen\t127.0.0.1:' + this.cons,
      'snd_path\t' + this.dir,
      '',
    ].join('\n'));
    this.output = '';
    this.proc = spawn('baresip', ['-f', this.dir, '-t', '170'], { cwd: this.dir, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    // What a start given up still prints is not this start's.
    const attempt = this.attempts = (this.attempts || 0) + 1;
    const keep = (b) => { if (this.attempts === attempt) this.output += b.toString(); };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    // It binds every port before it says it is ready, or gives up.
    await this.waitFor(/baresip is ready\.|init failed/);
    return !/Address already in use/.test(this.output);
  }

  // Waits until its output matches `re` (a generous deadline: baresip talks to a loaded machine).
  async waitFor(re, limit = 60_000) {
    const end = Date.now() + limit;
    while (!re.test(this.output)) {
      if (Date.now() > end) throw new Error('baresip did not print ' + re + ':\n' + this.output);
      await sleep(100);
    }
  }

  // A console command: "/dial 101", "/accept", "/hangup", "/hold", "/resume".
  command(cmd) {
    return new Promise((resolve, reject) => {
      const s = dgram.createSocket('udp4');
      s.send(cmd + '\n', this.cons, '127.0.0.1', (err) => { s.close(); if (err) reject(err); else resolve(); });
    });
  }

  // What it heard of its current or last call, as 16-bit samples (the dump's sizes are written
  // only when it ends, so the data is read up to the end of the file).
  heard() {
    const name = fs.readdirSync(this.dir).find((n) => n.startsWith('dump-') && n.endsWith('-dec.wav'));
    if (!name) return new Int16Array(0);
    const data = fs.readFileSync(path.join(this.dir, name));
    const at = data.indexOf('data');
    if (at < 0 || data.length < at + 8) return new Int16Array(0);
    return pcmOf(data.subarray(at + 8, at + 8 + ((data.length - at - 8) & ~1)));
  }

  async stop() {
    if (!this.proc) return;
    const proc = this.proc;
    this.proc = null;
    proc.kill('SIGKILL');
    await this.exited;
  }
}

module.exports = { Baresip, keyTones, keysIn, pcmOf };
