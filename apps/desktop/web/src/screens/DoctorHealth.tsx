import { useState, type FormEvent } from 'react';
import { useTranslation } from 'react-i18next';

import { apiFetch } from '../api/client';
import { refreshState, setState, useDesktopState, type DesktopState } from '../api/state';
import { doctorRowDetail, doctorRowTitle } from '../i18n/serverText';

// The server writes the doctor rows in Chinese, English and Russian.
interface DoctorRow {
  id: string;
  status: 'ok' | 'warn' | 'pending' | string;
  title_zh: string;
  title_en: string;
  title_ru: string;
  detail_zh: string;
  detail_en: string;
  detail_ru: string;
}

function rowLang(uiLang: string): 'zh' | 'ru' | 'en' {
  if (uiLang === 'zh' || uiLang === 'zh-TW') return 'zh';
  return uiLang === 'ru' ? 'ru' : 'en';
}

// A text the server wrote in Chinese, English or Russian: Japanese and
// Korean read the English one, marked so that screen readers say it right.
function ServerText({ lang, children }: { lang: 'zh' | 'ru' | 'en'; children: string }) {
  return (
    <span lang={lang === 'zh' ? 'zh-CN' : lang} data-catalogue="">
      {children}
    </span>
  );
}

// The page's own words for a row it knows, else the server's.
function RowText({ own, lang, children }: { own: string | null; lang: 'zh' | 'ru' | 'en'; children: string }) {
  if (own !== null) return <span>{own}</span>;
  return <ServerText lang={lang}>{children}</ServerText>;
}

function rowText(row: DoctorRow, kind: 'title' | 'detail', lang: 'zh' | 'ru' | 'en'): string {
  return row[`${kind}_${lang}` as keyof DoctorRow] ?? '';
}

function rowsOf(state: DesktopState | null): DoctorRow[] {
  const rows = state?.doctor_checks;
  return Array.isArray(rows) ? (rows as DoctorRow[]) : [];
}

async function postState(path: string, method = 'POST'): Promise<{ ok: boolean; status: number; text: string }> {
  const res = await apiFetch(path, { method });
  if (res.ok) {
    const body = (await res.json()) as DesktopState;
    setState(body);
    return { ok: true, status: res.status, text: '' };
  }
  return { ok: false, status: res.status, text: (await res.text().catch(() => '')).trim() };
}

export function DoctorRows() {
  const { t, i18n } = useTranslation();
  const { state } = useDesktopState();
  const [busy, setBusy] = useState<'scan' | 'fix' | null>(null);
  const [failed, setFailed] = useState(false);
  const lang = rowLang(i18n.language);
  const rows = rowsOf(state);

  const run = async (what: 'scan' | 'fix') => {
    setBusy(what);
    setFailed(false);
    try {
      const r = await postState(`/api/doctor/${what}`);
      if (!r.ok) throw new Error(r.text);
    } catch {
      setFailed(true);
      void refreshState();
    } finally {
      setBusy(null);
    }
  };

  return (
    <section className="doctor-section doctor-rows" aria-labelledby="doctor-rows-title">
      <h3 id="doctor-rows-title">{t('doctorRows.title')}</h3>
      <div className="doctor-controls">
        <button type="button" onClick={() => run('scan')} disabled={busy !== null}>
          {busy === 'scan' ? t('doctorRows.scanning') : t('doctorRows.scan')}
        </button>
        <button type="button" onClick={() => run('fix')} disabled={busy !== null}>
          {busy === 'fix' ? t('doctorRows.fixing') : t('doctorRows.fix')}
        </button>
      </div>
      {failed && (
        <p className="notice bad" role="alert">
          {t('doctorRows.failed')}
        </p>
      )}
      <ul>
        {rows.map((row) => (
          <li key={row.id} className={`finding finding-${row.status === 'pending' ? 'info' : row.status}`} data-row={row.id}>
            <h4>
              <RowText own={doctorRowTitle(t, row)} lang={lang}>
                {rowText(row, 'title', lang)}
              </RowText>
              <span className={`row-status row-status-${row.status}`}>{t(`doctorRows.status.${row.status}`, row.status)}</span>
            </h4>
            <p>
              <RowText own={doctorRowDetail(t, row)} lang={lang}>
                {rowText(row, 'detail', lang)}
              </RowText>
            </p>
          </li>
        ))}
      </ul>
    </section>
  );
}

interface ProbeSide {
  code: string;
  base: string;
  http_status: number | null;
  elapsed_ms: number;
  sent_key: boolean;
}

interface ProbeReport {
  anthropic: ProbeSide;
  openai: ProbeSide;
}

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

function ProbeResult({ report }: { report: ProbeReport }) {
  const { t, i18n } = useTranslation();
  const title = (code: string) => {
    const key = `relayDoctor.code.${code}.title`;
    return i18n.exists(key) ? t(key, { relay: '' }) : code;
  };
  return (
    <div className="byok-report" role="status">
      <h4>{t('byok.report')}</h4>
      <ul>
        {(['anthropic', 'openai'] as const).map((side) => {
          const s = report[side];
          const good = s.code === 'net.ok' || s.code === 'net.ok_unauthenticated';
          return (
            <li key={side} className={`finding finding-${good ? 'ok' : 'error'}`} data-side={side}>
              <h4>
                {t(`byok.side.${side}`)}: {title(s.code)}
              </h4>
              <p>
                <code data-i18n-neutral="">{s.base}</code> · {s.http_status !== null && `${t('byok.httpStatus', { status: s.http_status })} · `}
                {t('byok.elapsed', { ms: s.elapsed_ms })} · {s.sent_key ? t('byok.keySent') : t('byok.keyNotSent')}
              </p>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

export function ByokPanel() {
  const { t } = useTranslation();
  const { state } = useDesktopState();
  const [endpoint, setEndpoint] = useState('');
  const [anthropicBase, setAnthropicBase] = useState('');
  const [openaiBase, setOpenaiBase] = useState('');
  const [apiKey, setApiKey] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [report, setReport] = useState<ProbeReport | null>(null);
  const configured = state?.byok_configured === true;
  const saved = typeof state?.byok_endpoint === 'string' ? state.byok_endpoint : '';
  const insecure = [endpoint, anthropicBase, openaiBase].some(sendsKeyInClear);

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

  const answered = async (res: Response) => {
    // The answer is {ok, probe} followed by the state's own fields.
    const body = (await res.json()) as Record<string, unknown>;
    setReport((body.probe as ProbeReport | null) ?? null);
    delete body.ok;
    delete body.probe;
    setState(body as unknown as DesktopState);
  };

  const run = async (call: () => Promise<Response>, after?: () => void) => {
    setBusy(true);
    setError(null);
    try {
      const res = await call();
      if (res.ok) {
        await answered(res);
        after?.();
      } else {
        setError(refusal(res.status, (await res.text().catch(() => '')).trim()));
      }
    } catch (e) {
      setError(t('byok.error.other', { status: (e as Error).message }));
    } finally {
      setBusy(false);
    }
  };

  const save = (e: FormEvent) => {
    e.preventDefault();
    const body: Record<string, string> = { api_key: apiKey };
    if (endpoint.trim()) body.endpoint = endpoint;
    if (anthropicBase.trim()) body.anthropic_base = anthropicBase;
    if (openaiBase.trim()) body.openai_base = openaiBase;
    void run(
      () => apiFetch('/api/byok', { method: 'POST', body: JSON.stringify(body) }),
      () => setApiKey(''),
    );
  };

  const probe = async () => {
    setBusy(true);
    setError(null);
    try {
      const res = await apiFetch('/api/byok/probe', { method: 'POST' });
      if (res.ok) setReport(((await res.json()) as { probe: ProbeReport }).probe);
      else setError(refusal(res.status, (await res.text().catch(() => '')).trim()));
    } catch (e) {
      setError(t('byok.error.other', { status: (e as Error).message }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="doctor-section byok" aria-labelledby="byok-title">
      <h3 id="byok-title">{t('byok.title')}</h3>
      <p className="summary">{t('byok.summary')}</p>
      {configured && (
        <div className="doctor-controls">
          <span className="byok-saved">{t('byok.configured', { endpoint: saved })}</span>
          <button type="button" onClick={probe} disabled={busy}>
            {t('byok.probe')}
          </button>
          <button type="button" onClick={() => run(() => apiFetch('/api/byok', { method: 'DELETE' }))} disabled={busy}>
            {t('byok.remove')}
          </button>
        </div>
      )}
      <form className="byok-form" onSubmit={save}>
        <label>
          {t('byok.endpoint')}
          <input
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
            <input type="url" value={anthropicBase} onChange={(e) => setAnthropicBase(e.target.value)} spellCheck={false} />
          </label>
          <label>
            {t('byok.openaiBase')}
            <input type="url" value={openaiBase} onChange={(e) => setOpenaiBase(e.target.value)} spellCheck={false} />
          </label>
        </details>
        <label>
          {t('byok.apiKey')}
          <input type="password" value={apiKey} onChange={(e) => setApiKey(e.target.value)} autoComplete="off" />
        </label>
        {insecure && (
          <p className="notice bad" role="alert" data-warning="plain-http">
            {t('byok.insecure')}
          </p>
        )}
        <div>
          <button type="submit" disabled={busy}>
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
    </section>
  );
}

export function LegacyImport() {
  const { t, i18n } = useTranslation();
  const { state } = useDesktopState();
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const lang = rowLang(i18n.language);

  const run = async () => {
    setBusy(true);
    setOutcome(null);
    try {
      const r = await postState('/api/legacy/migrate');
      setOutcome(r.ok ? { ok: true, text: '' } : { ok: false, text: r.text || `HTTP ${r.status}` });
    } catch (e) {
      setOutcome({ ok: false, text: (e as Error).message });
    } finally {
      setBusy(false);
    }
  };

  const deadProxy = rowsOf(state).find((r) => r.id === 'dead-proxy');
  return (
    <section className="doctor-section legacy" aria-labelledby="legacy-title">
      <h3 id="legacy-title">{t('legacy.title')}</h3>
      <p className="summary">{t('legacy.summary')}</p>
      <div className="doctor-controls">
        <button type="button" onClick={run} disabled={busy}>
          {busy ? t('legacy.running') : t('legacy.run')}
        </button>
      </div>
      {outcome && !outcome.ok && (
        <p className="notice bad" role="alert">
          {t('legacy.failed', { message: outcome.text })}
        </p>
      )}
      {outcome?.ok && (
        <div className="notice legacy-result" role="status">
          {deadProxy && (
            <p>
              <ServerText lang={lang}>{rowText(deadProxy, 'detail', lang)}</ServerText>
            </p>
          )}
          <p>{t('legacy.restorePoint')}</p>
        </div>
      )}
    </section>
  );
}
