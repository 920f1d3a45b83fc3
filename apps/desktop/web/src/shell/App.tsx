// The stylesheets shared by the whole page come before every part's own, in
// this order: the base overrides some of the form and compact rules by coming
// later, and each part's stylesheet may override the base.
import './forms.css';
import './compact.css';
import '../styles.css';
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';

import type { Connection, ConnectionStatus } from '../api/connection';
import { ConnectionContext } from '../api/live';
import { pageSandbox } from '../api/page';
import { refreshState, useDesktopState } from '../api/state';
import { DEFAULT_SCREEN, findScreen, SCREENS } from '../screens/registry';
import { Account } from './Account';
import { FirstRun } from './FirstRun';
import { LanguageSwitch } from './LanguageSwitch';
import { SHOW_TAB, type ShowTab } from './navigate';
import { StatusBadge } from './StatusBadge';
import { TabBar } from './TabBar';
import { TrayView } from './TrayView';
import './App.css';

// A window about the tray window's size shows the tray view whatever its tab.
const TRAY_SIZED = '(max-width: 480px) and (max-height: 600px)';

function useMedia(query: string): boolean {
  return useSyncExternalStore(
    (notify) => {
      const m = window.matchMedia(query);
      m.addEventListener('change', notify);
      return () => m.removeEventListener('change', notify);
    },
    () => window.matchMedia(query).matches,
  );
}

function useStatus(connection: Connection): ConnectionStatus {
  return useSyncExternalStore(
    (notify) => connection.onStatus(notify),
    () => connection.status,
  );
}

export interface ShellOptions {
  tab: string | null;
  mode: string | null;
}

export function App({ connection, options }: { connection: Connection; options: ShellOptions }) {
  const { t } = useTranslation();
  const status = useStatus(connection);
  const traySized = useMedia(TRAY_SIZED);
  const [tab, setTab] = useState(() => findScreen(options.tab)?.id ?? DEFAULT_SCREEN);
  // mode=main keeps the full window at the tray's size (a small window of its own).
  const tray = options.tab === 'tray' || options.mode === 'tray' || (traySized && options.mode !== 'main');
  const { state } = useDesktopState();

  const select = useCallback((id: string) => {
    if (!findScreen(id)) return;
    setTab(id);
    const url = new URL(window.location.href);
    if (url.searchParams.get('tab') !== 'tray') {
      url.searchParams.set('tab', id);
      window.history.replaceState(null, '', url);
    }
  }, []);

  // A screen sends the user to another tab (a guide to its app).
  useEffect(() => {
    const go = (e: Event) => {
      const { tab, focus } = (e as CustomEvent<ShowTab>).detail;
      const url = new URL(window.location.href);
      if (focus) url.searchParams.set('focus', focus);
      else url.searchParams.delete('focus');
      window.history.replaceState(null, '', url);
      select(tab);
      document.getElementById(`tab-${tab}`)?.scrollIntoView?.({ block: 'nearest' });
    };
    window.addEventListener(SHOW_TAB, go);
    return () => window.removeEventListener(SHOW_TAB, go);
  }, [select]);

  // A second start of the program asks the open page to show a tab.
  useEffect(
    () =>
      connection.onEvent((e) => {
        if (e.event === 'focus_tab' && typeof e.tab === 'string') {
          select(e.tab);
          window.focus();
        }
      }),
    [connection, select],
  );

  // The state every screen reads: once the stream is up, and whenever the
  // server says it changed.
  useEffect(() => {
    const off = connection.onEvent((e) => {
      if (e.event === 'state_updated') void refreshState();
    });
    const offStatus = connection.onStatus((s) => {
      if (s === 'online') void refreshState();
    });
    if (connection.status === 'online') void refreshState();
    return () => {
      off();
      offStatus();
    };
  }, [connection]);

  useEffect(() => {
    document.documentElement.dataset.view = tray ? 'tray' : 'main';
    if (options.mode) document.documentElement.dataset.mode = options.mode;
  }, [tray, options.mode]);

  const version = connection.serverVersion;
  const firstRun = state !== null && state.first_run_done === false;
  const sandbox = pageSandbox && (
    <p className="sandbox-banner" role="note" data-sandbox="on">
      {t('settings.sandboxBanner')}
    </p>
  );
  if (tray)
    return (
      <ConnectionContext.Provider value={connection}>
        {sandbox}
        <TrayView status={status} version={version} />
        {firstRun && <FirstRun />}
      </ConnectionContext.Provider>
    );

  const screen = findScreen(tab) ?? SCREENS[0];
  const Screen = screen.Component;
  return (
    <ConnectionContext.Provider value={connection}>
      <div className={pageSandbox ? 'shell with-banner' : 'shell'}>
        <a className="skip" href={`#panel-${screen.id}`}>
          {t('skip')}
        </a>
        <header className="top">
          <div className="brand">
            <img src="/mascot/tiko-navbar.webp" alt="" width={36} height={36} />
            <div>
              <span className="name" data-i18n-neutral="">
                Tolvane
              </span>
              <span className="tagline">{t('app.tagline')}</span>
            </div>
          </div>
          <StatusBadge status={status} />
          <Account connection={connection} />
          <LanguageSwitch />
        </header>
        {sandbox}
        <nav className="nav">
          <TabBar screens={SCREENS} current={screen.id} onSelect={select} />
        </nav>
        <main
          id={`panel-${screen.id}`}
          className="panel"
          role="tabpanel"
          aria-labelledby={`tab-${screen.id}`}
          tabIndex={-1}
          data-screen={screen.id}
        >
          <Screen />
        </main>
        <footer className="foot">
          <span className="version">{t('version', { version })}</span>
        </footer>
        {firstRun && <FirstRun />}
      </div>
    </ConnectionContext.Provider>
  );
}
