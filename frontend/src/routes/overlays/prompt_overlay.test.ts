import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import PromptOverlay from './PromptOverlay.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { buildItems, filterItems, pickOutcome, userEntriesAfter, visibleCategories, type PromptLibraryEntry } from './prompt_overlay_model';
import type { QuickPrompt } from '../panel/panel_model';
import { setTexts } from '../../lib/i18n.svelte';
import english from '../../../../data/locale/en.json';

function quickPrompt(id: string, extra: Partial<QuickPrompt> = {}): QuickPrompt {
  return {
    id,
    label: `Quick ${id}`,
    description: '',
    prompt_text: `Do ${id}`,
    is_default: true,
    enabled: true,
    for_content_type: 'text_general',
    left_action: 'execute_paste',
    right_action: 'execute_copy',
    ...extra,
  };
}

const LIBRARY: PromptLibraryEntry[] = [
  { id: 'act-1', category: 'action', label: 'Fix grammar', prompt_text: 'Fix the grammar', is_default: true, metadata: { template_type: 'prompt' } },
  { id: 'up-email-from-notes', category: 'user', label: 'Email from Notes', prompt_text: 'Turn notes into email', is_default: true, metadata: {} },
  { id: 'up-2', category: 'user', label: 'Haiku', prompt_text: 'Write a haiku', is_default: false, metadata: {} },
  { id: 'c1_system_prompt', category: 'connection', label: 'Local — System Prompt', prompt_text: 'Be brief', is_default: true, metadata: { connection_id: 'c1', prompt_field: 'system_prompt' } },
];

describe('prompt-library model', () => {
  it('shows the categories the settings allow, with My Prompts always', () => {
    expect(visibleCategories(null)).toEqual(['action', 'user']);
    expect(visibleCategories({ prompt_library_show_quick_prompts: true, prompt_library_show_action_prompts: false, prompt_library_show_user_prompts: false, prompt_library_show_connection_prompts: true })).toEqual(['quick', 'user', 'connection']);
  });

  it('lists enabled text and image quick prompts, then the library, and searches name and text in any case', () => {
    const quick = [quickPrompt('a'), quickPrompt('off', { enabled: false }), quickPrompt('aud', { for_content_type: 'audio' }), quickPrompt('img', { for_content_type: 'image' })];
    const items = buildItems(quick, LIBRARY, { show_qp_image: false });
    expect(items.map((i) => i.key)).toEqual(['quick:a', 'action:act-1', 'user:up-email-from-notes', 'user:up-2', 'connection:c1_system_prompt']);
    expect(filterItems(items, 'user', 'HAIKU').map((i) => i.label)).toEqual(['Haiku']);
    expect(filterItems(items, 'user', 'notes into').map((i) => i.label)).toEqual(['Email from Notes']);
    expect(filterItems(items, 'user', '  ').length).toBe(2);
    // The audio prompts show only while the clipboard holds audio, and only as the settings allow.
    expect(buildItems(quick, [], {}, 'audio').map((i) => i.key)).toEqual(['quick:a', 'quick:aud', 'quick:img']);
    expect(buildItems(quick, [], { show_qp_audio: false }, 'audio').map((i) => i.key)).toEqual(['quick:a', 'quick:img']);
  });

  it('maps each pick to a run or a copy', () => {
    const items = buildItems([quickPrompt('a', { left_action: 'fill', right_action: 'execute_copy' }), quickPrompt('b')], LIBRARY);
    const byKey = (k: string) => items.find((i) => i.key === k)!;
    const cases: [string, 'primary' | 'secondary' | 'run', unknown][] = [
      ['quick:a', 'primary', { kind: 'copy', text: 'Do a' }],
      ['quick:a', 'secondary', { kind: 'run_quick', label: 'Quick a', prompt: 'Do a', mode: 'clipboard' }],
      ['quick:b', 'primary', { kind: 'run_quick', label: 'Quick b', prompt: 'Do b', mode: 'paste' }],
      ['action:act-1', 'primary', { kind: 'run_action', actionId: 'act-1' }],
      ['action:act-1', 'secondary', { kind: 'copy', text: 'Fix the grammar' }],
      ['user:up-2', 'primary', { kind: 'copy', text: 'Write a haiku' }],
      ['user:up-2', 'run', { kind: 'run_quick', label: 'Haiku', prompt: 'Write a haiku', mode: 'paste' }],
      ['connection:c1_system_prompt', 'primary', { kind: 'copy', text: 'Be brief' }],
    ];
    for (const [key, how, expected] of cases) expect(pickOutcome(byKey(key), how), `${key} ${how}`).toEqual(expected);
  });

  it('sends only the user prompts, with the edited one in place, a new one last, a deleted one gone', () => {
    const edited = userEntriesAfter(LIBRARY, 'up-2', { id: 'up-2', label: 'Haiku!', prompt_text: 'Three lines', is_default: false });
    expect(edited.map((e) => [e.id, e.label, e.prompt_text])).toEqual([
      ['up-email-from-notes', 'Email from Notes', 'Turn notes into email'],
      ['up-2', 'Haiku!', 'Three lines'],
    ]);
    expect(userEntriesAfter(LIBRARY, 'new', { id: 'new', label: 'N', prompt_text: 'T', is_default: false }).map((e) => e.id)).toEqual(['up-email-from-notes', 'up-2', 'new']);
    expect(userEntriesAfter(LIBRARY, 'up-email-from-notes', null).map((e) => e.id)).toEqual(['up-2']);
  });
});

describe('prompt-library overlay page', () => {
  let posted: any[];
  let page: ReturnType<typeof mount> | undefined;
  let library: PromptLibraryEntry[];
  let clipboardKind: string;

  beforeEach(() => {
    setTexts(english as Record<string, string>, 'en');
    library = LIBRARY.slice();
    clipboardKind = 'text';
    posted = installFakeNative((cmd, args) => {
      if (cmd === 'get_settings') return { ok: true, value: { prompt_library_show_quick_prompts: true } };
      if (cmd === 'get_quick_prompts')
        return { ok: true, value: [quickPrompt('a'), quickPrompt('qp-audio-transcribe', { label: 'Transcribe', for_content_type: 'audio' })] };
      if (cmd === 'get_clipboard_preview') return { ok: true, value: { content_type: clipboardKind, preview: 'x' } };
      if (cmd === 'get_prompt_library') return { ok: true, value: library };
      if (cmd === 'get_actions') return { ok: true, value: [{ id: 'act-1', hotkey_execution_mode: 'clipboard' }] };
      if (cmd === 'update_prompt_library') {
        library = [...library.filter((e) => e.category !== 'user'), ...args.entries];
        return { ok: true, value: library };
      }
      return undefined;
    });
  });
  afterEach(() => {
    if (page) unmount(page);
    page = undefined;
    document.body.innerHTML = '';
    vi.useRealTimers();
  });

  const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
  const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
  const commands = () => posted.filter((m) => m.kind === 'invoke').map((m) => m.cmd);
  const $ = (testid: string) => document.querySelector(`[data-testid="${testid}"]`) as HTMLElement | null;
  const $$ = (testid: string) => Array.from(document.querySelectorAll(`[data-testid="${testid}"]`)) as HTMLElement[];
  async function settle() {
    for (let i = 0; i < 12; ++i) {
      flushSync();
      await new Promise((r) => setTimeout(r, 0));
    }
    flushSync();
  }
  async function showPage() {
    page = mount(PromptOverlay, { target: document.body });
    await settle();
    send('pl-overlay-shown', { scale: 1.4, opacity: 1, opacity_mode: 'background', bg_color: '#0D1219', text_color: '#FAF9F6', box_color: '#0f172a', theme: {} });
    await settle();
  }

  it('answers a show with overlay-ready once the lists are in, and switches categories', async () => {
    await showPage();
    const ready = posted.filter((m) => m.kind === 'emit' && m.event === 'overlay-ready');
    expect(ready.map((m) => m.payload)).toEqual([{ label: 'prompt-library-overlay' }]);
    expect($$('pl-row').map((r) => r.dataset.key)).toEqual(['user:up-email-from-notes', 'user:up-2']);
    expect($$('pl-tab-quick').length).toBe(1);
    expect($$('pl-tab-connection').length).toBe(0);
    $('pl-tab-quick')!.click();
    await settle();
    expect($$('pl-row').map((r) => r.dataset.key)).toEqual(['quick:a']);
  });

  it('shows the search without the keyboard until one click takes it, and again after Escape or a new show', async () => {
    await showPage();
    const search = () => $('pl-search') as HTMLInputElement;
    // Keys still go to the program behind: no caret, read-only, a hint to click.
    const withoutKeyboard = () => {
      expect(search().readOnly).toBe(true);
      expect(search().classList.contains('no-keyboard')).toBe(true);
      expect(search().placeholder).toBe('Click here to search prompts');
      expect(document.activeElement).not.toBe(search());
    };
    withoutKeyboard();
    search().dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    search().focus();
    await settle();
    expect(invoked('set_pl_overlay_focusable')).toEqual([{ focusable: true }]);
    expect(search().readOnly).toBe(false);
    expect(search().placeholder).toBe('Search prompts');
    expect(document.activeElement).toBe(search());
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle();
    expect(invoked('set_pl_overlay_focusable')).toEqual([{ focusable: true }, { focusable: false }]);
    expect(invoked('hide_pl_overlay')).toEqual([]);
    withoutKeyboard();

    // Shown again while the field still had the page's focus: it starts without the keyboard.
    search().dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    await settle();
    expect(document.activeElement).toBe(search());
    send('pl-overlay-shown', { scale: 1.4, opacity: 1, opacity_mode: 'background', theme: {} });
    await settle();
    withoutKeyboard();
    expect(invoked('set_pl_overlay_focusable').length).toBe(3);
  });

  it('leaves before a run, so the result reaches the program in front', async () => {
    await showPage();
    $('pl-tab-quick')!.click();
    await settle();
    $$('pl-pick')[0].click();
    await settle();
    const order = commands().filter((c) => c === 'hide_pl_overlay' || c === 'execute_quick_prompt');
    expect(order).toEqual(['hide_pl_overlay', 'execute_quick_prompt']);
    expect(invoked('execute_quick_prompt')[0]).toEqual({
      request: { prompt_text: 'Do a', label: 'Quick a', execution_mode: 'paste', clipboard_mode: 'include' },
    });
    $('pl-tab-action')!.click();
    await settle();
    $$('pl-pick')[0].click();
    await settle();
    expect(invoked('execute_action')[0]).toEqual({ actionId: 'act-1', request: { execution_mode: 'clipboard' } });
  });

  it('runs quick and user prompts on the audio file the clipboard holds through the audio command', async () => {
    clipboardKind = 'audio';
    await showPage();
    $('pl-tab-quick')!.click();
    await settle();
    expect($$('pl-row').map((r) => r.dataset.key)).toEqual(['quick:a', 'quick:qp-audio-transcribe']);
    $$('pl-pick')[1].click();
    await settle();
    $('pl-tab-user')!.click();
    await settle();
    $$('pl-run')[1].click();
    await settle();
    expect(invoked('execute_audio_quick_prompt')).toEqual([
      { quickPromptId: 'qp-audio-transcribe', promptText: 'Do qp-audio-transcribe', label: 'Transcribe', executionMode: 'paste' },
      { quickPromptId: 'up-2', promptText: 'Write a haiku', label: 'Haiku', executionMode: 'paste' },
    ]);
    expect(invoked('execute_quick_prompt')).toEqual([]);
  });

  it('hides the audio prompts again when the clipboard stops holding audio', async () => {
    clipboardKind = 'audio';
    await showPage();
    $('pl-tab-quick')!.click();
    await settle();
    expect($$('pl-row').length).toBe(2);
    clipboardKind = 'text';
    send('clipboard-changed', null);
    await settle();
    expect($$('pl-row').map((r) => r.dataset.key)).toEqual(['quick:a']);
    $$('pl-pick')[0].click();
    await settle();
    expect(invoked('execute_quick_prompt').length).toBe(1);
    expect(invoked('execute_audio_quick_prompt')).toEqual([]);
  });

  it('copies a user prompt and saves an edit of one through update_prompt_library', async () => {
    await showPage();
    $$('pl-pick')[1].click();
    await settle();
    expect(invoked('write_clipboard')).toEqual([{ text: 'Write a haiku' }]);
    expect($('pl-status')?.textContent).toBeTruthy();

    $$('pl-edit')[1].click();
    await settle();
    const label = $('pl-edit-label') as HTMLInputElement;
    label.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    label.value = 'Haiku (short)';
    label.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    $('pl-edit-save')!.click();
    await settle();
    const sent = invoked('update_prompt_library')[0].entries;
    expect(sent.map((e: PromptLibraryEntry) => [e.id, e.category, e.label])).toEqual([
      ['up-email-from-notes', 'user', 'Email from Notes'],
      ['up-2', 'user', 'Haiku (short)'],
    ]);
    expect($$('pl-row').some((r) => r.textContent?.includes('Haiku (short)'))).toBe(true);
    // Saving gave the keyboard back.
    expect(invoked('set_pl_overlay_focusable').at(-1)).toEqual({ focusable: false });
  });
});
