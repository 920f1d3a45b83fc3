import { apiJson, onServerUnreachable } from './client';
import { pageToken, pageVersion, tokenIn } from './page';

export type ConnectionStatus = 'connecting' | 'online' | 'offline' | 'restarted';

// A message the server pushes over the event stream: `event` names its kind.
export interface UiEvent {
  event: string;
  [field: string]: unknown;
}

const TOKEN_RELOAD_KEY = 'tv4_reloaded_for_token_at';
const VERSION_RELOAD_KEY = 'tv4_reloaded_for_version';
const TOKEN_RELOAD_GAP_MS = 60_000;
// While the server is away the page looks again this often, so it comes
// back on its own soon after the server does.
const RETRY_FIRST_MS = 1000;
const RETRY_MAX_MS = 5000;

function session(key: string): string | null {
  try {
    return sessionStorage.getItem(key);
  } catch {
    return null;
  }
}
function setSession(key: string, value: string): void {
  try {
    sessionStorage.setItem(key, value);
  } catch {
    // Without storage the limits below hold for this page only.
  }
}

// The page's link to the server: the event stream, and the reloads that keep
// a page from an earlier run (stale token) or an older build from lingering.
export class Connection {
  private statusListeners = new Set<(s: ConnectionStatus) => void>();
  private eventListeners = new Set<(e: UiEvent) => void>();
  private retryTimer: number | undefined;
  private retryDelay = RETRY_FIRST_MS;
  private source: EventSource | null = null;
  status: ConnectionStatus = 'connecting';
  serverVersion = pageVersion;

  constructor(
    private readonly shell: 'app' | 'browser',
    private readonly reload: () => void = () => window.location.reload(),
  ) {}

  start(): void {
    if (!pageToken) {
      this.setStatus('offline');
      return;
    }
    this.open();
    onServerUnreachable(() => {
      if (this.status !== 'online' || !this.source) return;
      this.source.close();
      this.source = null;
      void this.afterClosed();
    });
  }

  onStatus(listener: (s: ConnectionStatus) => void): () => void {
    this.statusListeners.add(listener);
    return () => void this.statusListeners.delete(listener);
  }

  onEvent(listener: (e: UiEvent) => void): () => void {
    this.eventListeners.add(listener);
    return () => void this.eventListeners.delete(listener);
  }

  private setStatus(s: ConnectionStatus): void {
    if (this.status === s) return;
    this.status = s;
    for (const l of this.statusListeners) l(s);
  }

  private open(): void {
    const url = `/api/events?shell=${this.shell}&token=${encodeURIComponent(pageToken)}`;
    const source = new EventSource(url);
    this.source = source;
    source.onopen = () => {
      this.retryDelay = RETRY_FIRST_MS;
      this.setStatus('online');
      void this.checkVersion();
    };
    source.addEventListener('ui_event', (e) => {
      let data: unknown;
      try {
        data = JSON.parse((e as MessageEvent<string>).data);
      } catch {
        return;
      }
      if (!data || typeof data !== 'object' || typeof (data as UiEvent).event !== 'string') return;
      for (const l of this.eventListeners) l(data as UiEvent);
    });
    source.onerror = () => {
      // The stream broke or was refused (a new run's token). The browser's
      // own reconnection would only say "connecting" for as long as the
      // server is gone: look at once whether it is there at all.
      source.close();
      if (this.source !== source) return;
      this.source = null;
      void this.afterClosed();
    };
  }

  // Fetches the page again: a different token means the server was
  // restarted and this page must reload to get the new one.
  private async afterClosed(): Promise<void> {
    let html: string;
    try {
      const res = await fetch('/', { cache: 'no-store' });
      html = await res.text();
    } catch {
      this.setStatus('offline');
      this.retryLater(() => void this.afterClosed());
      return;
    }
    const fresh = tokenIn(html);
    if (fresh && fresh !== pageToken) {
      this.reloadForToken();
      return;
    }
    this.setStatus('connecting');
    this.retryLater(() => this.open());
  }

  private reloadForToken(): void {
    const last = Number(session(TOKEN_RELOAD_KEY) ?? '0') || 0;
    const now = Date.now();
    if (now - last >= TOKEN_RELOAD_GAP_MS || now < last) {
      setSession(TOKEN_RELOAD_KEY, String(now));
      this.reload();
      return;
    }
    // Reloaded less than a minute ago: ask the user instead, and look again
    // once the minute is over.
    this.setStatus('restarted');
    window.clearTimeout(this.retryTimer);
    this.retryTimer = window.setTimeout(() => void this.afterClosed(), last + TOKEN_RELOAD_GAP_MS - now + 100);
  }

  private async checkVersion(): Promise<void> {
    let version: string;
    try {
      version = (await apiJson<{ version?: string }>('/healthz')).version ?? '';
    } catch {
      return;
    }
    this.serverVersion = version || this.serverVersion;
    if (!version || !pageVersion || version === pageVersion) return;
    if (session(VERSION_RELOAD_KEY) === version) return;
    setSession(VERSION_RELOAD_KEY, version);
    this.reload();
  }

  private retryLater(fn: () => void): void {
    window.clearTimeout(this.retryTimer);
    this.retryTimer = window.setTimeout(fn, this.retryDelay);
    this.retryDelay = Math.min(this.retryDelay * 2, RETRY_MAX_MS);
  }
}
