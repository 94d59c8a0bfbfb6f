import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ResultOverlay from './ResultOverlay.svelte';
import RecordingOverlay from './RecordingOverlay.svelte';
import PasteTriggerOverlay from './PasteTriggerOverlay.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { setTexts } from '../../lib/i18n.svelte';
import { recordingViewAfter, IDLE_VIEW, type RecordingView } from './recording_overlay_model';
import { ResultTimer, tokenLine, type TimerView } from './result_overlay_model';
import { settle } from '../../lib/page_test_support';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
// Replies the fake native side gives, by command; anything else answers null.
let replies: Record<string, (args: any) => { ok: boolean; value: unknown }>;

beforeEach(() => {
  replies = {};
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
  vi.useRealTimers();
});

const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
const readies = () => posted.filter((m) => m.kind === 'emit' && m.event === 'overlay-ready').map((m) => m.payload);
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
const $ = (testid: string) => document.querySelector(`[data-testid="${testid}"]`) as HTMLElement | null;

const THEME = {
  ui_color: '#0D1219',
  ui_text_color: '#FAF9F6',
  ui_accent_color: '#7C6CF6',
  ui_font: 'system',
  ui_processing_ring_style: 'rainbow',
  ui_processing_ring_speed: 55,
};

function resultPayload(text: string, extra: Record<string, unknown> = {}) {
  return {
    text,
    full_text: null,
    duration_secs: 0,
    copied_label: 'Copied!',
    click_to_copy_label: 'Click to copy',
    popup_scale: 1.5,
    prompt_tokens: 12,
    completion_tokens: 30,
    total_tokens: 42,
    token_unit_label: 'tok',
    response_duration_secs: 1.44,
    seconds_label: 's',
    opacity: 1,
    opacity_mode: 'background',
    bg_color: '#112233',
    text_color: '#eeeeee',
    box_color: '#223344',
    theme: THEME,
    timer_style: 'countdown',
    input_text: null,
    connection_id: null,
    ...extra,
  };
}

describe('result pop-up', () => {
  it('renders each of up to three show events afresh and answers each with overlay-ready', async () => {
    page = mount(ResultOverlay, { target: document.body });
    await settle(8);
    for (let i = 0; i < 3; i++) {
      send('result-overlay-show', resultPayload('# Answer\n\nThe **same** text'));
      await settle(8);
    }
    expect(document.querySelectorAll('[data-testid="result-text"] h1')).toHaveLength(1);
    expect($('result-text')!.textContent).toBe('AnswerThe same text');
    expect(readies()).toEqual([{ label: 'result-overlay' }, { label: 'result-overlay' }, { label: 'result-overlay' }]);

    // A new result replaces the old one entirely.
    send('result-overlay-show', resultPayload('second'));
    await settle(8);
    expect($('result-text')!.textContent).toBe('second');
    // Each figure keeps its unit, and reads left to right in a right-to-left page too.
    expect($('result-tokens')!.textContent!.trim()).toBe('12 + 30 = 42\u00a0tok · 1.4\u00a0s');
    expect([...$('result-tokens')!.querySelectorAll('bdi[dir="ltr"]')].map((e) => e.textContent)).toEqual([
      '12 + 30 = 42\u00a0tok',
      '1.4\u00a0s',
    ]);
    const style = $('result-overlay')!.getAttribute('style')!;
    expect(style).toContain('--surface: #112233');
    expect(style).toContain('--accent: #7C6CF6');
    expect(style).toContain('--overlay-scale: 1.5');
    expect(style).toContain('--ring-period: 2.00s');
  });

  it('shows markup in an answer as text and runs none of it', async () => {
    const w = window as unknown as { __pwned?: number };
    delete w.__pwned;
    page = mount(ResultOverlay, { target: document.body });
    await settle(8);
    send('result-overlay-show', resultPayload('<img src=x onerror="window.__pwned=1">\n<script>window.__pwned=2</script>'));
    await settle(8);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(document.querySelectorAll('#result-overlay img, #result-overlay script')).toHaveLength(0);
    expect($('result-text')!.textContent).toContain('<script>window.__pwned=2</script>');
    expect(w.__pwned).toBeUndefined();
  });

  it('copies the whole text on a click and says so; a failed copy shows the notice inside', async () => {
    page = mount(ResultOverlay, { target: document.body });
    await settle(8);
    send('result-overlay-show', resultPayload('cut text', { full_text: 'cut text and the rest' }));
    await settle(8);
    $('result-body')!.click();
    await settle(8);
    expect(invoked('write_clipboard')).toEqual([{ text: 'cut text and the rest' }]);
    expect($('result-hint')!.textContent).toBe('Copied!');

    replies.write_clipboard = () => ({ ok: false, value: 'clipboard busy' });
    vi.spyOn(console, 'error').mockImplementation(() => {});
    $('result-body')!.click();
    await settle(8);
    expect($('result-notice')!.textContent).toBe('error.clipboard.result_copy_failed');
  });

  it('shows a notice inside for its duration', async () => {
    vi.useFakeTimers();
    page = mount(ResultOverlay, { target: document.body });
    await settle(8);
    send('result-overlay-show', resultPayload('result'));
    await settle(8);
    send('result-overlay-notice', { text: 'Paste expired', duration_secs: 5 });
    await settle(8);
    expect($('result-notice')!.textContent).toBe('Paste expired');
    vi.advanceTimersByTime(5100);
    await settle(8);
    expect($('result-notice')).toBeNull();
  });

  it('links open through open_url, and the close button and Escape close the pop-up', async () => {
    page = mount(ResultOverlay, { target: document.body });
    await settle(8);
    send('result-overlay-show', resultPayload('see [docs](https://example.com/d)'));
    await settle(8);
    document.querySelector<HTMLElement>('#result-overlay a')!.click();
    $('result-close')!.click();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle(8);
    expect(invoked('open_url')).toEqual([{ url: 'https://example.com/d' }]);
    expect(invoked('write_clipboard')).toEqual([]);
    expect(invoked('close_result_overlay')).toHaveLength(2);
    $('result-to-chat')!.click();
    await settle(8);
    expect(invoked('convert_popup_to_chat')).toHaveLength(1);
    expect(invoked('convert_popup_to_chat')[0].resultText).toBe('see [docs](https://example.com/d)');
  });

  it('a saved-files notice opens its folder from its button; a failure is said inside', async () => {
    page = mount(ResultOverlay, { target: document.body });
    await settle(8);
    send('result-overlay-show', resultPayload('plain result'));
    await settle(8);
    expect($('result-open-folder')).toBeNull();

    send('result-overlay-show', resultPayload('Audio saved to /home/u/Speech', { open_folder_label: 'Open folder' }));
    await settle(8);
    expect($('result-text')!.textContent).toBe('Audio saved to /home/u/Speech');
    expect($('result-open-folder')!.textContent!.trim()).toBe('Open folder');
    expect($('result-to-chat')).toBeNull();
    $('result-open-folder')!.click();
    await settle(8);
    expect(invoked('open_result_overlay_folder')).toHaveLength(1);
    expect(invoked('write_clipboard')).toEqual([]);

    replies.open_result_overlay_folder = () => ({ ok: false, value: 'Failed to open the file manager: gone' });
    $('result-open-folder')!.click();
    await settle(8);
    expect($('result-notice')!.textContent).toBe('Failed to open the file manager: gone');
  });

  it('asks to grow, once its size has settled, when its content is taller than the window', async () => {
    vi.useFakeTimers();
    page = mount(ResultOverlay, { target: document.body });
    await settle(8);
    const box = () => document.getElementById('result-overlay')!;
    Object.defineProperty(window, 'innerHeight', { configurable: true, value: 120 });
    const sizes = { offsetHeight: 120, clientHeight: 80, scrollHeight: 500 };
    vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this === box() ? sizes.offsetHeight : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.dataset.testid === 'result-body' ? sizes.clientHeight : 0;
    });
    vi.spyOn(HTMLElement.prototype, 'scrollHeight', 'get').mockImplementation(function (this: HTMLElement) {
      return this.dataset.testid === 'result-body' ? sizes.scrollHeight : 0;
    });
    // A width left from an earlier, narrower show: nothing is measured at it.
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 100 });
    send('result-overlay-show', resultPayload('long\n'.repeat(40)));
    await settle(8);
    vi.advanceTimersByTime(1000);
    await settle(8);
    expect(invoked('grow_result_overlay')).toEqual([]);
    // The window's own width arrives.
    Object.defineProperty(window, 'innerWidth', { configurable: true, value: 700 });
    window.dispatchEvent(new Event('resize'));
    vi.advanceTimersByTime(100);
    await settle(8);
    expect(invoked('grow_result_overlay')).toEqual([]);
    vi.advanceTimersByTime(100);
    await settle(8);
    expect(invoked('grow_result_overlay')).toEqual([{ contentHeight: 540 / 1.5 }]);
  });
});

describe('result timer', () => {
  function setup() {
    let now = 0;
    const views: TimerView[] = [];
    const deps = { onChange: (v: TimerView) => views.push(v), onExpired: vi.fn(), cancelNativeTimer: vi.fn(async () => {}), now: () => now };
    const timer = new ResultTimer({ ...deps, tickMs: 1e9 });
    const advance = (ms: number) => {
      now += ms;
      timer.tick();
    };
    return { timer, deps, views, advance, last: () => views[views.length - 1] };
  }

  it('counts down without touching the native timer, which closes the pop-up itself', () => {
    const { timer, deps, advance, last } = setup();
    timer.start(10);
    expect(last()).toEqual({ active: true, remaining: 10, fraction: 1, paused: false });
    advance(2500);
    expect(last().remaining).toBe(8);
    advance(8000);
    expect(last().active).toBe(false);
    expect(deps.cancelNativeTimer).not.toHaveBeenCalled();
    expect(deps.onExpired).not.toHaveBeenCalled();
  });

  it('hovering holds the time and takes the timer over; the page then closes when it runs out', () => {
    const { timer, deps, advance, last } = setup();
    timer.start(10);
    advance(3000);
    timer.hold(true);
    expect(deps.cancelNativeTimer).toHaveBeenCalledTimes(1);
    advance(60_000);
    expect(last().remaining).toBe(7);
    timer.hold(false);
    timer.hold(true);
    timer.hold(false);
    expect(deps.cancelNativeTimer).toHaveBeenCalledTimes(1);
    advance(7000);
    expect(deps.onExpired).toHaveBeenCalledTimes(1);
  });

  it('the pause button stops it until resumed; a new show starts over', () => {
    const { timer, deps, advance, last } = setup();
    timer.start(5);
    timer.togglePause();
    advance(100_000);
    expect(last()).toMatchObject({ active: true, remaining: 5, paused: true });
    timer.start(3);
    expect(last()).toMatchObject({ active: true, remaining: 3, paused: false });
    advance(3000);
    expect(deps.onExpired).not.toHaveBeenCalled();
    timer.start(0);
    expect(last().active).toBe(false);
  });
});

it.each([
  [{ prompt_tokens: 1, completion_tokens: 2, total_tokens: 3, response_duration_secs: 0.25 }, '1 + 2 = 3\u00a0tok · 0.3\u00a0s'],
  [{ total_tokens: 9 }, '9\u00a0tok'],
  [{ prompt_tokens: null, completion_tokens: null, total_tokens: null, response_duration_secs: null }, ''],
])('token line %o', (payload, expected) => {
  expect(tokenLine({ token_unit_label: 'tok', seconds_label: 's', ...payload })).toBe(expected);
});

describe('recording overlay', () => {
  it.each<[string, RecordingView, string, unknown, Partial<RecordingView>]>([
    ['recording starts clean', { phase: 'processing', level: 0.5, remaining: 3 }, 'overlay-state', { state: 'recording' }, { phase: 'recording', level: 0, remaining: null }],
    ['the level is capped', { phase: 'recording', level: 0, remaining: null }, 'overlay-amplitude', { level: 7 }, { level: 1 }],
    ['a null level is silence', { phase: 'recording', level: 0.4, remaining: null }, 'overlay-amplitude', { level: null }, { level: 0 }],
    ['no meter while processing', { phase: 'processing', level: 0, remaining: null }, 'overlay-amplitude', { level: 0.5 }, { level: 0 }],
    ['countdown near the limit', { phase: 'recording', level: 0, remaining: null }, 'overlay-countdown', { remaining: 9 }, { remaining: 9 }],
    ['paused keeps its countdown', { phase: 'recording', level: 0.3, remaining: 4 }, 'overlay-state', { state: 'paused' }, { phase: 'paused', remaining: 4 }],
    ['a recording cancel', { phase: 'paused', level: 0, remaining: 4 }, 'recording-cancel', '', { phase: 'cancelled' }],
    ['a processing cancel', { phase: 'processing', level: 0, remaining: null }, 'processing-cancelled', null, { phase: 'cancelled' }],
    ['a processing cancel leaves a recording alone', { phase: 'recording', level: 0, remaining: null }, 'processing-cancelled', null, { phase: 'recording' }],
    ['an unknown state changes nothing', IDLE_VIEW, 'overlay-state', { state: 'bogus' }, IDLE_VIEW],
    ['a chain step while processing', { phase: 'processing', level: 0, remaining: null }, 'chain-step', { step: 2, action_name: 'Translate' }, { chainStep: { step: 2, name: 'Translate' } }],
    ['a chain step without processing is ignored', { phase: 'recording', level: 0, remaining: null }, 'chain-step', { step: 2, action_name: 'X' }, { phase: 'recording', level: 0, remaining: null }],
    ['a new state forgets the chain', { phase: 'processing', level: 0, remaining: null, chainStep: { step: 3, name: 'X' } }, 'overlay-state', { state: 'processing' }, { chainStep: null }],
  ])('%s', (_name, before, event, payload, expected) => {
    expect(recordingViewAfter(before, event, payload)).toMatchObject(expected);
  });

  it('shows the processing ring and answers for its own window', async () => {
    page = mount(RecordingOverlay, { target: document.body });
    await settle(8);
    send('overlay-state', { state: 'processing', scale: 1, theme: THEME, bg_color: '#000000', text_color: '#ffffff' });
    await settle(8);
    expect($('processing-ring')).not.toBeNull();
    expect($('recording-overlay')!.getAttribute('style')).toContain('--ring-paint: conic-gradient(from 0deg, #ff5f6d');
    expect($('chain-step')).toBeNull();
    setTexts({ 'label.chain_step': 'Step' });
    send('chain-step', { step: 2, action_name: 'Translate' });
    await settle(8);
    expect($('chain-step')!.textContent).toBe('Step 2');
    expect($('chain-step')!.title).toBe('Translate');
    send('overlay-state', { state: 'recording', scale: 1 });
    send('overlay-amplitude', { level: 0.5 });
    await settle(8);
    expect($('processing-ring')).toBeNull();
    expect($('recording-meter')!.children).toHaveLength(5);
    expect(readies()).toEqual([{ label: 'recording-overlay' }, { label: 'recording-overlay' }]);
  });
});

describe('overlay windows without a compositing manager', () => {
  it('are told by the address and draw a square, opaque box', async () => {
    window.history.replaceState(null, '', '/index.html?opaque#recording-overlay');
    page = mount(RecordingOverlay, { target: document.body });
    await settle(8);
    expect(document.documentElement.classList.contains('opaque-overlay')).toBe(true);
    window.history.replaceState(null, '', '/index.html#recording-overlay');
    document.documentElement.classList.remove('opaque-overlay');
  });
});

describe('paste-trigger overlay', () => {
  it('shows the message and the countdown, and its cancel button cancels the waiting paste', async () => {
    page = mount(PasteTriggerOverlay, { target: document.body });
    await settle(8);
    send('paste-trigger-show', { message: 'Press Enter to paste', ready_label: 'Result ready', countdown: 30, scale: 1.4, theme: THEME });
    send('paste-trigger-countdown', { remaining: 29 });
    await settle(8);
    expect($('paste-trigger-message')!.textContent).toBe('Press Enter to paste');
    expect($('paste-trigger-ready')!.textContent).toBe('Result ready');
    expect($('paste-trigger-remaining')!.textContent).toBe('29');
    $('paste-trigger-cancel')!.click();
    await settle(8);
    expect(invoked('cancel_pending_paste')).toEqual([{}]);
    send('paste-trigger-dismiss', {});
    await settle(8);
    expect($('paste-trigger-message')).toBeNull();
    expect(readies()).toEqual([{ label: 'paste-trigger-overlay' }]);
  });
});
