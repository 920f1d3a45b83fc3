import { postStream } from '../api/stream';
import { setState } from '../api/state';
import { applyFrame, type InstallRun } from './install';
import type { RunMetric } from './optimize';

// The built-in PC operations, in the order the Operations screen lists them.
// "safe" ones only read or tidy disposable files; "config" ones change a
// tool's files or settings, behind a restore point where they write.
export type OpRisk = 'safe' | 'config';

export interface OpEntry {
  id: string;
  risk: OpRisk;
}

export const OPERATIONS: readonly OpEntry[] = [
  { id: 'inspect_pc_health', risk: 'safe' },
  { id: 'clean_pc_cache', risk: 'safe' },
  { id: 'scan_ai_usage_report', risk: 'safe' },
  { id: 'heal_network_proxy', risk: 'config' },
  { id: 'install_ai_app', risk: 'config' },
  { id: 'configure_ai_app', risk: 'config' },
  { id: 'switch_provider_profile', risk: 'config' },
  { id: 'manage_mcp_servers', risk: 'config' },
  { id: 'upgrade_optimize_tool', risk: 'config' },
  { id: 'connect_claude_desktop', risk: 'safe' },
];

// An operation's run: the install run's steps, log and outcome, plus the
// latest value of each metric the operation reports (disk, freed space...).
export interface OpRun extends InstallRun {
  metrics: RunMetric[];
}

export function withMetric(run: OpRun, data: unknown): OpRun {
  const d = (data && typeof data === 'object' ? data : {}) as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === 'string' ? v : '');
  const metric = { key: text(d.key), label: text(d.label), value: text(d.value) };
  return { ...run, metrics: [...run.metrics.filter((m) => m.key !== metric.key), metric] };
}

// Runs one operation (with its default parameters unless given) through POST
// /api/ops/stream and reports the run after every frame.
export async function runOperation(
  opId: string,
  lang: string,
  update: (r: OpRun) => void,
  params: Record<string, unknown> = {},
): Promise<void> {
  let run: OpRun = { appId: opId, phase: 'running', steps: [], logs: [], error: null, elapsed_ms: 0, metrics: [] };
  update(run);
  try {
    await postStream('/api/ops/stream', { op_id: opId, params, lang }, (f) => {
      run = { ...run, ...applyFrame(run, f, setState) };
      if (f.event === 'metric') run = withMetric(run, f.data);
      update(run);
    });
    if (run.phase === 'running') run = { ...run, phase: 'failed', error: run.error ?? '' };
  } catch (e) {
    run = { ...run, phase: 'failed', error: (e as Error).message || String(e) };
  }
  if (run.phase === 'failed') {
    const reported = run.steps.some((s) => s.status === 'error');
    run = {
      ...run,
      steps: run.steps.map((s) => (s.status === 'running' ? { ...s, status: reported ? 'stopped' : 'error' } : s)),
    };
  }
  update(run);
}

// The runs of this page, kept outside the screen so that a run goes on
// showing when the user switches tabs or the window changes its layout.
let runs: Readonly<Record<string, OpRun>> = {};
const listeners = new Set<() => void>();

export function subscribeRuns(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function currentRuns(): Readonly<Record<string, OpRun>> {
  return runs;
}

export function startOperation(opId: string, lang: string, params: Record<string, unknown> = {}): void {
  void runOperation(
    opId,
    lang,
    (run) => {
      runs = { ...runs, [opId]: run };
      for (const l of listeners) l();
    },
    params,
  );
}
