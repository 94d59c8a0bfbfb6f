import { describe, expect, it } from 'vitest';
import { fittedHeight, MIN_FIT_HEIGHT, type PanelMeasure } from './window_fit';

// A panel below a 32 px title bar in a 545 x 200 window on a 1280 x 800 screen.
function panel(contentBottom: number, over: Partial<PanelMeasure> = {}): PanelMeasure {
  return {
    panel: { top: 32, bottom: 200, height: 168 },
    children: [
      { top: 40, bottom: 80, height: 40 },
      { top: 90, bottom: contentBottom, height: contentBottom - 90 },
    ],
    paddingBottom: 10,
    unit: 1,
    viewHeight: 200,
    viewWidth: 545,
    availHeight: 800,
    availWidth: 1280,
    screenY: 100,
    availTop: 0,
    ...over,
  };
}

describe('fittedHeight', () => {
  it.each([
    ['content taller than the room grows the window', panel(330), 200 + (330 + 10 - 200)],
    ['content shorter than the room shrinks it', panel(150), 200 - (200 - 150 - 10)],
    ['content that fits within a pixel leaves it', panel(190.5), null],
    ['content taller than the room below the top edge fills that room', panel(900), 800 - 100 - 8],
    ['a window already as tall as that room is left', panel(900, { viewHeight: 692 }), null],
    ['a zoomed page counts in viewport pixels', panel(330, { unit: 1.5 }), Math.ceil(200 + 140 * 1.5)],
    ['never below the title bar and a row', panel(40), MIN_FIT_HEIGHT],
    ['a maximised window is left alone', panel(330, { viewHeight: 800, viewWidth: 1280 }), null],
    ['an empty panel is left alone', { ...panel(330), children: [] }, null],
  ])('%s', (_name, measure, expected) => {
    expect(fittedHeight(measure)).toBe(expected);
  });
});
