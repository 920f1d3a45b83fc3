// Times the fixture's 20 edits with jsonc-parser (modify + applyEdits, one
// edit after the other on the growing text) and checks that the result reads
// as the same value as patch_json's.
'use strict';
const fs = require('fs');
const path = require('path');
const { modify, applyEdits, parse } = require('jsonc-parser');

const dir = process.argv[2];
const text = fs.readFileSync(path.join(dir, 'claude.json'), 'utf8');
const edits = JSON.parse(fs.readFileSync(path.join(dir, 'edits.json'), 'utf8'));
const ours = fs.readFileSync(path.join(dir, 'patched.json'), 'utf8');
const options = { formattingOptions: { insertSpaces: true, tabSize: 2, eol: '\n' } };

function run() {
  let t = text;
  for (const e of edits) t = applyEdits(t, modify(t, e.path, 'value' in e ? e.value : undefined, options));
  return t;
}

// Key order differs between the two writers; compare values.
function canonical(v) {
  if (Array.isArray(v)) return v.map(canonical);
  if (v && typeof v === 'object') {
    const out = {};
    for (const k of Object.keys(v).sort()) out[k] = canonical(v[k]);
    return out;
  }
  return v;
}

const result = run();
const same = JSON.stringify(canonical(parse(result))) === JSON.stringify(canonical(JSON.parse(ours)));
if (!same) {
  console.error('jsonc-parser and patch_json disagree on the result');
  process.exit(1);
}
for (let i = 0; i < 3; i++) run();
const times = [];
for (let i = 0; i < 15; i++) {
  const t0 = process.hrtime.bigint();
  run();
  times.push(Number(process.hrtime.bigint() - t0) / 1e6);
}
times.sort((a, b) => a - b);
console.log(JSON.stringify({ median_ms: times[7], min_ms: times[0], bytes: text.length }));
