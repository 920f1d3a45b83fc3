import i18next from 'i18next';

import { pageToken } from './page';

export class NoTokenError extends Error {
  constructor() {
    super('this page holds no session token');
  }
}

// The server did not answer at all: said in the page's language, not the
// browser's "Failed to fetch".
export class ServerUnreachableError extends Error {
  constructor() {
    super(i18next.t('connection.unreachable'));
  }
}

const unreachableListeners = new Set<() => void>();

// Told whenever a call finds no server, so the status can catch up at once.
export function onServerUnreachable(listener: () => void): () => void {
  unreachableListeners.add(listener);
  return () => void unreachableListeners.delete(listener);
}

// Every call to the server goes through here: it carries the session token
// and the JSON content type, and none is made while the page has no token.
export async function apiFetch(path: string, init: RequestInit = {}): Promise<Response> {
  if (!pageToken) throw new NoTokenError();
  const headers = new Headers(init.headers);
  headers.set('X-Tolvane-Token', pageToken);
  headers.set('Content-Type', 'application/json');
  try {
    return await fetch(path, { ...init, headers });
  } catch (e) {
    // fetch rejects with a TypeError only when no answer came back; an abort
    // is the caller's own doing.
    if (!(e instanceof TypeError)) throw e;
    for (const l of unreachableListeners) l();
    throw new ServerUnreachableError();
  }
}

export async function apiJson<T>(path: string, init: RequestInit = {}): Promise<T> {
  const res = await apiFetch(path, init);
  if (!res.ok) throw new Error(`${path}: HTTP ${res.status}`);
  return (await res.json()) as T;
}

export async function apiPost(path: string, body: unknown): Promise<Response> {
  return apiFetch(path, { method: 'POST', body: JSON.stringify(body) });
}

// A refused call: its status and the server's words, for the screens to put
// in their own.
export interface Refusal {
  ok: false;
  status: number;
  text: string;
}

export async function refusalOf(res: Response): Promise<Refusal> {
  return { ok: false, status: res.status, text: (await res.text().catch(() => '')).trim() };
}
