import { expect, it } from 'vitest';
import { lookupText, normaliseTextMap } from './text_lookup';

const texts = {
  'tray.quit': 'Beenden',
  'label.empty': '',
  'label.default_connection': 'Default ({name})',
  'label.twice': '{n} of {n}',
  'label.pos': 'Step {0}',
};

it.each([
  ['a present key gives its text', 'tray.quit', undefined, 'Beenden'],
  ['a missing key gives the key', 'label.nowhere', undefined, 'label.nowhere'],
  ['an empty text gives the key', 'label.empty', undefined, 'label.empty'],
  ['a placeholder is filled', 'label.default_connection', { name: 'OpenAI' }, 'Default (OpenAI)'],
  ['only the first occurrence is filled', 'label.twice', { n: 3 }, '3 of {n}'],
  ['a positional placeholder is filled', 'label.pos', { 0: 2 }, 'Step 2'],
  ['a placeholder the text lacks changes nothing', 'tray.quit', { name: 'x' }, 'Beenden'],
  ['a value holding the placeholder is not filled again', 'label.default_connection', { name: '{name}' }, 'Default ({name})'],
  ['inherited object members are not texts', 'constructor', undefined, 'constructor'],
])('%s', (_what, key, params, expected) => {
  expect(lookupText(texts, key, params as Record<string, string | number> | undefined)).toBe(expected);
});

it('keeps only text members of a reply', () => {
  expect(normaliseTextMap({ a: 'x', b: 1, c: null, d: 'y' })).toEqual({ a: 'x', d: 'y' });
  expect(normaliseTextMap(null)).toEqual({});
  expect(normaliseTextMap(['a'])).toEqual({});
  expect(normaliseTextMap('text')).toEqual({});
});
