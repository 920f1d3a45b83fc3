import { apiPost } from './client';

// The page never opens an outside address itself: the server opens the
// addresses it allows (the vendor's own sites, the relay presets' pages) in
// the user's browser and refuses the others.
export type OpenResult = 'opened' | 'refused' | 'failed';

export async function openExternal(url: string): Promise<OpenResult> {
  try {
    const res = await apiPost('/api/system/open-url', { url });
    if (res.ok) return 'opened';
    return res.status === 400 ? 'refused' : 'failed';
  } catch {
    return 'failed';
  }
}
