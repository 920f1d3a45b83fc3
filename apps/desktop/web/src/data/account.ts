import { apiJson, apiPost } from '../api/client';
import type { DesktopState } from '../api/state';

// What GET /api/account/summary answers.
export interface AccountSummary {
  authenticated: boolean;
  cloud_synced: boolean;
  needs_relogin_for_live_usage: boolean;
  summary?: {
    user: { email: string; name: string };
    daily_cost_usd: number;
    crs_requests: number;
    crs_tokens: number;
    masked_api_key: string | null;
    gateway_url: string;
  };
}

export function fetchAccountSummary(): Promise<AccountSummary> {
  return apiJson<AccountSummary>('/api/account/summary');
}

// The server opens the sign-in page in the browser and answers with its
// address; the outcome arrives later as an event.
export async function requestSignIn(lang: string): Promise<string> {
  const answer = await apiJson<{ auth_url: string }>('/api/auth/start', {
    method: 'POST',
    body: JSON.stringify({ lang, open_browser: true }),
  });
  return answer.auth_url;
}

// The state after signing out, or null when the server refused.
export async function logOut(): Promise<DesktopState | null> {
  const res = await apiPost('/api/auth/logout', {});
  return res.ok ? ((await res.json()) as DesktopState) : null;
}
