import { apiFetch } from '../api/client';
import { FrameParser, type StreamFrame } from '../api/stream';
import { applyAgentFrame, TOOL_TRACE, type AgentCall } from './agent';

// One answer of the assistant as the Ask tab follows it, built from the
// frames of POST /api/tiko/ask/stream.
export interface TraceStep {
  id: string;
  status: string;
  label: string;
  detail: string;
}

export interface KbHit {
  doc_id: string;
  slug?: string;
  title: string;
  description?: string;
  quick_answer?: string;
  config_rows?: { label: string; value: string }[];
}

export interface SuggestedOp {
  op_id: string;
  label: string;
  summary: string;
  params: unknown;
  risk: string;
}

export interface Answer {
  phase: 'streaming' | 'done' | 'failed';
  text: string;
  action: string;
  source: string;
  steps: TraceStep[];
  hits: KbHit[];
  ops: SuggestedOp[];
  loginMessage: string | null;
  error: string | null;
  // The tool calls of an agent turn, in the order they first showed up.
  calls: AgentCall[];
}

export function newAnswer(): Answer {
  return {
    phase: 'streaming',
    text: '',
    action: '',
    source: '',
    steps: [],
    hits: [],
    ops: [],
    loginMessage: null,
    error: null,
    calls: [],
  };
}

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};

function hitsOf(v: unknown): KbHit[] {
  if (!Array.isArray(v)) return [];
  return v
    .map(obj)
    .filter((h) => typeof h.doc_id === 'string' && typeof h.title === 'string')
    .map((h) => ({
      doc_id: str(h.doc_id),
      slug: str(h.slug),
      title: str(h.title),
      description: str(h.description),
      quick_answer: str(h.quick_answer),
      config_rows: (Array.isArray(h.config_rows) ? h.config_rows : [])
        .map(obj)
        .map((r) => ({ label: str(r.label), value: str(r.value) })),
    }));
}

function opsOf(v: unknown): SuggestedOp[] {
  if (!Array.isArray(v)) return [];
  return v
    .map(obj)
    .filter((o) => typeof o.op_id === 'string' && typeof o.label === 'string')
    .map((o) => ({
      op_id: str(o.op_id),
      label: str(o.label),
      summary: str(o.summary),
      params: o.params ?? null,
      risk: str(o.risk) || 'safe',
    }));
}

// The answer after one more frame.
export function applyAskFrame(a: Answer, f: StreamFrame): Answer {
  const d = obj(f.data);
  switch (f.event) {
    case 'confirm_request':
    case 'confirm_resolved':
    case 'op_progress':
    case 'op_result':
      return { ...a, calls: applyAgentFrame(a.calls, f) };
    case 'trace': {
      if (str(d.id).startsWith(TOOL_TRACE)) return { ...a, calls: applyAgentFrame(a.calls, f) };
      const step = { id: str(d.id), status: str(d.status), label: str(d.label), detail: str(d.detail) };
      if (!step.id) return a;
      const steps = a.steps.some((s) => s.id === step.id)
        ? a.steps.map((s) => (s.id === step.id ? step : s))
        : [...a.steps, step];
      return { ...a, steps };
    }
    case 'delta':
      return { ...a, text: a.text + str(d.text) };
    case 'done': {
      const action = str(d.action);
      const reply = str(d.reply);
      return {
        ...a,
        phase: 'done',
        text: reply || a.text,
        action,
        source: str(d.source),
        hits: hitsOf(d.kb_hits),
        ops: opsOf(d.suggested_ops),
        loginMessage: action === 'require_login' ? reply : null,
      };
    }
    default:
      return a;
  }
}

export interface AskRequest {
  prompt: string;
  lang: string;
  thread_id: string;
  history: { role: string; content: string }[];
}

// Streams one answer; `update` sees every new state of it.
export async function askStream(req: AskRequest, update: (f: (a: Answer) => Answer) => void): Promise<void> {
  let res: Response;
  try {
    res = await apiFetch('/api/tiko/ask/stream', { method: 'POST', body: JSON.stringify(req) });
  } catch (e) {
    update((a) => ({ ...a, phase: 'failed', error: String(e) }));
    return;
  }
  if (res.status === 401) {
    const body = obj(await res.json().catch(() => ({})));
    if (body.code === 'LOGIN_REQUIRED') {
      update((a) => ({ ...a, phase: 'done', action: 'require_login', loginMessage: str(body.message) }));
      return;
    }
  }
  if (!res.ok || !res.body) {
    const text = (await res.text().catch(() => '')).trim();
    update((a) => ({ ...a, phase: 'failed', error: text || `HTTP ${res.status}` }));
    return;
  }
  const reader = res.body.pipeThrough(new TextDecoderStream()).getReader();
  const parser = new FrameParser();
  let finished = false;
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      for (const f of parser.push(value)) {
        if (f.event === 'done') finished = true;
        update((a) => applyAskFrame(a, f));
      }
    }
  } catch (e) {
    update((a) => ({ ...a, phase: 'failed', error: String(e) }));
    return;
  }
  if (!finished) update((a) => (a.phase === 'streaming' ? { ...a, phase: 'failed', error: 'stream ended early' } : a));
}
