// What the server wrote into this page: the session token and its version.
// Both are empty when the page was not served through GET / (for example
// /index.html itself): then the page makes no API call at all.
function meta(name: string, doc: Document = document): string {
  return doc.querySelector<HTMLMetaElement>(`meta[name="${name}"]`)?.content ?? '';
}

export const pageToken = meta('tolvane-token');
export const pageVersion = meta('tolvane-version');

// The token in another copy of the page, as fetched again from the server.
export function tokenIn(html: string): string {
  return meta('tolvane-token', new DOMParser().parseFromString(html, 'text/html'));
}

// "app" when the page runs in the application window. The window opens with
// ?shell=app; the tab remembers it across reloads and in-page moves.
export function shellKind(search: string): 'app' | 'browser' {
  try {
    if (new URLSearchParams(search).get('shell')?.toLowerCase() === 'app') sessionStorage.setItem('tv4_shell', 'app');
    return sessionStorage.getItem('tv4_shell') === 'app' ? 'app' : 'browser';
  } catch {
    return new URLSearchParams(search).get('shell')?.toLowerCase() === 'app' ? 'app' : 'browser';
  }
}

// Sandbox mode: the tools' changes go to a sandbox copy, not the real setup.
export const pageSandbox = meta('tolvane-sandbox') === '1';
export const pageDataDir = meta('tolvane-data-dir');
