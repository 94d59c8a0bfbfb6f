// Short notices at the bottom of the window.
export type ToastLevel = 'info' | 'success' | 'warning' | 'error';

export interface ToastAction {
  id: string;
  label: string;
  run: () => void;
}

export interface Toast {
  id: number;
  message: string;
  level: ToastLevel;
  action?: ToastAction;
}

const list = $state<Toast[]>([]);
let lastId = 0;

export function toasts(): Toast[] {
  return list;
}

export function dismissToast(id: number): void {
  const at = list.findIndex((toast) => toast.id === id);
  if (at >= 0) list.splice(at, 1);
}

/** Shows a notice; it goes away by itself after `ms` (errors and warnings stay longer). A notice with an
 * action stays until it is used or closed. */
export function showToast(message: string, level: ToastLevel = 'info', ms?: number, action?: ToastAction): number {
  const id = ++lastId;
  list.push({ id, message, level, action });
  if (!action) setTimeout(() => dismissToast(id), ms ?? (level === 'error' || level === 'warning' ? 9000 : 4000));
  return id;
}
