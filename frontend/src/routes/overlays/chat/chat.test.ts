import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ChatOverlay from '../ChatOverlay.svelte';
import { installFakeNative } from '../../../lib/testing/fake_native';
import { setTexts } from '../../../lib/i18n.svelte';
import english from '../../../../../data/locale/en.json';
import { attachmentRefusal, sendArgs, tokenText, type Attachment } from './chat_model';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let replies: Record<string, (args: any) => { ok: boolean; value: unknown }>;

const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
const $ = (testid: string) => document.querySelector(`[data-testid="${testid}"]`) as HTMLElement | null;
const $$ = (testid: string) => Array.from(document.querySelectorAll(`[data-testid="${testid}"]`)) as HTMLElement[];

async function settle() {
  for (let i = 0; i < 10; ++i) {
    flushSync();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  flushSync();
}

const ok = (value: unknown) => () => ({ ok: true, value });

function attachment(type: Attachment['attachment_type'], name: string, extra: Partial<Attachment> = {}): Attachment {
  return { attachment_type: type, display_name: name, content_text: null, image_base64: null, audio_base64: null, file_size: 10, ...extra };
}

const conversation = {
  id: 'k1',
  title: 'About links',
  connection_id: 'c1',
  system_prompt: null,
  user_configured: false,
  created_at: '2026-01-01T00:00:00+00:00',
  updated_at: '2026-01-01T00:00:00+00:00',
  messages: [
    { role: 'user', content: 'show me <b>bold</b>', timestamp: 1, token_usage: null },
    {
      role: 'assistant',
      content: 'see [docs](https://example.com/d) <img src=x onerror="window.__pwned=1"> <script>window.__pwned=2</script>',
      timestamp: 1.001,
      token_usage: { prompt_tokens: 12, completion_tokens: 3, total_tokens: 15 },
    },
  ],
};

beforeEach(() => {
  setTexts(english as Record<string, string>, 'en');
  replies = {
    get_chat_conversations: ok([{ id: 'k1', title: 'About links', connection_id: 'c1', message_count: 2, send_pending: false, user_configured: false, created_at: '', updated_at: '' }]),
    get_chat_conversation: ok(conversation),
    get_ui_text: ok(english),
    get_connections: ok([{ connection_id: 'c1', display_name: 'One', capabilities: ['llm'] }]),
  };
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
  delete (window as any).__pwned;
});

describe('chat page', () => {
  it('opens the latest conversation with its answer as sanitised Markdown and links through open_url', async () => {
    page = mount(ChatOverlay, { target: document.body });
    await settle();
    send('chat-overlay-show', { result_chat_mode: false, duration_secs: 0, default_connection_id: 'c1', theme: {} });
    await settle();
    expect(posted.some((m) => m.kind === 'emit' && m.event === 'overlay-ready' && m.payload.label === 'chat-overlay')).toBe(true);
    expect($$('chat-list-item').map((e) => e.textContent?.trim())).toEqual(['About links']);
    const [user, answer] = $$('chat-message');
    expect(user.textContent).toContain('show me <b>bold</b>');
    expect(user.querySelector('b')).toBeNull();
    expect(answer.querySelector('script, img')).toBeNull();
    expect((window as any).__pwned).toBeUndefined();
    expect($('chat-tokens')!.textContent).toBe('in 12 · out 3 · total 15');
    answer.querySelector('a')!.click();
    await settle();
    expect(invoked('open_url')).toEqual([{ url: 'https://example.com/d' }]);
  });

  it('sends with Enter, with the attachment text and the image, and shows a failure', async () => {
    replies.pick_chat_attachment_files = ok(['/tmp/notes.txt', '/tmp/pic.png']);
    replies.prepare_chat_attachment = (args) => ({
      ok: true,
      value: args.filePath.endsWith('.txt')
        ? attachment('text', 'notes.txt', { content_text: 'file body' })
        : attachment('image', 'pic.png', { image_base64: 'data:image/png;base64,QUJD' }),
    });
    replies.send_chat_message = () => ({ ok: false, value: 'Connection not found' });
    page = mount(ChatOverlay, { target: document.body });
    await settle();
    send('chat-overlay-show', { result_chat_mode: false, duration_secs: 0, theme: {} });
    await settle();
    ($('chat-attach') as HTMLElement).focus();
    $('chat-attach')!.click();
    await settle();
    expect($$('chat-attachment')).toHaveLength(2);
    // No desktop tooltip, which would stay drawn over the file dialog; the page's own tip went with the
    // click and comes back once the pointer has left.
    const attach = $('chat-attach') as HTMLElement;
    expect(attach.hasAttribute('title')).toBe(false);
    expect(attach.getAttribute('aria-label')).toBe(attach.dataset.tip);
    expect(attach.classList.contains('tip-gone')).toBe(true);
    attach.dispatchEvent(new Event('pointerleave'));
    await settle();
    expect(attach.classList.contains('tip-gone')).toBe(false);
    const input = $('chat-input') as HTMLTextAreaElement;
    // After the file dialog the keyboard is back in the message field.
    expect(document.activeElement).toBe(input);
    input.value = 'summarise';
    input.dispatchEvent(new Event('input', { bubbles: true }));
    input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    expect(invoked('send_chat_message')).toEqual([
      { conversationId: 'k1', content: 'summarise', attachedText: '[Attached file: notes.txt]\nfile body', imageBase64: 'QUJD' },
    ]);
    expect($('chat-error')!.textContent).toBe('Connection not found');
    // Nothing typed is lost: the text and the attachments come back.
    expect(input.value).toBe('summarise');
    expect($$('chat-attachment')).toHaveLength(2);
  });

  it('marks the conversation as sending from before the audio is transcribed until the send ends', async () => {
    replies.pick_chat_attachment_files = ok(['/tmp/memo.wav']);
    replies.prepare_chat_attachment = ok(attachment('audio', 'memo.wav', { audio_base64: 'UklGRg==' }));
    replies.transcribe_chat_audio = ok('spoken words');
    let sends = 0;
    replies.send_chat_message = () => (++sends === 1 ? { ok: false, value: 'Connection not found' } : { ok: true, value: null });
    page = mount(ChatOverlay, { target: document.body });
    await settle();
    send('chat-overlay-show', { result_chat_mode: false, duration_secs: 0, theme: {} });
    await settle();
    const input = $('chat-input') as HTMLTextAreaElement;
    for (let attempt = 0; attempt < 2; ++attempt) {
      if (attempt === 0) {
        $('chat-attach')!.click();
        await settle();
      }
      input.value = 'what did I say?';
      input.dispatchEvent(new Event('input', { bubbles: true }));
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await settle();
    }
    const order = posted
      .filter((m) => m.kind === 'invoke' && ['set_chat_send_pending', 'transcribe_chat_audio', 'send_chat_message'].includes(m.cmd))
      .map((m) => (m.cmd === 'set_chat_send_pending' ? `pending:${m.args.conversationId}:${m.args.pending}` : m.cmd));
    // The failed send and the retry each: marked, transcribed, sent, unmarked.
    const one = ['pending:k1:true', 'transcribe_chat_audio', 'send_chat_message', 'pending:k1:false'];
    expect(order).toEqual([...one, ...one]);
  });

  it('a result chat asks its window to grow to the conversation', async () => {
    const sizes: Record<string, Partial<Record<'offsetHeight' | 'clientHeight' | 'scrollHeight', number>>> = {
      'chat-overlay': { offsetHeight: 200 },
      'chat-messages': { clientHeight: 120, scrollHeight: 520 },
    };
    const restore: (() => void)[] = [];
    // jsdom lays nothing out: these two elements report the heights a real page would.
    for (const prop of ['offsetHeight', 'clientHeight', 'scrollHeight'] as const) {
      const own = Object.getOwnPropertyDescriptor(HTMLElement.prototype, prop);
      let inherited: PropertyDescriptor | undefined;
      for (let p = Object.getPrototypeOf(HTMLElement.prototype); p && !inherited; p = Object.getPrototypeOf(p))
        inherited = Object.getOwnPropertyDescriptor(p, prop);
      const fallback = own ?? inherited;
      Object.defineProperty(HTMLElement.prototype, prop, {
        configurable: true,
        get(this: HTMLElement) {
          return sizes[this.dataset?.testid ?? '']?.[prop] ?? fallback?.get?.call(this) ?? 0;
        },
      });
      restore.push(() => (own ? Object.defineProperty(HTMLElement.prototype, prop, own) : delete (HTMLElement.prototype as any)[prop]));
    }
    try {
      page = mount(ChatOverlay, { target: document.body });
      await settle();
      send('chat-overlay-show', { result_chat_mode: true, duration_secs: 0, select_conversation_id: 'k1', popup_scale: 2, theme: {} });
      await settle();
      // 200 − 120 + 520 = 600 CSS pixels at scale 2: 300 unscaled; the window (768 high in jsdom) fits it already.
      expect(invoked('grow_chat_overlay')).toEqual([]);
      sizes['chat-messages'].scrollHeight = 1120;
      send('chat-overlay-show', { result_chat_mode: true, duration_secs: 0, select_conversation_id: 'k1', popup_scale: 2, theme: {} });
      await settle();
      expect(invoked('grow_chat_overlay')).toEqual([{ contentHeight: 600 }]);
      // The chat window form never asks.
      send('chat-overlay-show', { result_chat_mode: false, duration_secs: 0, theme: {} });
      await settle();
      expect(invoked('grow_chat_overlay')).toHaveLength(1);
    } finally {
      restore.forEach((r) => r());
    }
  });

  it('a timed result chat counts down, and the first interaction cancels the native timer', async () => {
    page = mount(ChatOverlay, { target: document.body });
    await settle();
    send('chat-overlay-show', { result_chat_mode: true, duration_secs: 30, select_conversation_id: 'k1', timer_style: 'countdown', show_sidebar: false, theme: {} });
    await settle();
    expect($('chat-list')).toBeNull();
    expect($('chat-countdown')!.textContent).toBe('30s');
    $('chat-input')!.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    expect(invoked('cancel_chat_overlay_timer')).toHaveLength(1);
    expect($('chat-countdown')).toBeNull();
  });
});

describe('chat settings and voice input', () => {
  let stored: Record<string, any>;
  beforeEach(() => {
    stored = { audio: { sample_rate: 16000 }, chat_persist_history: false };
    Object.assign(replies, {
      get_settings: () => ({ ok: true, value: stored }),
      patch_settings: (args: any) => ((stored = { ...stored, ...args.patch }), { ok: true, value: stored }),
      list_microphones: ok([{ id: 'pulse:usb', name: 'USB Headset', is_default: true }]),
      recording_start: ok({ recording_id: 'r1' }),
      recording_stop: ok({ duration_ms: 1000, silent: false, had_activity: true }),
      transcribe_chat_audio: ok('hello there'),
    });
  });
  const show = async () => {
    page = mount(ChatOverlay, { target: document.body });
    await settle();
    send('chat-overlay-show', { result_chat_mode: false, duration_secs: 0, default_connection_id: 'c1', theme: {} });
    await settle();
  };

  it('the settings panel keeps chat history across restarts and gives voice input its own microphone', async () => {
    await show();
    $('chat-settings')!.click();
    await settle();
    const persist = document.getElementById('chat-persist-history')!;
    expect(persist.getAttribute('aria-checked')).toBe('false');
    persist.click();
    await settle();
    expect(document.getElementById('chat-persist-history')!.getAttribute('aria-checked')).toBe('true');
    document.getElementById('chat-use-global-audio')!.click();
    await settle();
    const mic = document.getElementById('chat-microphone') as HTMLSelectElement;
    mic.value = 'pulse:usb';
    mic.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(invoked('patch_settings').map((a) => a.patch)).toEqual([
      { chat_persist_history: true },
      { chat_preferred_microphone_id: null, chat_sample_rate: 16000, chat_noise_suppression: false, chat_auto_gain_control: true },
      { chat_preferred_microphone_id: 'pulse:usb' },
    ]);
    // The conversation's own connection stays in the same panel.
    expect((document.getElementById('chat-connection') as HTMLSelectElement).value).toBe('c1');
  });

  it('a recording whose take stops growing is stopped and its words land in the message box', async () => {
    await show();
    $('chat-mic')!.click();
    await settle();
    send('recording-limit-reached', { recording_id: 'another' });
    await settle();
    expect(invoked('recording_stop')).toEqual([]);
    send('recording-limit-reached', { recording_id: 'r1' });
    await settle();
    expect(invoked('recording_stop')).toEqual([{ recordingId: 'r1' }]);
    expect(invoked('transcribe_chat_audio').map((a) => a.recordingId)).toEqual(['r1']);
    expect(($('chat-input') as HTMLTextAreaElement).value).toBe('hello there');
    expect($('chat-mic')!.getAttribute('aria-pressed')).toBe('false');
  });
});

describe('chat model', () => {
  it('limits attachments to one image and joins the texts', () => {
    const text = attachment('text', 'a.md', { content_text: 'A' });
    const image = attachment('image', 'p.png', { image_base64: 'data:image/png;base64,Zg==' });
    expect(attachmentRefusal([image], image)).toBe('Only one image per message: send it first, then attach the next one.');
    expect(attachmentRefusal([text], text)).toBeNull();
    expect(sendArgs('k', '', [text, attachment('text', 'b.md', { content_text: 'B' })])).toEqual({
      conversationId: 'k',
      content: '',
      attachedText: '[Attached file: a.md]\nA\n\n[Attached file: b.md]\nB',
    });
    expect(sendArgs('k', 'hi', [image]).imageBase64).toBe('Zg==');
    expect(tokenText({ role: 'assistant', content: '', timestamp: 0, token_usage: null })).toBe('');
  });
});
