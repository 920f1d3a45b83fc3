import { useState } from 'react';
import { useTranslation } from 'react-i18next';

import { refreshState, useDesktopState, type DesktopState } from '../api/state';
import { migrateLegacy, runDoctor, type DoctorRow } from '../data/doctor';
import { RelayKeyForm } from '../shell/RelayKey';
import { doctorRowDetail, doctorRowTitle } from '../i18n/serverText';
import './DoctorHealth.css';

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
      const r = await runDoctor(what);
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
          <li
            key={row.id}
            className={`finding finding-${row.status === 'pending' ? 'info' : row.status}`}
            data-row={row.id}
          >
            <h4>
              <RowText own={doctorRowTitle(t, row)} lang={lang}>
                {rowText(row, 'title', lang)}
              </RowText>
              <span className={`row-status row-status-${row.status}`}>
                {t(`doctorRows.status.${row.status}`, row.status)}
              </span>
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

// The own-relay form, shared with first run and Settings.
export function ByokPanel() {
  const { t } = useTranslation();
  return (
    <section className="doctor-section byok" aria-labelledby="byok-title">
      <h3 id="byok-title">{t('byok.title')}</h3>
      <p className="summary">{t('byok.summary')}</p>
      <RelayKeyForm />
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
      const r = await migrateLegacy();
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
