import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import HistoryPage from './HistoryPage.svelte';
import PhrasesPage from './PhrasesPage.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { setCapabilities } from '../../lib/capabilities.svelte';
import { flagPhrase, isSpeechEntry, phraseList } from './phrases_model';

describe('phrase model', () => {
  it('lists the newest phrase first and flags only successful speech-to-text entries', () => {
    expect(phraseList({ phrases: [{ phrase: 'a' }, { phrase: 'b' }] }).map((p) => p.phrase)).toEqual(['b', 'a']);
    expect(phraseList(null)).toEqual([]);
    const cases: [Record<string, unknown>, boolean][] = [
      [{ status: 'success', rerun_stt_connection_id: 'c1' }, true],
      [{ status: 'success', audio_mode: 'transcribe' }, true],
      [{ status: 'error', rerun_stt_connection_id: 'c1' }, false],
      [{ status: 'success', entry_type: 'clipboard', stt_note: 'x' }, false],
      [{ status: 'success' }, false],
    ];
    for (const [entry, expected] of cases) expect(isSpeechEntry(entry), JSON.stringify(entry)).toBe(expected);
    expect(flagPhrase('  Thanks for Watching!  ')).toBe('thanks for watching!');
  });
});

describe('phrase screens', () => {
  let posted: any[];
  let page: ReturnType<typeof mount> | undefined;
  let strip: string[];
  let retry: string[];

  beforeEach(() => {
    strip = ['As an AI model'];
    retry = [];
    const data = (list: string[]) => ({ version: 1, language: 'en', share_enabled: false, max_response_length: null, phrases: list.map((phrase) => ({ phrase, added: '' })) });
    posted = installFakeNative((cmd, args) => {
      if (cmd === 'get_user_strip_phrases') return { ok: true, value: data(strip) };
      if (cmd === 'get_user_retry_phrases') return { ok: true, value: data(retry) };
      if (cmd === 'add_user_strip_phrase') return { ok: true, value: data((strip = [...strip, args.phrase])) };
      if (cmd === 'remove_user_strip_phrase') return { ok: true, value: data((strip = strip.filter((p) => p !== args.phrase))) };
      if (cmd === 'add_user_retry_phrase') return { ok: true, value: data((retry = [...retry, args.phrase.trim().toLowerCase()])) };
      if (cmd === 'get_history')
        return {
          ok: true,
          value: [
            { id: 'h1', action_id: 'dict', action_name: 'Dictate', timestamp: 1, duration: 1, input_preview: '', output_preview: 'Thanks for watching!', status: 'success', rerun_stt_connection_id: 'stt' },
            { id: 'h2', action_id: 'fix', action_name: 'Fix', timestamp: 1, duration: 1, input_preview: 'a', output_preview: 'b', status: 'success' },
          ],
        };
      return undefined;
    });
  });
  afterEach(() => {
    setCapabilities({});
    if (page) unmount(page);
    page = undefined;
    document.body.innerHTML = '';
  });

  const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
  const byId = (id: string) => document.getElementById(id) as HTMLElement | null;
  async function settle() {
    for (let i = 0; i < 12; ++i) {
      flushSync();
      await new Promise((r) => setTimeout(r, 0));
    }
    flushSync();
  }
  function type(id: string, text: string) {
    const input = byId(id) as HTMLInputElement;
    input.value = text;
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  it.each([
    ['without a sharing address', {}, false, true, 'label.stt_retry_phrases_share_unavailable'],
    ['without a sharing address, sharing left on', {}, true, false, 'label.stt_retry_phrases_share_unavailable'],
    ['with a sharing address', { phrase_sharing_available: true }, false, false, 'label.stt_retry_phrases_share_description'],
  ] as const)('the sharing switch %s', async (_name, caps, sharedBefore, disabled, description) => {
    setCapabilities(caps);
    const data = { version: 1, language: 'en', share_enabled: sharedBefore, max_response_length: null, phrases: [] };
    installFakeNative((cmd) => (cmd.startsWith('get_user_') ? { ok: true, value: data } : undefined));
    page = mount(PhrasesPage, { target: document.body });
    await settle();
    const toggle = byId('retry-phrase-share') as HTMLButtonElement;
    // A switch left on stays reachable so it can be turned off.
    expect(toggle.disabled).toBe(disabled);
    expect(toggle.closest('.row')?.textContent).toContain(description);
  });

  it('adds and removes strip phrases, and adds a retry phrase', async () => {
    page = mount(PhrasesPage, { target: document.body });
    await settle();
    expect(byId('strip-phrase-list')?.dataset.count).toBe('1');
    type('strip-phrase-input', 'Sure! Here is');
    await settle();
    byId('strip-phrase-add')!.click();
    await settle();
    expect(invoked('add_user_strip_phrase')).toEqual([{ phrase: 'Sure! Here is' }]);
    expect(byId('strip-phrase-list')?.textContent).toContain('Sure! Here is');
    expect((byId('strip-phrase-input') as HTMLInputElement).value).toBe('');
    const remove = byId('strip-phrase-list')!.querySelector('button')!;
    remove.click();
    await settle();
    expect(invoked('remove_user_strip_phrase')).toEqual([{ phrase: 'Sure! Here is' }]);

    type('retry-phrase-input', 'Subtitles by');
    await settle();
    byId('retry-phrase-add')!.click();
    await settle();
    expect(byId('retry-phrase-list')?.textContent).toContain('subtitles by');
  });

  it('flags a speech-to-text answer in History as a retry phrase', async () => {
    page = mount(HistoryPage, { target: document.body });
    await settle();
    expect(byId('history-flag-h2')).toBeNull();
    byId('history-flag-h1')!.click();
    await settle();
    expect((byId('history-flag-phrase-h1') as HTMLInputElement).value).toBe('thanks for watching!');
    byId('history-flag-save-h1')!.click();
    await settle();
    expect(invoked('add_user_retry_phrase')).toEqual([{ phrase: 'thanks for watching!' }]);
    expect(byId('history-flag-form-h1')).toBeNull();
  });
});
