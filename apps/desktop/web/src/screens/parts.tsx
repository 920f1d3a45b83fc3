import { useEffect, type HTMLAttributes, type RefObject } from 'react';
import { useTranslation } from 'react-i18next';

import { localText } from '../data/catalogue';
import type { RunLog, RunStep } from '../data/install';
import type { RunMetric } from '../data/optimize';

// A catalogue text in the user's language, or marked with the language it
// falls back to so that screen readers pronounce it right.
export function CatalogueText({
  texts,
  as: Tag = 'span',
  className,
  id,
}: {
  texts: Record<string, string>;
  as?: 'span' | 'p' | 'h3';
  className?: string;
  id?: string;
}) {
  const { i18n } = useTranslation();
  const { text, lang } = localText(texts, i18n.language);
  return (
    <Tag className={className} id={id} lang={lang === i18n.language ? undefined : lang} data-catalogue="">
      {text}
    </Tag>
  );
}

export function useCatalogueText(): (texts: Record<string, string>) => string {
  const { i18n } = useTranslation();
  return (texts) => localText(texts, i18n.language).text;
}

// A server time "YYYY-MM-DD HH:MM:SS" (UTC) in the user's language and zone.
export function useUtcTime(): (text: string) => string {
  const { i18n } = useTranslation();
  return (text) => {
    const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{2}):(\d{2}):(\d{2})/.exec(text);
    if (!m) return text;
    const when = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
    try {
      return new Intl.DateTimeFormat(i18n.language, { dateStyle: 'medium', timeStyle: 'short' }).format(when);
    } catch {
      return text;
    }
  };
}

export function Seconds({ ms }: { ms: number | null }) {
  const { t } = useTranslation();
  if (ms === null) return null;
  return <span className="elapsed">{t('run.seconds', { value: (ms / 1000).toFixed(1) })}</span>;
}

// The steps of a run. `neutral`: the labels are the server's text, not ours.
export function RunSteps({
  steps,
  stepLabel = (s) => s.label || s.id,
  lang,
  neutral = true,
}: {
  steps: RunStep[];
  stepLabel?: (s: RunStep) => string;
  lang?: string;
  neutral?: boolean;
}) {
  const { t } = useTranslation();
  return (
    <ol className="steps">
      {steps.map((s) => (
        <li key={s.id} className={`step step-${s.status}`} data-step={s.id} data-status={s.status}>
          <span className="step-mark" aria-hidden="true" />
          <span className="step-label" lang={lang} data-i18n-neutral={neutral ? '' : undefined}>
            {stepLabel(s)}
          </span>
          <span className="step-status">{t(`run.status.${s.status}`, { defaultValue: s.status })}</span>
          <Seconds ms={s.elapsed_ms} />
        </li>
      ))}
    </ol>
  );
}

// The figures a run reported; hidden when there are none.
export function RunMetrics({
  metrics,
  lang,
  neutral = true,
}: {
  metrics: RunMetric[];
  lang?: string;
  neutral?: boolean;
}) {
  if (metrics.length === 0) return null;
  return (
    <dl className="run-metrics" lang={lang} data-i18n-neutral={neutral ? '' : undefined}>
      {metrics.map((m) => (
        <div key={m.key} data-metric={m.key}>
          <dt>{m.label}</dt>
          <dd>{m.value}</dd>
        </div>
      ))}
    </dl>
  );
}

// The log lines of a run, with their time and level; hidden when there are none.
export function RunLogList({ logs, open, label }: { logs: RunLog[]; open: boolean; label: string }) {
  const { t } = useTranslation();
  if (logs.length === 0) return null;
  return (
    <details className="log" open={open}>
      <summary>{t('run.log')}</summary>
      <ol role="log" aria-label={label} data-i18n-neutral="">
        {logs.map((l, i) => (
          <li key={i} className={`log-${l.level}`}>
            <span className="log-time">{(l.elapsed_ms / 1000).toFixed(1)}s</span>
            <span className="log-level">{l.level}</span>
            <span className="log-line">{l.line}</span>
          </li>
        ))}
      </ol>
    </details>
  );
}

// While a dialog is open everything beside it is inert, so neither the Tab
// key nor a screen reader wanders behind it.
export function useModal(backdrop: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const own = backdrop.current;
    if (!own) return;
    const others: HTMLElement[] = [];
    for (let el: HTMLElement | null = own; el && el !== document.body; el = el.parentElement) {
      for (const sib of el.parentElement?.children ?? []) {
        if (sib !== el && sib instanceof HTMLElement && !sib.inert) {
          sib.inert = true;
          others.push(sib);
        }
      }
    }
    return () => others.forEach((el) => (el.inert = false));
  }, [backdrop]);
}

// A button that is busy stays focusable (a disabled one drops the focus to
// the page), says so to screen readers, and ignores clicks until it is free.
export function busyButton(busy: boolean, onClick: () => void) {
  return {
    'aria-disabled': busy ? true : undefined,
    onClick: () => {
      if (!busy) onClick();
    },
  } as const;
}

// After a control went away (a rollback hides its own button), focus goes
// to the given one rather than to the page.
export function refocus(selector: string): void {
  requestAnimationFrame(() => {
    if (document.activeElement === document.body || document.activeElement === null)
      document.querySelector<HTMLElement>(selector)?.focus();
  });
}

const FOCUSABLE = 'button, [href], input, select, textarea, [tabindex]:not([tabindex="-1"])';

// Keys of an open dialog, wherever the focus is: Tab and Shift+Tab go round
// its own controls, Escape closes it.
export function useDialogKeys(dialog: RefObject<HTMLElement | null>, onEscape: () => void): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const own = dialog.current;
      if (!own) return;
      if (e.key === 'Escape') {
        e.preventDefault();
        onEscape();
        return;
      }
      if (e.key !== 'Tab') return;
      const stops = [...own.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
        (el) => !(el as HTMLButtonElement).disabled && el.checkVisibility(),
      );
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement as HTMLElement);
      const next = e.shiftKey
        ? at <= 0
          ? stops.length - 1
          : at - 1
        : at === -1 || at === stops.length - 1
          ? 0
          : at + 1;
      e.preventDefault();
      stops[next].focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [dialog, onEscape]);
}

// A guide's settings rows: what to set, and the value as it is typed.
export function GuideRows({
  rows,
  ...rest
}: { rows: { label: string; value: string }[] } & HTMLAttributes<HTMLDListElement>) {
  return (
    <dl {...rest}>
      {rows.map((r, i) => (
        <div key={i}>
          <dt>{r.label}</dt>
          <dd>
            <code>{r.value}</code>
          </dd>
        </div>
      ))}
    </dl>
  );
}
