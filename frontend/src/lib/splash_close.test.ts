import { describe, expect, it, vi } from 'vitest';
import { closeSplashWhenLoaded } from './splash_close';

describe('closeSplashWhenLoaded', () => {
  it.each([
    ['both succeed', [], 0],
    ['get_health fails', ['get_health'], 1],
    ['close_splash fails', ['close_splash'], 1],
  ])('asks for close_splash once, after get_health, when %s', async (_name, failing, errors) => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const calls: string[] = [];
    const invoke = async (command: string) => {
      calls.push(command);
      if (failing.includes(command)) throw { message: 'boom', kind: 'test' };
      return command === 'get_health' ? { status: 'ok', version: '1.0.5' } : null;
    };
    await expect(closeSplashWhenLoaded(invoke)).resolves.toBeUndefined();
    expect(calls).toEqual(['get_health', 'close_splash']);
    expect(log).toHaveBeenCalledTimes(errors);
  });
});
