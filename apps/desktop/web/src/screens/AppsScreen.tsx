import { useEffect, useId, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { hostTool, postForState, useDesktopState, type DesktopState } from '../api/state';
import { osName, systemsText, useAvailability, type EntryAvailability } from '../data/availability';
import { APPS, CATEGORIES, type CatalogueEntry } from '../data/catalogue';
import { runInstall, type InstallRun } from '../data/install';
import { busyButton, CatalogueText, RunLogList, RunSteps, Seconds, useCatalogueText } from './parts';

type AppState =
  | { kind: 'installed' }
  | { kind: 'configured' }
  | { kind: 'detected'; mode: string }
  | { kind: 'absent' }
  | { kind: 'unavailable'; why: EntryAvailability };

// "installed" only for a program Tolvane installed itself; a run that could
// only write the configuration (its installer is Windows-only) leaves a
// record with installed false.
function appState(state: DesktopState | null, id: string, why?: EntryAvailability): AppState {
  if (why && !why.available) return { kind: 'unavailable', why };
  const record = state?.installed_apps?.[id];
  if (record?.installed) return { kind: 'installed' };
  if (record?.phase1_done) return { kind: 'configured' };
  const tool = state ? hostTool(state, id) : undefined;
  if (tool?.detected) return { kind: 'detected', mode: tool.routing_mode };
  return { kind: 'absent' };
}

function matches(app: CatalogueEntry, query: string): boolean {
  if (!query) return true;
  const q = query.toLocaleLowerCase();
  return [app.id, ...Object.values(app.title), ...Object.values(app.summary)].some((t) =>
    t.toLocaleLowerCase().includes(q),
  );
}

export default function AppsScreen() {
  const { t, i18n } = useTranslation();
  const { state, failed } = useDesktopState();
  const availability = useAvailability();
  const here = osName(availability?.os ?? 'linux');
  const local = useCatalogueText();
  const [query, setQuery] = useState('');
  const [category, setCategory] = useState('');
  const [runs, setRuns] = useState<Record<string, InstallRun>>({});
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ text: string; bad: boolean } | null>(null);
  const searchId = useId();
  const categoryId = useId();

  const shown = useMemo(
    () => APPS.filter((a) => (!category || a.category === category) && matches(a, query.trim())),
    [category, query],
  );
  const installing = Object.values(runs).some((r) => r.phase === 'running');

  // Sent here for one app (from its guide): bring its card into view.
  useEffect(() => {
    const url = new URL(window.location.href);
    const id = url.searchParams.get('focus');
    if (!id) return;
    url.searchParams.delete('focus');
    window.history.replaceState(null, '', url);
    const card = document.querySelector<HTMLElement>(`.card[data-app="${CSS.escape(id)}"]`);
    card?.scrollIntoView?.({ block: 'center' });
    card?.querySelector<HTMLElement>('button')?.focus();
  }, []);

  const install = (app: CatalogueEntry) =>
    void runInstall(app.id, i18n.language, (run) => setRuns((all) => ({ ...all, [app.id]: run })));

  const action = async (what: 'rescan' | 'sync') => {
    setBusy(what);
    setNotice(null);
    const error = await postForState(what === 'rescan' ? '/api/tools/rescan' : '/api/apps/sync-all');
    setBusy(null);
    setNotice(
      error ? { text: t('apps.actionFailed', { error }), bad: true } : { text: t(`apps.${what}Done`), bad: false },
    );
  };

  return (
    <section className="screen" aria-labelledby="apps-title">
      <header className="screen-head">
        <div>
          <h2 id="apps-title">{t('tabs.apps')}</h2>
          <p className="summary">{t('screens.apps.summary')}</p>
        </div>
        <div className="screen-actions">
          <button type="button" className="secondary" {...busyButton(busy !== null, () => void action('rescan'))}>
            {busy === 'rescan' ? t('apps.rescanning') : t('apps.rescan')}
          </button>
          <button
            type="button"
            className="secondary"
            {...busyButton(busy !== null || installing, () => void action('sync'))}
          >
            {busy === 'sync' ? t('apps.syncing') : t('apps.syncAll')}
          </button>
        </div>
      </header>
      <div className="filters" role="search">
        <label htmlFor={searchId}>{t('apps.search')}</label>
        <input
          id={searchId}
          type="search"
          value={query}
          placeholder={t('apps.searchHint')}
          onChange={(e) => setQuery(e.target.value)}
        />
        <label htmlFor={categoryId}>{t('apps.category')}</label>
        <select id={categoryId} value={category} onChange={(e) => setCategory(e.target.value)}>
          <option value="">{t('apps.allCategories')}</option>
          {CATEGORIES.map((c) => (
            <option key={c} value={c}>
              {t(`categories.${c}`, { defaultValue: c })}
            </option>
          ))}
        </select>
      </div>
      <p className={notice?.bad ? 'notice bad' : 'notice'} role="status" aria-live="polite" hidden={!notice && !failed}>
        {notice?.text ?? (failed ? t('state.failed') : '')}
      </p>
      {shown.length === 0 && <p className="empty">{t('apps.noMatch')}</p>}
      <ul className="cards" aria-label={t('apps.listLabel')}>
        {shown.map((app) => {
          const s = appState(state, app.id, availability?.apps[app.id]);
          const run = runs[app.id];
          const title = local(app.title);
          const badge =
            s.kind === 'detected'
              ? t('apps.state.detected', { mode: t(`routing.${s.mode}`, { defaultValue: s.mode }) })
              : s.kind === 'unavailable'
                ? t('apps.state.unavailable', { os: here })
                : t(`apps.state.${s.kind}`);
          return (
            <li key={app.id} className="card" data-app={app.id} data-state={s.kind}>
              <div className="card-main">
                <img className="app-icon" src={`/icons/apps/${app.id}.svg`} alt="" width={40} height={40} />
                <div className="card-text">
                  <CatalogueText as="h3" texts={app.title} id={`app-${app.id}`} />
                  <CatalogueText as="p" className="summary" texts={app.summary} />
                  <p className="app-state">
                    <span className={`badge badge-${s.kind}`}>{badge}</span>
                  </p>
                  {s.kind === 'unavailable' && (
                    <p className="app-unavailable">
                      {t('apps.unavailableReason', {
                        name: title,
                        systems: systemsText(s.why.supported_os ?? [], i18n.language),
                        os: here,
                      })}
                    </p>
                  )}
                </div>
                {s.kind !== 'unavailable' && (
                  <button
                    type="button"
                    className="primary"
                    aria-label={t(s.kind === 'installed' ? 'apps.reinstallNamed' : 'apps.installNamed', {
                      name: title,
                    })}
                    {...busyButton(run?.phase === 'running' || installing, () => install(app))}
                  >
                    {run?.phase === 'running'
                      ? t('apps.installing')
                      : s.kind === 'installed'
                        ? t('apps.reinstall')
                        : t('apps.install')}
                  </button>
                )}
              </div>
              {run && <InstallProgress run={run} title={title} configuredOnly={s.kind === 'configured'} os={here} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function InstallProgress({
  run,
  title,
  configuredOnly,
  os,
}: {
  run: InstallRun;
  title: string;
  configuredOnly: boolean;
  os: string;
}) {
  const { t } = useTranslation();
  // A finished run that could not install the program says so instead of "installed".
  const head =
    run.phase === 'done' && configuredOnly
      ? t('apps.doneConfigured', { name: title, os })
      : t(`run.${run.phase}`, { name: title });
  return (
    <section className={`progress progress-${run.phase}`} aria-label={t('run.label', { name: title })}>
      <p className="progress-head" role="status" aria-live="polite">
        {head} <Seconds ms={run.elapsed_ms} />
      </p>
      <RunSteps
        steps={run.steps}
        stepLabel={(s) => t(`run.steps.${s.id}`, { defaultValue: s.label || s.id })}
        neutral={false}
      />
      {run.phase === 'failed' && (
        <div className="failure" role="alert">
          <p>
            <strong>{t('run.failedTitle')}</strong>
          </p>
          {run.error && (
            <p className="error-text" data-i18n-neutral="">
              {run.error}
            </p>
          )}
          <p>{t('run.leftAsItWas')}</p>
        </div>
      )}
      <RunLogList logs={run.logs} open={run.phase !== 'done'} label={t('run.logLabel')} />
    </section>
  );
}
