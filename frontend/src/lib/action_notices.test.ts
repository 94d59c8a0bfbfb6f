import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { clearSaveNotices, showActionNotice } from './action_notices';
import { dismissToast, toasts } from './toasts.svelte';

const shown = () => toasts().map((toast) => [toast.message, toast.level]);

describe('action notices', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    for (const toast of [...toasts()]) dismissToast(toast.id);
    vi.useRealTimers();
  });

  it('keeps the notice of unsaved changes until a later save succeeds, one at a time', () => {
    showActionNotice({
      message: 'The data folder /x cannot be written (Not a directory (os error 20)).',
      level: 'error',
      category: 'save',
    });
    showActionNotice({ message: 'Actions: write error: No space left on device', level: 'warning', category: 'save' });
    showActionNotice({ message: 'Chain step failed', level: 'warning', category: 'action' });
    expect(shown()).toEqual([
      ['Actions: write error: No space left on device', 'warning'],
      ['Chain step failed', 'warning'],
    ]);

    vi.advanceTimersByTime(60_000);
    expect(shown()).toEqual([['Actions: write error: No space left on device', 'warning']]);

    clearSaveNotices();
    expect(shown()).toEqual([]);
  });

  it('leaves the other notices alone when the save notices go, and ignores an empty message', () => {
    showActionNotice({ message: '', category: 'save' });
    showActionNotice({ message: 'Warning: corrupt data files detected (Actions).', level: 'warning' });
    showActionNotice({ message: 'Done', level: 'success' });
    clearSaveNotices();
    expect(shown()).toEqual([
      ['Warning: corrupt data files detected (Actions).', 'warning'],
      ['Done', 'success'],
    ]);
  });
});
