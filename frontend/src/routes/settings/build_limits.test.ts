// Pages that meet what this build or this desktop lacks: no update server behind "Automatic updates",
// no tray behind "Window Behavior", and no file manager to show the log, where the page offers the
// log's path to copy instead.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount } from 'svelte';
import GeneralPage from './GeneralPage.svelte';
import LoggingPage from './LoggingPage.svelte';
import { installFakeNative, type FakeReply } from '../../lib/testing/fake_native';
import { setCapabilities } from '../../lib/capabilities.svelte';
import { setTexts } from '../../lib/i18n.svelte';
import { setSettings } from '../../lib/settings.svelte';
import { dismissToast, toasts } from '../../lib/toasts.svelte';
import english from '../../../../data/locale/en.json';
import { settle } from '../../lib/page_test_support';

const en = english as Record<string, string>;
let replies: Record<string, FakeReply>;
let posted: any[];
let page: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  setTexts(en, 'en');
  setSettings({ app: { auto_update: true, unattended_update: false }, logging: { enabled: true } } as any);
  replies = {};
  posted = installFakeNative((cmd) => replies[cmd]);
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  setCapabilities({});
  document.body.innerHTML = '';
  for (const toast of [...toasts()]) dismissToast(toast.id);
});

const byId = (id: string) => document.getElementById(id) as HTMLElement | null;
const calls = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);

describe('Automatic updates', () => {
  it.each([
    ['without an update server', {}, true],
    ['with an update server', { update_server_available: true }, false],
  ])('%s', async (_name, caps, lacking) => {
    setCapabilities(caps);
    page = mount(GeneralPage, { target: document.body });
    await settle();
    const toggle = byId('setting-auto-update') as HTMLButtonElement;
    expect(toggle.closest('.row')!.textContent!.includes(en['updater.no_update_server'])).toBe(lacking);
    expect(toggle.disabled).toBe(lacking);
    expect((byId('setting-unattended-update') as HTMLButtonElement).disabled).toBe(lacking);
  });
});

describe('Window Behavior', () => {
  const description = () => byId('setting-window-mode')!.closest('.row')!.textContent!;

  it.each([
    ['on a desktop with no tray', { tray_available: false }, true],
    ['on a desktop with a tray', { tray_available: true }, false],
  ])('%s', async (_name, caps, lacking) => {
    setCapabilities(caps);
    replies.get_platform_capabilities = { ok: true, value: caps };
    page = mount(GeneralPage, { target: document.body });
    await settle();
    expect(description().includes(en['label.window_mode_no_tray'])).toBe(lacking);
    expect(description().includes(en['label.window_mode_desc'])).toBe(!lacking);
  });

  it('asks again when it opens: a panel that came since the start gives the tray back', async () => {
    setCapabilities({ tray_available: false });
    replies.get_platform_capabilities = { ok: true, value: { tray_available: true } };
    page = mount(GeneralPage, { target: document.body });
    await settle();
    expect(calls('get_platform_capabilities')).toHaveLength(1);
    expect(description().includes(en['label.window_mode_no_tray'])).toBe(false);
  });
});

describe('Logging › Open', () => {
  const path = '/home/ann/.quorvalentix/app.log';

  it('offers the log path to copy when no file manager opens it', async () => {
    replies.get_log_file_path = { ok: true, value: path };
    replies.reveal_log_file = { ok: false, value: 'Failed to open the file manager: no desktop shell' };
    page = mount(LoggingPage, { target: document.body });
    await settle();
    expect(byId('log-open-failed')).toBeNull();
    byId('reveal-log-file')!.click();
    await settle();
    const notice = byId('log-open-failed')!.textContent!;
    expect(notice).toContain('Failed to open the file manager: no desktop shell');
    expect(notice).toContain(en['label.log_file_copy_path_hint']);
    byId('copy-log-path')!.click();
    await settle();
    expect(calls('write_clipboard')).toEqual([{ text: path }]);
    expect(toasts().map((t) => t.message)).toEqual([en['label.clipboard_copied']]);
  });

  it('shows no copy offer when the file manager opened the log', async () => {
    replies.get_log_file_path = { ok: true, value: path };
    page = mount(LoggingPage, { target: document.body });
    await settle();
    byId('reveal-log-file')!.click();
    await settle();
    expect(calls('reveal_log_file')).toHaveLength(1);
    expect(byId('log-open-failed')).toBeNull();
    expect(toasts()).toEqual([]);
  });
});
