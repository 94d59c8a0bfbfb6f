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

export type StartupQueries = [texts: unknown, settings: any, capabilities: unknown, readOnly: unknown];

// The queries do not depend on each other: asked at once, so the window waits for one round trip, not four.
function askStartupQueries(deps: Pick<StartupDeps, 'invoke'>, report: boolean): Promise<StartupQueries> {
  const ask = <T>(what: string, call: () => Promise<T>): Promise<T | undefined> =>
    report ? quietly(what, call) : call().catch(() => undefined);
  return Promise.all([
    ask('get_ui_text', () => deps.invoke('get_ui_text')),
    ask('get_settings', () => deps.invoke('get_settings')),
    ask('get_platform_capabilities', () => deps.invoke('get_platform_capabilities')),
    ask('check_config_status', () => deps.invoke('check_config_status')),
  ]);
}

/** Waits for the native state (get_health) and asks the start-up queries: texts, settings, capabilities and
 * whether the settings were loaded read-only. Never fails: an unanswered query is undefined. */
export async function askStartupState(
  deps: Pick<StartupDeps, 'invoke' | 'sleep' | 'healthAttempts'>,
): Promise<StartupQueries> {
  const sleep = deps.sleep ?? defaultSleep;
  const attempts = deps.healthAttempts ?? 50;
  // The native side serves commands in the order they are sent, so the queries go out right behind the first
  // get_health: when the state is ready (as it is once the page can ask) their answers are the ones to use.
  const askHealth = () =>
    deps.invoke('get_health').then(
      () => null,
      (error: unknown) => ({ error }),
    );
  const firstHealth = askHealth();
  const early = askStartupQueries(deps, false);
  let failure = await firstHealth;
  markStartPhase('get_health answered');
  let queries: StartupQueries;
  if (failure === null) {
    queries = await early;
  } else {
    // Not ready yet: what was asked with it is dropped, and asked again once it is.
    await early;
    for (let tried = 1; failure !== null && tried < attempts; tried++) {
      await sleep(100);
      failure = await askHealth();
    }
    if (failure !== null) console.error('get_health failed:', errorMessage(failure.error));
    queries = await askStartupQueries(deps, true);
  }
  markStartPhase('start-up queries answered');
  return queries;
}

/** Installs the texts, settings and capabilities the start-up queries brought. */
export function applyStartupState(
  deps: Pick<StartupDeps, 'setTexts' | 'setSettings' | 'setCapabilities'>,
  [texts, settings, capabilities]: StartupQueries,
): void {
  if (texts !== undefined) deps.setTexts(texts, String(settings?.app?.language ?? 'en'));
  if (settings !== undefined) deps.setSettings(settings);
  if (capabilities !== undefined) deps.setCapabilities(capabilities);
}

// The main page asks for its start-up state before it mounts, so that its first frame already shows the
// user's texts and look (one render instead of two); runStartup then goes on from that state.
let earlyState: Promise<StartupQueries> | null = null;

/** Asks for the start-up state and installs it; the page mounts once the returned promise settles. */
export function prepareStartupState(
  deps: Pick<StartupDeps, 'invoke' | 'setTexts' | 'setSettings' | 'setCapabilities'>,
): Promise<void> {
  earlyState = askStartupState(deps).then((queries) => {
    applyStartupState(deps, queries);
    return queries;
  });
  return earlyState.then(() => undefined);
}

/** Waits for the native state, loads texts and settings, hands the window settings over, then closes the splash.
 * When the page asked for its start-up state before mounting (prepareStartupState), that state is used as it
 * was installed, and nothing is asked or installed again. */
export async function runStartup(deps: StartupDeps): Promise<void> {
  const prepared = earlyState;
  earlyState = null;
  const queries = prepared ? await prepared : await askStartupState(deps);
  if (!prepared) applyStartupState(deps, queries);
  const [, settings, , readOnly] = queries;
  if (settings !== undefined) {
    // The native side keeps neither across starts.
    await Promise.all([
      quietly('set_window_mode', () =>
        deps.invoke('set_window_mode', { mode: String(settings?.app?.window_mode ?? 'always_tray') }),
      ),
      quietly('set_close_on_x', () => deps.invoke('set_close_on_x', { close: settings?.app?.close_on_x === true })),
    ]);
  }
  markStartPhase('texts and settings applied');

  await deps.listen('action-error', deps.onNotice);
  await quietly('close_splash', () => deps.invoke('close_splash'));
  markStartPhase('close_splash answered');
  await quietly('startup_notices_ready', () => deps.invoke('startup_notices_ready'));
  if (readOnly === true) deps.onReadOnlyConfig();
}
