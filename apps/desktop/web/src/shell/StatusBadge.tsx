import { useTranslation } from 'react-i18next';

import type { ConnectionStatus } from '../api/connection';
import './StatusBadge.css';

export function StatusBadge({ status }: { status: ConnectionStatus }) {
  const { t } = useTranslation();
  return (
    <div className={`status status-${status}`} role="status" aria-live="polite" aria-label={t('status.label')}>
      <span className="dot" aria-hidden="true" />
      <span>{t(`status.${status}`)}</span>
      {status === 'restarted' && (
        <button type="button" className="link-button" onClick={() => window.location.reload()}>
          {t('status.reload')}
        </button>
      )}
    </div>
  );
}
