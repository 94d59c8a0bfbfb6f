import { errorMessage } from './ipc';

type Invoke = (command: string, args?: object) => Promise<unknown>;

function pageLoaded(): Promise<void> {
  if (document.readyState === 'complete') return Promise.resolve();
  return new Promise((resolve) => window.addEventListener('load', () => resolve(), { once: true }));
}

/**
 * Once the page has loaded, proves the bridge with get_health, then asks the native side to close the splash.
 * Failures are logged; close_splash is asked for even when get_health fails, so the splash never stays up
 * because of a health error.
 */
export async function closeSplashWhenLoaded(invoke: Invoke): Promise<void> {
  await pageLoaded();
  try {
    await invoke('get_health');
  } catch (error) {
    console.error('get_health failed:', errorMessage(error));
  }
  try {
    await invoke('close_splash');
  } catch (error) {
    console.error('close_splash failed:', errorMessage(error));
  }
}
