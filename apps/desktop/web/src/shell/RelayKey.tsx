import { useEffect, useId, useRef, useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { setState, useDesktopState } from '../api/state';
import { probeRelayKey, removeRelayKey, saveRelayKey, type ProbeReport, type RelayPreset } from '../data/relay';
import './RelayKey.css';

const ERROR_CODES: Record<string, string> = {
  'byok.key_required': 'keyRequired',
  'byok.endpoint_required': 'endpointRequired',
  'byok.invalid_url': 'invalidUrl',
  'byok.not_configured': 'notConfigured',
  'byok.mixed_hosts': 'mixedHosts',
};

// Plain http towards another machine: the key would cross the network in the clear.
export function sendsKeyInClear(text: string): boolean {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return false;
  }
  if (url.protocol !== 'http:') return false;
  const host = url.hostname.toLowerCase().replace(/^\[|\]$/g, '');
  return !(host === 'localhost' || host === '::1' || /^127\.\d+\.\d+\.\d+$/.test(host));
}

const REACHED = ['net.ok', 'net.ok_unauthenticated'];
const UNREACHABLE = ['net.dns_failed', 'net.connect_failed', 'net.tls_failed', 'net.timeout'];
const REFUSED = ['net.http_401', 'net.http_403'];

// One sentence for the whole test: what the user does next.
export function probeVerdict(report: ProbeReport): 'works' | 'untested' | 'refused' | 'unreachable' | 'odd' {
  const codes = [report.anthropic.code, report.openai.code];
  if (codes.every((c) => c === 'net.ok')) return 'works';
  if (codes.some((c) => REFUSED.includes(c))) return 'refused';
  if (codes.every((c) => UNREACHABLE.includes(c))) return 'unreachable';
  if (codes.every((c) => REACHED.includes(c))) return 'untested';
  return 'odd';
}

export function ProbeResult({ report }: { report: ProbeReport }) {
  const { t, i18n } = useTranslation();
  const title = (code: string) => {
    const key = `relayDoctor.code.${code}.title`;
    return i18n.exists(key) ? t(key, { relay: '' }) : code;
  };
  const verdict = probeVerdict(report);
  return (
    <div className="byok-report" role="status" data-verdict={verdict}>
      <h4>{t('byok.report')}</h4>
      <p className={`notice ${verdict === 'works' ? 'good' : 'bad'} byok-verdict`}>
        {t(`relayKey.verdict.${verdict}`)}
      </p>
      <ul>
        {(['anthropic', 'openai'] as const).map((side) => {
          const s = report[side];
          const good = REACHED.includes(s.code);
          return (
            <li key={side} className={`finding finding-${good ? 'ok' : 'error'}`} data-side={side}>
              <h4>
                {t(`byok.side.${side}`)}: {title(s.code)}
              </h4>
              <p>
                <code data-i18n-neutral="">{s.base}</code> ·{' '}
                {s.http_status !== null && `${t('byok.httpStatus', { status: s.http_status })} · `}
                {t('byok.elapsed', { ms: s.elapsed_ms })} · {s.sent_key ? t('byok.keySent') : t('byok.keyNotSent')}
              </p>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// The relay address and key form, with the saved relay, its test and its
// removal. A preset fills the addresses in; then only the key is asked.
export function RelayKeyForm({
  preset,
  autoFocus = false,
  onSaved,
}: {
  preset?: RelayPreset;
  autoFocus?: boolean;
  onSaved?: (report: ProbeReport | null) => void;
}) {
  const { t } = useTranslation();
  const { state } = useDesktopState();
  const id = useId();
  const [endpoint, setEndpoint] = useState('');
  const [anthropicBase, setAnthropicBase] = useState('');
  const [openaiBase, setOpenaiBase] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<ProbeReport | null>(null);
  const first = useRef<HTMLInputElement>(null);
  const configured = state?.byok_configured === true;
  const saved = typeof state?.byok_endpoint === 'string' ? state.byok_endpoint : '';
  const insecure = !preset && [endpoint, anthropicBase, openaiBase].some(sendsKeyInClear);

  useEffect(() => {
    if (autoFocus) first.current?.focus();
  }, [autoFocus]);

  const refusal = (status: number, text: string) => {
    let code = text;
    try {
      const body = JSON.parse(text) as { code?: string };
      if (body && typeof body.code === 'string') code = body.code;
    } catch {
      // a plain-text refusal
    }
    if (ERROR_CODES[code]) return t(`byok.error.${ERROR_CODES[code]}`);
    if (status === 500 && text.startsWith('failed to persist')) return t('byok.error.vault');
    return t('byok.error.other', { status });
  };

  const failed = (e: unknown) => setError((e as Error).message || t('byok.error.other', { status: '' }));

  const save = async (e: FormEvent) => {
    e.preventDefault();
    const body: Record<string, string> = { api_key: apiKey };
    if (preset) {
      if (preset.anthropic_base) body.anthropic_base = preset.anthropic_base;
      if (preset.openai_base) body.openai_base = preset.openai_base;
    } else {
      if (endpoint.trim()) body.endpoint = endpoint;
      if (anthropicBase.trim()) body.anthropic_base = anthropicBase;
      if (openaiBase.trim()) body.openai_base = openaiBase;
    }
    setBusy(true);
    setError(null);
    try {
      const answer = await saveRelayKey(body);
      if (!answer.ok) {
        setError(refusal(answer.status, answer.text));
        return;
      }
      setState(answer.state);
      setReport(answer.probe);
      setApiKey('');
      onSaved?.(answer.probe);
    } catch (err) {
      failed(err);
    } finally {
      setBusy(false);
    }
  };

  const probe = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await probeRelayKey();
      if (answer.ok) setReport(answer.probe);
      else setError(refusal(answer.status, answer.text));
    } catch (err) {
      failed(err);
    } finally {
      setBusy(false);
    }
  };

  const remove = async () => {
    setBusy(true);
    setError(null);
    try {
      const answer = await removeRelayKey();
      if (!answer.ok) {
        setError(refusal(answer.status, answer.text));
        return;
      }
      setState(answer.state);
      setReport(null);
    } catch (err) {
      failed(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="relay-key">
      {configured && (
        <div className="doctor-controls byok-saved-row">
          <span className="byok-saved">{t('byok.configured', { endpoint: saved })}</span>
          <span className="byok-key-mask">
            {t('relayKey.keySaved')} <code data-i18n-neutral="">••••••••</code>
          </span>
          <button type="button" onClick={() => void probe()} disabled={busy}>
            {t('byok.probe')}
          </button>
          <button type="button" onClick={() => void remove()} disabled={busy}>
            {t('byok.remove')}
          </button>
        </div>
      )}
      <form
        className="byok-form"
        onSubmit={(e) => void save(e)}
        aria-label={configured ? t('relayKey.change') : undefined}
      >
        {configured && <p className="summary">{t('relayKey.changeHint')}</p>}
        {!preset && (
          <>
            <label>
              {t('byok.endpoint')}
              <input
                ref={first}
                type="url"
                value={endpoint}
                placeholder="https://relay.example/v1"
                onChange={(e) => setEndpoint(e.target.value)}
                autoComplete="off"
                spellCheck={false}
              />
            </label>
            <details>
              <summary>{t('byok.advanced')}</summary>
              <label>
                {t('byok.anthropicBase')}
                <input
                  type="url"
                  value={anthropicBase}
                  onChange={(e) => setAnthropicBase(e.target.value)}
                  spellCheck={false}
                />
              </label>
              <label>
                {t('byok.openaiBase')}
                <input
                  type="url"
                  value={openaiBase}
                  onChange={(e) => setOpenaiBase(e.target.value)}
                  spellCheck={false}
                />
              </label>
            </details>
          </>
        )}
        <label htmlFor={`${id}-key`}>{t('byok.apiKey')}</label>
        <input
          id={`${id}-key`}
          ref={preset ? first : undefined}
          type="password"
          value={apiKey}
          placeholder={preset?.key_prefix ? `${preset.key_prefix}…` : undefined}
          onChange={(e) => setApiKey(e.target.value)}
          autoComplete="off"
        />
        {insecure && (
          <p className="notice bad" role="alert" data-warning="plain-http">
            {t('byok.insecure')}
          </p>
        )}
        <div>
          <button type="submit" className="primary" disabled={busy}>
            {busy ? t('byok.saving') : t('byok.save')}
          </button>
        </div>
      </form>
      {error && (
        <p className="notice bad" role="alert">
          {error}
        </p>
      )}
      {report && <ProbeResult report={report} />}
    </div>
  );
}
