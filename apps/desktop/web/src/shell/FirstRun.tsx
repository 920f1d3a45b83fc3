import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { openExternal } from '../api/external';
import { postForState } from '../api/state';
import { loadRelayPresets, type ProbeReport, type RelayPreset } from '../data/relay';
import { useModal } from '../screens/parts';
import { RelayKeyForm } from './RelayKey';

type Choice = { source: 'relay'; provider_id: string } | { source: 'other_relay' } | { source: 'none' };

// Asked once, on the first start: which relay the user's key comes from,
// then, for a relay, its address and key (a preset needs only the key).
export function FirstRun() {
  const { t } = useTranslation();
  const [providers, setProviders] = useState<RelayPreset[] | null>(null);
  const [choice, setChoice] = useState<string>('');
  const [step, setStep] = useState<'choose' | 'relay'>('choose');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [probe, setProbe] = useState<ProbeReport | null | undefined>(undefined);
  const [linkFailed, setLinkFailed] = useState(false);
  const heading = useRef<HTMLHeadingElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  useModal(backdrop);

  useEffect(() => {
    let live = true;
    void loadRelayPresets().then((p) => live && setProviders(p));
    heading.current?.focus();
    return () => {
      live = false;
    };
  }, []);

  const send = async (body: Choice | { source: 'skip' }) => {
    setBusy(true);
    setError(null);
    const failed = await postForState('/api/first-run', body);
    setBusy(false);
    if (failed) setError(t('firstRun.failed', { error: failed }));
  };

  const chosen = (): Choice | null => {
    if (choice === 'other') return { source: 'other_relay' };
    if (choice === 'none') return { source: 'none' };
    if (choice.startsWith('p:')) return { source: 'relay', provider_id: choice.slice(2) };
    return null;
  };
  const preset = choice.startsWith('p:') ? providers?.find((p) => p.id === choice.slice(2)) : undefined;

  const options: { value: string; label: string; hint?: string; neutral?: boolean }[] = [
    ...(providers ?? []).map((p) => ({ value: `p:${p.id}`, label: p.name, neutral: true })),
    { value: 'other', label: t('firstRun.other'), hint: t('firstRun.otherHint') },
    { value: 'none', label: t('firstRun.none'), hint: t('firstRun.noneHint') },
  ];

  const errorLine = error && (
    <p className="notice bad" role="alert">
      {error}
    </p>
  );

  if (step === 'relay') {
    const c = chosen();
    return (
      <div className="backdrop first-run" ref={backdrop}>
        <div
          className="dialog"
          role="dialog"
          aria-modal="true"
          aria-labelledby="first-run-title"
          aria-describedby="first-run-body"
        >
          <h2 id="first-run-title" tabIndex={-1}>
            {preset ? t('firstRunRelay.presetTitle', { name: preset.name }) : t('firstRunRelay.title')}
          </h2>
          <p id="first-run-body">
            {preset ? t('firstRunRelay.presetBody', { name: preset.name }) : t('firstRunRelay.body')}
          </p>
          {preset?.docs_url && (
            <p className="first-run-docs">
              <button
                type="button"
                className="secondary"
                onClick={() => void openExternal(preset.docs_url!).then((r) => setLinkFailed(r !== 'opened'))}
              >
                {t('firstRunRelay.openDocs', { name: preset.name })}
              </button>
              {linkFailed && (
                <span className="notice bad" role="alert">
                  {t('firstRunRelay.linkFailed')}
                </span>
              )}
            </p>
          )}
          <RelayKeyForm preset={preset} autoFocus onSaved={(r) => setProbe(r)} />
          <p className="muted first-run-later">{t('firstRunRelay.later')}</p>
          {errorLine}
          <div className="dialog-buttons">
            <button type="button" className="secondary" disabled={busy} onClick={() => setStep('choose')}>
              {t('firstRunRelay.back')}
            </button>
            <button
              type="button"
              className={probe !== undefined ? 'primary' : 'secondary'}
              disabled={busy || !c}
              onClick={() => c && void send(c)}
            >
              {probe !== undefined ? t('firstRunRelay.finish') : t('firstRunRelay.keyLater')}
            </button>
          </div>
        </div>
      </div>
    );
  }

  return (
    <div className="backdrop first-run" ref={backdrop}>
      <form
        className="dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="first-run-title"
        aria-describedby="first-run-body"
        onSubmit={(e) => {
          e.preventDefault();
          const c = chosen();
          if (!c) return;
          // A relay needs its address or key next; no relay is done here.
          if (c.source === 'none') void send(c);
          else setStep('relay');
        }}
      >
        <h2 id="first-run-title" ref={heading} tabIndex={-1}>
          {t('firstRun.title')}
        </h2>
        <p id="first-run-body">{t('firstRun.body')}</p>
        <fieldset disabled={busy}>
          <legend>{t('firstRun.legend')}</legend>
          {providers === null && <p className="muted">{t('firstRun.loading')}</p>}
          {options.map((o) => (
            <label key={o.value} className="choice">
              <input
                type="radio"
                name="relay"
                value={o.value}
                checked={choice === o.value}
                onChange={() => setChoice(o.value)}
              />
              <span>
                <span className="choice-label" data-i18n-neutral={o.neutral ? '' : undefined}>
                  {o.label}
                </span>
                {o.hint && <span className="choice-hint">{o.hint}</span>}
              </span>
            </label>
          ))}
        </fieldset>
        {errorLine}
        <div className="dialog-buttons">
          <button type="button" className="secondary" disabled={busy} onClick={() => void send({ source: 'skip' })}>
            {t('firstRun.skip')}
          </button>
          <button type="submit" className="primary" disabled={busy || !chosen()}>
            {t('firstRun.continue')}
          </button>
        </div>
      </form>
    </div>
  );
}
