import { apiJson } from '../api/client';

// The built-in guides as GET /api/kb/search and GET /api/kb/doc/{id} answer.
export interface KbRow {
  label: string;
  value: string;
}

export interface KbGuideHit {
  doc_id: string;
  slug: string;
  category: string;
  target_app: string;
  blueprint_id?: string;
  title: string;
  description: string;
  quick_answer: string;
  config_rows: KbRow[];
}

export interface KbGuide extends KbGuideHit {
  steps: string;
}

export const KB_CATEGORIES = ['getting-started', 'usage', 'ide', 'advanced', 'troubleshooting'] as const;

// The guides are written in Chinese, English and Russian; the server picks one
// of them for the page's language as below, and the page marks the text with it.
export function guideLang(uiLang: string): string {
  if (uiLang === 'zh' || uiLang === 'zh-TW') return 'zh-CN';
  if (uiLang === 'ru') return 'ru';
  return 'en';
}

// The lang attribute for guide text on a page in `uiLang`: none when they agree.
export function guideLangMark(uiLang: string): string | undefined {
  const g = guideLang(uiLang);
  return g === (uiLang === 'zh' ? 'zh-CN' : uiLang) ? undefined : g;
}

export async function searchGuides(
  q: string,
  lang: string,
  { category = '', limit = 100, signal }: { category?: string; limit?: number; signal?: AbortSignal } = {},
): Promise<{ total: number; hits: KbGuideHit[] }> {
  const params = new URLSearchParams({ q, lang, limit: String(limit) });
  if (category) params.set('category', category);
  return apiJson(`/api/kb/search?${params}`, { signal });
}

// null when the guide is unknown (or withheld for the user's relay).
export async function fetchGuide(id: string, lang: string, signal?: AbortSignal): Promise<KbGuide | null> {
  try {
    return await apiJson<KbGuide>(`/api/kb/doc/${encodeURIComponent(id)}?lang=${encodeURIComponent(lang)}`, { signal });
  } catch (e) {
    if (/HTTP 404$/.test(String((e as Error).message))) return null;
    throw e;
  }
}
