import { useTranslation } from 'react-i18next';

import type { ConnectionStatus } from '../api/connection';
import { openAppWindow } from '../api/window';
import { SCREENS } from '../screens/registry';
import { OpenIcon } from './icons';
import { LanguageSwitch } from './LanguageSwitch';
import { StatusBadge } from './StatusBadge';
import './TrayView.css';

// The small window (356 × 510) opened from the tray: the state at a glance and
// a way into each tab of the main window.
export function TrayView({ status, version }: { status: ConnectionStatus; version: string }) {
  const { t } = useTranslation();
  const open = async (tab: string) => {
    try {
      if (await openAppWindow(tab)) return;
    } catch {
      // Falls through to a plain browser window.
    }
    window.open(`/?tab=${encodeURIComponent(tab)}`, '_blank', 'noopener');
  };
  return (
    <main className="tray" id="main" aria-label={t('tray.label')}>
      <header className="tray-head">
        <img src="/mascot/tiko-logo.webp" alt={t('mascot.alt')} width={64} height={64} />
        <div>
          <h1 data-i18n-neutral="">Tolvane</h1>
          <p className="tagline">{t('app.tagline')}</p>
        </div>
      </header>
      <StatusBadge status={status} />
      <nav aria-label={t('nav.label')}>
        <ul className="tray-links">
          {SCREENS.map((s) => {
            const Icon = s.icon;
            return (
              <li key={s.id}>
                <button type="button" className="tray-link" onClick={() => void open(s.id)}>
                  <Icon />
                  <span>{t(`tabs.${s.id}`)}</span>
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      <button type="button" className="primary" onClick={() => void open(SCREENS[0].id)}>
        <OpenIcon />
        <span>{t('tray.open')}</span>
      </button>
      <footer className="tray-foot">
        <LanguageSwitch compact />
        <span className="version">{t('version', { version })}</span>
      </footer>
    </main>
  );
}
