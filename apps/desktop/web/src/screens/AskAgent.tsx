import { useEffect, useId, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { apiPost } from '../api/client';
import {
  CARD_SECONDS,
  sendDecision,
  sendUndo,
  type Activity,
  type AgentCall,
  type ConfirmCard,
  type DecisionSent,
  type OpResult,
  type UndoOutcome,
} from '../ask/agent';
import { RunLogList, RunMetrics, RunSteps, Seconds } from './parts';
import './AskAgent.css';

// Everything on these cards comes from the cloud or from the files it names:
// it is shown as text only, never as markup, so nothing in a note or a diff
// can press the card's own buttons.

// The server writes activity lines in Chinese for zh and zh-TW, else in English.
function lineLang(lang: string): string | undefined {
  const from = lang === 'zh' || lang === 'zh-TW' ? 'zh' : 'en';
  return from === lang ? undefined : from;
}

function useToolName(): (tool: string) => string {
  const { t } = useTranslation();
  return (tool) => (tool ? t(`agent.tools.${tool}`, { defaultValue: tool }) : t('agent.tools.unknown'));
}

function ActivityLine({ activity }: { activity: Activity }) {
  const { t, i18n } = useTranslation();
  const toolName = useToolName();
  const running = activity.status === 'running';
  return (
    <p className={`agent-activity agent-activity-${activity.status}`} data-status={activity.status}>
      <span className="agent-activity-mark" aria-hidden="true" />
      <span className="agent-tool">{toolName(activity.tool)}</span>
      {activity.target && (
        <code className="agent-target" data-i18n-neutral="">
          {activity.target}
        </code>
      )}
      <span className="agent-status">{t(`agent.status.${activity.status}`, { defaultValue: activity.status })}</span>
      {activity.summary && (
        <span className="agent-summary" lang={lineLang(i18n.language)} data-i18n-neutral="">
          {activity.summary}
        </span>
      )}
      {!running && <Seconds ms={activity.elapsed_ms} />}
    </p>
  );
}

function DiffView({ diff }: { diff: string }) {
  const lines = diff.replace(/\r\n?/g, '\n').replace(/\n$/, '').split('\n');
  const kind = (l: string) =>
    l.startsWith('+++') || l.startsWith('---')
      ? 'head'
      : l.startsWith('@@')
        ? 'hunk'
        : l.startsWith('+')
          ? 'add'
          : l.startsWith('-')
            ? 'del'
            : 'same';
  return (
    <pre className="agent-diff" data-i18n-neutral="">
      {lines.map((l, i) => (
        <span key={i} className={`agent-diff-${kind(l)}`}>
          {l}
          {'\n'}
        </span>
      ))}
    </pre>
  );
}

function CardBody({ card }: { card: ConfirmCard }) {
  const { t } = useTranslation();
  const d = card.details;
  switch (d.type) {
    case 'files':
      return (
        <>
          {d.paths.length > 0 && !(d.paths.length === 1 && d.paths[0] === card.target) && (
            <ul className="agent-paths" data-i18n-neutral="">
              {d.paths.map((p, i) => (
                <li key={i}>
                  <code>{p}</code>
                </li>
              ))}
            </ul>
          )}
          {d.grant_folder && <p className="agent-grant">{t('agent.card.grant', { folder: d.grant_folder })}</p>}
        </>
      );
    case 'diff':
      return (
        <>
          {d.path && d.path !== card.target && (
            <p>
              <code data-i18n-neutral="">{d.path}</code>
            </p>
          )}
          <DiffView diff={d.diff} />
        </>
      );
    case 'command':
      return (
        <pre className="agent-command" data-i18n-neutral="">
          {d.display}
        </pre>
      );
    case 'op':
      return d.params !== null && !(typeof d.params === 'object' && Object.keys(d.params as object).length === 0) ? (
        <pre className="agent-command" data-i18n-neutral="">
          {JSON.stringify(d.params, null, 2)}
        </pre>
      ) : null;
    case 'net_host':
      return (
        <p>
          <code data-i18n-neutral="">{d.port === null ? d.host : `${d.host}:${d.port}`}</code>
        </p>
      );
    default:
      return null;
  }
}

const secondsLeft = (shownAt: number) => Math.max(0, CARD_SECONDS - Math.floor((Date.now() - shownAt) / 1000));

// Seconds left to answer, counting down once a second while the card waits.
function useSecondsLeft(card: ConfirmCard, waiting: boolean): number {
  const shownAt = card.shown_at;
  const [secs, setSecs] = useState(() => secondsLeft(shownAt));
  useEffect(() => {
    if (!waiting) return;
    setSecs(secondsLeft(shownAt));
    const timer = setInterval(() => setSecs(secondsLeft(shownAt)), 1000);
    return () => clearInterval(timer);
  }, [waiting, shownAt]);
  return secs;
}

// Warnings the preparation names by a code rather than a sentence.
const KNOWN_WARNINGS = ['downloads', 'sandbox_danger', 'deletes'];

const clock = (secs: number) => `${Math.floor(secs / 60)}:${String(secs % 60).padStart(2, '0')}`;

function ConfirmCardView({ card, live }: { card: ConfirmCard; live: boolean }) {
  const { t } = useTranslation();
  const toolName = useToolName();
  const titleId = useId();
  const [choice, setChoice] = useState<boolean | null>(null);
  const [sent, setSent] = useState<DecisionSent | 'sending' | null>(null);
  const open = card.decision === null && live && (sent === null || (typeof sent === 'object' && 'error' in sent));
  const secs = useSecondsLeft(card, card.decision === null && live);
  const expired = open && secs === 0;
  const canAnswer = open && !expired;

  const answer = async (approve: boolean) => {
    setChoice(approve);
    setSent('sending');
    setSent(await sendDecision(apiPost, card, approve));
  };

  let status: string | null = null;
  if (card.decision) status = t(`agent.decision.${card.decision}`, { defaultValue: card.decision });
  else if (sent === 'sending') status = t('agent.decision.sending');
  else if (sent === 'sent') status = t(choice ? 'agent.decision.approved' : 'agent.decision.declined');
  else if (sent === 'stale') status = t('agent.decision.stale');
  else if (sent === 'mismatch') status = t('agent.decision.mismatch');
  else if (!live) status = t('agent.decision.ended');
  else if (expired) status = t('agent.decision.timed_out');
  const failed = sent !== null && typeof sent === 'object' ? sent.error : null;

  const d = card.details;
  let title: string;
  if (d.type === 'files') title = t(d.paths.length === 1 ? 'agent.card.file' : 'agent.card.files');
  else if (d.type === 'diff') title = t('agent.card.diff');
  else if (d.type === 'command') title = t('agent.card.command');
  else if (d.type === 'op') title = t('agent.card.op', { name: t(`ops.names.${d.op_id}`, { defaultValue: d.op_id }) });
  else if (d.type === 'net_host') title = t('agent.card.netHost');
  else title = t('agent.card.other', { tool: toolName(card.tool) });

  const change = card.details.type === 'diff' || card.details.type === 'command' || card.details.type === 'op';
  return (
    <section
      className="agent-card"
      aria-labelledby={titleId}
      data-call={card.call_id}
      data-tool={card.tool}
      data-decision={card.decision ?? (canAnswer ? 'waiting' : 'closed')}
    >
      <header>
        <h4 id={titleId}>{title}</h4>
        {canAnswer && (
          <span className="agent-countdown" role="timer" aria-live="off">
            {t('agent.card.countdown', { time: clock(secs) })}
          </span>
        )}
      </header>
      {card.target && d.type !== 'net_host' && (
        <p className="agent-card-target">
          <code data-i18n-neutral="">{card.target}</code>
        </p>
      )}
      <CardBody card={card} />
      {card.ai_note && (
        <div className="agent-note">
          <span className="agent-note-label">{t('agent.card.note')}</span>
          <p data-i18n-neutral="">{card.ai_note}</p>
        </div>
      )}
      {(change || card.warnings.length > 0) && (
        <ul className="agent-flags" aria-label={t('agent.card.flags')}>
          {change && (
            <li className={card.reversible ? 'agent-flag-undo' : 'agent-flag-final'}>
              {t(card.reversible ? 'agent.card.reversible' : 'agent.card.final')}
            </li>
          )}
          {card.warnings.map((w, i) =>
            KNOWN_WARNINGS.includes(w) ? (
              <li key={i} className="agent-flag-warning" data-warning={w}>
                {t(`agent.warnings.${w}`)}
              </li>
            ) : (
              <li key={i} className="agent-flag-warning" data-i18n-neutral="">
                {w}
              </li>
            ),
          )}
        </ul>
      )}
      {canAnswer ? (
        <div className="agent-card-actions">
          <button type="button" className="primary" onClick={() => void answer(true)}>
            {t('agent.card.approve')}
          </button>
          <button type="button" onClick={() => void answer(false)}>
            {t('agent.card.decline')}
          </button>
        </div>
      ) : (
        status && (
          <p className={`agent-decision agent-decision-${card.decision ?? 'pending'}`} role="status">
            {status}
          </p>
        )
      )}
      {failed !== null && (
        <p className="ask-error" role="alert">
          {t('agent.decision.failed', { error: failed })}
        </p>
      )}
    </section>
  );
}

const UNDO_CODES = ['undo_running', 'already_undone', 'snapshot_missing', 'undo_unavailable'];

function UndoControl({ undoId, again }: { undoId: string; again?: boolean }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<UndoOutcome | null>(null);
  const run = async (force: boolean) => {
    setBusy(true);
    setOutcome(await sendUndo(apiPost, undoId, force));
    setBusy(false);
  };
  if (outcome?.status === 'undone') {
    return (
      <div className="agent-undo" data-undo={undoId} data-outcome="undone">
        <p role="status">{t(again ? 'agent.undo.restored' : 'agent.undo.undone')}</p>
        {outcome.undo_id && <UndoControl undoId={outcome.undo_id} again />}
      </div>
    );
  }
  const final = outcome?.status === 'gone' || (outcome?.status === 'error' && outcome.code === 'already_undone');
  let message: string | null = null;
  if (outcome?.status === 'gone') message = t('agent.undo.gone');
  else if (outcome?.status === 'error')
    message = UNDO_CODES.includes(outcome.code)
      ? t(`agent.undo.codes.${outcome.code}`)
      : t('agent.undo.failed', { error: outcome.message || outcome.code });
  return (
    <div className="agent-undo" data-undo={undoId} data-outcome={outcome?.status ?? 'ready'}>
      {outcome?.status === 'conflict' ? (
        <>
          <p role="alert">{t('agent.undo.conflict')}</p>
          {outcome.paths.length > 0 && (
            <ul className="agent-paths" data-i18n-neutral="">
              {outcome.paths.map((p, i) => (
                <li key={i}>
                  <code>{p}</code>
                </li>
              ))}
            </ul>
          )}
          <button type="button" disabled={busy} onClick={() => void run(true)}>
            {busy ? t('agent.undo.busy') : t('agent.undo.force')}
          </button>
        </>
      ) : (
        <>
          {message && (
            <p className={final ? 'ask-muted' : 'ask-error'} role="alert">
              {message}
            </p>
          )}
          {!final && (
            <button type="button" disabled={busy} onClick={() => void run(false)}>
              {busy ? t('agent.undo.busy') : t(again ? 'agent.undo.again' : 'agent.undo.undo')}
            </button>
          )}
        </>
      )}
    </div>
  );
}

function ResultLine({ result }: { result: OpResult }) {
  const { t, i18n } = useTranslation();
  return (
    <div className={`agent-result agent-result-${result.ok ? 'ok' : 'failed'}`} data-ok={String(result.ok)}>
      <p role="status">
        <span className="agent-result-mark" aria-hidden="true" />
        <span className="agent-result-label">{t(result.ok ? 'agent.result.ok' : 'agent.result.failed')}</span>
        {result.title && (
          <strong lang={lineLang(i18n.language)} data-i18n-neutral="">
            {result.title}
          </strong>
        )}
        {result.summary && (
          <span className="agent-result-summary" data-i18n-neutral="">
            {result.summary}
          </span>
        )}
        {result.note && (
          <span className="agent-result-note">
            {t(`agent.note.${result.note}`, { code: result.exit_code ?? '', defaultValue: result.note })}
          </span>
        )}
      </p>
      {result.undo_id && <UndoControl undoId={result.undo_id} />}
    </div>
  );
}

function ProgressView({ call }: { call: AgentCall }) {
  const { t } = useTranslation();
  const run = call.progress;
  if (!run) return null;
  return (
    <div className={`agent-progress progress-${run.phase}`}>
      {run.steps.length > 0 && <RunSteps steps={run.steps} />}
      <RunMetrics metrics={run.metrics} />
      <RunLogList logs={run.logs} open={run.phase === 'running'} label={t('agent.progressLog')} />
    </div>
  );
}

// The tool calls of one answer, each with its card, progress and result.
export function AgentCalls({ calls, live }: { calls: AgentCall[]; live: boolean }) {
  const { t } = useTranslation();
  if (calls.length === 0) return null;
  return (
    <ol className="agent-calls" aria-label={t('agent.callsLabel')}>
      {calls.map((c) => (
        <li key={c.id} className="agent-call" data-call={c.id}>
          {c.activity && <ActivityLine activity={c.activity} />}
          {c.card && <ConfirmCardView card={c.card} live={live} />}
          <ProgressView call={c} />
          {c.result && <ResultLine result={c.result} />}
        </li>
      ))}
    </ol>
  );
}
