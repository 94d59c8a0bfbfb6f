import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ModelCatalogRefresh from './ModelCatalogRefresh.svelte';
import { installFakeNative, type FakeReply } from '../../../lib/testing/fake_native';
import { setTexts } from '../../../lib/i18n.svelte';
import { dismissToast, toasts } from '../../../lib/toasts.svelte';
import english from '../../../../../data/locale/en.json';
import { settle } from '../../../lib/page_test_support';

let reply: FakeReply;
let posted: any[];
let page: ReturnType<typeof mount> | undefined;

beforeEach(() => {
  setTexts(english as Record<string, string>, 'en');
  posted = installFakeNative((cmd) => (cmd === 'refresh_model_catalog' ? reply : undefined));
  page = mount(ModelCatalogRefresh, { target: document.body });
  flushSync();
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
  for (const toast of [...toasts()]) dismissToast(toast.id);
});

describe('model catalogue refresh', () => {
  it.each([
    [{ ok: true, value: { status: 'ok', message: 'Model catalog updated', total_models: 412, providers_updated: 5 } }, 'success', 'Model catalog updated'],
    // A refused list is a reply, not a failure: its reason is what the user reads.
    [
      { ok: true, value: { status: 'error', message: 'API returned only 19 models (need >= 20)', total_models: 0, providers_updated: 0 } },
      'error',
      'API returned only 19 models (need >= 20)',
    ],
    [{ ok: false, value: 'Provider registry lock poisoned: boom' }, 'error', 'Provider registry lock poisoned: boom'],
  ])('reports %j as a %s notice', async (answer, level, message) => {
    reply = answer as FakeReply;
    const button = document.getElementById('conn-refresh-catalog') as HTMLButtonElement;
    expect(button.textContent?.trim()).toBe('Refresh Models');
    button.click();
    flushSync();
    expect(button.disabled).toBe(true);
    await settle(8);
    expect(posted.filter((m) => m.cmd === 'refresh_model_catalog')).toHaveLength(1);
    expect(toasts().map((t) => [t.level, t.message])).toEqual([[level, message]]);
    expect(button.disabled).toBe(false);
  });
});
