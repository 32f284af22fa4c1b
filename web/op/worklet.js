// The workplace's call sound at the exchange's rate: the microphone brought down to 8000 Hz in
// 20 ms frames of 16-bit PCM, and the far end's frames played back at the context's own rate.
'use strict';

var RATE = 8000;
var FRAME = 160; // 20 ms at 8000 Hz

// The microphone: every output sample is the mean of the input samples since the previous one
// (a box filter), and the accumulator carries the fraction of a ratio that is not a whole
// number, so that 44.1 kHz gives runs of 5 and 6 samples that average out to the true rate.
class OrbCapture extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ratio = sampleRate / RATE;
    this.sum = 0;
    this.count = 0;
    this.acc = 0;
    this.frame = new Int16Array(FRAME);
    this.n = 0;
    this.peak = 0;
  }

  process(inputs) {
    var ch = inputs[0] && inputs[0][0];
    if (!ch) return true;
    for (var i = 0; i < ch.length; i++) {
      this.sum += ch[i];
      this.count++;
      this.acc += 1;
      if (this.acc < this.ratio) continue;
      this.acc -= this.ratio;
      var v = this.sum / this.count;
      this.sum = 0;
      this.count = 0;
      if (v > 1) v = 1;
      else if (v < -1) v = -1;
      var a = Math.abs(v);
      if (a > this.peak) this.peak = a;
      this.frame[this.n++] = Math.trunc(v * 32767);
      if (this.n === FRAME) {
        var buf = this.frame.buffer;
        this.port.postMessage({ pcm: buf, level: this.peak }, [buf]);
        this.frame = new Int16Array(FRAME);
        this.n = 0;
        this.peak = 0;
      }
    }
    return true;
  }
}

var RING = 16000;      // 2 s
var START = 480;       // 60 ms waiting before playing starts, at first and after an underrun
var BEHIND = 3200;     // 400 ms: more than this waiting is a delay the caller would hear
var KEEP = 960;        // 120 ms: what is left of it

// The far end: frames go into a ring and are read at 8000 / rate samples per output sample with
// linear interpolation; a late burst never builds up more than 400 ms of delay.
class OrbPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.ring = new Float32Array(RING);
    this.w = 0;
    this.r = 0;
    this.step = RATE / sampleRate;
    this.playing = false;
    var self = this;
    this.port.onmessage = function (e) { self.take(e.data); };
  }

  take(d) {
    if (d === 'clear') {
      this.w = 0;
      this.r = 0;
      this.playing = false;
      return;
    }
    var s;
    if (d instanceof ArrayBuffer) s = new Int16Array(d, 0, d.byteLength >> 1);
    else if (ArrayBuffer.isView(d)) s = new Int16Array(d.buffer, d.byteOffset, d.byteLength >> 1);
    else return;
    for (var i = 0; i < s.length; i++) {
      this.ring[this.w % RING] = s[i] / 32768;
      this.w++;
    }
    if (this.w - this.r > BEHIND) this.r = this.w - KEEP;
  }

  process(inputs, outputs) {
    var out = outputs[0];
    var ch = out && out[0];
    if (!ch) return true;
    for (var i = 0; i < ch.length; i++) {
      var waiting = this.w - this.r;
      if (!this.playing && waiting >= START) this.playing = true;
      if (this.playing && waiting >= 2) {
        var at = Math.floor(this.r);
        var f = this.r - at;
        var a = this.ring[at % RING];
        var b = this.ring[(at + 1) % RING];
        ch[i] = a + (b - a) * f;
        this.r += this.step;
      } else {
        ch[i] = 0;
        this.playing = false;
      }
    }
    for (var c = 1; c < out.length; c++) out[c].set(ch);
    return true;
  }
}

registerProcessor('orb-capture', OrbCapture);
registerProcessor('orb-player', OrbPlayer);
