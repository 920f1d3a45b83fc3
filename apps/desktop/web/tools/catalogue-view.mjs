// Writes what the UI shows of the catalogue (ids, texts, categories and the
// files and settings each entry changes) from the same catalogue.json the
// build signs, so the screens never carry a list of their own.
//   node catalogue-view.mjs <catalogue.json> <out.json>
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';

const [source, out] = process.argv.slice(2);
if (!source || !out) throw new Error('usage: catalogue-view.mjs <catalogue.json> <out.json>');
const catalogue = JSON.parse(readFileSync(source, 'utf8'));

const FILE_ACTIONS = new Set(['patch_jsonc', 'patch_toml', 'patch_yaml', 'write_template_file']);

function texts(value, what) {
  if (!value || typeof value !== 'object' || typeof value.en !== 'string') throw new Error(`${what}: no English text`);
  return Object.fromEntries(Object.entries(value).filter(([, v]) => typeof v === 'string'));
}

const SYSTEMS = ['linux', 'macos', 'windows'];

// Per file, in first-touched order, as one system runs the entry (actions
// meant for other systems left out, an action's Linux location on Linux):
// the settings written (JSON pointers without the leading slash, TOML
// dotted keys, YAML paths) or, for a template, that the file itself is written.
function changes(actions, os) {
  const files = new Map();
  for (const a of actions ?? []) {
    if (!FILE_ACTIONS.has(a.type) || typeof a.path !== 'string') continue;
    if (Array.isArray(a.os) && !a.os.includes(os)) continue;
    const path = os === 'linux' && typeof a.linux_path === 'string' ? a.linux_path : a.path;
    const entry = files.get(path) ?? { path, keys: [], template: false };
    files.set(path, entry);
    if (a.type === 'write_template_file') entry.template = true;
    for (const p of a.patches ?? []) {
      const key = p.pointer?.replace(/^\//, '').replaceAll('/', '.') ?? p.dotted_key ?? p.path ?? p.key;
      if (typeof key === 'string' && key && !entry.keys.includes(key)) entry.keys.push(key);
    }
  }
  return [...files.values()];
}

function entry(e, kind) {
  if (typeof e.id !== 'string' || !e.id) throw new Error(`${kind} without an id`);
  const base = {
    id: e.id,
    title: texts(e.title, e.id),
    summary: texts(e.summary, e.id),
    category: String(e.category ?? ''),
    featured: Boolean(e.featured),
    supported_os: Array.isArray(e.supported_os) ? e.supported_os : [],
    changes: Object.fromEntries(SYSTEMS.map((os) => [os, changes(e.actions, os)])),
  };
  if (kind === 'preset') base.target_apps = Array.isArray(e.target_apps) ? e.target_apps : [];
  return base;
}

const view = {
  apps: (catalogue.apps ?? []).map((e) => entry(e, 'app')),
  presets: (catalogue.presets ?? []).map((e) => entry(e, 'preset')),
};
if (view.apps.length === 0) throw new Error('the catalogue lists no app');
mkdirSync(dirname(out), { recursive: true });
writeFileSync(out, JSON.stringify(view));
