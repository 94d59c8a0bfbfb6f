import { describe, expect, it } from 'vitest';
import { messageParts } from './message_text';

describe('messageParts', () => {
  it.each([
    ['no figure', 'Plain text.', [['Plain text.', false]]],
    ['empty', '', [['', false]]],
    [
      'a status in brackets inside Arabic',
      'رفض Loopback مفتاح API (HTTP 401) — تحقق',
      [['رفض Loopback مفتاح API ', false], ['(HTTP 401)', true], [' — تحقق', false]],
    ],
    ['a bare status at the end', 'Failed with HTTP 503', [['Failed with ', false], ['HTTP 503', true]]],
    ['two figures', '(HTTP 401) then (HTTP 403)', [['(HTTP 401)', true], [' then ', false], ['(HTTP 403)', true]]],
  ])('%s', (_, message, expected) => {
    const parts = messageParts(message);
    expect(parts.map((p) => [p.text, p.figure])).toEqual(expected);
    expect(parts.map((p) => p.text).join('')).toBe(message);
  });
});
