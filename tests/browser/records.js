// Records laid into a data folder before the program starts, as the program writes them: one
// JSON line per record in the month file of its own local time.
const p2 = (n) => String(n).padStart(2, '0');
const ZERO = '0001-01-01T00:00:00Z';

// A time as the program writes it: local, with its offset.
function localTime(d) {
  const off = -d.getTimezoneOffset();
  const a = Math.abs(off);
  return d.getFullYear() + '-' + p2(d.getMonth() + 1) + '-' + p2(d.getDate()) + 'T' + p2(d.getHours()) + ':' + p2(d.getMinutes()) + ':' +
    p2(d.getSeconds()) + (off >= 0 ? '+' : '-') + p2(Math.floor(a / 60)) + ':' + p2(a % 60);
}
function monthFile(folder, d) { return folder + '/' + d.getFullYear() + '-' + p2(d.getMonth() + 1) + '.jsonl'; }

// The files of `records` under `folder`, keyed by path, each record's month from `timeKey`.
function jsonl(folder, records, timeKey) {
  const files = {};
  for (const r of records) {
    const f = monthFile(folder, new Date(r[timeKey]));
    files[f] = (files[f] || '') + JSON.stringify(r) + '\n';
  }
  return files;
}

module.exports = { p2, ZERO, localTime, monthFile, jsonl };
