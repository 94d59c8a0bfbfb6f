import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import Panel from './Panel.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { toasts } from '../../lib/toasts.svelte';
import { settle } from '../../lib/page_test_support';
import { setCapabilities } from '../../lib/capabilities.svelte';
import { setTexts } from '../../lib/i18n.svelte';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;

const ACTIONS = [
  { id: 'ask', name: 'Ask', kind: 'custom', mode: 'ai_transform', enabled: true, hidden: false, sequence: 1 },
  { id: 'saver', name: 'Save it', kind: 'custom', mode: 'save_to_file', enabled: true, hidden: false, sequence: 2 },
];

beforeEach(() => {
  const replies: Record<string, unknown> = { get_actions: ACTIONS, get_connections: [], get_quick_prompts: [] };
  posted = installFakeNative((cmd) => ({ ok: true, value: Object.hasOwn(replies, cmd) ? replies[cmd] : null }));
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);

it('runs what the list shows selected: an action picked on another tab stays out of a typed question', async () => {
  page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
  await settle();
  document.getElementById('panel-category-save')!.click();
  await settle();
  document.getElementById('panel-action-saver')!.click();
  await settle();
  document.getElementById('panel-category-ai')!.click();
  await settle();
  const field = document.querySelector<HTMLTextAreaElement>('#panel-instruction')!;
  field.value = 'what is the capital of France?';
  field.dispatchEvent(new Event('input', { bubbles: true }));
  await settle();
  document.getElementById('execute-paste')!.click();
  await settle();
  expect(invoked('execute_action')).toEqual([]);
  expect(invoked('execute_quick_prompt').map((a) => a.request.prompt_text)).toEqual(['what is the capital of France?']);
});

it('opens the chat window from the footer and tells why when it cannot', async () => {
  let refuse = false;
  posted = installFakeNative((cmd) => {
    if (cmd === 'show_chat_overlay' && refuse) return { ok: false, value: 'Overlay window not found' };
    return { ok: true, value: cmd === 'get_actions' ? ACTIONS : cmd === 'get_connections' || cmd === 'get_quick_prompts' ? [] : null };
  });
  page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
  await settle();
  const chat = document.getElementById('open-chat')!;
  chat.click();
  await settle();
  expect(invoked('show_chat_overlay')).toEqual([{}]);
  refuse = true;
  chat.click();
  await settle();
  expect(toasts().map((x) => [x.message, x.level])).toContainEqual(['Overlay window not found', 'error']);
});

it('tells a Wayland user what the desktop withholds, and nothing on X11', async () => {
  setTexts({ 'platform.wayland_limited': 'No hotkeys and no paste here.', 'platform.wayland_hotkeys_unavailable': 'No hotkeys here.' }, 'en');
  const cases: [Record<string, unknown>, string | null][] = [
    [{ wayland_session: false }, null],
    [{ wayland_session: true, wayland_input_injection_available: false }, 'No hotkeys and no paste here.'],
    [{ wayland_session: true, wayland_input_injection_available: true }, 'No hotkeys here.'],
  ];
  for (const [caps, shown] of cases) {
    setCapabilities(caps);
    page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
    await settle();
    expect(document.getElementById('banner-wayland')?.textContent?.trim() ?? null).toBe(shown);
    unmount(page);
    page = undefined;
  }
  setCapabilities({});
});

it('clears the clipboard from beside its preview and says why when it cannot', async () => {
  const answers: Record<string, { ok: boolean; value: unknown }> = {
    get_actions: { ok: true, value: ACTIONS },
    get_connections: { ok: true, value: [] },
    get_quick_prompts: { ok: true, value: [] },
    get_clipboard_preview: { ok: true, value: { content_type: 'text', preview: 'user text', full_text: 'user text', char_count: 9 } },
  };
  posted = installFakeNative((cmd) => answers[cmd] ?? { ok: true, value: null });
  page = mount(Panel, { target: document.body, props: { onopensettings: () => {} } });
  await settle();
  const preview = document.getElementById('clipboard-preview')!;
  for (const [button, command] of [['clipboard-clear', 'clear_clipboard'], ['clipboard-full-clear', 'full_clear_clipboard']]) {
    expect(preview.contains(document.getElementById(button))).toBe(true);
    document.getElementById(button)!.click();
    await settle();
    expect(invoked(command)).toHaveLength(1);
  }
  answers.full_clear_clipboard = { ok: false, value: 'Failed to clear clipboard: no owner' };
  document.getElementById('clipboard-full-clear')!.click();
  await settle();
  expect(toasts().map((x) => [x.message, x.level])).toContainEqual(['Failed to clear clipboard: no owner', 'error']);
});
