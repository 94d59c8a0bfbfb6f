import { expect, it } from 'vitest';
import { chainBadge, entryText } from './history_model';

it('marks chain steps and the final step, and copies the whole output when it was kept', () => {
  expect(chainBadge({ status: 'success' })).toBeNull();
  expect(chainBadge({ chain_id: 'c', chain_step_index: 0, status: 'success (chain step)' })).toEqual({ step: 1, final: false });
  expect(chainBadge({ chain_id: 'c', chain_step_index: 1, status: 'success' })).toEqual({ step: 2, final: true });
  expect(entryText({ output_full: 'whole answer', output_preview: 'whole…' })).toBe('whole answer');
  expect(entryText({ output_full: '', output_preview: 'short' })).toBe('short');
});
