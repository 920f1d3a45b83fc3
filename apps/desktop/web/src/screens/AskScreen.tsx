import { useCallback, useEffect, useRef, useState, type FormEvent, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { postStream } from '../api/stream';
import { Markdown } from '../ask/markdown';
import { findApp } from '../data/catalogue';
import { fetchGuide, guideLangMark, searchGuides, type KbGuide } from '../data/kb';
import { kbReplyText, suggestedOpLabel } from '../i18n/serverText';
import { GuideRows, useCatalogueText, useDialogKeys } from './parts';
import { askStream, newAnswer, type Answer, type KbHit, type SuggestedOp } from '../ask/session';
import { startSignIn, useLoginPhase } from '../shell/Account';
import { AgentCalls } from './AskAgent';
import './AskScreen.css';

interface Turn {
  id: number;
  prompt: string;
  answer: Answer;
}

type OpRun = { phase: 'running' | 'done' | 'failed'; summary: string };

const HISTORY_TURNS = 6;

function newThreadId(): string {
  const bytes = new Uint8Array(8);
  crypto.getRandomValues(bytes);
  return 'thread_' + [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

function TraceSteps({ steps }: { steps: Answer['steps'] }) {
  if (steps.length === 0) return null;
  return (
    <ol className="ask-steps">
      {steps.map((s) => (
        <li key={s.id} className={`ask-step ask-step-${s.status}`} data-step={s.id} data-status={s.status}>
          <span className="ask-step-label">{s.label}</span>
          {s.detail && <span className="ask-step-detail">{s.detail}</span>}
        </li>
      ))}
    </ol>
  );
}

function GuideDialog({ hit, lang, onClose }: { hit: KbHit; lang: string; onClose: () => void }) {
  const { t } = useTranslation();
  const [guide, setGuide] = useState<KbGuide | null>(null);
  const [failed, setFailed] = useState(false);
  const closeRef = useRef<HTMLButtonElement>(null);
  const dialogRef = useRef<HTMLDivElement>(null);
  useDialogKeys(dialogRef, onClose);
  const mark = guideLangMark(lang);
  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    closeRef.current?.focus();
    let live = true;
    fetchGuide(hit.doc_id, lang)
      .then((g) => {
        if (!g) throw new Error('no guide');
        if (live) setGuide(g);
      })
      .catch(() => live && setFailed(true));
    return () => {
      live = false;
      back?.focus?.();
    };
  }, [hit.doc_id, lang]);
  return (
    <div className="ask-guide-backdrop" onClick={onClose}>
      <div
        ref={dialogRef}
        className="ask-guide"
        role="dialog"
        aria-modal="true"
        aria-labelledby="ask-guide-title"
        onClick={(e) => e.stopPropagation()}
      >
        <header>
          <h3 id="ask-guide-title" lang={mark} data-catalogue="">
            {guide?.title || hit.title}
          </h3>
          <button ref={closeRef} type="button" className="ask-guide-close" onClick={onClose}>
            {t('ask.close')}
          </button>
        </header>
        {failed && <p className="ask-error">{t('ask.guideMissing')}</p>}
        {!guide && !failed && <p className="ask-muted">{t('ask.loading')}</p>}
        {guide && (
          <div lang={mark} data-catalogue="">
            {guide.quick_answer && <Markdown text={guide.quick_answer} />}
            {guide.config_rows.length > 0 && <GuideRows rows={guide.config_rows} className="ask-guide-rows" />}
            {guide.steps && <Markdown text={guide.steps} />}
          </div>
        )}
      </div>
    </div>
  );
}

// The sign-in refusal in the page's own words: the server writes it in
// three languages only.
function LoginPrompt({ lang }: { lang: string }) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState('');
  const phase = useLoginPhase();
  // The server opens the sign-in page in the browser itself.
  const signIn = async () => {
    setNote('');
    setBusy(true);
    const started = await startSignIn(lang);
    setBusy(false);
    if (!started) setNote(t('ask.signInUnavailable'));
  };
  return (
    <div className="ask-login" role="alert">
      <strong>{t('ask.loginTitle')}</strong>
      <p>{t('serverText.LOGIN_REQUIRED')}</p>
      <button type="button" className="primary" disabled={busy} onClick={() => void signIn()}>
        {t('ask.signIn')}
      </button>
      {phase.kind === 'waiting' && (
        <p className="ask-muted" role="status">
          {t('account.waiting')}{' '}
          <a href={phase.url} target="_blank" rel="noopener noreferrer">
            {t('account.openPage')}
          </a>
        </p>
      )}
      {note && <p className="ask-muted">{note}</p>}
    </div>
  );
}

// Signed out, the built-in guides still answer: the ones that match the question.
function useLoginGuides(answer: Answer, prompt: string, lang: string): KbHit[] | null {
  const [hits, setHits] = useState<KbHit[] | null>(null);
  const refused = answer.loginMessage !== null;
  const given = answer.hits.length > 0;
  useEffect(() => {
    if (!refused || given) return;
    const ctl = new AbortController();
    searchGuides(prompt, lang, { limit: 5, signal: ctl.signal })
      .then((r) => setHits(r.hits))
      .catch(() => !ctl.signal.aborted && setHits([]));
    return () => ctl.abort();
  }, [refused, given, prompt, lang]);
  if (!refused) return null;
  return given ? answer.hits : hits;
}

function AnswerView({
  answer,
  prompt,
  lang,
  onOpenGuide,
}: {
  answer: Answer;
  prompt: string;
  lang: string;
  onOpenGuide: (h: KbHit) => void;
}) {
  const { t } = useTranslation();
  const [runs, setRuns] = useState<Record<string, OpRun>>({});
  const loginGuides = useLoginGuides(answer, prompt, lang);
  const local = useCatalogueText();
  const titleOf = (id: string) => {
    const app = findApp(id);
    return app ? local(app.title) : null;
  };
  const reply = (answer.phase === 'done' && kbReplyText(t, answer.text, answer.hits[0])) || answer.text;
  const mark = guideLangMark(lang);
  const guideList = (hits: KbHit[]) => (
    <ul>
      {hits.map((h) => (
        <li key={h.doc_id} data-guide={h.doc_id}>
          <button type="button" className="ask-guide-card" onClick={() => onOpenGuide(h)}>
            <strong lang={mark} data-catalogue="">
              {h.title}
            </strong>
            {(h.quick_answer || h.description) && (
              <span lang={mark} data-catalogue="">
                {h.quick_answer || h.description}
              </span>
            )}
          </button>
        </li>
      ))}
    </ul>
  );
  const runOp = async (op: SuggestedOp, key: string) => {
    setRuns((r) => ({ ...r, [key]: { phase: 'running', summary: '' } }));
    let outcome: { ok?: unknown; summary?: unknown } | null = null;
    try {
      await postStream('/api/ops/stream', { op_id: op.op_id, params: op.params ?? {}, lang }, (f) => {
        if (f.event === 'done' && f.data && typeof f.data === 'object')
          outcome = ((f.data as Record<string, unknown>).outcome ?? null) as typeof outcome;
      });
      const o = outcome as { ok?: unknown; summary?: unknown } | null;
      const summary = typeof o?.summary === 'string' ? o.summary : '';
      setRuns((r) => ({ ...r, [key]: { phase: o?.ok === true ? 'done' : 'failed', summary } }));
    } catch (e) {
      setRuns((r) => ({ ...r, [key]: { phase: 'failed', summary: String((e as Error).message ?? e) } }));
    }
  };
  return (
    <div className="ask-answer" data-phase={answer.phase} data-source={answer.source}>
      <TraceSteps steps={answer.steps} />
      <AgentCalls calls={answer.calls} live={answer.phase === 'streaming'} />
      {answer.loginMessage !== null ? (
        <>
          <LoginPrompt lang={lang} />
          {loginGuides !== null && (
            <div className="ask-guides ask-login-guides">
              <h4>{loginGuides.length > 0 ? t('askLogin.guides') : t('askLogin.noGuides')}</h4>
              {guideList(loginGuides)}
            </div>
          )}
        </>
      ) : (
        <div className="ask-reply" aria-live="polite">
          {reply ? (
            <Markdown text={reply} />
          ) : (
            answer.phase === 'streaming' && <p className="ask-muted">{t('ask.thinking')}</p>
          )}
        </div>
      )}
      {answer.error && <p className="ask-error">{t('ask.failed', { error: answer.error })}</p>}
      {answer.hits.length > 0 && answer.loginMessage === null && (
        <div className="ask-guides">
          <h4>{t('ask.guides')}</h4>
          {guideList(answer.hits)}
        </div>
      )}
      {answer.ops.length > 0 && (
        <div className="ask-ops">
          <h4>{t('ask.ops')}</h4>
          <ul>
            {answer.ops.map((op, i) => {
              const key = `${op.op_id}:${i}`;
              const run = runs[key];
              return (
                <li key={key} className={`ask-op ask-op-${op.risk}`}>
                  <button type="button" disabled={run?.phase === 'running'} onClick={() => void runOp(op, key)}>
                    {suggestedOpLabel(t, op.op_id, op.params, titleOf) ?? op.label}
                  </button>
                  <span className="ask-muted">{op.summary}</span>
                  {run && (
                    <span className={`ask-op-status ask-op-${run.phase}`} role="status">
                      {t(`ask.op.${run.phase}`)}
                      {run.summary && `: ${run.summary}`}
                    </span>
                  )}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </div>
  );
}

export default function AskScreen() {
  const { t, i18n } = useTranslation();
  const [turns, setTurns] = useState<Turn[]>([]);
  const [prompt, setPrompt] = useState('');
  const [guide, setGuide] = useState<KbHit | null>(null);
  const threadId = useRef(newThreadId());
  const nextId = useRef(1);
  const endRef = useRef<HTMLDivElement>(null);
  const busy = turns.some((x) => x.answer.phase === 'streaming');
  const lang = i18n.language;

  useEffect(() => {
    endRef.current?.scrollIntoView?.({ block: 'end' });
  }, [turns]);

  const send = useCallback(
    (text: string) => {
      const trimmed = text.trim();
      if (!trimmed || busy) return;
      const id = nextId.current++;
      const history = turns
        .filter((x) => x.answer.phase === 'done' && x.answer.loginMessage === null)
        .flatMap((x) => [
          { role: 'user', content: x.prompt },
          { role: 'assistant', content: x.answer.text },
        ])
        .slice(-HISTORY_TURNS);
      setTurns((all) => [...all, { id, prompt: trimmed, answer: newAnswer() }]);
      setPrompt('');
      void askStream({ prompt: trimmed, lang, thread_id: threadId.current, history }, (f) =>
        setTurns((all) => all.map((x) => (x.id === id ? { ...x, answer: f(x.answer) } : x))),
      );
    },
    [busy, lang, turns],
  );

  const onSubmit = (e: FormEvent) => {
    e.preventDefault();
    send(prompt);
  };
  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      send(prompt);
    }
  };

  return (
    <section className="screen ask" aria-labelledby="ask-title">
      <header className="ask-head">
        <img className="ask-mascot" src="/mascot/tiko-hero.webp" alt={t('mascot.alt')} width={72} height={72} />
        <div>
          <h2 id="ask-title">{t('tabs.ask')}</h2>
          <p className="summary">{t('screens.ask.summary')}</p>
        </div>
      </header>
      <div className="ask-log">
        {turns.length === 0 && <p className="ask-muted ask-empty">{t('ask.empty')}</p>}
        {turns.map((x) => (
          <article key={x.id} className="ask-turn">
            <div className="ask-user">
              <span className="ask-who">{t('ask.you')}</span>
              <p>{x.prompt}</p>
            </div>
            <div className="ask-bot">
              <span className="ask-who" data-i18n-neutral>
                Tiko
              </span>
              <AnswerView answer={x.answer} prompt={x.prompt} lang={lang} onOpenGuide={setGuide} />
            </div>
          </article>
        ))}
        <div ref={endRef} />
      </div>
      <form className="ask-form" onSubmit={onSubmit}>
        <textarea
          value={prompt}
          onChange={(e) => setPrompt(e.target.value)}
          onKeyDown={onKeyDown}
          placeholder={t('ask.placeholder')}
          aria-label={t('ask.placeholder')}
          rows={2}
          maxLength={4000}
        />
        <button type="submit" className="primary" disabled={busy || !prompt.trim()}>
          {busy ? t('ask.sending') : t('ask.send')}
        </button>
      </form>
      {guide && <GuideDialog hit={guide} lang={lang} onClose={() => setGuide(null)} />}
    </section>
  );
}
