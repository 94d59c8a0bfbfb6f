import { describe, expect, it } from 'vitest';
import { actionLanguages, DictationController, transcribeTarget } from './dictation';

function harness(replies: Record<string, any> = {}) {
  const calls: Array<[string, any]> = [];
  const handlers: Record<string, (p: any) => void> = {};
  const invoke = async (command: string, args?: any) => {
    calls.push([command, args ?? null]);
    const r = replies[command];
    if (r instanceof Error) throw r.message;
    if (r && typeof r === 'object' && 'reject' in r) throw r.reject;
    return typeof r === 'function' ? r(args) : (r ?? null);
  };
  const listen = async (event: string, handler: (p: any) => void) => {
    handlers[event] = handler;
    return () => delete handlers[event];
  };
  return { calls, handlers, invoke, listen, names: () => calls.map((c) => c[0]) };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('dictation controller', () => {
  it('starts on the first press and stops and transcribes on the second', async () => {
    const h = harness({
      recording_start: { recording_id: 'rec-1' },
      get_actions: [{ id: 'dict', stt_config: { selected_input_language: 'de', stt_output_language: '' } }],
    });
    const c = new DictationController(h.invoke);
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict', execution_mode: 'paste_clipboard', cursor_x: 10, cursor_y: 20 });
    await flush();
    expect(h.names()).toEqual(['show_recording_overlay', 'recording_start', 'set_recording_cancel_active']);
    expect(h.calls[1][1]).toEqual({
      scope: 'action',
      actionId: 'dict',
      overlay: true,
      background: { language: '', output_language: '' },
    });
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    await flush();
    const transcribe = h.calls.find((c) => c[0] === 'transcribe_audio')![1];
    expect(transcribe).toEqual({
      recordingId: 'rec-1',
      target: 'paste_clipboard',
      language: 'de',
      outputLanguage: '',
      actionId: 'dict',
      fromHotkey: true,
      isPromptbar: false,
    });
    expect(h.names().indexOf('recording_stop')).toBeLessThan(h.names().indexOf('transcribe_audio'));
    expect(h.names().at(-1)).toBe('hide_recording_overlay');
    expect(c.active).toBe(false);

    // The next start asks for background transcription in the languages the stop read.
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    const starts = h.calls.filter((x) => x[0] === 'recording_start');
    expect(starts[1][1].background).toEqual({ language: 'de', output_language: '' });
  });

  it('a press while the last dictation is still delivering starts the next recording after it', async () => {
    let deliver: (text: string) => void = () => {};
    let ids = 0;
    const h = harness({
      recording_start: () => ({ recording_id: `rec-${++ids}` }),
      transcribe_audio: () => new Promise((resolve) => (deliver = resolve)),
    });
    const c = new DictationController(h.invoke);
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    await flush();
    expect(h.names()).toContain('transcribe_audio');
    h.handlers['start-recording']({ action_id: 'dict', cursor_x: 5, cursor_y: 6 });
    await flush();
    expect(h.names().filter((n) => n === 'recording_start')).toHaveLength(1);

    deliver('hello');
    await flush();
    await flush();
    await flush();
    expect(h.names().filter((n) => n === 'recording_start')).toHaveLength(2);
    expect(h.calls.filter((x) => x[0] === 'show_recording_overlay').at(-1)![1]).toEqual({ cursorX: 5, cursorY: 6 });
    // The hide of the delivered run comes before the new recording's overlay.
    const names = h.names();
    expect(names.lastIndexOf('hide_recording_overlay')).toBeLessThan(names.lastIndexOf('show_recording_overlay'));
    expect(c.active).toBe(true);
  });

  it('Escape during the recording cancels it and transcribes nothing', async () => {
    const h = harness({ recording_start: { recording_id: 'rec-2' } });
    const c = new DictationController(h.invoke);
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['recording-cancel'](null);
    await flush();
    expect(h.calls.find((x) => x[0] === 'recording_cancel')![1]).toEqual({ recordingId: 'rec-2' });
    expect(h.names()).not.toContain('transcribe_audio');
    expect(h.names()).not.toContain('recording_stop');
    expect(c.active).toBe(false);
  });

  it('the limit event stops the recording like a second press', async () => {
    const h = harness({ recording_start: { recording_id: 'rec-3' } });
    const c = new DictationController(h.invoke);
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['recording-limit-reached']({ recording_id: 'rec-3' });
    await flush();
    await flush();
    expect(h.names()).toContain('transcribe_audio');
  });

  it('a failed start hides the overlay once its show is up and says why at the cursor', async () => {
    const errors: string[] = [];
    let overlayUp: () => void = () => {};
    const h = harness({
      show_recording_overlay: () => new Promise<void>((resolve) => (overlayUp = resolve)),
      recording_start: new Error('No microphone found.'),
    });
    const c = new DictationController(h.invoke, (m) => errors.push(m));
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    // The start failed while the show was still under way: the hide waits for it.
    expect(h.names()).not.toContain('hide_recording_overlay');
    overlayUp();
    for (let i = 0; i < 3; i++) await flush();
    expect(errors).toEqual(['No microphone found.']);
    expect(h.names().slice(-2)).toEqual(['hide_recording_overlay', 'show_cursor_notice']);
    expect(h.calls.at(-1)![1]).toEqual({ text: 'No microphone found.' });
    expect(c.active).toBe(false);
  });

  it.each([
    ['a failure whose take went to History', { message: 'Keyring locked', kind: 'keyring_locked', recording_kept: true }, 'transcribe_audio', true],
    ['a provider error with the take kept', { message: 'Provider answered 500', recording_kept: true }, 'transcribe_audio', true],
    ['a refusal before the take', 'Invalid language code', 'transcribe_audio', false],
    ['a stop that timed out', 'Invalid audio data', 'recording_stop', false],
  ])('%s: the pop-up at the cursor calls the recording kept only when it is', async (_, rejection, failing, kept) => {
    const errors: string[] = [];
    const h = harness({ recording_start: { recording_id: 'rec-4' }, [failing]: { reject: rejection } });
    const c = new DictationController(h.invoke, (m) => errors.push(m), () => 'Kept for Run Again in History.');
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['start-recording']({ action_id: 'dict' });
    for (let i = 0; i < 5; i++) await flush();
    const message = typeof rejection === 'string' ? rejection : rejection.message;
    expect(errors).toEqual([message]);
    const text = kept ? `${message}\nKept for Run Again in History.` : message;
    expect(h.calls.filter((x) => x[0] === 'show_cursor_notice')).toEqual([['show_cursor_notice', { text }]]);
    // The recording pop-up has gone before the notice takes its place at the cursor.
    const names = h.names();
    expect(names.lastIndexOf('hide_recording_overlay')).toBeLessThan(names.indexOf('show_cursor_notice'));
    expect(c.active).toBe(false);
  });

  it('a cancelled run after the stop shows no pop-up', async () => {
    const h = harness({
      recording_start: { recording_id: 'rec-5' },
      transcribe_audio: { reject: { message: 'Cancelled', kind: 'cancelled' } },
    });
    const c = new DictationController(h.invoke, () => {}, () => 'Kept.');
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['start-recording']({ action_id: 'dict' });
    for (let i = 0; i < 4; i++) await flush();
    expect(h.names()).not.toContain('show_cursor_notice');
    expect(c.active).toBe(false);
  });

  it('a silent take is not sent: the pop-up says nothing was heard', async () => {
    const h = harness({
      recording_start: { recording_id: 'rec-6' },
      recording_stop: { duration_ms: 3000, silent: true, had_activity: false },
    });
    const c = new DictationController(h.invoke, () => {}, () => 'Kept.', () => 'No speech detected.');
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['start-recording']({ action_id: 'dict' });
    for (let i = 0; i < 4; i++) await flush();
    expect(h.names()).not.toContain('transcribe_audio');
    expect(h.calls.find((x) => x[0] === 'recording_cancel')![1]).toEqual({ recordingId: 'rec-6' });
    expect(h.calls.filter((x) => x[0] === 'show_cursor_notice')).toEqual([
      ['show_cursor_notice', { text: 'No speech detected.' }],
    ]);
    expect(c.active).toBe(false);
  });

  it('a take quiet as a whole but with a moment of sound is still transcribed', async () => {
    const h = harness({
      recording_start: { recording_id: 'rec-7' },
      recording_stop: { duration_ms: 60000, silent: true, had_activity: true },
    });
    const c = new DictationController(h.invoke, () => {}, () => 'Kept.', () => 'No speech detected.');
    await c.install(h.listen);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['start-recording']({ action_id: 'dict' });
    for (let i = 0; i < 4; i++) await flush();
    expect(h.names()).toContain('transcribe_audio');
    expect(h.names()).not.toContain('recording_cancel');
  });

  it('Escape on the processing ends the run: the next press records at once and the late reply changes nothing', async () => {
    const replies: Array<(v: any) => void> = [];
    let ids = 0;
    const h = harness({
      recording_start: () => ({ recording_id: `rec-${++ids}` }),
      transcribe_audio: () => new Promise((resolve) => replies.push(resolve)),
    });
    const c = new DictationController(h.invoke, () => {}, () => 'Kept.');
    await c.install(h.listen);
    const starts = () => h.names().filter((n) => n === 'recording_start').length;
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    h.handlers['start-recording']({ action_id: 'dict' });
    for (let i = 0; i < 3; i++) await flush();
    expect(replies).toHaveLength(1);
    // A press before the Escape was for the run the Escape ends.
    h.handlers['start-recording']({ action_id: 'dict' });
    h.handlers['processing-cancelled'](null);
    expect(c.active).toBe(false);
    h.handlers['start-recording']({ action_id: 'dict' });
    await flush();
    expect(starts()).toBe(2);
    expect(c.active).toBe(true);

    // The late reply: no hide of the new recording's overlay, no notice, no other start.
    const before = h.calls.length;
    replies[0]({ result: '' });
    for (let i = 0; i < 4; i++) await flush();
    expect(h.names().slice(before)).toEqual([]);
    expect(starts()).toBe(2);
    expect(c.active).toBe(true);
  });

  it('maps modes and languages', () => {
    expect(transcribeTarget('overlay')).toBe('overlay');
    expect(transcribeTarget(undefined)).toBe('paste');
    expect(actionLanguages({ stt_config: { selected_input_language: 'all', stt_output_language: 'fr' } })).toEqual({
      language: '',
      outputLanguage: 'fr',
    });
    expect(actionLanguages(undefined)).toEqual({ language: '', outputLanguage: '' });
  });
});
