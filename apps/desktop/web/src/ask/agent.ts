import type { StreamFrame } from '../api/stream';
import { applyFrame } from '../data/install';
import { withMetric, type OpRun } from '../data/ops';

// What the assistant does on this computer during one answer, call by call,
// built from the agent frames of the ask stream: the activity line of each
// tool call, the confirm card of a call that waits for the user, the progress
// of an approved PC operation and the result of an approved change.

export interface Activity {
  status: string;
  tool: string;
  target: string;
  elapsed_ms: number;
  summary: string | null;
}

export type CardDetails =
  | { type: 'files'; paths: string[]; grant_folder: string | null }
  | { type: 'diff'; path: string; diff: string }
  | { type: 'command'; display: string }
  | { type: 'op'; op_id: string; params: unknown }
  | { type: 'net_host'; host: string; port: number | null }
  | { type: 'other' };

export interface ConfirmCard {
  call_id: string;
  nonce: string;
  tool: string;
  target: string;
  ai_note: string;
  details: CardDetails;
  reversible: boolean;
  warnings: string[];
  digest: string;
  // When the page received the card (ms since the epoch), for its countdown.
  shown_at: number;
  // "approved", "declined", "timed_out" or "cancelled" once the server says so.
  decision: string | null;
}

export interface OpResult {
  tool: string;
  ok: boolean;
  title: string;
  summary: string;
  reversible: boolean;
  undo_id: string | null;
  note: string | null;
  exit_code: number | null;
}

export interface AgentCall {
  id: string;
  activity: Activity | null;
  card: ConfirmCard | null;
  progress: OpRun | null;
  result: OpResult | null;
}

// The server gives a card at most this long; it may end it sooner when the
// step's own time runs out, and then says so with "confirm_resolved".
export const CARD_SECONDS = 600;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const int = (v: unknown): number | null => (typeof v === 'number' && Number.isInteger(v) ? v : null);
const texts = (v: unknown): string[] => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

function detailsOf(v: unknown): CardDetails {
  const d = obj(v);
  // The variant is named by "type"; "kind" is taken as well.
  switch (d.type ?? d.kind) {
    case 'files':
      return {
        type: 'files',
        paths: texts(d.paths),
        grant_folder: typeof d.grant_folder === 'string' && d.grant_folder ? d.grant_folder : null,
      };
    case 'diff':
      return { type: 'diff', path: str(d.path), diff: str(d.diff) };
    case 'command':
      return { type: 'command', display: str(d.display) };
    case 'op':
      return { type: 'op', op_id: str(d.op_id), params: d.params ?? null };
    case 'net_host':
      return { type: 'net_host', host: str(d.host), port: int(d.port) };
    default:
      return { type: 'other' };
  }
}

function withCall(calls: AgentCall[], id: string, change: (c: AgentCall) => AgentCall): AgentCall[] {
  if (calls.some((c) => c.id === id)) return calls.map((c) => (c.id === id ? change(c) : c));
  return [...calls, change({ id, activity: null, card: null, progress: null, result: null })];
}

export const TOOL_TRACE = 'tool:';

// The calls after one more frame; frames that are not about a call leave
// them as they were.
export function applyAgentFrame(calls: AgentCall[], f: StreamFrame, now: number = Date.now()): AgentCall[] {
  const d = obj(f.data);
  switch (f.event) {
    case 'trace': {
      const id = str(d.id);
      if (!id.startsWith(TOOL_TRACE) || id.length === TOOL_TRACE.length) return calls;
      const activity: Activity = {
        status: str(d.status),
        tool: str(d.tool),
        target: str(d.target),
        elapsed_ms: int(d.elapsed_ms) ?? 0,
        summary: typeof d.summary === 'string' ? d.summary : null,
      };
      return withCall(calls, id.slice(TOOL_TRACE.length), (c) => ({ ...c, activity }));
    }
    case 'confirm_request': {
      const id = str(d.call_id);
      if (!id) return calls;
      const card: ConfirmCard = {
        call_id: id,
        nonce: str(d.nonce),
        tool: str(d.tool),
        target: str(d.target),
        ai_note: str(d.ai_note),
        details: detailsOf(d.details),
        reversible: d.reversible === true,
        warnings: texts(d.warnings),
        digest: str(d.digest),
        shown_at: now,
        decision: null,
      };
      return withCall(calls, id, (c) => ({ ...c, card }));
    }
    case 'confirm_resolved': {
      const id = str(d.call_id);
      const decision = str(d.decision);
      if (!id || !decision) return calls;
      return withCall(calls, id, (c) => (c.card ? { ...c, card: { ...c.card, decision } } : c));
    }
    case 'op_progress': {
      const id = str(d.call_id);
      const event = str(d.event);
      if (!id || !event) return calls;
      return withCall(calls, id, (c) => {
        let run: OpRun = c.progress ?? {
          appId: id,
          phase: 'running',
          steps: [],
          logs: [],
          error: null,
          elapsed_ms: 0,
          metrics: [],
        };
        run = { ...run, ...applyFrame(run, { event, data: d.data }, () => {}) };
        if (event === 'metric') run = withMetric(run, d.data);
        return { ...c, progress: run };
      });
    }
    case 'op_result': {
      const id = str(d.call_id);
      if (!id) return calls;
      const result: OpResult = {
        tool: str(d.tool),
        ok: d.ok === true,
        title: str(d.title),
        summary: str(d.summary),
        reversible: d.reversible === true,
        undo_id: typeof d.undo_id === 'string' && d.undo_id ? d.undo_id : null,
        note: typeof d.note === 'string' && d.note ? d.note : null,
        exit_code: int(d.exit_code),
      };
      return withCall(calls, id, (c) => ({
        ...c,
        result,
        progress: c.progress ? { ...c.progress, phase: result.ok ? 'done' : 'failed' } : null,
      }));
    }
    default:
      return calls;
  }
}

// The answer a decision request got, as the card shows it.
export type DecisionSent = 'sent' | 'stale' | 'mismatch' | { error: string };

export async function sendDecision(
  post: (path: string, body: unknown) => Promise<Response>,
  card: ConfirmCard,
  approve: boolean,
): Promise<DecisionSent> {
  try {
    const res = await post('/api/agent/decision', {
      call_id: card.call_id,
      nonce: card.nonce,
      digest: card.digest,
      approve,
    });
    if (res.status === 204) return 'sent';
    if (res.status === 404) return 'stale';
    if (res.status === 409) return 'mismatch';
    const text = (await res.text().catch(() => '')).trim();
    return { error: text || `HTTP ${res.status}` };
  } catch (e) {
    return { error: (e as Error).message || String(e) };
  }
}

// The answer of POST /api/agent/undo.
export type UndoOutcome =
  | { status: 'undone'; undo_id: string | null }
  | { status: 'conflict'; paths: string[] }
  | { status: 'error'; code: string; message: string }
  | { status: 'gone' };

export async function sendUndo(
  post: (path: string, body: unknown) => Promise<Response>,
  undoId: string,
  force: boolean,
): Promise<UndoOutcome> {
  let res: Response;
  try {
    res = await post('/api/agent/undo', { undo_id: undoId, force });
  } catch (e) {
    return { status: 'error', code: '', message: (e as Error).message || String(e) };
  }
  if (res.status === 404) return { status: 'gone' };
  const text = await res.text().catch(() => '');
  let body: Record<string, unknown> = {};
  try {
    body = obj(JSON.parse(text));
  } catch {
    // not JSON: the text itself is the error
  }
  if (res.ok && body.status === 'undone') return { status: 'undone', undo_id: str(body.undo_id) || null };
  if (res.ok && body.status === 'conflict') return { status: 'conflict', paths: texts(body.paths) };
  if (res.ok && body.status === 'error') return { status: 'error', code: str(body.code), message: str(body.message) };
  // A refusal of the route itself: its message when it gives one.
  return { status: 'error', code: str(body.code), message: str(body.message) || text.trim() || `HTTP ${res.status}` };
}
