import { expect, it } from 'vitest';
import { DEFAULT_ROUTE, routeName, routes } from './router';

it.each([
  ['', DEFAULT_ROUTE],
  ['#', DEFAULT_ROUTE],
  ['#/', DEFAULT_ROUTE],
  ['#result-overlay', 'result-overlay'],
  ['#/chat-overlay', 'chat-overlay'],
  ['#prompt-overlay?mode=edit', 'prompt-overlay'],
  ['#audio-preview/extra', 'audio-preview'],
  ['#%E2%9C%93', '\u2713'],
  ['#%E2', '%E2'],
])('route of %j is %j', (hash, name) => {
  expect(routeName(hash)).toBe(name);
});

it('has a page for the default route', () => {
  expect(routes[DEFAULT_ROUTE]).toBeTypeOf('function');
});
