// The main window's start-up sequence, in the order the native side expects it.
import { errorMessage } from './ipc';
import { markStartPhase } from './start_phases';

export interface StartupDeps {
  invoke: (command: string, args?: object) => Promise<any>;
  listen: (event: string, handler: (payload: any) => void) => Promise<() => void>;
  /** Installs the interface texts (get_ui_text's reply). */
  setTexts: (texts: unknown, language: string) => void;
  /** Installs the settings (get_settings' reply). */
  setSettings: (settings: any) => void;
  setCapabilities: (capabilities: any) => void;
  /** Called for every "action-error" notice. */
  onNotice: (payload: any) => void;
  /** Called when the settings were loaded read-only. */
  onReadOnlyConfig: () => void;
  sleep?: (ms: number) => Promise<void>;
  /** How often get_health is asked before giving up (default 50, 100 ms apart). */
  healthAttempts?: number;
}

const defaultSleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

async function quietly<T>(what: string, call: () => Promise<T>): Promise<T | undefined> {
  try {
    return await call();
  } catch (error) {
    console.error(`${what} failed:`, errorMessage(error));
    return undefined;
  }
}

/** Waits for the native state, loads texts and settings, hands the window settings over, then closes the splash. */
export async function runStartup(deps: StartupDeps): Promise<void> {
  const sleep = deps.sleep ?? defaultSleep;
  const attempts = deps.healthAttempts ?? 50;
  for (let i = 0; ; i++) {
    try {
      await deps.invoke('get_health');
      break;
    } catch (error) {
      if (i + 1 >= attempts) {
        console.error('get_health failed:', errorMessage(error));
        break;
      }
      await sleep(100);
    }
  }
  markStartPhase('get_health answered');

  // The queries do not depend on each other: asked at once, so the window waits for one round trip, not four.
  const [texts, settings, capabilities, readOnly] = await Promise.all([
    quietly('get_ui_text', () => deps.invoke('get_ui_text')),
    quietly('get_settings', () => deps.invoke('get_settings')),
    quietly('get_platform_capabilities', () => deps.invoke('get_platform_capabilities')),
    quietly('check_config_status', () => deps.invoke('check_config_status')),
  ]);
  markStartPhase('start-up queries answered');
  if (texts !== undefined) deps.setTexts(texts, String(settings?.app?.language ?? 'en'));
  if (settings !== undefined) {
    deps.setSettings(settings);
    // The native side keeps neither across starts.
    await Promise.all([
      quietly('set_window_mode', () =>
        deps.invoke('set_window_mode', { mode: String(settings?.app?.window_mode ?? 'always_tray') }),
      ),
      quietly('set_close_on_x', () => deps.invoke('set_close_on_x', { close: settings?.app?.close_on_x === true })),
    ]);
  }
  if (capabilities !== undefined) deps.setCapabilities(capabilities);
  markStartPhase('texts and settings applied');

  await deps.listen('action-error', deps.onNotice);
  await quietly('close_splash', () => deps.invoke('close_splash'));
  markStartPhase('close_splash answered');
  await quietly('startup_notices_ready', () => deps.invoke('startup_notices_ready'));
  if (readOnly === true) deps.onReadOnlyConfig();
}
