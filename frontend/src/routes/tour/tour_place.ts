// Where a tour card goes: beside the element it explains where there is room, always inside the window.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Placement {
  left: number;
  top: number;
  /** Where the card sits relative to the element; "centre" when there is no element on screen. */
  side: 'below' | 'above' | 'end' | 'start' | 'over' | 'centre';
}

/** The space kept between the card and the window's edges, and between the card and the element. */
export const EDGE = 12;
const GAP = 10;

function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, Math.max(low, high)));
}

/** Whether any part of the element lies inside the window (an element of no size is not on screen). */
export function onScreen(target: Box | null, view: { width: number; height: number }): target is Box {
  if (!target || target.width <= 0 || target.height <= 0) return false;
  return target.left < view.width && target.top < view.height && target.left + target.width > 0 && target.top + target.height > 0;
}

/**
 * The card's top-left corner for a card of `card`'s size in a window of `view`'s size. Below the element, then
 * above it, then after it, then before it (after and before follow the writing direction); when none fits, the
 * card covers the element's lower part. A card larger than the window starts at its edge (the card's own
 * maximum size keeps it inside).
 */
export function placeCard(
  target: Box | null,
  card: { width: number; height: number },
  view: { width: number; height: number },
  rtl = false,
): Placement {
  const maxLeft = view.width - card.width - EDGE;
  const maxTop = view.height - card.height - EDGE;
  if (!onScreen(target, view)) {
    return { left: clamp((view.width - card.width) / 2, EDGE, maxLeft), top: clamp((view.height - card.height) / 2, EDGE, maxTop), side: 'centre' };
  }
  const right = target.left + target.width;
  const bottom = target.top + target.height;
  // Lined up with the element's starting edge.
  const alignedLeft = clamp(rtl ? right - card.width : target.left, EDGE, maxLeft);
  if (bottom + GAP + card.height <= view.height - EDGE) return { left: alignedLeft, top: bottom + GAP, side: 'below' };
  if (target.top - GAP - card.height >= EDGE) return { left: alignedLeft, top: target.top - GAP - card.height, side: 'above' };
  const besideTop = clamp(target.top, EDGE, maxTop);
  const fitsRight = right + GAP + card.width <= view.width - EDGE;
  const fitsLeft = target.left - GAP - card.width >= EDGE;
  const after = rtl ? fitsLeft : fitsRight;
  const before = rtl ? fitsRight : fitsLeft;
  if (after || before) {
    const toRight = rtl ? !after : after;
    return { left: toRight ? right + GAP : target.left - GAP - card.width, top: besideTop, side: after ? 'end' : 'start' };
  }
  return { left: alignedLeft, top: clamp(Math.min(bottom, view.height) - card.height - EDGE, EDGE, maxTop), side: 'over' };
}
