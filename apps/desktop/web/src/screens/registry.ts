import type { ComponentType } from 'react';

import {
  BookIcon,
  ChartIcon,
  ChatIcon,
  GearIcon,
  GridIcon,
  HistoryIcon,
  PulseIcon,
  SlidersIcon,
  ToolIcon,
  WrenchIcon,
} from '../shell/icons';
import AppsScreen from './AppsScreen';
import AskScreen from './AskScreen';
import DoctorScreen from './DoctorScreen';
import GuidesScreen from './GuidesScreen';
import OpsScreen from './OpsScreen';
import PresetsScreen from './PresetsScreen';
import ReportScreen from './ReportScreen';
import RestoreScreen from './RestoreScreen';
import SettingsScreen from './SettingsScreen';
import ToolsScreen from './ToolsScreen';

// The tabs of the main window, in the order they are shown.
//
// Adding a screen: write src/screens/<Name>Screen.tsx with a default-exported
// component, add one entry below (`id` is the ?tab= value and the name that
// focus_tab events use), and put its tab label under "tabs.<id>" in each file
// of src/i18n/locales/. The shell, the tab bar, the keyboard handling and the
// tray view pick it up from here.
export interface ScreenEntry {
  id: string;
  icon: ComponentType;
  Component: ComponentType;
}

export const SCREENS: readonly ScreenEntry[] = [
  { id: 'ask', icon: ChatIcon, Component: AskScreen },
  { id: 'guides', icon: BookIcon, Component: GuidesScreen },
  { id: 'apps', icon: GridIcon, Component: AppsScreen },
  { id: 'presets', icon: SlidersIcon, Component: PresetsScreen },
  { id: 'restore', icon: HistoryIcon, Component: RestoreScreen },
  { id: 'report', icon: ChartIcon, Component: ReportScreen },
  { id: 'doctor', icon: PulseIcon, Component: DoctorScreen },
  { id: 'tools', icon: ToolIcon, Component: ToolsScreen },
  { id: 'ops', icon: WrenchIcon, Component: OpsScreen },
  { id: 'settings', icon: GearIcon, Component: SettingsScreen },
];

export const DEFAULT_SCREEN = 'ask';

export function findScreen(id: string | null | undefined): ScreenEntry | undefined {
  return SCREENS.find((s) => s.id === id);
}
