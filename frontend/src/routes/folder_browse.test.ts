// The Browse buttons beside folder fields: the folder the system's dialog gives lands in
// the field and is saved; a cancelled dialog changes nothing; a dialog that cannot open says why.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ActionCard from './actions/ActionCard.svelte';
import DataPage from './settings/DataPage.svelte';
import type { ActionRecord } from './actions/action_model';
import { installFakeNative, type FakeReply } from '../lib/testing/fake_native';
import { setTexts } from '../lib/i18n.svelte';
import { setSettings } from '../lib/settings.svelte';
import { dismissToast, toasts } from '../lib/toasts.svelte';
import english from '../../../data/locale/en.json';
import { settle } from '../lib/page_test_support';

let posted: any[];
let picked: FakeReply;
let page: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  setTexts(english as Record<string, string>, 'en');
  posted = installFakeNative((cmd, args) => {
    if (cmd === 'pick_folder') return picked;
    if (cmd === 'update_action') return { ok: true, value: args.action };
    if (cmd === 'patch_settings') return { ok: true, value: { app: { default_save_folder: args.patch.app?.default_save_folder } } };
    return undefined;
  });
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
  for (const toast of [...toasts()]) dismissToast(toast.id);
});

const calls = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
const field = (id: string) => (document.getElementById(id) as HTMLInputElement).value;
const errors = () => toasts().filter((t) => t.level === 'error').map((t) => t.message);

const ANSWERS: [string, FakeReply, string | null, string[]][] = [
  ['a chosen folder', { ok: true, value: '/home/ann/Saved results' }, '/home/ann/Saved results', []],
  ['a cancelled dialog', { ok: true, value: '' }, null, []],
  ['a dialog that cannot open', { ok: false, value: 'no folder picker on this system' }, null, ['no folder picker on this system']],
];

describe('Browse beside the action folder', () => {
  const saver: ActionRecord = {
    id: 'saver', kind: 'custom', mode: 'save_to_file', name: 'Saver', description: '', enabled: true, sequence: 0,
    hidden: false, direct_hotkey_double_tap: false, hotkey_execution_mode: 'paste', auto_copy_before: false,
    auto_enter: false, capability_requirements: [], overlay_position: 'cursor', overlay_duration_secs: 5,
    save_file_config: { save_mode: 'auto_folder', folder_path: '/old/place' },
  };

  it.each(ANSWERS)('%s', async (_name, answer, folder, shown) => {
    picked = answer;
    page = mount(ActionCard, {
      target: document.body,
      props: { action: saver, actions: [saver], connections: [], onsaved: () => {}, oncancel: () => {} },
    });
    await settle(20);
    document.getElementById('card-tab-file_output')!.click();
    await settle(20);
    document.getElementById('card-folder-browse')!.click();
    await settle(20);
    expect(calls('pick_folder')).toHaveLength(1);
    expect(field('card-folder')).toBe(folder ?? '/old/place');
    expect(errors()).toEqual(shown);
    document.getElementById('card-save')!.click();
    await settle(20);
    expect(calls('update_action').map((a) => a.action.save_file_config)).toEqual([
      { save_mode: 'auto_folder', folder_path: folder ?? '/old/place' },
    ]);
  });
});

describe('Browse beside the default save folder', () => {
  it.each(ANSWERS)('%s', async (_name, answer, folder, shown) => {
    picked = answer;
    setSettings({ app: { default_save_folder: '/old/place' } } as any);
    page = mount(DataPage, { target: document.body });
    await settle(20);
    document.getElementById('setting-save-folder-browse')!.click();
    await settle(20);
    expect(calls('pick_folder')).toHaveLength(1);
    expect(calls('patch_settings')).toEqual(folder ? [{ patch: { app: { default_save_folder: folder } } }] : []);
    expect(field('setting-save-folder')).toBe(folder ?? '/old/place');
    expect(errors()).toEqual(shown);
  });
});
