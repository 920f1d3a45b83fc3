import { useId, useState } from 'react';
import { useTranslation } from 'react-i18next';

import { openExternal } from '../api/external';
import { useConnection } from '../api/live';
import { pageDataDir, pageSandbox, pageVersion } from '../api/page';
import { postForState, useDesktopState } from '../api/state';
import { checkForUpdate, openTerminal, type UpdateAnswer } from '../data/system';
import { Account } from '../shell/Account';
import { LanguageSwitch } from '../shell/LanguageSwitch';
import { RelayKeyForm } from '../shell/RelayKey';

const TOOL_SWITCHES = [
  { key: 'read', field: 'agent_tools_read' },
  { key: 'change', field: 'agent_tools_change' },
  { key: 'command', field: 'agent_tools_command' },
] as const;

const TERMINAL_TOOLS = [
  { id: 'claude', name: 'Claude Code' },
  { id: 'codex', name: 'Codex' },
] as const;

// One switch that saves itself: the server's answer is the new state, so the
// box shows what was saved, not what was clicked.
function Switch({
  id,
  label,
  hint,
  checked,
  onChange,
}: {
  id: string;
  label: string;
  hint: string;
  checked: boolean;
  onChange: (on: boolean) => Promise<string | null>;
}) {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  return (
    <div className="setting-switch" data-setting={id}>
      <label>
        <input
          type="checkbox"
          checked={checked}
          disabled={busy}
          aria-describedby={`${id}-hint`}
          onChange={(e) => {
            const on = e.target.checked;
            setBusy(true);
            setFailed(null);
            void onChange(on).then((err) => {
              setBusy(false);
              setFailed(err);
            });
          }}
        />
        <span className="choice-label">{label}</span>
      </label>
      <p id={`${id}-hint`} className="choice-hint">
        {hint}
      </p>
      {failed && (
        <p className="notice bad" role="alert">
          {t('settings.notSaved', { error: failed })}
        </p>
      )}
    </div>
  );
}

function UpdateCheck() {
  const { t } = useTranslation();
  const [busy, setBusy] = useState(false);
  const [answer, setAnswer] = useState<UpdateAnswer | null>(null);
  const [failed, setFailed] = useState<string | null>(null);
  const check = async () => {
    setBusy(true);
    setFailed(null);
    try {
      setAnswer(await checkForUpdate());
    } catch (e) {
      setAnswer(null);
      setFailed((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="setting-row">
      <button type="button" className="secondary" disabled={busy} onClick={() => void check()}>
        {busy ? t('settings.update.checking') : t('settings.update.check')}
      </button>
      <div className="update-answer" role="status" aria-live="polite">
        {answer && !answer.ok && (
          <p className="notice bad" data-update="failed">
            {t('settings.update.failed')}{' '}
            <span className="muted" data-i18n-neutral="">
              ({answer.error})
            </span>
          </p>
        )}
        {answer?.ok && !answer.update_available && (
          <p className="notice" data-update="current">
            {t('settings.update.current', { version: answer.current_version })}
          </p>
        )}
        {answer?.ok && answer.update_available && (
          <p className="notice" data-update="available">
            {t('settings.update.available', { version: answer.latest_version, current: answer.current_version })}{' '}
            <button type="button" className="link-button" onClick={() => void openExternal(answer.download_url)}>
              {t('settings.update.download')}
            </button>{' '}
            <button type="button" className="link-button" onClick={() => void openExternal(answer.release_notes_url)}>
              {t('settings.update.notes')}
            </button>
          </p>
        )}
        {failed && (
          <p className="notice bad" role="alert">
            {failed}
          </p>
        )}
      </div>
    </div>
  );
}

function TerminalOpener() {
  const { t } = useTranslation();
  const id = useId();
  const [tool, setTool] = useState<string>(TERMINAL_TOOLS[0].id);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<{ ok: boolean; note?: string } | null>(null);
  const open = async () => {
    setBusy(true);
    setOutcome(null);
    try {
      setOutcome(await openTerminal(tool));
    } catch (e) {
      setOutcome({ ok: false, note: (e as Error).message });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="setting-row">
      <label htmlFor={id}>{t('settings.terminal.tool')}</label>
      <select id={id} value={tool} onChange={(e) => setTool(e.target.value)} data-i18n-neutral="">
        {TERMINAL_TOOLS.map((x) => (
          <option key={x.id} value={x.id}>
            {x.name}
          </option>
        ))}
      </select>
      <button type="button" className="secondary" disabled={busy} onClick={() => void open()}>
        {t('settings.terminal.open')}
      </button>
      <div role="status" aria-live="polite" className="terminal-outcome">
        {outcome?.ok && <p className="notice">{t('settings.terminal.opened')}</p>}
        {outcome && !outcome.ok && (
          <p className="notice bad">
            {t('settings.terminal.failed')}{' '}
            {outcome.note && (
              <span className="muted" data-i18n-neutral="">
                ({outcome.note})
              </span>
            )}
          </p>
        )}
      </div>
    </div>
  );
}

export default function SettingsScreen() {
  const { t } = useTranslation();
  const { state } = useDesktopState();
  const connection = useConnection();
  const flag = (name: string, fallback: boolean) =>
    typeof state?.[name] === 'boolean' ? (state[name] as boolean) : fallback;

  return (
    <section className="screen settings" aria-labelledby="settings-title">
      <header className="screen-head">
        <div>
          <h2 id="settings-title">{t('tabs.settings')}</h2>
          <p className="summary">{t('settings.summary')}</p>
        </div>
      </header>

      <section className="settings-group" aria-labelledby="settings-relay">
        <h3 id="settings-relay">{t('settings.relay.title')}</h3>
        <p className="summary">{t('settings.relay.summary')}</p>
        <RelayKeyForm />
      </section>

      <section className="settings-group" aria-labelledby="settings-lang">
        <h3 id="settings-lang">{t('settings.language')}</h3>
        <LanguageSwitch />
      </section>

      <section className="settings-group" aria-labelledby="settings-assistant">
        <h3 id="settings-assistant">{t('settings.assistant.title')}</h3>
        <p className="summary">{t('settings.assistant.summary')}</p>
        {TOOL_SWITCHES.map((s) => (
          <Switch
            key={s.key}
            id={`agent-${s.key}`}
            label={t(`settings.assistant.${s.key}`)}
            hint={t(`settings.assistant.${s.key}Hint`)}
            checked={flag(s.field, s.key !== 'command')}
            onChange={(on) => postForState('/api/settings/agent-tools', { [s.key]: on })}
          />
        ))}
        <p className={pageSandbox ? 'notice sandbox-note' : 'muted sandbox-note'}>
          {pageSandbox ? t('settings.assistant.sandboxOn') : t('settings.assistant.sandboxOff')}
        </p>
      </section>

      <section className="settings-group" aria-labelledby="settings-privacy">
        <h3 id="settings-privacy">{t('settings.telemetry.title')}</h3>
        <Switch
          id="telemetry"
          label={t('settings.telemetry.label')}
          hint={t('settings.telemetry.hint')}
          checked={flag('telemetry_enabled', true)}
          onChange={(on) => postForState('/api/settings/telemetry', { enabled: on })}
        />
      </section>

      <section className="settings-group" aria-labelledby="settings-account">
        <h3 id="settings-account">{t('settings.account')}</h3>
        {connection && <Account connection={connection} />}
      </section>

      <section className="settings-group" aria-labelledby="settings-terminal">
        <h3 id="settings-terminal">{t('settings.terminal.title')}</h3>
        <p className="summary">{t('settings.terminal.summary')}</p>
        <TerminalOpener />
      </section>

      <section className="settings-group" aria-labelledby="settings-update">
        <h3 id="settings-update">{t('settings.update.title')}</h3>
        <UpdateCheck />
      </section>

      <section className="settings-group" aria-labelledby="settings-about">
        <h3 id="settings-about">{t('settings.about.title')}</h3>
        <dl className="about">
          <dt>{t('settings.about.version')}</dt>
          <dd data-i18n-neutral="">{pageVersion}</dd>
          <dt>{t('settings.about.dataDir')}</dt>
          <dd>
            <code data-i18n-neutral="">{pageDataDir}</code>
          </dd>
          <dt>{t('settings.about.sandbox')}</dt>
          <dd data-sandbox={pageSandbox ? 'on' : 'off'}>
            {pageSandbox ? t('settings.about.sandboxOn') : t('settings.about.sandboxOff')}
          </dd>
        </dl>
      </section>
    </section>
  );
}
