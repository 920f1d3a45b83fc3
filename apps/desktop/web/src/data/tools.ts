import { apiJson } from '../api/client';

// The tool audit of GET /api/tools/audit, as the server sends it.
export interface DiffItem {
  key: string;
  current_value: string;
  target_value: string;
  reason: string;
}

export interface ToolAudit {
  tool_id: string;
  display_name: string;
  installed: boolean;
  installed_version?: string | null;
  latest_version?: string | null;
  update_available: boolean;
  config_path: string;
  config_exists: boolean;
  is_throttled: boolean;
  is_optimized: boolean;
  current_status_badge: string;
  unlock_headline: string;
  unlock_detail: string;
  upgrade_command: string;
  diffs: DiffItem[];
}

export interface AuditReport {
  scanned_at: string;
  total_tools: number;
  installed_count: number;
  updates_available_count: number;
  throttled_count: number;
  optimized_count: number;
  tools: ToolAudit[];
}

export function fetchAudit(lang: string, checkLatest: boolean): Promise<AuditReport> {
  const query = new URLSearchParams({ lang, check_latest: String(checkLatest) });
  return apiJson<AuditReport>(`/api/tools/audit?${query.toString()}`);
}
