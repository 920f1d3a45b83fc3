import view from '../generated/catalogue.json';

// The catalogue as the screens see it; generated during the build from the
// catalogue that is signed into the program.
export interface FileChange {
  path: string;
  keys: string[];
  template: boolean;
}

export interface CatalogueEntry {
  id: string;
  title: Record<string, string>;
  summary: Record<string, string>;
  category: string;
  featured: boolean;
  supported_os: string[];
  // The files each system's run writes, keyed "linux", "macos", "windows".
  changes: Record<string, FileChange[]>;
  target_apps?: string[];
}

const data = view as { apps: CatalogueEntry[]; presets: CatalogueEntry[] };
export const APPS: readonly CatalogueEntry[] = data.apps;
export const PRESETS: readonly CatalogueEntry[] = data.presets;

export function findApp(id: string): CatalogueEntry | undefined {
  return APPS.find((a) => a.id === id) ?? PRESETS.find((p) => p.id === id);
}

// The page's own language first. An entry that lacks it (an older or a
// third-party catalogue) falls back: traditional Chinese readers get the
// simplified text before the English one. The language actually used is
// returned so the element can say it.
const FALLBACKS: Record<string, string[]> = {
  'zh-TW': ['zh', 'en'],
  ja: ['en'],
  ko: ['en'],
};

export function localText(texts: Record<string, string>, lang: string): { text: string; lang: string } {
  for (const l of [lang, ...(FALLBACKS[lang] ?? []), 'en']) {
    const t = texts[l];
    if (t) return { text: t, lang: l };
  }
  const first = Object.entries(texts)[0];
  return { text: first?.[1] ?? '', lang: first?.[0] ?? 'en' };
}

export const CATEGORIES = [...new Set(APPS.map((a) => a.category))];
