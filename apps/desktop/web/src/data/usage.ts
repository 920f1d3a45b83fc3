import { apiFetch, apiJson, apiPost } from '../api/client';

// The usage report of GET /api/usage/report, as the server sends it.
export interface DailyPoint {
  date: string;
  total_tokens: number;
  input_tokens: number;
  output_tokens: number;
  cache_read_tokens: number;
  cache_creation_tokens: number;
}
export interface ToolShare {
  tool_id: string;
  display_name: string;
  total_tokens: number;
  estimated_usd: number;
  share_pct: number;
  sessions: number;
}
export interface ModelShare {
  model: string;
  total_tokens: number;
  share_pct: number;
}
export interface UsageReport {
  window_days: number;
  start_date: string;
  end_date: string;
  total_tokens: number;
  input_tokens: number;
  output_tokens: number;
  cache_read_tokens: number;
  cache_creation_tokens: number;
  cache_hit_ratio: number;
  estimated_usd: number;
  active_days: number;
  total_sessions: number;
  total_events: number;
  peak_hour: number;
  hourly_histogram: number[];
  persona_key: string;
  scanned_sources: string[];
  daily_series: DailyPoint[];
  by_tool: ToolShare[];
  by_model: ModelShare[];
  seal: {
    verify_code: string;
    digest_sha256: string;
    generated_at: string;
    machine_tag: string;
    os_label: string;
    app_version: string;
    verified_local: boolean;
  };
  // Sources that had more logs than the scan reads: only their newest were read.
  capped_sources?: string[];
}

// The report over the last `days` days; a rescan reads the tools' logs again first.
export async function loadUsageReport(days: number, rescan: boolean): Promise<UsageReport> {
  if (!rescan) return apiJson<UsageReport>(`/api/usage/report?days=${days}`);
  const res = await apiFetch(`/api/usage/report/scan?days=${days}`, { method: 'POST' });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  return (await res.json()) as UsageReport;
}

// Asks the server to open the sign-in page in the browser.
export async function startReportSignIn(lang: string): Promise<boolean> {
  const res = await apiPost('/api/auth/start', { lang, open_browser: true });
  return res.ok;
}

export type SavedFile = { ok: true; saved_path: string } | { ok: false; status: number; text: string };

// Saves an exported report into the user's folder and shows it there.
export async function saveReportFile(filename: string, contentBase64: string): Promise<SavedFile> {
  const res = await apiPost('/api/report/save-file', { filename, content_base64: contentBase64, reveal: true });
  if (res.status === 401) return { ok: false, status: 401, text: '' };
  if (!res.ok) return { ok: false, status: res.status, text: await res.text() };
  return { ok: true, saved_path: ((await res.json()) as { saved_path: string }).saved_path };
}
