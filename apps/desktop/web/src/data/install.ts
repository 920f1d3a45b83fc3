import { postStream, type StreamFrame } from '../api/stream';
import { setState, type DesktopState } from '../api/state';

// One install as the Apps screen follows it, built from the frames of the
// install stream.
export interface RunStep {
  id: string;
  label: string;
  status: string;
  detail: string;
  elapsed_ms: number | null;
}

export interface RunLog {
  line: string;
  level: string;
  elapsed_ms: number;
}

// The outcome a "done" frame carries.
export interface RunOutcome {
  ok: boolean;
  title: string;
  summary: string;
  details: string[];
  snapshot_id: string | null;
}

export interface InstallRun {
  appId: string;
  phase: 'running' | 'done' | 'failed';
  steps: RunStep[];
  logs: RunLog[];
  error: string | null;
  elapsed_ms: number;
  // What "init" announced and "done" reported; empty until they arrive.
  title?: string;
  targets?: string[];
  outcome?: RunOutcome;
}

const STEP_IDS = ['verify_env', 'snapshot', 'install_pkg', 'write_config', 'verify_health'];

export function newRun(appId: string): InstallRun {
  return {
    appId,
    phase: 'running',
    steps: STEP_IDS.map((id, i) => ({
      id,
      label: '',
      status: i === 0 ? 'running' : 'pending',
      detail: '',
      elapsed_ms: null,
    })),
    logs: [],
    error: null,
    elapsed_ms: 0,
  };
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

// The run after one more frame; the state that a "done" frame carries is
// handed to onState.
export function applyFrame(run: InstallRun, f: StreamFrame, onState: (s: DesktopState) => void): InstallRun {
  const d = (f.data && typeof f.data === 'object' ? f.data : {}) as Record<string, unknown>;
  const elapsed = num(d.elapsed_ms) ?? run.elapsed_ms;
  switch (f.event) {
    case 'init': {
      if (!Array.isArray(d.steps)) return run;
      const steps = (d.steps as Record<string, unknown>[])
        .filter((s) => typeof s?.id === 'string')
        .map((s) => ({
          id: s.id as string,
          label: text(s.label),
          status: text(s.status) || 'pending',
          detail: '',
          elapsed_ms: null,
        }));
      const targets = Array.isArray(d.target_files)
        ? d.target_files.filter((x): x is string => typeof x === 'string')
        : [];
      return { ...run, steps, title: text(d.title), targets };
    }
    case 'step': {
      const id = text(d.step_id);
      if (!id) return run;
      const status = text(d.status);
      const step = { status, detail: text(d.detail), elapsed_ms: num(d.elapsed_ms) };
      const known = run.steps.some((s) => s.id === id);
      const steps = known
        ? run.steps.map((s) => (s.id === id ? { ...s, ...step, detail: step.detail || s.detail } : s))
        : [...run.steps, { id, label: '', ...step }];
      const error = status === 'error' ? step.detail || run.error : run.error;
      return { ...run, steps, error, elapsed_ms: elapsed };
    }
    case 'log':
      return {
        ...run,
        logs: [...run.logs, { line: text(d.line), level: text(d.level) || 'cmd', elapsed_ms: elapsed }],
        elapsed_ms: elapsed,
      };
    case 'done': {
      const outcome = (d.outcome && typeof d.outcome === 'object' ? d.outcome : {}) as Record<string, unknown>;
      if (d.state && typeof d.state === 'object') onState(d.state as DesktopState);
      const reported: RunOutcome = {
        ok: outcome.ok === true,
        title: text(outcome.title),
        summary: text(outcome.summary),
        details: Array.isArray(outcome.details)
          ? outcome.details.filter((x): x is string => typeof x === 'string')
          : [],
        snapshot_id: typeof outcome.snapshot_id === 'string' ? outcome.snapshot_id : null,
      };
      if (reported.ok) return { ...run, phase: 'done', outcome: reported, elapsed_ms: elapsed };
      return {
        ...run,
        phase: 'failed',
        outcome: reported,
        error: run.error || reported.summary || null,
        elapsed_ms: elapsed,
      };
    }
    default:
      return run;
  }
}

export async function runInstall(appId: string, lang: string, update: (r: InstallRun) => void): Promise<void> {
  let run = newRun(appId);
  update(run);
  const path = `/api/apps/${encodeURIComponent(appId)}/install/stream?lang=${encodeURIComponent(lang)}`;
  try {
    await postStream(path, undefined, (f) => {
      run = applyFrame(run, f, setState);
      update(run);
    });
    if (run.phase === 'running') run = { ...run, phase: 'failed', error: run.error ?? '' };
  } catch (e) {
    run = { ...run, phase: 'failed', error: (e as Error).message || String(e) };
  }
  // A step still shown as running when the run ended did not finish: it is
  // the failure itself when no step reported one (the stream broke off).
  if (run.phase === 'failed') {
    const reported = run.steps.some((s) => s.status === 'error');
    const left = reported ? 'stopped' : 'error';
    run = { ...run, steps: run.steps.map((s) => (s.status === 'running' ? { ...s, status: left } : s)) };
  }
  update(run);
}
