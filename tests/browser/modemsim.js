// The modem simulator as a separate process: it lays out dev/ and sys/ under its own folder, which
// the program then takes as its device and sysfs roots, and takes one operation per line.
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const { SOURCE } = require('./fixtures');

const PROGRAM = process.env.ORBALT_MODEMSIM || path.join(SOURCE, 'build', 'test', 'tests', 'modemsim', 'modemsim');

class ModemSim {
  // `count` modems under a new folder inside the worker's folder.
  static async start(orbalt, count = 1) {
    const sim = new ModemSim(fs.mkdtempSync(path.join(orbalt.root, 'modems-')), count);
    const first = await sim.next();
    if (!first.startsWith('ok ')) throw new Error('modemsim: ' + first + '\n' + sim.output);
    return sim;
  }

  constructor(folder, count) {
    this.folder = folder;
    this.output = '';
    this.lines = [];
    this.waiting = [];
    this.proc = spawn(PROGRAM, [folder, String(count)], { stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code) => resolve(code)));
    this.exited.then(() => { for (const w of this.waiting.splice(0)) w.reject(new Error('modemsim ended:\n' + this.output)); });
    let partial = '';
    this.proc.stdout.on('data', (b) => {
      partial += b.toString();
      for (let at = partial.indexOf('\n'); at >= 0; at = partial.indexOf('\n')) {
        const line = partial.slice(0, at);
        partial = partial.slice(at + 1);
        this.output += line + '\n';
        const w = this.waiting.shift();
        if (w) w.resolve(line);
        else this.lines.push(line);
      }
    });
    this.proc.stderr.on('data', (b) => { this.output += b.toString(); });
  }

  next() {
    if (this.lines.length) return Promise.resolve(this.lines.shift());
    return new Promise((resolve, reject) => this.waiting.push({ resolve, reject }));
  }

  // One operation; its answer must be "ok" (and what follows it).
  async run(op) {
    this.proc.stdin.write(op + '\n');
    const answer = await this.next();
    if (!answer.startsWith('ok')) throw new Error('modemsim ' + op + ': ' + answer);
    return answer.slice(2).trim();
  }

  async stop() {
    if (this.proc.exitCode === null) {
      this.proc.stdin.end('quit\n');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 30_000);
      await this.exited;
      clearTimeout(timer);
    }
  }
}

// A USSD reply in UCS-2, as networks send Cyrillic.
function ucs2(text) {
  const le = Buffer.from(text, 'utf16le');
  for (let i = 0; i + 1 < le.length; i += 2) [le[i], le[i + 1]] = [le[i + 1], le[i]];
  return le.toString('hex').toUpperCase();
}

// An SMS-DELIVER PDU without a service centre from an international number, in the GSM alphabet
// (plain Latin letters only).
function deliverPDU(number, text) {
  const digits = number.replace(/^\+/, '');
  const swapped = (digits.length % 2 ? digits + 'F' : digits).match(/../g).map((x) => x[1] + x[0]).join('');
  let bits = 0, acc = 0, out = '';
  for (const ch of text) {
    acc |= ch.charCodeAt(0) << bits;
    bits += 7;
    while (bits >= 8) { out += (acc & 0xff).toString(16).padStart(2, '0'); acc >>= 8; bits -= 8; }
  }
  if (bits > 0) out += (acc & 0xff).toString(16).padStart(2, '0');
  return ('00' + '04' + digits.length.toString(16).padStart(2, '0') + '91' + swapped + '00' + '00' + '62217101000000' +
    text.length.toString(16).padStart(2, '0') + out).toUpperCase();
}

module.exports = { ModemSim, ucs2, deliverPDU };
