// The main window's height follows the panel's content (the "auto_resize" setting): taller when a banner or a
// longer list appears, shorter when they go, so the panel never opens cut off or with a scroll bar it does not need.

export interface Box {
  top: number;
  bottom: number;
  height: number;
}

export interface PanelMeasure {
  /** The panel's own box, in the page's layout units. */
  panel: Box;
  /** The boxes of the panel's children that take part in its flow. */
  children: Box[];
  /** The panel's bottom padding, in the same units. */
  paddingBottom: number;
  /** Viewport pixels per layout unit (the interface scale's zoom can make them differ). */
  unit: number;
  viewHeight: number;
  viewWidth: number;
  availHeight: number;
  availWidth: number;
  /** The window's top edge and the work area's, in screen pixels. */
  screenY: number;
  availTop: number;
}

/** Below this the window is never made: the title bar and one row of the panel. */
export const MIN_FIT_HEIGHT = 120;

/**
 * The window height that fits the panel's content, or null when the window already fits (within a pixel),
 * is maximised, or nothing can be measured.
 */
export function fittedHeight(m: PanelMeasure): number | null {
  if (m.children.length === 0 || !(m.unit > 0)) return null;
  if (m.viewWidth >= m.availWidth - 1 && m.viewHeight >= m.availHeight - 1) return null;
  const contentBottom = Math.max(...m.children.map((c) => c.bottom));
  const natural = contentBottom - m.panel.top + m.paddingBottom;
  const wanted = m.viewHeight + (natural - m.panel.height) * m.unit;
  // Low enough to fit below the window's top edge, so the window manager does not move it; the panel
  // scrolls what does not fit.
  const below = m.availHeight - Math.max(0, m.screenY - m.availTop) - 8;
  const height = Math.ceil(Math.max(MIN_FIT_HEIGHT, Math.min(wanted, below)));
  return Math.abs(height - m.viewHeight) <= 1 ? null : height;
}

function measure(panel: HTMLElement, scaled: HTMLElement | null): PanelMeasure {
  const rect = panel.getBoundingClientRect();
  const children: Box[] = [];
  for (const child of Array.from(panel.children)) {
    const position = getComputedStyle(child).position;
    if (position === 'absolute' || position === 'fixed') continue;
    const r = child.getBoundingClientRect();
    if (r.height === 0 && r.width === 0) continue;
    children.push({ top: r.top, bottom: r.bottom, height: r.height });
  }
  // Computed padding is in the element's own pixels; boxes may come zoomed.
  const zoom = panel.offsetHeight > 0 ? rect.height / panel.offsetHeight : 1;
  const paddingBottom = (parseFloat(getComputedStyle(panel).paddingBottom) || 0) * zoom;
  const scaledWidth = scaled?.getBoundingClientRect().width ?? 0;
  return {
    panel: { top: rect.top, bottom: rect.bottom, height: rect.height },
    children,
    paddingBottom,
    unit: scaledWidth > 0 ? window.innerWidth / scaledWidth : 1,
    // The viewport, not the outer size: the window is frameless, and the outer size can lag a resize
    // behind the layout the panel was measured in.
    viewHeight: window.innerHeight,
    viewWidth: window.innerWidth,
    availHeight: window.screen.availHeight,
    availWidth: window.screen.availWidth,
    screenY: window.screenY,
    availTop: (window.screen as Screen & { availTop?: number }).availTop ?? 0,
  };
}

/**
 * Keeps the window's height fitted to the panel while it is shown: after every change of the panel's content
 * or width, once per frame. `resize` gets the window's logical width and height. Returns the stop function.
 */
export function fitWindowToPanel(
  panel: HTMLElement,
  scaled: HTMLElement | null,
  resize: (width: number, height: number) => void,
): () => void {
  let frame = 0;
  const fit = () => {
    frame = 0;
    if (!panel.isConnected) return;
    const height = fittedHeight(measure(panel, scaled));
    if (height !== null) resize(window.innerWidth, height);
  };
  const schedule = () => {
    if (frame === 0) frame = requestAnimationFrame(fit);
  };
  // A child that grows or shrinks (its text, a font that loaded) is seen by the size observer; one that comes or
  // goes, by the child-list observer, which also watches the new set.
  const sizes = new ResizeObserver(schedule);
  const watchChildren = () => {
    sizes.disconnect();
    sizes.observe(panel);
    for (const child of Array.from(panel.children)) sizes.observe(child);
  };
  const changes = new MutationObserver(() => {
    watchChildren();
    schedule();
  });
  changes.observe(panel, { childList: true });
  watchChildren();
  // Shown (the splash closed, or back from the tray): placed anew, so fitted again below its top edge.
  document.addEventListener('visibilitychange', schedule);
  schedule();
  return () => {
    if (frame !== 0) cancelAnimationFrame(frame);
    document.removeEventListener('visibilitychange', schedule);
    sizes.disconnect();
    changes.disconnect();
  };
}
