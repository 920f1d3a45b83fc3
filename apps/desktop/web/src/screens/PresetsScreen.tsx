import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { postForState, useDesktopState } from '../api/state';
import { osName, useAvailability } from '../data/availability';
import { APPS, PRESETS, type CatalogueEntry } from '../data/catalogue';
import { busyButton, CatalogueText, refocus, useCatalogueText } from './parts';

export default function PresetsScreen() {
  const { t } = useTranslation();
  const { state, failed } = useDesktopState();
  const availability = useAvailability();
  const local = useCatalogueText();
  const [busy, setBusy] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ text: string; bad: boolean } | null>(null);

  const run = async (preset: CatalogueEntry, what: 'apply' | 'rollback') => {
    const name = local(preset.title);
    setBusy(preset.id);
    setNotice(null);
    const error = await postForState(`/api/presets/${encodeURIComponent(preset.id)}/${what}`);
    setBusy(null);
    setNotice(
      error
        ? { text: t(`presets.${what}Failed`, { name, error }), bad: true }
        : { text: t(`presets.${what}Done`, { name }), bad: false },
    );
    // A rollback hides its own button: focus moves to Apply.
    refocus(`.card[data-preset="${CSS.escape(preset.id)}"] .primary`);
  };

  const appName = (id: string) => {
    const app = APPS.find((a) => a.id === id);
    return app ? local(app.title) : id;
  };

  return (
    <section className="screen" aria-labelledby="presets-title">
      <header className="screen-head">
        <div>
          <h2 id="presets-title">{t('tabs.presets')}</h2>
          <p className="summary">{t('screens.presets.summary')}</p>
        </div>
      </header>
      <p className={notice?.bad ? 'notice bad' : 'notice'} role="status" aria-live="polite" hidden={!notice && !failed}>
        {notice?.text ?? (failed ? t('state.failed') : '')}
      </p>
      <ul className="cards" aria-label={t('presets.listLabel')}>
        {PRESETS.map((p) => {
          const applied = Boolean(state?.enabled_presets?.[p.id]);
          const name = local(p.title);
          const why = availability?.presets[p.id];
          const unavailable = why?.available === false;
          return (
            <li key={p.id} className="card" data-preset={p.id} data-state={applied ? 'applied' : 'off'}>
              <div className="card-main">
                <div className="card-text">
                  <CatalogueText as="h3" texts={p.title} />
                  <CatalogueText as="p" className="summary" texts={p.summary} />
                  <p className="app-state">
                    <span className={applied ? 'badge badge-installed' : 'badge badge-absent'}>
                      {t(applied ? 'presets.applied' : 'presets.notApplied')}
                    </span>
                  </p>
                  {unavailable && (
                    <p className="app-unavailable">
                      {t('apps.presetUnavailable', {
                        os: osName(availability?.os ?? 'linux'),
                        app: why?.needs_app ? appName(why.needs_app) : name,
                      })}
                    </p>
                  )}
                </div>
                <div className="card-buttons">
                  <button
                    type="button"
                    className="primary"
                    disabled={unavailable}
                    aria-label={t('presets.applyNamed', { name })}
                    {...busyButton(busy !== null, () => void run(p, 'apply'))}
                  >
                    {busy === p.id ? t('presets.working') : t(applied ? 'presets.reapply' : 'presets.apply')}
                  </button>
                  {applied && (
                    <button
                      type="button"
                      className="secondary"
                      aria-label={t('presets.rollbackNamed', { name })}
                      {...busyButton(busy !== null, () => void run(p, 'rollback'))}
                    >
                      {t('presets.rollback')}
                    </button>
                  )}
                </div>
              </div>
              <details className="changes">
                <summary>{t('presets.changes')}</summary>
                {p.target_apps && p.target_apps.length > 0 && (
                  <p>{t('presets.forApps', { apps: p.target_apps.map(appName).join(', ') })}</p>
                )}
                <ul>
                  {(p.changes[availability?.os ?? 'linux'] ?? []).map((c) => (
                    <li key={c.path}>
                      <code data-i18n-neutral="">{c.path}</code>{' '}
                      {c.template ? t('presets.writesFile') : t('presets.setsKeys')}
                      {c.keys.length > 0 && (
                        <span className="keys" data-i18n-neutral="">
                          {' '}
                          {c.keys.join(', ')}
                        </span>
                      )}
                    </li>
                  ))}
                </ul>
              </details>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
