import type { TFunction } from 'i18next';
import i18next from 'i18next';

// The server writes many of its texts in Chinese, English and Russian only,
// and some as developer notes. The page shows its own words for the texts it
// knows, found by what the server sends with them (an operation's step id, a
// health row's id, the form of a restore point's summary...), and the
// server's text for the rest.

const known = (key: string) => i18next.exists(key);

function tr(t: TFunction, key: string, values?: Record<string, unknown>): string | null {
  const full = `serverText.${key}`;
  return known(full) ? String(t(full, values)) : null;
}

// A step of a PC operation (or of an app install, which has no op id).
export function opStepLabel(t: TFunction, opId: string | null, stepId: string): string | null {
  if (opId) {
    const own = tr(t, `opSteps.${opId}.${stepId}`);
    if (own) return own;
  }
  // An install's steps, which the Apps screen names too.
  return known(`run.steps.${stepId}`) ? String(t(`run.steps.${stepId}`)) : null;
}

// The title of an operation that reached its goal; a failed one keeps the
// server's words, which say why.
export function opDoneTitle(t: TFunction, opId: string, serverTitle: string): string | null {
  // The usage scan names its window ("30-Day ...", "近 30 天...").
  const days = /\d+/.exec(serverTitle)?.[0] ?? '30';
  return tr(t, `opDone.${opId}`, { days });
}

// ---- Relay check rows ------------------------------------------------------

export interface ServerRow {
  id: string;
  status: string;
  title_en: string;
  detail_en: string;
}

const ROW_FORMS: [RegExp, string][] = [
  [/^Checking whether a tool config points at a stopped local proxy/, 'dead-proxy.pending'],
  [/^(?<count>\d+) tool config\(s\) point at a local proxy that is not running \((?<ports>[^)]*)\)/, 'dead-proxy.dead'],
  [/^A local proxy is running \((?<ports>[^)]*)\); nothing was changed\.$/, 'dead-proxy.live'],
  [/^No tool config points at a stopped local proxy\.$/, 'dead-proxy.none'],
  [
    /^Saved a restore point, then pointed (?<count>\d+) tool config\(s\) that used a stopped local proxy at the local Tolvane gateway\.$/,
    'dead-proxy.healed',
  ],
  [/^Nothing to fix: no tool config was changed\.$/, 'dead-proxy.nothing'],
  [
    /^(?<count>\d+) tool config\(s\) still point at a stopped local proxy \((?<ports>[^)]*)\) and were left unchanged/,
    'dead-proxy.left',
  ],
];

export function doctorRowTitle(t: TFunction, row: ServerRow): string | null {
  const port = /127\.0\.0\.1:(\d+)/.exec(row.title_en)?.[1] ?? '';
  return tr(t, `doctor.${row.id}.title`, { port });
}

export function doctorRowDetail(t: TFunction, row: ServerRow): string | null {
  if (row.id === 'dead-proxy') {
    for (const [re, key] of ROW_FORMS) {
      const m = re.exec(row.detail_en);
      if (m) return tr(t, `doctor.${key}`, m.groups);
    }
    return null;
  }
  const port = /127\.0\.0\.1:(\d+)/.exec(row.detail_en)?.[1] ?? '';
  return tr(t, `doctor.${row.id}.${row.status}`, { port });
}

// ---- Tools table -------------------------------------------------------------

// A value of the audit's table: a whole phrase, or a figure with a note in
// brackets ("400,000 (default cap)"). The figure stays as it is.
const AUDIT_WORDS: Record<string, string> = {
  removed: 'removed',
  default: 'default',
  'unset / profile-scoped': 'unsetProfile',
  'unset (no config file)': 'unsetNoFile',
  'medium / unset': 'mediumUnset',
};
const AUDIT_NOTES: Record<string, string> = {
  'default cap': 'defaultCap',
  '1M full window': 'fullWindow',
  Tolvane: 'byTolvane',
  '50% early cut': 'earlyCut',
  '850K usable': 'usable850',
  default: 'default',
  'root TOML': 'rootToml',
  'Tolvane leftovers': 'leftovers',
};

export function auditText(t: TFunction, value: string): string | null {
  const word = AUDIT_WORDS[value.trim()];
  if (word) return tr(t, `audit.${word}`);
  const m = /^(.*\S)\s+\(([^()]+)\)$/.exec(value.trim());
  const note = m ? AUDIT_NOTES[m[2]] : undefined;
  if (!m || !note) return null;
  const own = tr(t, `audit.${note}`);
  return own ? `${m[1]} (${own})` : null;
}

// ---- Restore points ------------------------------------------------------------

// The tool optimiser names its restore point "<tool> Upgrade & Config
// Optimization Complete", in the language of the run.
const OPTIMIZE_TITLES = [
  /^(?<name>.+) Upgrade & Config Optimization Complete$/,
  /^(?<name>.+) 升级与配置优化完成$/,
  /^(?<name>.+) 升級與設定優化完成$/,
  /^(?<name>.+) のアップデートと設定最適化が完了$/,
  /^(?<name>.+) 업그레이드 및 설정 최적화 완료$/,
  /^Обновление и оптимизация (?<name>.+) завершены$/,
];

export interface RestorePointText {
  // What the point belongs to, when the target is not a catalogue id.
  name: string | null;
  summary: string | null;
}

export function restorePointText(
  t: TFunction,
  point: { target: string; summary: string },
  titleOf: (id: string) => string | null,
): RestorePointText {
  const named = titleOf(point.target);
  const preset = /^Applied .*preset (\S+) \(\d+ actions/.exec(point.summary);
  if (preset)
    return { name: null, summary: tr(t, 'restore.preset', { name: named ?? titleOf(preset[1]) ?? preset[1] }) };
  if (/ Phase 1 \+ Phase 2 calibrated/.test(point.summary))
    return { name: null, summary: tr(t, 'restore.install', { name: named ?? point.target }) };
  if (/ Phase 1 .*calibration/.test(point.summary))
    return { name: null, summary: tr(t, 'restore.calibrate', { name: named ?? point.target }) };
  if (point.target === 'legacy-migration') return { name: null, summary: tr(t, 'restore.legacy') };
  for (const re of OPTIMIZE_TITLES) {
    const m = re.exec(point.target);
    if (m?.groups) return { name: m.groups.name, summary: tr(t, 'restore.optimize', { name: m.groups.name }) };
  }
  if (/^Rolled back/i.test(point.summary))
    return { name: null, summary: tr(t, 'restore.rollback', { name: named ?? point.target }) };
  return { name: null, summary: null };
}

// ---- Ask -------------------------------------------------------------------------

// The local answer that quotes the best guide opens with one of these (the
// server has it in three languages); the page writes it again in its own.
const KB_OPENINGS = [
  '已为你从 Tolvane 教程知识库命中权威指南：',
  'Нашёл официальное руководство Tolvane: ',
  'Found the official Tolvane setup guide for you: ',
];

export function kbReplyText(
  t: TFunction,
  reply: string,
  hit: { title: string; quick_answer?: string; config_rows?: { label: string; value: string }[] } | undefined,
): string | null {
  if (!hit || !KB_OPENINGS.some((o) => reply.startsWith(o))) return null;
  const rows = (hit.config_rows ?? []).slice(0, 3).map((r) => `• ${r.label}: \`${r.value}\``);
  const parts = [`${t('serverText.kbReply.opening')} **${hit.title}**`, hit.quick_answer ?? ''];
  if (rows.length) parts.push(`${t('serverText.kbReply.rows')}\n${rows.join('\n')}`);
  parts.push(String(t('serverText.kbReply.closing')));
  return parts.filter(Boolean).join('\n\n');
}

// A suggested operation for one app or tool, named with the app's title
// rather than its id.
export function suggestedOpLabel(
  t: TFunction,
  opId: string,
  params: unknown,
  titleOf: (id: string) => string | null,
): string | null {
  const p = (params && typeof params === 'object' ? params : {}) as Record<string, unknown>;
  const id = [p.app_id, p.tool_id, p.id].find((v): v is string => typeof v === 'string' && v !== '');
  if (!id) return null;
  return tr(t, `opSuggest.${opId}`, { name: titleOf(id) ?? id });
}
