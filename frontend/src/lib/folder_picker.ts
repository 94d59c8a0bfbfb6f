// The system's folder dialog, for the Browse buttons beside folder fields.
import { invoke } from './ipc';
import { normaliseError } from './reply';
import { showToast } from './toasts.svelte';

/** The folder the user chose, or null when the dialog was cancelled or could not open (said in a notice). */
export async function pickFolder(): Promise<string | null> {
  try {
    const chosen = await invoke('pick_folder');
    return typeof chosen === 'string' && chosen !== '' ? chosen : null;
  } catch (error) {
    showToast(normaliseError(error).message, 'error');
    return null;
  }
}
