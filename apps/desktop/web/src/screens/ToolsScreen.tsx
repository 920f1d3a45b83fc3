import { useCallback, useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { runOptimize, type OptimizeRun } from '../data/optimize';
import { fetchAudit, type AuditReport, type ToolAudit } from '../data/tools';
import { auditText } from '../i18n/serverText';
import { busyButton, RunLogList, RunMetrics, RunSteps, Seconds } from './parts';
import './ToolsScreen.css';

type Load = { state: 'loading' } | { state: 'error' } | { state: 'ready'; report: AuditReport; checked: boolean };

function badgeClass(tool: ToolAudit): string {
  if (!tool.installed) return 'tool-badge tool-badge-absent';
  return tool.is_throttled ? 'tool-badge tool-badge-warn' : 'tool-badge tool-badge-ok';
}

interface CardRun {
  run: OptimizeRun | undefined;
  // Another run that the server would refuse this one beside.
  blocked: boolean;
  start: () => void;
}

// A value of the audit table: a setting or figure stays code; the words
// around it are the page's where it knows them.
function AuditValue({ value }: { value: string }) {
  const { t } = useTranslation();
  const own = auditText(t, value);
  if (own === null) return <code data-i18n-neutral="">{value}</code>;
  const m = /^(.*\S)\s+(\(.*\))$/.exec(own);
  if (!m) return <span className="audit-word">{own}</span>;
  return (
    <>
      <code>{m[1]}</code> <span className="audit-note">{m[2]}</span>
    </>
  );
}

function ToolCard({ tool, checked, optimize }: { tool: ToolAudit; checked: boolean; optimize: CardRun }) {
  const { t } = useTranslation();
  const running = optimize.run?.phase === 'running';
  const headingId = `tool-${tool.tool_id}`;
  const latest = tool.latest_version ?? (checked ? t('tools.unknown') : t('tools.notChecked'));
  return (
    <article className="tool-card" aria-labelledby={headingId} data-tool={tool.tool_id}>
      <header className="tool-card-head">
        <h3 id={headingId}>{tool.display_name}</h3>
        <span className={badgeClass(tool)}>{tool.current_status_badge}</span>
      </header>
      <dl className="tool-versions">
        <dt>{t('tools.installed')}</dt>
        <dd>{tool.installed_version ?? t('tools.unknown')}</dd>
        <dt>{t('tools.latest')}</dt>
        <dd>
          {latest}
          {tool.update_available && <strong className="tool-update"> {t('tools.updateAvailable')}</strong>}
        </dd>
        <dt>{t('tools.config')}</dt>
        <dd>
          <code>{tool.config_path}</code>
        </dd>
      </dl>
      <h4>{tool.unlock_headline}</h4>
      <p className="tool-detail">{tool.unlock_detail}</p>
      {tool.diffs.length > 0 && (
        <div className="tool-diffs-box" tabIndex={0} role="region" aria-label={t('tools.changes')}>
          <table className="tool-diffs">
            <caption>{t('tools.changes')}</caption>
            <thead>
              <tr>
                <th scope="col">{t('tools.setting')}</th>
                <th scope="col">{t('tools.current')}</th>
                <th scope="col">{t('tools.target')}</th>
                <th scope="col">{t('tools.reason')}</th>
              </tr>
            </thead>
            <tbody>
              {tool.diffs.map((d) => (
                <tr key={d.key}>
                  <th scope="row">
                    <AuditValue value={d.key} />
                  </th>
                  <td>
                    <AuditValue value={d.current_value} />
                  </td>
                  <td>
                    <AuditValue value={d.target_value} />
                  </td>
                  <td>{d.reason}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      <p className="tool-upgrade">
        <span>{t('tools.upgradeCommand')}</span> <code>{tool.upgrade_command}</code>
      </p>
      {/* Nothing to upgrade or tune where the tool is not there. */}
      {tool.installed && (
        <div className="tool-card-actions">
          <button
            type="button"
            className="primary"
            aria-label={t('optimize.buttonNamed', { name: tool.display_name })}
            {...busyButton(running || optimize.blocked, optimize.start)}
          >
            {running ? t('optimize.working') : t('optimize.button')}
          </button>
        </div>
      )}
      {optimize.run && <OptimizeProgress run={optimize.run} name={tool.display_name} />}
    </article>
  );
}

function OptimizeProgress({ run, name }: { run: OptimizeRun; name: string }) {
  const { t } = useTranslation();
  return (
    <section
      className={`progress progress-${run.phase}`}
      aria-label={t('optimize.label', { name })}
      data-run={run.appId}
    >
      <p className="progress-head" role="status" aria-live="polite">
        {t(`optimize.${run.phase}`, { name })} <Seconds ms={run.elapsed_ms} />
      </p>
      <RunSteps
        steps={run.steps}
        stepLabel={(s) => t(`optimize.steps.${s.id}`, { defaultValue: s.label || s.id })}
        neutral={false}
      />
      <RunMetrics metrics={run.metrics} neutral={false} />
      {run.phase !== 'running' && (run.summary || run.error) && (
        <p className={run.phase === 'failed' ? 'error-text' : 'run-summary'} data-i18n-neutral="">
          {run.phase === 'failed' && run.error ? run.error : run.summary}
        </p>
      )}
      {run.phase === 'done' && (
        <p className="run-restore" data-snapshot={run.snapshotId ?? ''}>
          {run.snapshotId ? t('optimize.restorePoint', { id: run.snapshotId }) : t('optimize.noRestorePoint')}
        </p>
      )}
      <RunLogList logs={run.logs} open={run.phase === 'running'} label={t('optimize.logLabel')} />
    </section>
  );
}

export default function ToolsScreen() {
  const { t, i18n } = useTranslation();
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const [checkLatest, setCheckLatest] = useState(false);
  const [runs, setRuns] = useState<Record<string, OptimizeRun>>({});

  const active = Object.values(runs)
    .filter((r) => r.phase === 'running')
    .map((r) => r.appId);
  // The server admits one run per tool and none beside a run for all tools.
  const blocked = (id: string) => active.includes('all') || (id === 'all' ? active.length > 0 : active.includes(id));
  const optimize = (id: string) => () =>
    void runOptimize(
      id,
      i18n.language,
      (r) => setRuns((all) => ({ ...all, [id]: r })),
      (audit) =>
        setLoad((l) => ({ state: 'ready', report: audit as AuditReport, checked: l.state === 'ready' && l.checked })),
    );

  const run = useCallback(
    (latest: boolean) => {
      let live = true;
      setLoad({ state: 'loading' });
      fetchAudit(i18n.language, latest).then(
        (report) => live && setLoad({ state: 'ready', report, checked: latest }),
        () => live && setLoad({ state: 'error' }),
      );
      return () => {
        live = false;
      };
    },
    [i18n.language],
  );

  useEffect(() => run(checkLatest), [run, checkLatest]);

  return (
    <section className="tools-screen" aria-labelledby="tools-title">
      <h2 id="tools-title">{t('tabs.tools')}</h2>
      <p className="summary">{t('screens.tools.summary')}</p>
      <div className="tools-actions">
        <button
          type="button"
          onClick={() => (checkLatest ? run(true) : setCheckLatest(true))}
          disabled={load.state === 'loading'}
        >
          {t('tools.checkLatest')}
        </button>
        <button
          type="button"
          className="link-button"
          onClick={() => run(checkLatest)}
          disabled={load.state === 'loading'}
        >
          {t('tools.rescan')}
        </button>
        <button
          type="button"
          className="primary"
          {...busyButton(blocked('all'), optimize('all'))}
          disabled={load.state === 'ready' && load.report.installed_count === 0}
          data-run-all=""
        >
          {t('optimize.all')}
        </button>
      </div>
      {runs.all && <OptimizeProgress run={runs.all} name={t('optimize.allName')} />}
      <p role="status" aria-live="polite" className="tools-status">
        {load.state === 'loading' && t('tools.loading')}
        {load.state === 'error' && t('tools.error')}
        {load.state === 'ready' &&
          t('tools.totals', {
            installed: load.report.installed_count,
            total: load.report.total_tools,
            updates: load.report.updates_available_count,
            throttled: load.report.throttled_count,
          })}
      </p>
      {load.state === 'ready' && (
        <div className="tool-cards">
          {load.report.tools.map((tool) => (
            <ToolCard
              key={tool.tool_id}
              tool={tool}
              checked={load.checked}
              optimize={{ run: runs[tool.tool_id], blocked: blocked(tool.tool_id), start: optimize(tool.tool_id) }}
            />
          ))}
        </div>
      )}
    </section>
  );
}
