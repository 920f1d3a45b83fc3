import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { scanRelay, type Finding, type RelayReport, type Severity } from '../data/doctor';
import { loadRelayPresets, type RelayPreset } from '../data/relay';
import { ByokPanel, DoctorRows, LegacyImport } from './DoctorHealth';
import './DoctorScreen.css';

const SEVERITIES: Severity[] = ['error', 'warn', 'info', 'ok'];
// Product names read the same in every language.
const TOOL_LABELS: Record<string, string> = { 'claude-code': 'Claude Code', 'codex-cli': 'Codex' };
const LOCATION_WORDS = ['process-env', 'windows-user-env', 'windows-system-env'];

// Which detail text fits the finding's parameters.
export function detailVariant(f: Finding): string {
  const p = f.params;
  switch (f.code) {
    case 'cred.no_key':
      return 'var' in p ? 'detail_var' : 'detail';
    case 'codex.base_env_ignored':
      return p.configured === 'true' ? 'detail_configured' : 'detail';
    case 'codex.models_cache_present':
      if ('age_minutes' in p && 'client_version' in p) return 'detail_age_version';
      return 'age_minutes' in p ? 'detail_age' : 'detail';
    case 'net.http_other':
      if (/^3\d\d$/.test(p.status ?? '')) return p.redirect === 'https' ? 'detail_redirect_https' : 'detail_redirect';
      return 'detail';
    case 'cred.key_without_relay_base':
      if ('current' in p) return 'detail_other_relay';
      return f.tool === 'codex-cli' ? 'detail_codex' : 'detail';
    case 'proxy.not_used':
      return (p.proxy ?? '').includes('***@') ? 'detail_auth' : 'detail';
    default:
      return 'detail';
  }
}

function FindingItem({ finding, relay }: { finding: Finding; relay: string }) {
  const { t, i18n } = useTranslation();
  const base = `relayDoctor.code.${finding.code}`;
  const place = (word: string) => (LOCATION_WORDS.includes(word) ? t(`relayDoctor.location.${word}`) : word);
  const codeTitle = (code: string) => {
    const key = `relayDoctor.code.${code}.title`;
    return i18n.exists(key) ? t(key, { relay }) : code;
  };
  const params: Record<string, string> = { ...finding.params, relay };
  if (params.location) params.location = place(params.location);
  if (params.keys)
    params.keys = params.keys
      .split('; ')
      .map((entry) => {
        const at = entry.indexOf(' @ ');
        if (at < 0) return entry;
        const rest = entry.slice(at + 3);
        const paren = rest.indexOf(' (');
        const where = paren < 0 ? rest : rest.slice(0, paren);
        return entry.slice(0, at + 3) + place(where) + (paren < 0 ? '' : rest.slice(paren));
      })
      .join('; ');
  const viaProxy = finding.code.startsWith('net.') && finding.params.route === 'proxy';
  if (finding.code === 'proxy.breaks_endpoint' || viaProxy) {
    if (params.direct) params.direct = codeTitle(params.direct);
    if (params.proxied) params.proxied = codeTitle(params.proxied);
  }
  const known = i18n.exists(`${base}.title`);
  const variant = detailVariant(finding);
  const detailKey = i18n.exists(`${base}.${variant}`) ? `${base}.${variant}` : `${base}.detail`;
  let detail = known && i18n.exists(detailKey) ? t(detailKey, params) : '';
  if (detail && viaProxy) detail += ' ' + t('relayDoctor.viaProxy', params);
  return (
    <li className={`finding finding-${finding.severity}`}>
      <h4>
        {known ? t(`${base}.title`, params) : finding.code}
        {finding.tool && <span className="finding-tool">{TOOL_LABELS[finding.tool] ?? finding.tool}</span>}
      </h4>
      {detail && <p>{detail}</p>}
    </li>
  );
}

export default function DoctorScreen() {
  const { t, i18n } = useTranslation();
  const [providers, setProviders] = useState<RelayPreset[]>([]);
  const [provider, setProvider] = useState('');
  const [network, setNetwork] = useState(true);
  const [running, setRunning] = useState(false);
  const [failed, setFailed] = useState(false);
  const [report, setReport] = useState<RelayReport | null>(null);

  useEffect(() => {
    let live = true;
    void loadRelayPresets().then((list) => {
      if (!live) return;
      setProviders(list);
      if (list.length > 0) setProvider((p) => p || list[0].id);
    });
    return () => {
      live = false;
    };
  }, []);

  async function run() {
    setRunning(true);
    setFailed(false);
    try {
      setReport(await scanRelay(provider, network, i18n.language));
    } catch {
      setReport(null);
      setFailed(true);
    } finally {
      setRunning(false);
    }
  }

  return (
    <section className="doctor" aria-labelledby="doctor-title">
      <h2 id="doctor-title">{t('tabs.doctor')}</h2>
      <DoctorRows />
      <h3>{t('relayDoctor.title')}</h3>
      <p className="summary">{t('screens.doctor.summary')}</p>
      <div className="doctor-controls">
        <label>
          {t('relayDoctor.provider')}{' '}
          <select value={provider} onChange={(e) => setProvider(e.target.value)}>
            {providers.map((p) => (
              <option key={p.id} value={p.id}>
                {p.name}
              </option>
            ))}
          </select>
        </label>
        <label>
          <input type="checkbox" checked={network} onChange={(e) => setNetwork(e.target.checked)} />{' '}
          {t('relayDoctor.network')}
        </label>
        <button type="button" onClick={run} disabled={running || !provider}>
          {running ? t('relayDoctor.running') : t('relayDoctor.run')}
        </button>
      </div>
      {failed && (
        <p className="notice" role="alert">
          {t('relayDoctor.failed')}
        </p>
      )}
      {report && (
        <div className="doctor-report" role="status">
          <p>
            {t('relayDoctor.summaryLine', report.summary)} ·{' '}
            {t('relayDoctor.generated', { time: new Date(report.generated_at).toLocaleString(i18n.language) })}
          </p>
          {report.findings.length === 0 && <p>{t('relayDoctor.empty')}</p>}
          {SEVERITIES.map((s) => {
            const group = report.findings.filter((f) => f.severity === s);
            if (group.length === 0) return null;
            return (
              <section key={s} className={`doctor-group doctor-group-${s}`}>
                <h3>
                  {t(`relayDoctor.severity.${s}`)} ({group.length})
                </h3>
                <ul>
                  {group.map((f, i) => (
                    <FindingItem key={`${f.code}-${i}`} finding={f} relay={report.provider_name} />
                  ))}
                </ul>
              </section>
            );
          })}
        </div>
      )}
      <ByokPanel />
      <LegacyImport />
    </section>
  );
}
