// What the Data page tells the user about a backup file: what an import brings back and what it
// leaves, what an export leaves out, and what happens to the program after Delete All Data.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount } from 'svelte';
import DataPage from './DataPage.svelte';
import DeleteAllDataDialog from '../DeleteAllDataDialog.svelte';
import { installFakeNative, type FakeReply } from '../../lib/testing/fake_native';
import { setTexts } from '../../lib/i18n.svelte';
import { setSettings } from '../../lib/settings.svelte';
import { dismissToast, toasts } from '../../lib/toasts.svelte';
import english from '../../../../data/locale/en.json';
import { settle } from '../../lib/page_test_support';

const en = english as Record<string, string>;
let replies: Record<string, FakeReply>;
let page: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  setTexts(en, 'en');
  setSettings({ app: {}, history: {}, safety: {} } as any);
  replies = {};
  installFakeNative((cmd) => replies[cmd]);
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
  for (const toast of [...toasts()]) dismissToast(toast.id);
});

const click = (id: string) => document.getElementById(id)!.click();
const shown = () => toasts().map((t) => t.message);

describe('data bundle texts', () => {
  it('says before and after an import that only actions and user prompts come back', async () => {
    replies.import_data_bundle = {
      ok: true,
      value: { actions_imported: 3, user_prompts_imported: 2, backup_path: '/d/backups/actions-1.json', connection_ids_cleared: 0, chains_cleared: 0 },
    };
    page = mount(DataPage, { target: document.body });
    await settle();
    click('import-data');
    await settle();
    const confirm = document.getElementById('import-confirm')!.textContent!;
    expect(confirm).toContain(en['confirm.import_data']);
    expect(confirm).toContain(en['confirm.import_data_scope']);
    click('import-confirm-confirm');
    await settle();
    expect(shown()).toEqual(['3 actions and 2 user prompts imported.', en['status.data_import_not_restored']]);
  });

  it('says nothing after a cancelled import dialog', async () => {
    replies.import_data_bundle = {
      ok: true,
      value: { actions_imported: 0, user_prompts_imported: 0, backup_path: '', connection_ids_cleared: 0, chains_cleared: 0 },
    };
    page = mount(DataPage, { target: document.body });
    await settle();
    click('import-data');
    await settle();
    click('import-confirm-confirm');
    await settle();
    expect(shown()).toEqual([]);
  });

  it.each([
    ['a saved file', { ok: true, value: '/home/ann/backup.json' }, ['/home/ann/backup.json', en['status.data_export_excludes']]],
    ['a cancelled save', { ok: true, value: '' }, []],
  ] as [string, FakeReply, string[]][])('tells after %s what the file leaves out', async (_name, saved, expected) => {
    replies.export_data_bundle = { ok: true, value: '{"export_version": 1}' };
    replies.save_text_to_file = saved;
    page = mount(DataPage, { target: document.body });
    await settle();
    click('export-data');
    await settle();
    expect(shown()).toEqual(expected);
  });

  it.each([
    [false, 'label.delete_all_data_then_quit'],
    [true, 'label.delete_all_data_then_restart'],
  ])('Delete All Data with restartAfter=%s says what the program does afterwards', async (restartAfter, key) => {
    page = mount(DeleteAllDataDialog, { target: document.body, props: { open: true, restartAfter, onclose: () => {} } });
    await settle();
    expect(document.getElementById('delete-all-data-afterwards')?.textContent?.trim()).toBe(en[key]);
  });
});
