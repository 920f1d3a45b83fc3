import { postStream } from '../api/stream';
import { setState } from '../api/state';
import { applyFrame, type InstallRun } from './install';

// One upgrade-and-optimize run as a tool card follows it: the install run's
// steps and log, plus the metrics and the outcome of the done frame.
export interface RunMetric {
  key: string;
  label: string;
  value: string;
}

export interface OptimizeRun extends InstallRun {
  metrics: RunMetric[];
  summary: string;
  snapshotId: string | null;
  // The server answered that a run of this tool (or of all tools) is going on.
  busy: boolean;
}

const STEP_IDS = ['detect', 'snapshot', 'upgrade', 'optimize'];

export function newOptimizeRun(toolId: string): OptimizeRun {
  return {
    appId: toolId,
    phase: 'running',
    steps: STEP_IDS.map((id) => ({ id, label: '', status: 'pending', detail: '', elapsed_ms: null })),
    logs: [],
    error: null,
    elapsed_ms: 0,
    metrics: [],
    summary: '',
    snapshotId: null,
    busy: false,
  };
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The message of a busy refusal, or null for any other failure text.
export function busyMessage(errorText: string): string | null {
  try {
    const body = JSON.parse(errorText) as Record<string, unknown>;
    return body?.code === 'OPTIMIZER_BUSY' ? text(body.message) : null;
  } catch {
    return null;
  }
}

export async function runOptimize(
  toolId: string,
  lang: string,
  update: (r: OptimizeRun) => void,
  onAudit: (audit: unknown) => void,
): Promise<void> {
  let run = newOptimizeRun(toolId);
  update(run);
  try {
    await postStream(
      '/api/tools/upgrade-optimize/stream',
      { tool_id: toolId, mode: 'upgrade_and_optimize', lang },
      (f) => {
        const d = (f.data && typeof f.data === 'object' ? f.data : {}) as Record<string, unknown>;
        const next = applyFrame(run, f, setState);
        run = { ...run, ...next };
        if (f.event === 'metric') {
          const metric = { key: text(d.key), label: text(d.label), value: text(d.value) };
          run = { ...run, metrics: [...run.metrics.filter((m) => m.key !== metric.key), metric] };
        } else if (f.event === 'done') {
          const outcome = (d.outcome && typeof d.outcome === 'object' ? d.outcome : {}) as Record<string, unknown>;
          run = { ...run, summary: text(outcome.summary), snapshotId: text(outcome.snapshot_id) || null };
          if (d.audit && typeof d.audit === 'object') onAudit(d.audit);
        }
        update(run);
      },
    );
    if (run.phase === 'running') run = { ...run, phase: 'failed', error: run.error ?? '' };
  } catch (e) {
    const message = (e as Error).message || String(e);
    const busy = busyMessage(message);
    run = { ...run, phase: 'failed', busy: busy !== null, error: busy ?? message };
  }
  if (run.phase === 'failed') {
    run = { ...run, steps: run.steps.map((s) => (s.status === 'running' ? { ...s, status: 'stopped' } : s)) };
  }
  update(run);
}
