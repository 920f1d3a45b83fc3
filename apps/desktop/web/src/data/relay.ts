import { apiFetch, refusalOf, type Refusal } from '../api/client';
import type { DesktopState } from '../api/state';

// The user's own relay key (POST and DELETE /api/byok, POST /api/byok/probe)
// and the built-in relays the forms offer.
interface ProbeSide {
  code: string;
  base: string;
  http_status: number | null;
  elapsed_ms: number;
  sent_key: boolean;
}

export interface ProbeReport {
  anthropic: ProbeSide;
  openai: ProbeSide;
}

// A built-in relay as GET /api/doctor/relay/providers lists it.
export interface RelayPreset {
  id: string;
  name: string;
  docs_url?: string | null;
  anthropic_base?: string | null;
  openai_base?: string | null;
  key_prefix?: string | null;
}

export async function loadRelayPresets(): Promise<RelayPreset[]> {
  try {
    const res = await apiFetch('/api/doctor/relay/providers');
    if (!res.ok) return [];
    const list = (await res.json()) as unknown;
    if (!Array.isArray(list)) return [];
    return list
      .filter((p) => p && typeof p.id === 'string' && p.id)
      .map((p) => ({ ...p, name: typeof p.name === 'string' && p.name ? p.name : p.id }) as RelayPreset);
  } catch {
    return [];
  }
}

export type KeyAnswer = { ok: true; state: DesktopState; probe: ProbeReport | null } | Refusal;

// The answer is {ok, probe} followed by the state's own fields.
async function keyAnswer(res: Response): Promise<KeyAnswer> {
  if (!res.ok) return refusalOf(res);
  const answer = (await res.json()) as Record<string, unknown>;
  const probe = (answer.probe as ProbeReport | null) ?? null;
  delete answer.ok;
  delete answer.probe;
  return { ok: true, state: answer as unknown as DesktopState, probe };
}

export async function saveRelayKey(body: Record<string, string>): Promise<KeyAnswer> {
  return keyAnswer(await apiFetch('/api/byok', { method: 'POST', body: JSON.stringify(body) }));
}

export async function removeRelayKey(): Promise<KeyAnswer> {
  return keyAnswer(await apiFetch('/api/byok', { method: 'DELETE' }));
}

export async function probeRelayKey(): Promise<{ ok: true; probe: ProbeReport } | Refusal> {
  const res = await apiFetch('/api/byok/probe', { method: 'POST' });
  if (!res.ok) return refusalOf(res);
  return { ok: true, probe: ((await res.json()) as { probe: ProbeReport }).probe };
}
