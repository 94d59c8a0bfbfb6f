// The regex helper chat: what an answer yields, the action card that opens the chat and takes the applied
// pattern, and the chat's "Apply to action" with the main window's answer.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ActionCard from '../routes/actions/ActionCard.svelte';
import ChatOverlay from '../routes/overlays/ChatOverlay.svelte';
import type { ActionRecord } from '../routes/actions/action_model';
import { installFakeNative, type FakeReply } from './testing/fake_native';
import { setTexts } from './i18n.svelte';
import { setSettings } from './settings.svelte';
import { listenForHelperAnswers, parseRegexAnswer } from './regex_helper';
import english from '../../../data/locale/en.json';

const fence = '```';

describe('an answer of the helper chat', () => {
  it.each([
    ['pattern and replacement', `Sure.\n\n**Pattern:**\n${fence}\n(\\d+)-(\\d+)\n${fence}\n**Replacement:**\n${fence}\n$2-$1\n${fence}\n**What it does:** swaps`, { pattern: '(\\d+)-(\\d+)', replacement: '$2-$1' }],
    ['an empty replacement block', `**Pattern:**\n${fence}\n^\\s*\\n\n${fence}\n**Replacement:**\n${fence}\n${fence}\n`, { pattern: '^\\s*\\n', replacement: '' }],
    ['a language tag, CRLF and a blank before the block', `**Pattern:** \r\n${fence}regex\r\n[ \\t]+$\r\n${fence}\r\n**Replacement:**\r\n${fence}\r\n \r\n${fence}`, { pattern: '[ \\t]+$', replacement: ' ' }],
    ['a replacement of two lines', `**Pattern:**\n${fence}\n, \n${fence}\n**Replacement:**\n${fence}\na\nb\n${fence}`, { pattern: ', ', replacement: 'a\nb' }],
    ['no replacement block at all', `**Pattern:**\n${fence}\nfoo\n${fence}\n`, { pattern: 'foo', replacement: '' }],
    ['a question back', 'Which lines should go: all empty ones, or only doubled ones?', null],
    ['a label without a block', '**Pattern:** `foo` and **Replacement:** `bar`', null],
    ['an empty pattern block', `**Pattern:**\n${fence}\n${fence}\n**Replacement:**\n${fence}\nx\n${fence}`, null],
    ['an unclosed block', `**Pattern:**\n${fence}\nfoo`, null],
  ])('%s', (_name, text, expected) => {
    expect(parseRegexAnswer(text)).toEqual(expected);
  });
});

async function settle() {
  for (let i = 0; i < 15; ++i) {
    flushSync();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  flushSync();
}

let posted: any[];
let replies: Record<string, (args: any) => FakeReply>;
const pages: ReturnType<typeof mount>[] = [];
const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
const emitted = (event: string) => posted.filter((m) => m.kind === 'emit' && m.event === event).map((m) => m.payload);
const value = (id: string) => (document.getElementById(id) as HTMLInputElement).value;

beforeEach(() => {
  setTexts(english as Record<string, string>, 'en');
  setSettings({ chat_llm_connection_id: 'chat-conn', routing_defaults: { default_llm_connection_id: 'other' } } as any);
  replies = {
    create_chat_conversation: () => ({ ok: true, value: { id: 'helper-1', messages: [] } }),
    update_action: (args) => ({ ok: true, value: args.action }),
  };
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
});

afterEach(() => {
  pages.splice(0).forEach((p) => unmount(p));
  document.body.innerHTML = '';
  setSettings(null);
});

const regexAction: ActionRecord = {
  id: 'swap', kind: 'custom', mode: 'local_transform', name: 'Swap', description: '', enabled: true, sequence: 0,
  hidden: false, direct_hotkey_double_tap: false, hotkey_execution_mode: 'paste', auto_copy_before: false,
  auto_enter: false, capability_requirements: [], overlay_position: 'cursor', overlay_duration_secs: 5,
  local_transform_config: { type: 'regex', pattern: 'old', replacement: 'was' },
};

describe('the helper button of an action card', () => {
  it('opens the chat on a regex conversation, takes an applied answer while open and refuses it once closed', async () => {
    const off = await listenForHelperAnswers();
    const card = mount(ActionCard, {
      target: document.body,
      props: { action: regexAction, actions: [regexAction], connections: [], onsaved: () => {}, oncancel: () => {} },
    });
    pages.push(card);
    await settle();
    document.getElementById('card-tab-content')!.click();
    await settle();
    expect(document.body.textContent).toContain(english['aw.regex_ai_hint']);
    document.getElementById('card-regex-helper')!.click();
    await settle();
    expect(invoked('create_chat_conversation')).toEqual([{ connectionId: 'chat-conn', context: 'regex_wizard' }]);
    expect(invoked('show_chat_overlay')).toEqual([{ conversationId: 'helper-1', autoMessage: english['chat.wizard_greeting'] }]);

    // An answer for another conversation is not this card's.
    send('regex-helper-apply', { conversationId: 'someone-else', pattern: 'x', replacement: 'y' });
    send('regex-helper-apply', { conversationId: 'helper-1', pattern: '(\\w+) (\\w+)', replacement: '$2 $1' });
    await settle();
    expect(value('card-pattern')).toBe('(\\w+) (\\w+)');
    expect(value('card-replacement')).toBe('$2 $1');
    expect(emitted('regex-helper-applied')).toEqual([
      { conversationId: 'someone-else', applied: false },
      { conversationId: 'helper-1', applied: true },
    ]);
    document.getElementById('card-save')!.click();
    await settle();
    expect(invoked('update_action').map((a) => a.action.local_transform_config)).toEqual([
      { type: 'regex', pattern: '(\\w+) (\\w+)', replacement: '$2 $1' },
    ]);

    unmount(pages.pop()!);
    send('regex-helper-apply', { conversationId: 'helper-1', pattern: 'late', replacement: '' });
    await settle();
    expect(emitted('regex-helper-applied').at(-1)).toEqual({ conversationId: 'helper-1', applied: false });
    off();
  });

  it('says why when the chat cannot be opened and leaves no target behind', async () => {
    replies.show_chat_overlay = () => ({ ok: false, value: 'Overlay window not found' });
    const off = await listenForHelperAnswers();
    pages.push(mount(ActionCard, {
      target: document.body,
      props: { action: regexAction, actions: [regexAction], connections: [], onsaved: () => {}, oncancel: () => {} },
    }));
    await settle();
    document.getElementById('card-tab-content')!.click();
    await settle();
    document.getElementById('card-regex-helper')!.click();
    await settle();
    send('regex-helper-apply', { conversationId: 'helper-1', pattern: 'x', replacement: '' });
    await settle();
    expect(value('card-pattern')).toBe('old');
    expect(emitted('regex-helper-applied')).toEqual([{ conversationId: 'helper-1', applied: false }]);
    off();
  });
});

describe('"Apply to action" in the chat', () => {
  const answer = `**Pattern:**\n${fence}\n\\s+$\n${fence}\n**Replacement:**\n${fence}\n${fence}\n**What it does:** trims line ends`;
  const helperConversation = {
    id: 'helper-1', title: 'Hi', connection_id: 'c1', system_prompt: 'built in', user_configured: false,
    created_at: '', updated_at: '',
    messages: [
      { role: 'user', content: english['chat.wizard_greeting'], timestamp: 1, token_usage: null },
      { role: 'assistant', content: 'What should the pattern do?', timestamp: 1.001, token_usage: null },
      { role: 'user', content: 'trim line ends', timestamp: 2, token_usage: null },
      { role: 'assistant', content: answer, timestamp: 2.001, token_usage: null },
    ],
  };
  const $$ = (testid: string) => Array.from(document.querySelectorAll(`[data-testid="${testid}"]`)) as HTMLElement[];
  const error = () => document.querySelector('[data-testid="chat-error"]')?.textContent?.trim() ?? null;

  async function openChat() {
    replies.get_chat_conversations = () => ({ ok: true, value: [] });
    replies.get_chat_conversation = () => ({ ok: true, value: helperConversation });
    replies.get_connections = () => ({ ok: true, value: [] });
    replies.get_ui_text = () => ({ ok: true, value: english });
    pages.push(mount(ChatOverlay, { target: document.body }));
    await settle();
    send('chat-overlay-show', { result_chat_mode: false, duration_secs: 0, select_conversation_id: 'helper-1', theme: {} });
    await settle();
  }

  it.each([
    ['the editor takes it', true, null],
    ['the editor is gone', false, english['chat.apply_failed']],
  ])('under the pattern answer only, sent to the editor: %s', async (_name, applied, shown) => {
    await openChat();
    const buttons = $$('chat-apply');
    expect(buttons.map((b) => b.textContent?.trim())).toEqual([english['chat.apply_button']]);
    expect(buttons[0].closest('[data-testid="chat-message"]')!.textContent).toContain('trims line ends');
    buttons[0].click();
    await settle();
    expect(emitted('regex-helper-apply')).toEqual([{ conversationId: 'helper-1', pattern: '\\s+$', replacement: '' }]);
    expect(error()).toBeNull();
    send('regex-helper-applied', { conversationId: 'another', applied: !applied });
    send('regex-helper-applied', { conversationId: 'helper-1', applied });
    await settle();
    expect(error()).toBe(shown);
  });
});
