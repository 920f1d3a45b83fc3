import { useRef, type KeyboardEvent } from 'react';
import { useTranslation } from 'react-i18next';

import type { ScreenEntry } from '../screens/registry';
import './TabBar.css';

// A tab list with one tab stop: arrow keys, Home and End move between tabs
// and show the tab they land on.
export function TabBar({
  screens,
  current,
  onSelect,
}: {
  screens: readonly ScreenEntry[];
  current: string;
  onSelect: (id: string) => void;
}) {
  const { t } = useTranslation();
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const move = (e: KeyboardEvent<HTMLDivElement>) => {
    const at = screens.findIndex((s) => s.id === current);
    let next = -1;
    if (e.key === 'ArrowRight' || e.key === 'ArrowDown') next = (at + 1) % screens.length;
    else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') next = (at - 1 + screens.length) % screens.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = screens.length - 1;
    if (next < 0) return;
    e.preventDefault();
    onSelect(screens[next].id);
    refs.current[next]?.focus();
  };
  return (
    <div className="tabs" role="tablist" aria-label={t('nav.label')} aria-orientation="horizontal" onKeyDown={move}>
      {screens.map((s, i) => {
        const selected = s.id === current;
        const Icon = s.icon;
        return (
          <button
            key={s.id}
            ref={(el) => {
              refs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`tab-${s.id}`}
            aria-selected={selected}
            aria-controls={`panel-${s.id}`}
            tabIndex={selected ? 0 : -1}
            className={selected ? 'tab selected' : 'tab'}
            onClick={() => onSelect(s.id)}
          >
            <Icon />
            <span>{t(`tabs.${s.id}`)}</span>
          </button>
        );
      })}
    </div>
  );
}
