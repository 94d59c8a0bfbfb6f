// What every overlay page shares: its window label, and the "overlay-ready"
// answer it sends once it shows the payload of a show event.
import { tick } from 'svelte';
import { emit } from './ipc';

/** Tells the native side that the page shows what it was sent last. */
export async function reportOverlayReady(label: string): Promise<void> {
  await tick();
  emit('overlay-ready', { label });
}

/** The colours a show payload carries, as inline style text. */
export function overlayColors(payload: { bg_color?: string; text_color?: string } | null): string {
  if (!payload) return '';
  const parts: string[] = [];
  if (payload.bg_color) parts.push(`background:${payload.bg_color}`);
  if (payload.text_color) parts.push(`color:${payload.text_color}`);
  return parts.join(';');
}
