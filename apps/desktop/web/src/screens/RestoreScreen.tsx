import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { refreshState, setState, useDesktopState, type Snapshot } from '../api/state';
import { findApp } from '../data/catalogue';
import { rollBack } from '../data/restore';
import { restorePointText } from '../i18n/serverText';
import { useCatalogueText, useDialogKeys, useModal, useUtcTime } from './parts';

export default function RestoreScreen() {
  const { t } = useTranslation();
  const { state, failed } = useDesktopState();
  const local = useCatalogueText();
  const time = useUtcTime();
  const [asking, setAsking] = useState<Snapshot | null>(null);
  const [busy, setBusy] = useState(false);
  const [notice, setNotice] = useState<{ text: string; bad: boolean } | null>(null);

  const titleOf = (id: string) => {
    const entry = findApp(id);
    return entry ? local(entry.title) : null;
  };
  // What a point belongs to and what it saved, in the page's words where
  // the page knows the form of its summary.
  const describe = (s: Snapshot) => {
    const own = restorePointText(t, s, titleOf);
    const name = s.target === 'legacy-migration' ? t('legacy.target') : (titleOf(s.target) ?? own.name ?? s.target);
    return {
      name,
      summary: own.summary,
      known: titleOf(s.target) !== null || own.name !== null || s.target === 'legacy-migration',
    };
  };

  const rollback = async (s: Snapshot) => {
    setBusy(true);
    setNotice(null);
    const { name } = describe(s);
    try {
      const answer = await rollBack(s.snapshot_id);
      if (answer.ok) {
        setState(answer.state);
        setNotice({ text: t('restore.done', { name }), bad: false });
      } else if (answer.status === 409) {
        setNotice({ text: t('restore.agent'), bad: true });
      } else {
        setNotice({ text: t('restore.failed', { error: answer.text || `HTTP ${answer.status}` }), bad: true });
        void refreshState();
      }
    } catch (e) {
      setNotice({ text: t('restore.failed', { error: (e as Error).message }), bad: true });
    }
    setBusy(false);
    setAsking(null);
  };

  const list = state?.snapshots ?? [];
  return (
    <section className="screen" aria-labelledby="restore-title">
      <header className="screen-head">
        <div>
          <h2 id="restore-title">{t('tabs.restore')}</h2>
          <p className="summary">{t('screens.restore.summary')}</p>
        </div>
      </header>
      <p className={notice?.bad ? 'notice bad' : 'notice'} role="status" aria-live="polite" hidden={!notice && !failed}>
        {notice?.text ?? (failed ? t('state.failed') : '')}
      </p>
      {state && list.length === 0 && <p className="empty">{t('restore.empty')}</p>}
      <ul className="cards" aria-label={t('restore.listLabel')}>
        {list.map((s) => {
          const { name, summary, known } = describe(s);
          return (
            <li key={s.snapshot_id} className="card" data-snapshot={s.snapshot_id} data-restored={String(s.restored)}>
              <div className="card-main">
                <div className="card-text">
                  <h3 data-catalogue="" data-i18n-neutral={known ? undefined : ''}>
                    {name}
                  </h3>
                  {summary !== null ? (
                    <p className="summary">{summary}</p>
                  ) : (
                    <p className="summary" data-i18n-neutral="">
                      {s.summary}
                    </p>
                  )}
                  <p className="app-state">
                    <span className="when">
                      <time
                        dateTime={
                          /([zZ]|[+-]\d\d:\d\d)$/.test(s.created_at)
                            ? s.created_at
                            : s.created_at.replace(' ', 'T') + 'Z'
                        }
                      >
                        {time(s.created_at)}
                      </time>
                    </span>{' '}
                    <span className={s.restored ? 'badge badge-detected' : 'badge badge-absent'}>
                      {t(s.restored ? 'restore.restored' : 'restore.kept')}
                    </span>
                  </p>
                </div>
                <button
                  type="button"
                  className="secondary"
                  disabled={busy}
                  aria-label={t('restore.rollbackNamed', { name })}
                  onClick={() => setAsking(s)}
                >
                  {t('restore.rollback')}
                </button>
              </div>
            </li>
          );
        })}
      </ul>
      {asking && (
        <Confirm
          name={describe(asking).name}
          summary={describe(asking).summary ?? asking.summary}
          own={describe(asking).summary !== null}
          busy={busy}
          onCancel={() => setAsking(null)}
          onConfirm={() => void rollback(asking)}
        />
      )}
    </section>
  );
}

function Confirm({
  name,
  summary,
  own,
  busy,
  onCancel,
  onConfirm,
}: {
  name: string;
  summary: string;
  own: boolean;
  busy: boolean;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  const { t } = useTranslation();
  const cancel = useRef<HTMLButtonElement>(null);
  const backdrop = useRef<HTMLDivElement>(null);
  const dialog = useRef<HTMLDivElement>(null);
  useModal(backdrop);
  const escape = useCallback(() => {
    if (!busy) onCancel();
  }, [busy, onCancel]);
  useDialogKeys(dialog, escape);
  useEffect(() => {
    const back = document.activeElement as HTMLElement | null;
    cancel.current?.focus();
    return () => back?.focus();
  }, []);
  return (
    <div className="backdrop" ref={backdrop}>
      <div
        ref={dialog}
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="confirm-title"
        aria-describedby="confirm-body"
      >
        <h2 id="confirm-title">{t('restore.confirmTitle', { name })}</h2>
        <div id="confirm-body">
          <p className={own ? undefined : 'confirm-summary'} data-i18n-neutral={own ? undefined : ''}>
            {summary}
          </p>
          <p>{t('restore.confirmBody')}</p>
        </div>
        <div className="dialog-buttons">
          <button ref={cancel} type="button" className="secondary" disabled={busy} onClick={onCancel}>
            {t('restore.cancel')}
          </button>
          <button type="button" className="primary danger" disabled={busy} onClick={onConfirm}>
            {busy ? t('restore.working') : t('restore.confirm')}
          </button>
        </div>
      </div>
    </div>
  );
}
