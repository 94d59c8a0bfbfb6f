// The "action-error" notices of the main window, and the "save-recovered" event that ends the ones saying
// that changes are not kept.
import { clearToastGroup, showGroupToast, showToast, type ToastLevel } from './toasts.svelte';

/** The group of the notices of a failed save or of a data folder that cannot be written. */
export const SAVE_NOTICES = 'save';

/** Shows an "action-error" payload as a notice. A save's notice stays until a later save succeeds (it replaces
 * the one before); the others go away by themselves. */
export function showActionNotice(payload: any): void {
  const message = typeof payload?.message === 'string' ? payload.message : '';
  if (!message) return;
  const level: ToastLevel = payload?.level === 'error' || payload?.level === 'success' ? payload.level : 'warning';
  if (payload?.category === SAVE_NOTICES) showGroupToast(SAVE_NOTICES, message, level);
  else showToast(message, level);
}

/** A save succeeded again: the notices that changes are not kept go. */
export function clearSaveNotices(): void {
  clearToastGroup(SAVE_NOTICES);
}
