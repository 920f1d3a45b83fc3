// Small line icons drawn in the text colour; decorative, so hidden from
// screen readers (the tab label names the tab).
function Icon({ d }: { d: string }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true" focusable="false">
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

export const ChatIcon = () => <Icon d="M4 5h16v11H9l-5 4z M8 9.5h8 M8 12.5h5" />;
export const GridIcon = () => <Icon d="M4 4h7v7H4z M13 4h7v7h-7z M4 13h7v7H4z M13 13h7v7h-7z" />;
export const PulseIcon = () => <Icon d="M3 12h4l2-5 4 10 2-5h6" />;
export const ChartIcon = () => <Icon d="M4 20V4 M4 20h16 M8 16v-5 M12 16V7 M16 16v-8" />;
export const ToolIcon = () => <Icon d="M14.5 4.5a4 4 0 0 0-5 5L4 15l5 5 5.5-5.5a4 4 0 0 0 5-5l-2.5 2.5-3-3z" />;
export const OpenIcon = () => <Icon d="M14 4h6v6 M20 4l-9 9 M18 14v6H4V6h6" />;
export const SlidersIcon = () => <Icon d="M4 7h10 M18 7h2 M4 17h4 M12 17h8 M16 4v6 M10 14v6" />;
export const HistoryIcon = () => <Icon d="M4 12a8 8 0 1 0 2.3-5.7 M4 4v4h4 M12 8v4l3 2" />;
export const WrenchIcon = () => <Icon d="M4 20l7-7 M9 4h6l1 3-4 3-4-3z M12 10v3 M15 14l5 5-1.5 1.5-5-5" />;
export const GearIcon = () => (
  <Icon d="M12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z M12 3v2.5 M12 18.5V21 M3 12h2.5 M18.5 12H21 M5.6 5.6l1.8 1.8 M16.6 16.6l1.8 1.8 M5.6 18.4l1.8-1.8 M16.6 7.4l1.8-1.8" />
);
export const BookIcon = () => (
  <Icon d="M4 5.5A2.5 2.5 0 0 1 6.5 3H20v15H6.5A2.5 2.5 0 0 0 4 20.5z M4 20.5A2.5 2.5 0 0 0 6.5 23H20v-5 M8 7.5h8" />
);
