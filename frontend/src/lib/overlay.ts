// What every overlay page shares: the "overlay-ready" answer once it shows a show event's payload, and the
// look a show payload carries (its colours, the user's seventeen ui_* appearance keys under "theme", the
// overlay's scale, opacity and opacity mode), turned into CSS custom properties for the page's root element.
import { tick } from 'svelte';
import './overlay.css';
import { emit, listen } from './ipc';
import { loadTexts } from './i18n.svelte';
import { loadFont, themeVariables, UI_FONT_FAMILIES } from './theme';

/** The look members of a show payload. */
export interface OverlayLook {
  bg_color?: string;
  text_color?: string;
  box_color?: string;
  theme?: Record<string, unknown> | null;
  opacity?: number | null;
  opacity_mode?: string;
  scale?: number | null;
  popup_scale?: number | null;
}

/**
 * What every overlay page does on mount: it paints its own rounded box (the window around it stays clear)
 * and reloads the interface texts on "refresh". Returns the clean-up.
 */
export function startOverlayPage(): () => void {
  document.documentElement.classList.add('overlay-page');
  document.body.style.background = 'transparent';
  const off = listen('refresh', () => {
    if (textsLoaded) void loadTexts();
  });
  return () => void off.then((unlisten) => unlisten());
}

let textsLoaded = false;

/**
 * Tells the native side that the page shows what it was sent last. The interface texts (tooltips) are
 * loaded after the first answer, so that pages loading at start-up and the first show are not slowed by them.
 */
export async function reportOverlayReady(label: string): Promise<void> {
  await tick();
  emit('overlay-ready', { label });
  if (!textsLoaded) {
    textsLoaded = true;
    void loadTexts();
  }
}

function finiteOr(value: unknown, fallback: number, min: number, max: number): number {
  const n = Number(value);
  return Number.isFinite(n) && value !== null ? Math.min(max, Math.max(min, n)) : fallback;
}

/** The overlay's scale: "popup_scale" of the result pop-up, "scale" of the others; 1.4 when absent. */
export function overlayScale(look: OverlayLook | null | undefined): number {
  return finiteOr(look?.popup_scale ?? look?.scale, 1.4, 0.5, 4);
}

const RAINBOW = 'conic-gradient(from 0deg, #ff5f6d, #ffc371, #47e891, #22d3ee, #7c6cf6, #f472b6, #ff5f6d)';

/** The processing ring's paint and the time of one turn, from ui_processing_ring_style, _color and _speed. */
export function processingRing(theme: Record<string, unknown> | null | undefined): { paint: string; period: string } {
  const accent = String(theme?.ui_accent_color ?? '#3b82f6');
  const style = String(theme?.ui_processing_ring_style ?? 'accent');
  const custom = theme?.ui_processing_ring_color;
  let paint: string;
  if (style === 'rainbow') paint = RAINBOW;
  else {
    const colour = style === 'custom' && typeof custom === 'string' && custom ? custom : accent;
    paint = `conic-gradient(from 0deg, transparent 0deg, ${colour} 300deg, ${colour} 360deg)`;
  }
  // Speed 1 (slow) to 100 (fast): 55, the default, turns once in two seconds.
  const speed = finiteOr(theme?.ui_processing_ring_speed, 55, 1, 100);
  return { paint, period: `${(110 / speed).toFixed(2)}s` };
}

/** The CSS custom properties of a show payload's look, as inline style text for the page's root element. */
export function overlayStyle(look: OverlayLook | null | undefined): string {
  if (!look) return '';
  const theme = look.theme && typeof look.theme === 'object' ? look.theme : {};
  const merged: Record<string, unknown> = { ...theme };
  if (look.bg_color) merged.ui_color = look.bg_color;
  if (look.text_color) merged.ui_text_color = look.text_color;
  if (look.box_color) merged.ui_box_color = look.box_color;
  const vars = themeVariables(merged);
  const ring = processingRing(theme);
  vars['--ring-paint'] = ring.paint;
  vars['--ring-period'] = ring.period;
  vars['--overlay-scale'] = String(overlayScale(look));
  const opacity = finiteOr(look.opacity, 1, 0, 1);
  const full = look.opacity_mode === 'full';
  vars['--surface-opacity'] = full ? '1' : String(opacity);
  const parts = Object.entries(vars).map(([name, value]) => `${name}:${value}`);
  if (full) parts.push(`opacity:${opacity}`);
  return parts.join(';');
}

/** Loads the bundled font the look names, so the page shows it once loaded. */
export function loadOverlayFont(look: OverlayLook | null | undefined): void {
  const font = String(look?.theme?.ui_font ?? 'system');
  if (UI_FONT_FAMILIES[font]) loadFont(font);
}

/** The result pop-up's "to chat" button: the chat overlay takes a result over. */
export const CHAT_HANDOFF_AVAILABLE = true;
