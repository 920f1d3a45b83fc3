import { type Ref, useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { useDesktopState } from '../api/state';
import { loadUsageReport, saveReportFile, startReportSignIn, type UsageReport } from '../data/usage';
import './ReportScreen.css';

// Names of the sources the scan may cap, for one that has no share in the
// period (its newest files held no usage of it).
const SOURCE_NAMES: Record<string, string> = {
  'claude-code': 'Claude Code',
  codex: 'Codex CLI / Desktop',
  openclaw: 'OpenClaw',
  grok: 'Grok CLI',
  workbuddy: 'WorkBuddy / CodeBuddy',
};

const WINDOWS = [7, 30, 90] as const;

// Fixed colours, not CSS variables: the chart is also drawn into the saved
// image, where the page's style sheet does not reach.
const SERIES = [
  { key: 'input_tokens', label: 'input', color: '#2f6fde' },
  { key: 'output_tokens', label: 'output', color: '#e07b24' },
  { key: 'cache_read_tokens', label: 'cacheRead', color: '#33a36b' },
  { key: 'cache_creation_tokens', label: 'cacheWrite', color: '#9a5fd0' },
] as const;
const AXIS = '#808089';
const FONT = 'system-ui, sans-serif';

const CHART_W = 720;
const CHART_H = 260;
const EXPORT_SCALE = 2;

function compact(n: number, lang: string): string {
  return new Intl.NumberFormat(lang, { notation: 'compact', maximumFractionDigits: 1 }).format(n);
}

function DailyChart({
  report,
  lang,
  svgRef,
  x,
  y,
}: {
  report: UsageReport;
  lang: string;
  svgRef?: Ref<SVGSVGElement>;
  x?: number;
  y?: number;
}) {
  const { t } = useTranslation();
  const points = report.daily_series;
  const left = 56;
  const right = 12;
  const top = 28;
  const bottom = 28;
  const plotW = CHART_W - left - right;
  const plotH = CHART_H - top - bottom;
  const max = Math.max(1, ...points.map((p) => p.total_tokens));
  const slot = plotW / Math.max(1, points.length);
  const barW = Math.max(1, slot * 0.72);
  const labelEvery = Math.ceil(points.length / 8);
  return (
    <svg
      ref={svgRef}
      className={x === undefined ? 'report-chart' : undefined}
      x={x}
      y={y}
      viewBox={`0 0 ${CHART_W} ${CHART_H}`}
      width={CHART_W}
      height={CHART_H}
      role="img"
      aria-label={t('report.daily')}
      fontFamily={FONT}
      fontSize={11}
    >
      {x === undefined && (
        <text x={left} y={16} fill={AXIS} fontSize={12}>
          {t('report.range', { start: report.start_date, end: report.end_date })}
        </text>
      )}
      {(report.total_tokens > 0 ? [0, 0.5, 1] : [0]).map((f) => (
        <g key={f}>
          <line
            x1={left}
            x2={CHART_W - right}
            y1={top + plotH * (1 - f)}
            y2={top + plotH * (1 - f)}
            stroke={AXIS}
            strokeOpacity={0.3}
          />
          {report.total_tokens > 0 && (
            <text x={left - 6} y={top + plotH * (1 - f) + 4} textAnchor="end" fill={AXIS} data-i18n-neutral="">
              {compact(max * f, lang)}
            </text>
          )}
        </g>
      ))}
      {points.map((p, i) => {
        let y = top + plotH;
        const x = left + i * slot + (slot - barW) / 2;
        return (
          <g key={p.date} data-date={p.date} data-total={p.total_tokens} data-i18n-neutral="">
            <title>{`${p.date}: ${p.total_tokens.toLocaleString(lang)}`}</title>
            {SERIES.map((s) => {
              const h = (p[s.key] / max) * plotH;
              y -= h;
              return h > 0 ? <rect key={s.key} x={x} y={y} width={barW} height={h} fill={s.color} /> : null;
            })}
            {i % labelEvery === 0 ? (
              <text x={x + barW / 2} y={CHART_H - 10} textAnchor="middle" fill={AXIS}>
                {p.date.slice(5)}
              </text>
            ) : null}
          </g>
        );
      })}
    </svg>
  );
}

function HourlyChart({ report, lang }: { report: UsageReport; lang: string }) {
  const { t } = useTranslation();
  const w = 360;
  const h = 150;
  const top = 10;
  const bottom = 22;
  const max = Math.max(1, ...report.hourly_histogram);
  const slot = (w - 8) / 24;
  return (
    <svg
      viewBox={`0 0 ${w} ${h}`}
      width={w}
      height={h}
      role="img"
      aria-label={t('report.hourly')}
      fontFamily={FONT}
      fontSize={10}
    >
      {report.hourly_histogram.map((n, hour) => {
        const bh = (n / max) * (h - top - bottom);
        const peak = report.total_tokens > 0 && hour === report.peak_hour;
        return (
          <g key={hour} data-i18n-neutral="">
            <title>{`${String(hour).padStart(2, '0')}:00 ${n.toLocaleString(lang)}`}</title>
            <rect
              x={4 + hour * slot + 1}
              y={h - bottom - bh}
              width={slot - 2}
              height={bh}
              fill={peak ? '#e07b24' : '#2f6fde'}
            />
            {hour % 6 === 0 ? (
              <text x={4 + hour * slot + slot / 2} y={h - 6} textAnchor="middle" fill={AXIS}>
                {hour}
              </text>
            ) : null}
          </g>
        );
      })}
    </svg>
  );
}

function ShareList({ rows }: { rows: { name: string; pct: number; detail: string }[] }) {
  return (
    <ul className="share-list">
      {rows.map((r) => (
        <li key={r.name}>
          <span className="share-name" data-i18n-neutral="">
            {r.name}
          </span>
          <span className="share-bar" aria-hidden="true">
            <span style={{ width: `${Math.min(100, r.pct)}%` }} />
          </span>
          <span className="share-pct" data-i18n-neutral="">
            {r.pct.toFixed(1)}%
          </span>
          <span className="share-detail" data-i18n-neutral="">
            {r.detail}
          </span>
        </li>
      ))}
    </ul>
  );
}

const SHEET_W = 800;
const SHEET_H = 560;
const INK = '#1d1d1f';

// What the saved picture and PDF show: the title, the window, the totals and
// cost, the daily chart with its legend, and the verification code. Drawn as
// one SVG (kept hidden in the page), then rasterised.
function ExportSheet({
  report,
  lang,
  figures,
  sheetRef,
}: {
  report: UsageReport;
  lang: string;
  figures: [string, string, string][];
  sheetRef: Ref<SVGSVGElement>;
}) {
  const { t } = useTranslation();
  const shown = figures.filter(([id]) =>
    ['total', 'input', 'output', 'cache-read', 'cache-write', 'cost'].includes(id),
  );
  const chartX = (SHEET_W - CHART_W) / 2;
  return (
    <svg
      ref={sheetRef}
      className="report-export"
      xmlns="http://www.w3.org/2000/svg"
      viewBox={`0 0 ${SHEET_W} ${SHEET_H}`}
      width={SHEET_W}
      height={SHEET_H}
      fontFamily={FONT}
      aria-hidden="true"
      data-i18n-neutral=""
    >
      <rect width={SHEET_W} height={SHEET_H} fill="#ffffff" />
      <text x={40} y={44} fontSize={22} fontWeight={700} fill={INK} data-part="title">
        {`Tolvane · ${t('tabs.report')}`}
      </text>
      <text x={40} y={68} fontSize={13} fill={AXIS} data-part="window">
        {`${t('report.range', { start: report.start_date, end: report.end_date })} · ${t('report.days', { n: report.window_days })}`}
      </text>
      {shown.map(([id, label, value], i) => {
        const col = i % 3;
        const row = Math.floor(i / 3);
        const x = 40 + col * 240;
        const y = 100 + row * 52;
        return (
          <g key={id} data-part={`figure-${id}`}>
            <text x={x} y={y} fontSize={12} fill={AXIS}>
              {label}
            </text>
            <text x={x} y={y + 22} fontSize={18} fontWeight={600} fill={INK}>
              {value}
            </text>
          </g>
        );
      })}
      <DailyChart report={report} lang={lang} x={chartX} y={196} />
      <g data-part="legend">
        {SERIES.map((series, i) => (
          <g key={series.key}>
            <rect x={40 + i * 180} y={472} width={12} height={12} fill={series.color} />
            <text x={58 + i * 180} y={482} fontSize={12} fill={INK}>
              {t(`report.${series.label}`)}
            </text>
          </g>
        ))}
      </g>
      <text x={40} y={524} fontSize={12} fill={AXIS} data-part="seal">
        {`${t('report.seal.code')}: ${report.seal.verify_code} · ${report.seal.generated_at}`}
      </text>
    </svg>
  );
}

// The sheet as a picture: drawn onto a white canvas at twice its size.
async function sheetCanvas(svg: SVGSVGElement): Promise<HTMLCanvasElement> {
  const xml = new XMLSerializer().serializeToString(svg);
  const img = new Image();
  img.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(xml)}`;
  await img.decode();
  const canvas = document.createElement('canvas');
  canvas.width = SHEET_W * EXPORT_SCALE;
  canvas.height = SHEET_H * EXPORT_SCALE;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no 2d canvas');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
  return canvas;
}

function dataUrlBytes(url: string): Uint8Array {
  const bin = atob(url.slice(url.indexOf(',') + 1));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

function toBase64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

// A one-page landscape A4 PDF that shows a JPEG image fitted into its margins.
export function jpegPdf(jpeg: Uint8Array, width: number, height: number): Uint8Array {
  const pageW = 842;
  const pageH = 595;
  const fit = Math.min((pageW - 72) / width, (pageH - 72) / height);
  const w = (width * fit).toFixed(2);
  const h = (height * fit).toFixed(2);
  const x = ((pageW - width * fit) / 2).toFixed(2);
  const y = ((pageH - height * fit) / 2).toFixed(2);
  const content = `q ${w} 0 0 ${h} ${x} ${y} cm /Im0 Do Q\n`;
  const enc = new TextEncoder();
  const parts: Uint8Array[] = [];
  const offsets: number[] = [];
  let length = 0;
  const push = (p: Uint8Array | string) => {
    const b = typeof p === 'string' ? enc.encode(p) : p;
    parts.push(b);
    length += b.length;
  };
  const object = (n: number, body: string, stream?: Uint8Array) => {
    offsets[n] = length;
    push(`${n} 0 obj\n${body}\n`);
    if (stream) {
      push('stream\n');
      push(stream);
      push('\nendstream\n');
    }
    push('endobj\n');
  };
  push('%PDF-1.4\n');
  object(1, '<< /Type /Catalog /Pages 2 0 R >>');
  object(2, '<< /Type /Pages /Kids [3 0 R] /Count 1 >>');
  object(
    3,
    `<< /Type /Page /Parent 2 0 R /MediaBox [0 0 ${pageW} ${pageH}] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>`,
  );
  object(
    4,
    `<< /Type /XObject /Subtype /Image /Width ${width} /Height ${height} /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length ${jpeg.length} >>`,
    jpeg,
  );
  const contentBytes = enc.encode(content);
  object(5, `<< /Length ${contentBytes.length} >>`, contentBytes);
  const xref = length;
  let table = 'xref\n0 6\n0000000000 65535 f \n';
  for (let n = 1; n <= 5; n++) table += `${String(offsets[n]).padStart(10, '0')} 00000 n \n`;
  push(table);
  push(`trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`);
  const out = new Uint8Array(length);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

type Notice = { kind: 'ok' | 'bad'; text: string } | null;

// The folder of a saved file, in words a user can act on.
function folderWords(t: (key: string, v?: Record<string, string>) => string, path: string): string {
  const dir = path.slice(0, Math.max(0, path.lastIndexOf('/'))) || '/';
  const last = dir.slice(dir.lastIndexOf('/') + 1);
  if (last === 'Desktop') return t('reportExport.folder.desktop', { dir });
  if (last === 'Downloads') return t('reportExport.folder.downloads', { dir });
  if (last === 'reports') return t('reportExport.folder.reports', { dir });
  return t('reportExport.folder.other', { dir });
}

export default function ReportScreen() {
  const { t, i18n } = useTranslation();
  const lang = i18n.language;
  const [days, setDays] = useState<number>(30);
  const [report, setReport] = useState<UsageReport | null>(null);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [notice, setNotice] = useState<Notice>(null);
  const chartRef = useRef<SVGSVGElement>(null);
  const sheetRef = useRef<SVGSVGElement>(null);
  const { state } = useDesktopState();
  const signedIn = typeof state?.account_email === 'string' || typeof state?.account_name === 'string';
  const [signIn, setSignIn] = useState<'idle' | 'busy' | 'waiting' | 'failed'>('idle');

  const load = useCallback(async (window: number, rescan: boolean) => {
    setBusy(true);
    setFailed(false);
    try {
      setReport(await loadUsageReport(window, rescan));
    } catch {
      setFailed(true);
    } finally {
      setBusy(false);
    }
  }, []);

  useEffect(() => {
    void load(days, false);
  }, [days, load]);

  const startSignIn = async () => {
    setSignIn('busy');
    try {
      setSignIn((await startReportSignIn(lang)) ? 'waiting' : 'failed');
    } catch {
      setSignIn('failed');
    }
  };

  const save = async (kind: 'png' | 'pdf') => {
    if (!report || !sheetRef.current) return;
    setNotice(null);
    try {
      const canvas = await sheetCanvas(sheetRef.current);
      const bytes =
        kind === 'png'
          ? dataUrlBytes(canvas.toDataURL('image/png'))
          : jpegPdf(dataUrlBytes(canvas.toDataURL('image/jpeg', 0.92)), canvas.width, canvas.height);
      const filename = `tolvane-usage-${report.start_date}-${report.end_date}.${kind}`;
      const body = await saveReportFile(filename, toBase64(bytes));
      if (!body.ok && body.status === 401) {
        setNotice({ kind: 'bad', text: t('report.loginRequired') });
        return;
      }
      if (!body.ok) {
        setNotice({ kind: 'bad', text: t('report.saveFailed', { reason: body.text || `HTTP ${body.status}` }) });
        return;
      }
      const name = body.saved_path.slice(body.saved_path.lastIndexOf('/') + 1);
      setNotice({
        kind: 'ok',
        text: `${t('reportExport.savedIn', { name, folder: folderWords(t, body.saved_path) })} ${t('reportExport.revealNote')}`,
      });
    } catch (e) {
      setNotice({ kind: 'bad', text: t('report.saveFailed', { reason: e instanceof Error ? e.message : String(e) }) });
    }
  };

  const empty = report !== null && report.total_tokens === 0;
  const n = (v: number) => v.toLocaleString(lang);
  const usd = (v: number) => new Intl.NumberFormat(lang, { style: 'currency', currency: 'USD' }).format(v);
  const figures: [string, string, string][] = report
    ? [
        ['total', t('report.totalTokens'), n(report.total_tokens)],
        ['input', t('report.input'), n(report.input_tokens)],
        ['output', t('report.output'), n(report.output_tokens)],
        ['cache-read', t('report.cacheRead'), n(report.cache_read_tokens)],
        ['cache-write', t('report.cacheWrite'), n(report.cache_creation_tokens)],
        ['cost', t('report.cost'), usd(report.estimated_usd)],
        ['cache-hit', t('report.cacheHit'), `${(report.cache_hit_ratio * 100).toFixed(1)}%`],
        ['active-days', t('report.activeDays'), `${report.active_days} / ${report.window_days}`],
        ['sessions', t('report.sessions'), n(report.total_sessions)],
      ]
    : [];

  return (
    <section className="report" aria-labelledby="report-title" aria-busy={busy}>
      <header className="report-head">
        <div className="report-title">
          <h2 id="report-title">{t('tabs.report')}</h2>
          <p className="report-note">{t('screens.report.summary')}</p>
        </div>
        <div className="report-window" role="radiogroup" aria-label={t('report.window')}>
          {WINDOWS.map((w) => (
            <button
              key={w}
              type="button"
              role="radio"
              aria-checked={days === w}
              className={days === w ? 'window-on' : undefined}
              onClick={() => setDays(w)}
            >
              {t('report.days', { n: w })}
            </button>
          ))}
        </div>
        <div className="report-actions">
          <button type="button" onClick={() => void load(days, true)} disabled={busy}>
            {busy ? t('report.scanning') : t('report.rescan')}
          </button>
          <button type="button" onClick={() => void save('png')} disabled={!report || empty}>
            {t('report.exportPng')}
          </button>
          <button type="button" onClick={() => void save('pdf')} disabled={!report || empty}>
            {t('report.exportPdf')}
          </button>
        </div>
      </header>
      {state && !signedIn ? (
        <p className="report-signin">
          <span>{t('reportExport.signIn')}</span>{' '}
          <button type="button" onClick={() => void startSignIn()} disabled={signIn === 'busy' || signIn === 'waiting'}>
            {t('account.signIn')}
          </button>
          {signIn === 'waiting' && <span role="status"> {t('account.waiting')}</span>}
          {signIn === 'failed' && <span role="alert"> {t('account.errors.other')}</span>}
        </p>
      ) : null}
      {empty ? <p className="report-empty-note">{t('reportExport.empty')}</p> : null}
      {notice ? (
        <p className={`report-notice report-notice-${notice.kind}`} role="status">
          {notice.text}
        </p>
      ) : null}
      {failed ? (
        <p className="report-notice report-notice-bad" role="alert">
          {t('report.loadError')}
        </p>
      ) : null}
      {report ? (
        <>
          <dl className="report-figures">
            {figures.map(([id, label, value]) => (
              <div key={id} data-figure={id}>
                <dt>{label}</dt>
                <dd data-i18n-neutral="">{value}</dd>
              </div>
            ))}
          </dl>
          <p className="report-note">{t('report.costNote')}</p>
          {(report.capped_sources ?? []).map((id) => (
            <p key={id} className="report-note report-capped" data-source={id}>
              {t('report.capped', {
                tool: report.by_tool.find((x) => x.tool_id === id)?.display_name ?? SOURCE_NAMES[id] ?? id,
              })}
            </p>
          ))}
          {report.total_tokens === 0 ? <p className="report-empty">{t('report.none')}</p> : null}
          <div className="report-panel report-daily">
            <h3>{t('report.daily')}</h3>
            <DailyChart report={report} lang={lang} svgRef={chartRef} />
            <ul className="report-legend">
              {SERIES.map((s) => (
                <li key={s.key}>
                  <span className="swatch" style={{ background: s.color }} aria-hidden="true" />
                  {t(`report.${s.label}`)}
                </li>
              ))}
            </ul>
          </div>
          <div className="report-grid">
            <div className="report-panel">
              <h3>{t('report.hourly')}</h3>
              <HourlyChart report={report} lang={lang} />
              {report.total_tokens > 0 ? (
                <p className="report-note">{t('report.peak', { hour: String(report.peak_hour).padStart(2, '0') })}</p>
              ) : null}
            </div>
            <div className="report-panel report-persona" data-persona={report.persona_key}>
              <h3>{t('report.persona.title')}</h3>
              <p className="persona-name">{t(`report.persona.${report.persona_key}.name`)}</p>
              <p>{t(`report.persona.${report.persona_key}.body`)}</p>
            </div>
            <div className="report-panel">
              <h3>{t('report.byTool')}</h3>
              <ShareList
                rows={report.by_tool.map((x) => ({
                  name: x.display_name,
                  pct: x.share_pct,
                  detail: `${compact(x.total_tokens, lang)} · ${usd(x.estimated_usd)}`,
                }))}
              />
            </div>
            <div className="report-panel">
              <h3>{t('report.byModel')}</h3>
              <ShareList
                rows={report.by_model.map((x) => ({
                  name: x.model,
                  pct: x.share_pct,
                  detail: compact(x.total_tokens, lang),
                }))}
              />
            </div>
          </div>
          <ExportSheet report={report} lang={lang} figures={figures} sheetRef={sheetRef} />
          <div className="report-panel report-seal">
            <h3>{t('report.seal.title')}</h3>
            <dl>
              <div>
                <dt>{t('report.seal.code')}</dt>
                <dd className="verify-code" data-i18n-neutral="">
                  {report.seal.verify_code}
                </dd>
              </div>
              <div>
                <dt>{t('report.seal.machine')}</dt>
                <dd data-i18n-neutral="">{report.seal.machine_tag}</dd>
              </div>
              <div>
                <dt>{t('report.seal.generated')}</dt>
                <dd data-i18n-neutral="">
                  {report.seal.generated_at} · {report.seal.os_label} · {report.seal.app_version}
                </dd>
              </div>
            </dl>
            <p className="report-note">
              {report.seal.verified_local ? t('report.seal.note') : t('report.seal.unverified')}
            </p>
          </div>
        </>
      ) : null}
    </section>
  );
}
