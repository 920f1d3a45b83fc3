import { useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';

import { currentRuns, OPERATIONS, startOperation, subscribeRuns, type OpRun } from '../data/ops';
import { opDoneTitle, opStepLabel } from '../i18n/serverText';
import { busyButton, RunLogList, RunMetrics, RunSteps, Seconds } from './parts';

// The language the server's own texts of a run come in (three languages):
// marked on them when it is not the page's, so screen readers read them right.
function serverLang(lang: string): string {
  if (lang === 'zh' || lang === 'zh-TW') return 'zh';
  return lang === 'ru' ? 'ru' : 'en';
}

export default function OpsScreen() {
  const { t, i18n } = useTranslation();
  const runs = useSyncExternalStore(subscribeRuns, currentRuns);

  return (
    <section className="screen" aria-labelledby="ops-title">
      <header className="screen-head">
        <div>
          <h2 id="ops-title">{t('tabs.ops')}</h2>
          <p className="summary">{t('screens.ops.summary')}</p>
        </div>
      </header>
      <ul className="cards" aria-label={t('ops.listLabel')}>
        {OPERATIONS.map((op) => {
          const run = runs[op.id];
          const name = t(`ops.names.${op.id}`);
          return (
            <li key={op.id} className="card" data-op={op.id} data-risk={op.risk}>
              <div className="card-main">
                <div className="card-text">
                  <h3 id={`op-${op.id}`}>{name}</h3>
                  <p className="summary">{t(`ops.about.${op.id}`)}</p>
                  <p className="app-state">
                    <span className={`badge badge-risk-${op.risk}`}>{t(`ops.risk.${op.risk}`)}</span>
                  </p>
                </div>
                <button
                  type="button"
                  className="primary"
                  aria-label={t('ops.runNamed', { name })}
                  {...busyButton(run?.phase === 'running', () => startOperation(op.id, i18n.language))}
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
