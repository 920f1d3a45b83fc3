// Moves the main window to another tab from inside a screen; `focus` names
// an item the new tab brings into view (an app id for the Apps tab).
export const SHOW_TAB = 'tv4:show-tab';

export interface ShowTab {
  tab: string;
  focus?: string;
}

export function showTab(detail: ShowTab): void {
  window.dispatchEvent(new CustomEvent<ShowTab>(SHOW_TAB, { detail }));
}
