import { expect, it } from 'vitest';
import { setTexts, textDirection } from './i18n.svelte';

it.each([
  ['ar', 'rtl'],
  ['fa', 'rtl'],
  ['he', 'rtl'],
  ['ur', 'rtl'],
  ['ar-EG', 'rtl'],
  ['de', 'ltr'],
  ['zh-Hant', 'ltr'],
  ['en', 'ltr'],
])('%s is written %s', (code, direction) => {
  expect(textDirection(code)).toBe(direction);
});

it('the page takes the direction of the language whose texts it shows', () => {
  setTexts({ 'tray.quit': 'خروج' }, 'ar');
  expect(document.documentElement.dir).toBe('rtl');
  expect(document.documentElement.lang).toBe('ar');
  setTexts({ 'tray.quit': 'Beenden' }, 'de');
  expect(document.documentElement.dir).toBe('ltr');
});
