import { useEffect, useId, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { Markdown } from '../ask/markdown';
import { findApp } from '../data/catalogue';
import { fetchGuide, guideLangMark, KB_CATEGORIES, searchGuides, type KbGuide, type KbGuideHit } from '../data/kb';
import { showTab } from '../shell/navigate';
import { GuideRows, useCatalogueText } from './parts';
import './GuidesScreen.css';

// Typing waits this long for the next key before it searches.
const TYPING_MS = 150;

function guideParam(): string | null {
  return new URLSearchParams(window.location.search).get('guide');
}

function setGuideParam(id: string | null): void {
  const url = new URL(window.location.href);
  if (id) url.searchParams.set('guide', id);
  else url.searchParams.delete('guide');
  window.history.replaceState(null, '', url);
}

// The search of this page, kept outside the screen so that it outlives a new
// layout of the window (which draws the screens again) and a tab switch.
// The guides opened last and opened from the list lead the focus on the way back.
const kept = { query: '', category: '', lastOpened: null as string | null, fromList: null as string | null };

type Listing = { phase: 'loading' } | { phase: 'failed' } | { phase: 'done'; total: number; hits: KbGuideHit[] };

export default function GuidesScreen() {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const [query, setQueryState] = useState(kept.query);
  const [category, setCategoryState] = useState(kept.category);
  const setQuery = (q: string) => setQueryState((kept.query = q));
  const setCategory = (c: string) => setCategoryState((kept.category = c));
  const [listing, setListing] = useState<Listing>({ phase: 'loading' });
  // Every guide in the editorial order, for the category counts and related guides.
  const [all, setAll] = useState<KbGuideHit[]>([]);
  const [open, setOpen] = useState<string | null>(guideParam);
  const searchId = useId();

  useEffect(() => {
    const ctl = new AbortController();
    searchGuides('', lang, { signal: ctl.signal })
      .then((r) => setAll(r.hits))
      .catch(() => {});
    return () => ctl.abort();
  }, [lang]);

  useEffect(() => {
    const ctl = new AbortController();
    const timer = window.setTimeout(
      () => {
        searchGuides(query.trim(), lang, { category, signal: ctl.signal })
          // An answer that comes after the text changed again is dropped.
          .then((r) => !ctl.signal.aborted && setListing({ phase: 'done', total: r.total, hits: r.hits }))
          .catch(() => !ctl.signal.aborted && setListing({ phase: 'failed' }));
      },
      query ? TYPING_MS : 0,
    );
    return () => {
      ctl.abort();
      window.clearTimeout(timer);
    };
  }, [query, category, lang]);

  const counts = useMemo(() => {
    const c: Record<string, number> = {};
    for (const h of all) c[h.category] = (c[h.category] ?? 0) + 1;
    return c;
  }, [all]);

  const show = (id: string | null, fromList = false) => {
    if (id) kept.lastOpened = id;
    if (id && fromList) kept.fromList = id;
    setOpen(id);
    setGuideParam(id);
  };

  // Back on the list, focus returns to the guide that was open.
  useEffect(() => {
    if (open !== null || !kept.lastOpened) return;
    const card = (id: string | null) =>
      id ? document.querySelector<HTMLElement>(`.guide-list [data-guide="${CSS.escape(id)}"] button`) : null;
    (card(kept.lastOpened) ?? card(kept.fromList))?.focus();
  }, [open, listing]);

  if (open) return <GuidePage id={open} all={all} onBack={() => show(null)} onOpen={(id) => show(id)} />;

  const mark = guideLangMark(lang);
  return (
    <section className="screen guides" aria-labelledby="guides-title">
      <header className="screen-head">
        <div>
          <h2 id="guides-title">{t('tabs.guides')}</h2>
          <p className="summary">{t('guides.summary')}</p>
        </div>
      </header>
      <div className="filters guides-filters" role="search">
        <label htmlFor={searchId}>{t('guides.search')}</label>
        <input
          id={searchId}
          type="search"
          value={query}
          placeholder={t('guides.searchHint')}
          onChange={(e) => setQuery(e.target.value)}
        />
      </div>
      <div className="chips" role="radiogroup" aria-label={t('guides.category')}>
        {['', ...KB_CATEGORIES].map((c) => (
          <button
            key={c || 'all'}
            type="button"
            role="radio"
            aria-checked={category === c}
            className={category === c ? 'chip selected' : 'chip'}
            onClick={() => setCategory(c)}
          >
            {t(`guides.categories.${c || 'all'}`)}
            {all.length > 0 && <span className="chip-count">{c ? (counts[c] ?? 0) : all.length}</span>}
          </button>
        ))}
      </div>
      <p className="notice" role="status" aria-live="polite">
        {listing.phase === 'loading'
          ? t('guides.loading')
          : listing.phase === 'failed'
            ? t('guides.failed')
            : listing.total === 0
              ? t('guides.noMatch')
              : t('guides.count', { count: listing.total })}
      </p>
      {listing.phase === 'done' && (
        <ul className="guide-list" aria-label={t('guides.listLabel')}>
          {listing.hits.map((h) => (
            <li key={h.doc_id} data-guide={h.doc_id} data-category={h.category}>
              <button type="button" className="guide-card" onClick={() => show(h.doc_id, true)}>
                <span className="guide-card-title" lang={mark} data-catalogue="">
                  {h.title}
                </span>
                {h.description && (
                  <span className="guide-card-text" lang={mark} data-catalogue="">
                    {h.description}
                  </span>
                )}
                <span className="guide-card-category">
                  {t(`guides.categories.${h.category}`, { defaultValue: h.category })}
                </span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

type Loaded = { phase: 'loading' } | { phase: 'missing' } | { phase: 'failed' } | { phase: 'done'; guide: KbGuide };

function GuidePage({
  id,
  all,
  onBack,
  onOpen,
}: {
  id: string;
  all: KbGuideHit[];
  onBack: () => void;
  onOpen: (id: string) => void;
}) {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const local = useCatalogueText();
  const [loaded, setLoaded] = useState<Loaded>({ phase: 'loading' });
  const heading = useRef<HTMLHeadingElement>(null);

  useEffect(() => {
    const ctl = new AbortController();
    setLoaded({ phase: 'loading' });
    fetchGuide(id, lang, ctl.signal)
      .then((g) => setLoaded(g ? { phase: 'done', guide: g } : { phase: 'missing' }))
      .catch(() => !ctl.signal.aborted && setLoaded({ phase: 'failed' }));
    return () => ctl.abort();
  }, [id, lang]);

  useEffect(() => {
    if (loaded.phase !== 'loading') heading.current?.focus();
  }, [loaded.phase, id]);

  const mark = guideLangMark(lang);
  const guide = loaded.phase === 'done' ? loaded.guide : null;
  // More on the same tool first, then more of the same kind.
  const related = guide
    ? [
        ...all.filter((h) => h.doc_id !== guide.doc_id && h.target_app === guide.target_app),
        ...all.filter(
          (h) => h.doc_id !== guide.doc_id && h.target_app !== guide.target_app && h.category === guide.category,
        ),
      ].slice(0, 4)
    : [];
  const app = guide?.blueprint_id ? findApp(guide.blueprint_id) : undefined;

  return (
    <section className="screen guide-page" aria-labelledby="guide-title" data-doc={id}>
      <nav className="guide-back">
        <button type="button" className="link-button" onClick={onBack}>
          ← {t('guides.back')}
        </button>
      </nav>
      {loaded.phase === 'loading' && <p className="muted">{t('guides.loading')}</p>}
      {(loaded.phase === 'missing' || loaded.phase === 'failed') && (
        <>
          <h2 id="guide-title" ref={heading} tabIndex={-1}>
            {t('tabs.guides')}
          </h2>
          <p className="notice bad" role="alert">
            {t(loaded.phase === 'missing' ? 'guides.missing' : 'guides.failed')}
          </p>
        </>
      )}
      {guide && (
        <article className="guide">
          <header className="screen-head">
            <div>
              <p className="guide-kicker">
                {t(`guides.categories.${guide.category}`, { defaultValue: guide.category })}
              </p>
              <h2 id="guide-title" ref={heading} tabIndex={-1} lang={mark} data-catalogue="">
                {guide.title}
              </h2>
              {guide.description && (
                <p className="summary" lang={mark} data-catalogue="">
                  {guide.description}
                </p>
              )}
            </div>
          </header>
          {mark && <p className="muted guide-fallback">{t('guides.fallbackNote')}</p>}
          {guide.quick_answer && (
            <section className="guide-quick" aria-labelledby="guide-quick-title">
              <h3 id="guide-quick-title">{t('guides.quickAnswer')}</h3>
              <div lang={mark} data-catalogue="">
                <Markdown text={guide.quick_answer} />
              </div>
            </section>
          )}
          {guide.config_rows.length > 0 && (
            <section className="guide-rows" aria-labelledby="guide-rows-title">
              <h3 id="guide-rows-title">{t('guides.settings')}</h3>
              <GuideRows rows={guide.config_rows} lang={mark} data-catalogue="" />
            </section>
          )}
          {guide.steps && (
            <section className="guide-steps" aria-labelledby="guide-steps-title">
              <h3 id="guide-steps-title">{t('guides.steps')}</h3>
              <div lang={mark} data-catalogue="">
                <Markdown text={guide.steps} />
              </div>
            </section>
          )}
          {app && (
            <p className="guide-app">
              <button type="button" className="primary" onClick={() => showTab({ tab: 'apps', focus: app.id })}>
                {t('guides.setUp', { name: local(app.title) })}
              </button>
            </p>
          )}
          {related.length > 0 && (
            <section className="guide-related" aria-labelledby="guide-related-title">
              <h3 id="guide-related-title">{t('guides.related')}</h3>
              <ul>
                {related.map((h) => (
                  <li key={h.doc_id} data-guide={h.doc_id}>
                    <button type="button" className="link-button" onClick={() => onOpen(h.doc_id)}>
                      <span lang={mark} data-catalogue="">
                        {h.title}
                      </span>
                    </button>
                  </li>
                ))}
              </ul>
            </section>
          )}
        </article>
      )}
    </section>
  );
}
