// Which view the main window shows: the compact panel or the settings, and the settings page.
import { invoke } from './ipc';

export type MainView = 'panel' | 'settings';
export type SettingsPage =
  | 'general'
  | 'appearance'
  | 'logging'
  | 'data'
  | 'connections'
  | 'actions'
  | 'hotkeys'
  | 'quick_prompts'
  | 'history'
  // The retry and strip phrases.
  | 'phrases'
  | 'local_speech'
  // The microphone and capture settings.
  | 'audio';

export const SETTINGS_PAGES: readonly SettingsPage[] = [
  'general',
  'appearance',
  'connections',
  'actions',
  'hotkeys',
  'quick_prompts',
  'history',
  // The retry and strip phrases.
  'phrases',
  'local_speech',
  // The microphone and capture settings.
  'audio',
  'logging',
  'data',
];

const nav = $state<{ view: MainView; page: SettingsPage }>({ view: 'panel', page: 'general' });

export function currentView(): MainView {
  return nav.view;
}

export function currentPage(): SettingsPage {
  return nav.page;
}

/** Keeps the window's minimum width in step with the view and scale. */
export function fitMainWindow(view: MainView, uiScale: number, fit: 'auto_resize' | 'initial_sizing' | 'widen'): void {
  invoke('set_main_window_min_width', { uiScale, view, fit }).catch((error) =>
    console.error('set_main_window_min_width failed:', error),
  );
}

// The panel's size before the settings opened, to return to.
let panelSize: { width: number; height: number } | null = null;

/**
 * The logical size the settings view asks for at a scale: within the screen, and low enough to fit below the
 * window's top edge, so the window manager does not have to move it.
 */
export function settingsWindowSize(
  uiScale: number,
  screen: { availWidth: number; availHeight: number; availTop?: number },
  windowTop = 0,
) {
  const scale = Math.min(3, Math.max(1, uiScale || 1));
  const below = screen.availHeight - Math.max(0, windowTop - (screen.availTop ?? 0)) - 8;
  return {
    width: Math.round(Math.min(545 * scale, screen.availWidth)),
    height: Math.round(Math.max(200, Math.min(560 * scale, below))),
  };
}

function resizeWindow(width: number, height: number): void {
  invoke('clamp_main_window_to_screen', { logicalW: width, logicalH: height }).catch((error) =>
    console.error('clamp_main_window_to_screen failed:', error),
  );
}

export function showView(view: MainView, uiScale: number): void {
  if (nav.view === view) return;
  nav.view = view;
  fitMainWindow(view, uiScale, 'widen');
  if (view === 'settings') {
    panelSize = { width: window.outerWidth, height: window.outerHeight };
    const size = settingsWindowSize(uiScale, window.screen as Screen & { availTop?: number }, window.screenY);
    resizeWindow(size.width, size.height);
  } else if (panelSize) {
    resizeWindow(panelSize.width, panelSize.height);
    panelSize = null;
  }
}

export function showPage(page: SettingsPage): void {
  nav.page = page;
}
