// What each key of the key table types on the current keyboard layout (get_hotkey_key_table), so that a chord
// reads as the user's keyboard labels it: the key stored as "y" reads "Z" on a layout that types z there.
import { invoke } from './ipc';

const store = $state<{ labels: Record<string, string> }>({ labels: {} });
let loaded = false;

/** Token → lower-case character the key types; a key that types none is absent. */
export function keyLabels(): Record<string, string> {
  return store.labels;
}

/** Asks the native side until it has answered once; the layout's answer then stands for the page. */
export async function loadKeyLabels(): Promise<void> {
  if (loaded) return;
  try {
    const reply = await invoke('get_hotkey_key_table');
    const labels: Record<string, string> = {};
    for (const entry of Array.isArray(reply) ? reply : []) {
      if (typeof entry?.token === 'string' && typeof entry?.label === 'string' && entry.label !== '') {
        labels[entry.token] = entry.label;
      }
    }
    store.labels = labels;
    loaded = true;
  } catch (error) {
    console.error('get_hotkey_key_table failed:', error);
  }
}
