import { apiPost } from './client';

// Asks the program to show one tab in its own window; false when it would not
// (the page then opens a browser window itself).
export async function openAppWindow(tab: string): Promise<boolean> {
  const res = await apiPost('/api/window/open', { tab });
  return res.ok;
}
