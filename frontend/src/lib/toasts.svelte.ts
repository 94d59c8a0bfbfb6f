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
  /** Notices of one concern: a new one replaces the one before, and they go together. */
  group?: string;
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

/** Shows a notice of `group` in place of the group's earlier one; it stays until the group is cleared or the
 * user closes it. */
export function showGroupToast(group: string, message: string, level: ToastLevel = 'warning'): number {
  clearToastGroup(group);
  const id = ++lastId;
  list.push({ id, message, level, group });
  return id;
}

/** Takes every notice of `group` away. */
export function clearToastGroup(group: string): void {
  for (let at = list.length - 1; at >= 0; at--) if (list[at].group === group) list.splice(at, 1);
}
