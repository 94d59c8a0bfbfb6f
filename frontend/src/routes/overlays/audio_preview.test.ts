import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AudioPreviewOverlay from './AudioPreviewOverlay.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { discardIndices, sessionFromShow, takeMimeType, withReadyTake } from './audio_preview_model';
import { settle } from '../../lib/page_test_support';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let replies: Record<string, (args: any) => { ok: boolean; value: unknown }>;
let played: { src: string; type?: string }[];
let blobs: Blob[];

beforeEach(() => {
  replies = {};
  played = [];
  blobs = [];
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
  vi.stubGlobal('URL', Object.assign(URL, {
    createObjectURL: (blob: Blob) => {
      blobs.push(blob);
      return `blob:take-${blobs.length}`;
    },
    revokeObjectURL: () => {},
  }));
  vi.stubGlobal(
    'Audio',
    class {
      src: string;
      onended: (() => void) | null = null;
      constructor(src: string) {
        this.src = src;
      }
      play() {
        played.push({ src: this.src });
        return Promise.resolve();
      }
      pause() {}
    },
  );
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
  vi.unstubAllGlobals();
});

const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
const readies = () => posted.filter((m) => m.kind === 'emit' && m.event === 'overlay-ready').map((m) => m.payload);
const $ = (testid: string) => document.querySelector(`[data-testid="${testid}"]`) as HTMLElement | null;

function showPayload(extra: Record<string, unknown> = {}) {
  return {
    session_id: '2026-03-01_141502',
    takes: [
      { index: 1, file_name: 'take.mp3' },
      { index: 2, file_name: 'take_1.mp3' },
      { index: 3, file_name: 'take_2.mp3' },
    ],
    output_format: 'mp3_44100_128',
    action_name: 'Read aloud',
    generation_type: 'text_to_speech',
    auto_play: false,
    popup_scale: 1.25,
    opacity: 1,
    opacity_mode: 'background',
    bg_color: '#101820',
    text_color: '#eeeeee',
    box_color: '#223344',
    theme: { ui_accent_color: '#7C6CF6' },
    ...extra,
  };
}

describe('audio preview page', () => {
  it('lists the takes, answers the show, and plays a take from its bytes', async () => {
    replies.read_audio_preview_file = (args) => ({ ok: true, value: { __qvx_base64: btoa(`take ${args.takeIndex}`) } });
    page = mount(AudioPreviewOverlay, { target: document.body });
    await settle(10);
    send('audio-preview-show', showPayload());
    await settle(10);
    expect(readies()).toEqual([{ label: 'audio-preview' }]);
    expect($('audio-preview-title')!.textContent).toBe('Read aloud');
    expect(document.querySelectorAll('[data-testid="audio-preview-take"]')).toHaveLength(3);
    expect($('audio-preview')!.getAttribute('style')).toContain('--overlay-scale: 1.25');

    $('audio-preview-play-2')!.click();
    await settle(10);
    expect(invoked('read_audio_preview_file')).toEqual([{ takeIndex: 2 }]);
    expect(played).toEqual([{ src: 'blob:take-1' }]);
    expect(blobs[0].type).toBe('audio/mpeg');
    expect(await blobs[0].text()).toBe('take 2');
  });

  it('saves the kept takes, discarding the unticked ones', async () => {
    replies.audio_preview_apply_selection = () => ({ ok: true, value: ['/out/take.mp3', '/out/take_2.mp3'] });
    page = mount(AudioPreviewOverlay, { target: document.body });
    await settle(10);
    send('audio-preview-show', showPayload());
    await settle(10);
    ($('audio-preview-keep-2') as HTMLInputElement).click();
    await settle(10);
    $('audio-preview-apply')!.click();
    await settle(10);
    expect(invoked('audio_preview_apply_selection')).toEqual([{ discardIndices: [2] }]);
  });

  it('adds a regenerated take, shows errors, and closes on Escape keeping everything', async () => {
    replies.dismiss_audio_preview = () => ({ ok: false, value: 'Failed to save audio file: gone' });
    page = mount(AudioPreviewOverlay, { target: document.body });
    await settle(10);
    send('audio-preview-show', showPayload({ output_format: 'pcm_22050' }));
    await settle(10);
    $('audio-preview-regenerate')!.click();
    await settle(10);
    expect(invoked('audio_preview_regenerate_take')).toHaveLength(1);
    send('audio-preview-take-ready', { session_id: 'another', take: { index: 9, file_name: 'x.wav' } });
    send('audio-preview-take-ready', { session_id: '2026-03-01_141502', take: { index: 4, file_name: 'take_3.wav' } });
    await settle(10);
    expect(document.querySelectorAll('[data-testid="audio-preview-take"]')).toHaveLength(4);

    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    await settle(10);
    expect(invoked('dismiss_audio_preview')).toHaveLength(1);
    expect($('audio-preview-error')!.textContent).toBe('Failed to save audio file: gone');

    send('audio-preview-dismiss', null);
    await settle(10);
    expect($('audio-preview-take')).toBeNull();
  });

  it('plays the first take by itself when the action asks for it', async () => {
    replies.read_audio_preview_file = () => ({ ok: true, value: { __qvx_base64: btoa('wav') } });
    page = mount(AudioPreviewOverlay, { target: document.body });
    await settle(10);
    send('audio-preview-show', showPayload({ auto_play: true, output_format: 'pcm_22050' }));
    await settle(10);
    expect(invoked('read_audio_preview_file')).toEqual([{ takeIndex: 1 }]);
    expect(blobs[0].type).toBe('audio/wav');
  });
});

describe('audio preview model', () => {
  it('keeps every take at first and discards the unticked ones', () => {
    const session = sessionFromShow(showPayload());
    expect(discardIndices(session)).toEqual([]);
    session.takes[0].keep = false;
    expect(discardIndices(session)).toEqual([1]);
    expect(withReadyTake(session, { session_id: session.session_id, take: { index: 1 } })).toBe(session);
    expect(takeMimeType({ ...session, generation_type: 'audio_isolation' })).toBe('audio/wav');
  });
});
