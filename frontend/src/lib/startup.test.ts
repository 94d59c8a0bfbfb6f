import { expect, it, vi } from 'vitest';
import { prepareStartupState, runStartup } from './startup';

function harness(replies: Record<string, (args: any) => any>) {
  const calls: string[] = [];
  const deps = {
    invoke: vi.fn(async (cmd: string, args?: any) => {
      calls.push(cmd);
      const reply = replies[cmd];
      if (!reply) return null;
      return reply(args);
    }),
    listen: vi.fn(async (event: string) => {
      calls.push(`listen:${event}`);
      return () => {};
    }),
    setTexts: vi.fn(),
    setSettings: vi.fn(),
    setCapabilities: vi.fn(),
    onNotice: vi.fn(),
    onReadOnlyConfig: vi.fn(),
    sleep: async () => {},
    healthAttempts: undefined as number | undefined,
  };
  return { calls, deps };
}

const settings = { app: { language: 'de', window_mode: 'always_taskbar', close_on_x: true } };

it('runs the start-up steps in order and hands the window settings over', async () => {
  let healthTries = 0;
  const { calls, deps } = harness({
    get_health: () => {
      if (++healthTries < 3) throw 'state not managed';
      return { status: 'ok', version: '1.0.5' };
    },
    // Answers asked before the state was ready are not the ones to use.
    get_ui_text: () => ({ 'tray.quit': healthTries < 3 ? 'stale' : 'Beenden' }),
    get_settings: () => settings,
    check_config_status: () => false,
  });
  await runStartup(deps);
  expect(calls).toEqual([
    // The queries go out behind the first get_health; its failure drops their answers and they are asked again.
    'get_health',
    'get_ui_text',
    'get_settings',
    'get_platform_capabilities',
    'check_config_status',
    'get_health',
    'get_health',
    'get_ui_text',
    'get_settings',
    'get_platform_capabilities',
    'check_config_status',
    'set_window_mode',
    'set_close_on_x',
    'listen:action-error',
    'close_splash',
    'startup_notices_ready',
  ]);
  expect(deps.invoke).toHaveBeenCalledWith('set_window_mode', { mode: 'always_taskbar' });
  expect(deps.invoke).toHaveBeenCalledWith('set_close_on_x', { close: true });
  expect(deps.setTexts).toHaveBeenCalledWith({ 'tray.quit': 'Beenden' }, 'de');
  expect(deps.onReadOnlyConfig).not.toHaveBeenCalled();
});

it('asks each query once, right behind get_health, when the state is ready at once', async () => {
  const { calls, deps } = harness({
    get_health: () => ({ status: 'ok' }),
    get_ui_text: () => ({ 'tray.quit': 'Beenden' }),
    get_settings: () => settings,
  });
  await runStartup(deps);
  expect(calls.slice(0, 6)).toEqual([
    'get_health',
    'get_ui_text',
    'get_settings',
    'get_platform_capabilities',
    'check_config_status',
    'set_window_mode',
  ]);
  expect(calls.filter((c) => c === 'get_ui_text')).toHaveLength(1);
  expect(deps.setTexts).toHaveBeenCalledWith({ 'tray.quit': 'Beenden' }, 'de');
});

it('still closes the splash when steps fail, and reports a read-only configuration', async () => {
  const { calls, deps } = harness({
    get_health: () => {
      throw 'never ready';
    },
    get_settings: () => {
      throw 'Settings lock poisoned: x';
    },
    check_config_status: () => true,
  });
  deps.healthAttempts = 4;
  await runStartup(deps);
  expect(calls.filter((c) => c === 'get_health')).toHaveLength(4);
  // Without settings the window records are not touched.
  expect(calls).not.toContain('set_window_mode');
  expect(calls.slice(-3)).toEqual(['listen:action-error', 'close_splash', 'startup_notices_ready']);
  expect(deps.onReadOnlyConfig).toHaveBeenCalledOnce();
});

it('goes on from the state asked before the page mounted, without asking or installing it again', async () => {
  const { calls, deps } = harness({
    get_health: () => ({ status: 'ok' }),
    get_ui_text: () => ({ 'tray.quit': 'Beenden' }),
    get_settings: () => settings,
    get_platform_capabilities: () => ({ tray: true }),
  });
  await prepareStartupState(deps);
  // The page mounts here, with the texts, settings and capabilities already in.
  expect(deps.setTexts).toHaveBeenCalledWith({ 'tray.quit': 'Beenden' }, 'de');
  expect(deps.setSettings).toHaveBeenCalledWith(settings);
  expect(deps.setCapabilities).toHaveBeenCalledWith({ tray: true });
  calls.length = 0;
  await runStartup(deps);
  expect(calls).toEqual(['set_window_mode', 'set_close_on_x', 'listen:action-error', 'close_splash', 'startup_notices_ready']);
  expect(deps.setTexts).toHaveBeenCalledTimes(1);
  expect(deps.setSettings).toHaveBeenCalledTimes(1);
  expect(deps.setCapabilities).toHaveBeenCalledTimes(1);
  // A later start-up run (another mount) asks again.
  calls.length = 0;
  await runStartup(deps);
  expect(calls.slice(0, 2)).toEqual(['get_health', 'get_ui_text']);
});
