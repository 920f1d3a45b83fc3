import { apiFetch, apiPost, refusalOf, type Refusal } from '../api/client';
import { setState, type DesktopState } from '../api/state';

// The server writes the doctor rows in Chinese, English and Russian.
export interface DoctorRow {
  id: string;
  status: 'ok' | 'warn' | 'pending' | string;
  title_zh: string;
  title_en: string;
  title_ru: string;
  detail_zh: string;
  detail_en: string;
  detail_ru: string;
}

// The relay doctor's report of POST /api/doctor/relay/scan.
export type Severity = 'error' | 'warn' | 'info' | 'ok';

export interface Finding {
  code: string;
  check: string;
  severity: Severity;
  tool: string | null;
  params: Record<string, string>;
}

export interface RelayReport {
  provider_id: string;
  provider_name: string;
  generated_at: string;
  os: string;
  findings: Finding[];
  summary: Record<Severity, number>;
}

export async function scanRelay(provider: string, network: boolean, lang: string): Promise<RelayReport> {
  const res = await apiPost('/api/doctor/relay/scan', { provider, network, lang });
  const body = res.status === 200 ? ((await res.json()) as RelayReport) : null;
  if (!body || !Array.isArray(body.findings)) throw new Error('no report');
  return body;
}

// The doctor's scan and fix, and the import of an older install, answer with
// the new state, which is published at once.
async function postState(path: string): Promise<{ ok: true } | Refusal> {
  const res = await apiFetch(path, { method: 'POST' });
  if (!res.ok) return refusalOf(res);
  setState((await res.json()) as DesktopState);
  return { ok: true };
}

export function runDoctor(what: 'scan' | 'fix'): Promise<{ ok: true } | Refusal> {
  return postState(`/api/doctor/${what}`);
}

export function migrateLegacy(): Promise<{ ok: true } | Refusal> {
  return postState('/api/legacy/migrate');
}
