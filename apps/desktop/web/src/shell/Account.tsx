import { useCallback, useEffect, useId, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';

import type { Connection } from '../api/connection';
import { refreshState, setState, useDesktopState } from '../api/state';
import { fetchAccountSummary, logOut, requestSignIn, type AccountSummary } from '../data/account';
import './Account.css';

const LOGIN_ERRORS = ['oauth_error', 'missing_code', 'invalid_state', 'http_init', 'token_exchange', 'cloud_exchange'];

export type Phase = { kind: 'idle' } | { kind: 'waiting'; url: string } | { kind: 'failed'; code: string };

function text(v: unknown): string | null {
  return typeof v === 'string' && v.trim() !== '' ? v : null;
}

// One sign-in at a time for the whole page: the header, Settings and the Ask
// card start it and show how it goes. A sign-in nobody finishes stops
// waiting after a while, so the header does not wait forever.
const WAIT_LIMIT_MS = 10 * 60_000;
let loginPhase: Phase = { kind: 'idle' };
let waitTimer: number | undefined;
const phaseListeners = new Set<() => void>();

function setLoginPhase(next: Phase): void {
  loginPhase = next;
  window.clearTimeout(waitTimer);
  if (next.kind === 'waiting') waitTimer = window.setTimeout(() => setLoginPhase({ kind: 'idle' }), WAIT_LIMIT_MS);
  for (const l of phaseListeners) l();
}

export function useLoginPhase(): Phase {
  return useSyncExternalStore(
    (l) => {
      phaseListeners.add(l);
      return () => void phaseListeners.delete(l);
    },
    () => loginPhase,
  );
}

// Asks the server to open the sign-in page in the browser; the outcome
// arrives as an event.
export async function startSignIn(lang: string): Promise<boolean> {
  try {
    setLoginPhase({ kind: 'waiting', url: await requestSignIn(lang) });
    return true;
  } catch {
    setLoginPhase({ kind: 'failed', code: 'start' });
    return false;
  }
}

// Sign-in through the browser, the signed-in account and sign-out. The
// server tells every open page how a login ended, so the page never reloads.
export function Account({ connection }: { connection: Connection }) {
  const { t, i18n } = useTranslation();
  const { state } = useDesktopState();
  const panelId = useId();
  const phase = useLoginPhase();
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [summary, setSummary] = useState<AccountSummary | null>(null);
  // The e-mail a login just reported, shown before the state catches up.
  const [justSignedIn, setJustSignedIn] = useState<string | null>(null);

  const loadSummary = useCallback(async () => {
    try {
      setSummary(await fetchAccountSummary());
    } catch {
      setSummary(null);
    }
  }, []);

  useEffect(
    () =>
      connection.onEvent((e) => {
        if (e.event === 'login_ok') {
          setLoginPhase({ kind: 'idle' });
          setJustSignedIn(text(e.email));
          void refreshState();
          void loadSummary();
        } else if (e.event === 'login_error') {
          setLoginPhase({ kind: 'failed', code: typeof e.code === 'string' ? e.code : '' });
        } else if (e.event === 'auth_changed') {
          if (e.authenticated === false) {
            setJustSignedIn(null);
            setSummary(null);
          }
          void refreshState();
        }
      }),
    [connection, loadSummary],
  );

  useEffect(() => {
    if (open) void loadSummary();
  }, [open, loadSummary]);

  const email = text(state?.account_email) ?? (justSignedIn && justSignedIn !== 'Tolvane' ? justSignedIn : null);
  const name = text(state?.account_name);
  const signedIn = email !== null || name !== null || justSignedIn !== null;

  // Signed in by any way (another window, a missed event): nothing to wait for.
  useEffect(() => {
    if (signedIn && loginPhase.kind === 'waiting') setLoginPhase({ kind: 'idle' });
  }, [signedIn]);

  const signIn = async () => {
    setBusy(true);
    try {
      await startSignIn(i18n.language);
    } finally {
      setBusy(false);
    }
  };

  const signOut = async () => {
    setBusy(true);
    try {
      const next = await logOut();
      if (next) setState(next);
      setJustSignedIn(null);
      setSummary(null);
      setOpen(false);
    } finally {
      setBusy(false);
    }
  };

  const code = phase.kind === 'failed' ? phase.code : '';
  const progress =
    phase.kind === 'waiting' ? (
      <div className="account-waiting" role="status">
        <span>{t('account.waiting')}</span>
        <a href={phase.url} target="_blank" rel="noopener noreferrer" className="account-open-page">
          {t('account.openPage')}
        </a>
        <button type="button" className="link-button" onClick={() => setLoginPhase({ kind: 'idle' })}>
          {t('account.cancel')}
        </button>
      </div>
    ) : phase.kind === 'failed' ? (
      <span className="account-error" role="alert">
        {t(`account.errors.${LOGIN_ERRORS.includes(code) ? code : 'other'}`)}
      </span>
    ) : null;

  if (!signedIn)
    return (
      <div className="account">
        {progress}
        {phase.kind !== 'waiting' && (
          <button type="button" className="account-sign-in" disabled={busy} onClick={() => void signIn()}>
            {t('account.signIn')}
          </button>
        )}
      </div>
    );

  const live = summary?.cloud_synced ? summary.summary : undefined;
  return (
    <div className="account">
      {progress}
      <button
        type="button"
        className="account-button"
        aria-expanded={open}
        aria-controls={panelId}
        onClick={() => setOpen((o) => !o)}
      >
        <span className="account-email" data-i18n-neutral="">
          {email ?? name ?? t('account.signedIn')}
        </span>
      </button>
      {open && (
        <section
          id={panelId}
          className="account-panel"
          aria-label={t('account.title')}
          onKeyDown={(e) => {
            if (e.key === 'Escape') setOpen(false);
          }}
        >
          <h2>{t('account.title')}</h2>
          <dl>
            {name && (
              <>
                <dt>{t('account.name')}</dt>
                <dd data-i18n-neutral="">{name}</dd>
              </>
            )}
            {email && (
              <>
                <dt>{t('account.email')}</dt>
                <dd data-i18n-neutral="">{email}</dd>
              </>
            )}
            {live && (
              <>
                <dt>{t('account.todayCost')}</dt>
                <dd>{t('account.usd', { amount: live.daily_cost_usd.toFixed(2) })}</dd>
                <dt>{t('account.requests')}</dt>
                <dd>{live.crs_requests.toLocaleString(i18n.language)}</dd>
                <dt>{t('account.tokens')}</dt>
                <dd>{live.crs_tokens.toLocaleString(i18n.language)}</dd>
                {live.masked_api_key && (
                  <>
                    <dt>{t('account.apiKey')}</dt>
                    <dd data-i18n-neutral="">
                      <code>{live.masked_api_key}</code>
                    </dd>
                  </>
                )}
                {live.gateway_url && (
                  <>
                    <dt>{t('account.gateway')}</dt>
                    <dd data-i18n-neutral="">
                      <code>{live.gateway_url}</code>
                    </dd>
                  </>
                )}
              </>
            )}
          </dl>
          {summary && !summary.cloud_synced && summary.needs_relogin_for_live_usage && (
            <p className="account-note">{t('account.notSynced')}</p>
          )}
          <div className="account-actions">
            {summary && !summary.cloud_synced && (
              <button type="button" disabled={busy} onClick={() => void signIn().then(() => setOpen(false))}>
                {t('account.signInAgain')}
              </button>
            )}
            <button type="button" className="account-sign-out" disabled={busy} onClick={() => void signOut()}>
              {t('account.signOut')}
            </button>
          </div>
        </section>
      )}
    </div>
  );
}
