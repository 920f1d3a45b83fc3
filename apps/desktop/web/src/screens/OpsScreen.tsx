import { useId, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';

import { APPS } from '../data/catalogue';
import { useAvailability } from '../data/availability';
import { currentRuns, OPERATIONS, startOperation, subscribeRuns, type OpRun } from '../data/ops';
import { opDoneTitle, opStepLabel } from '../i18n/serverText';
import { busyButton, RunLogList, RunMetrics, RunSteps, Seconds, useCatalogueText } from './parts';
import './OpsScreen.css';

// The install operation installs any app of the catalogue that runs here.
const INSTALLABLE = APPS.filter((a) => a.supported_os.includes('linux'));
const DEFAULT_INSTALL = INSTALLABLE.some((a) => a.id === 'claude-code') ? 'claude-code' : (INSTALLABLE[0]?.id ?? '');

// The language the server's own texts of a run come in (three languages):
// marked on them when it is not the page's, so screen readers read them right.
function serverLang(lang: string): string {
  if (lang === 'zh' || lang === 'zh-TW') return 'zh';
  return lang === 'ru' ? 'ru' : 'en';
}

export default function OpsScreen() {
  const { t, i18n } = useTranslation();
  const runs = useSyncExternalStore(subscribeRuns, currentRuns);
  const title = useCatalogueText();
  const pickId = useId();
  const [appId, setAppId] = useState(DEFAULT_INSTALL);
  const app = INSTALLABLE.find((a) => a.id === appId);
  // An operation for an app this system does not have is not offered.
  const availability = useAvailability();
  const offered = OPERATIONS.filter((op) => availability?.ops[op.id]?.available !== false);

  return (
    <section className="screen" aria-labelledby="ops-title">
      <header className="screen-head">
        <div>
          <h2 id="ops-title">{t('tabs.ops')}</h2>
          <p className="summary">{t('screens.ops.summary')}</p>
        </div>
      </header>
      <ul className="cards" aria-label={t('ops.listLabel')}>
        {offered.map((op) => {
          const run = runs[op.id];
          const picks = op.id === 'install_ai_app' && app !== undefined;
          const name = picks ? t('opsPick.name', { app: title(app.title) }) : t(`ops.names.${op.id}`);
          return (
            <li key={op.id} className="card" data-op={op.id} data-risk={op.risk}>
              <div className="card-main">
                <div className="card-text">
                  <h3 id={`op-${op.id}`}>{name}</h3>
                  <p className="summary">
                    {picks ? t('opsPick.about', { app: title(app.title) }) : t(`ops.about.${op.id}`)}
                  </p>
                  {picks && (
                    <p className="op-pick">
                      <label htmlFor={pickId}>{t('opsPick.app')}</label>{' '}
                      <select
                        id={pickId}
                        value={appId}
                        disabled={run?.phase === 'running'}
                        onChange={(e) => setAppId(e.target.value)}
                      >
                        {INSTALLABLE.map((a) => (
                          <option key={a.id} value={a.id}>
                            {title(a.title)}
                          </option>
                        ))}
                      </select>
                    </p>
                  )}
                  <p className="app-state">
                    <span className={`badge badge-risk-${op.risk}`}>{t(`ops.risk.${op.risk}`)}</span>
                  </p>
                </div>
                <button
                  type="button"
                  className="primary"
                  aria-label={t('ops.runNamed', { name })}
                  {...busyButton(run?.phase === 'running', () =>
                    startOperation(op.id, i18n.language, picks ? { app_id: appId } : {}),
                  )}
                >
                  {run?.phase === 'running' ? t('ops.running') : t('ops.run')}
                </button>
              </div>
              {run && <OpProgress run={run} name={name} opId={op.id} />}
            </li>
          );
        })}
      </ul>
    </section>
  );
}

function OpProgress({ run, name, opId }: { run: OpRun; name: string; opId: string }) {
  const { t, i18n } = useTranslation();
  const from = serverLang(i18n.language);
  const mark = from === i18n.language ? undefined : from;
  const outcome = run.outcome;
  const ownSteps = run.steps.every((s) => opStepLabel(t, opId, s.id) !== null);
  const ownTitle = outcome?.ok ? opDoneTitle(t, opId, outcome.title) : null;
  return (
    <section className={`progress progress-${run.phase}`} aria-label={t('ops.progressLabel', { name })}>
      <p className="progress-head" role="status" aria-live="polite">
        {t(`ops.phase.${run.phase}`, { name })} <Seconds ms={run.elapsed_ms} />
      </p>
      {ownSteps ? (
        <RunSteps steps={run.steps} stepLabel={(s) => opStepLabel(t, opId, s.id) ?? s.label} neutral={false} />
      ) : (
        <RunSteps steps={run.steps} lang={mark} />
      )}
      <RunMetrics metrics={run.metrics} lang={mark} />
      {outcome ? (
        <div className={outcome.ok ? 'outcome' : 'outcome failure'} role={outcome.ok ? undefined : 'alert'}>
          {ownTitle ? (
            <p className="outcome-title">
              <strong>{ownTitle}</strong>
            </p>
          ) : (
            <p className="outcome-title" lang={mark} data-i18n-neutral="">
              <strong>{outcome.title}</strong>
            </p>
          )}
          {outcome.summary && (
            <p lang={mark} data-i18n-neutral="">
              {outcome.summary}
            </p>
          )}
          {outcome.details.length > 0 && (
            <ul className="outcome-details" aria-label={t('ops.details')} data-i18n-neutral="">
              {outcome.details.map((d, i) => (
                <li key={i}>{d}</li>
              ))}
            </ul>
          )}
          {outcome.snapshot_id && (
            <p className="outcome-snapshot">
              {t('ops.snapshot')} <code data-i18n-neutral="">{outcome.snapshot_id}</code>
            </p>
          )}
        </div>
      ) : (
        run.phase === 'failed' && (
          <div className="failure" role="alert">
            <p>
              <strong>{t('ops.broken')}</strong>
            </p>
            {run.error && (
              <p className="error-text" data-i18n-neutral="">
                {run.error}
              </p>
            )}
          </div>
        )
      )}
      <RunLogList logs={run.logs} open={run.phase !== 'done'} label={t('ops.logLabel')} />
    </section>
  );
}
