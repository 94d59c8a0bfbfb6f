import { expect, it } from 'vitest';
import { normaliseError, normaliseReply } from './reply';

it.each([
  ['an object stays as it is', { a: 1 }, { a: 1 }],
  ['a JSON object text is parsed', '{"app":{"language":"de"}}', { app: { language: 'de' } }],
  ['a JSON array text is parsed', '[1,2]', [1, 2]],
  ['a plain text stays a text', 'hello', 'hello'],
  ['a text that only looks like JSON stays a text', '{not json', '{not json'],
  ['null stays null', null, null],
  ['a boolean stays a boolean', true, true],
])('reply: %s', (_what, value, expected) => {
  expect(normaliseReply(value)).toEqual(expected);
});

it.each([
  ['a plain text', 'Settings lock poisoned: x', { message: 'Settings lock poisoned: x' }],
  ['a message with a kind', { message: 'locked', kind: 'keyring_locked' }, { message: 'locked', kind: 'keyring_locked' }],
  ['a message without a kind', { message: 'failed' }, { message: 'failed' }],
  ['a message with a kind that is not text', { message: 'failed', kind: 3 }, { message: 'failed' }],
  ['a thrown Error', new Error('ipc handler not available'), { message: 'ipc handler not available' }],
])('error: %s', (_what, error, expected) => {
  expect(normaliseError(error)).toEqual(expected);
});
