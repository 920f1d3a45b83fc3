import { useEffect, useState } from 'react';

import { apiJson } from '../api/client';

// What this system cannot use, as GET /api/catalogue/availability answers:
// the catalogue's supported_os read by the server, so the screens and the
// install routes agree.
export interface EntryAvailability {
  available: boolean;
  supported_os?: string[];
  needs_app?: string | null;
  reason?: string;
}

export interface Availability {
  os: string;
  apps: Record<string, EntryAvailability>;
  presets: Record<string, EntryAvailability>;
  ops: Record<string, EntryAvailability>;
}

let cached: Promise<Availability | null> | null = null;

function load(): Promise<Availability | null> {
  cached ??= apiJson<Availability>('/api/catalogue/availability').catch(() => {
    cached = null;
    return null;
  });
  return cached;
}

// Null until the answer is in (or when it failed: then everything is offered
// and the routes still refuse what cannot run here).
export function useAvailability(): Availability | null {
  const [value, setValue] = useState<Availability | null>(null);
  useEffect(() => {
    let live = true;
    void load().then((a) => {
      if (live) setValue(a);
    });
    return () => {
      live = false;
    };
  }, []);
  return value;
}

const OS_NAMES: Record<string, string> = { linux: 'Linux', macos: 'macOS', windows: 'Windows' };

export function osName(os: string): string {
  return OS_NAMES[os] ?? os;
}

type ListFormat = new (
  lang: string,
  options: { style: string; type: string },
) => {
  format(items: string[]): string;
};

// "Windows and macOS" in the page's language.
export function systemsText(systems: readonly string[], lang: string): string {
  const names = systems.map(osName);
  const List = (Intl as unknown as { ListFormat?: ListFormat }).ListFormat;
  try {
    if (List) return new List(lang, { style: 'long', type: 'conjunction' }).format(names);
  } catch {
    // an unknown language tag: the plain list below
  }
  return names.join(', ');
}
