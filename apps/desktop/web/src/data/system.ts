import { apiJson } from '../api/client';

// What GET /api/update/check answers.
export interface UpdateAnswer {
  ok: boolean;
  current_version: string;
  latest_version: string;
  update_available: boolean;
  download_url: string;
  release_notes_url: string;
  error: string | null;
}

export function checkForUpdate(): Promise<UpdateAnswer> {
  return apiJson<UpdateAnswer>('/api/update/check');
}

// Opens a terminal window that runs the tool; `note` names the step that failed.
export function openTerminal(tool: string): Promise<{ ok: boolean; note?: string }> {
  return apiJson<{ ok: boolean; note?: string }>('/api/open-terminal', {
    method: 'POST',
    body: JSON.stringify({ tool }),
  });
}
