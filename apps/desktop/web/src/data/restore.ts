import { apiFetch, refusalOf, type Refusal } from '../api/client';
import type { DesktopState } from '../api/state';

// Puts back what a restore point saved; the answer is the new state. A 409
// means the agent is using the files just now.
export async function rollBack(snapshotId: string): Promise<{ ok: true; state: DesktopState } | Refusal> {
  const res = await apiFetch(`/api/snapshots/${encodeURIComponent(snapshotId)}/rollback`, { method: 'POST' });
  if (!res.ok) return refusalOf(res);
  return { ok: true, state: (await res.json()) as DesktopState };
}
