// The dictation road of the main window: "start-recording" from a dictation hotkey starts a
// recording on the first press (the recording overlay at the cursor, Escape armed) and stops
// and transcribes it on the second; Escape ("recording-cancel") throws it away; the end of
// the recording limit ("recording-limit-reached") stops it as a second press would. A run
// that fails after its recording stopped says so at the cursor, where the user is working
// (the main window is usually hidden), and, when its take went to History, that the recording
// is kept for a later run. A take without a sound in it is not sent: the user is told that
// nothing was heard.

import { normaliseError } from './reply';

export type Invoke = (command: string, args?: object | null) => Promise<any>;
export type Listen = (event: string, handler: (payload: any) => void) => Promise<() => void>;

export interface StartRecordingPayload {
  action_id: string;
  execution_mode?: string;
  cursor_x?: number | null;
  cursor_y?: number | null;
}

interface Running {
  actionId: string;
  recordingId: string | null;
  executionMode: string;
  stopping: boolean;
  cancelled: boolean;
}

interface Failure {
  message: string;
  kind?: string;
  kept?: boolean; // the take is in History for Run Again
}

const TARGETS = new Set(['paste', 'paste_clipboard', 'clipboard', 'overlay']);

/** The transcribe_audio target of an execution mode. */
export function transcribeTarget(executionMode: string | undefined): string {
  return executionMode && TARGETS.has(executionMode) ? executionMode : 'paste';
}

/** The language codes of an action's speech-to-text settings ("all" and empty mean automatic). */
export function actionLanguages(action: any): { language: string; outputLanguage: string } {
  const stt = action?.stt_config;
  const input = typeof stt?.selected_input_language === 'string' ? stt.selected_input_language : '';
  const output = typeof stt?.stt_output_language === 'string' ? stt.stt_output_language : '';
  const language = input === 'all' ? '' : input;
  return { language, outputLanguage: output && output !== input ? output : '' };
}

export class DictationController {
  private running: Running | null = null;
  // A press while the last dictation is still being transcribed and delivered: its start
  // waits for that delivery to end.
  private queuedStart: StartRecordingPayload | null = null;
  private unlisten: Array<() => void> = [];
  // The actions as the last stop read them: a start asks for background transcription in
  // the languages its transcription will use (a mismatch only costs the background work).
  private knownActions: any[] = [];

  constructor(
    private readonly invoke: Invoke,
    private readonly onError: (message: string) => void = () => {},
    private readonly recordingKeptText: () => string = () => '',
    private readonly noSpeechText: () => string = () => '',
  ) {}

  async install(listen: Listen): Promise<void> {
    this.unlisten.push(await listen('start-recording', (p) => void this.onStartRecording(p)));
    this.unlisten.push(await listen('recording-cancel', () => void this.cancel()));
    this.unlisten.push(await listen('processing-cancelled', () => this.onProcessingCancelled()));
    this.unlisten.push(
      await listen('recording-limit-reached', (p) => {
        if (this.running && (!p?.recording_id || p.recording_id === this.running.recordingId)) void this.stop();
      }),
    );
  }

  uninstall(): void {
    for (const u of this.unlisten.splice(0)) u();
  }

  get active(): boolean {
    return this.running !== null;
  }

  async onStartRecording(payload: StartRecordingPayload): Promise<void> {
    if (this.running) {
      if (this.running.stopping) {
        this.queuedStart = payload;
        return;
      }
      await this.stop();
      return;
    }
    const actionId = String(payload?.action_id ?? '');
    const run: Running = {
      actionId,
      recordingId: null,
      executionMode: transcribeTarget(payload?.execution_mode),
      stopping: false,
      cancelled: false,
    };
    this.running = run;
    const x = Number.isFinite(payload?.cursor_x) ? Number(payload.cursor_x) : 0;
    const y = Number.isFinite(payload?.cursor_y) ? Number(payload.cursor_y) : 0;
    const shown = this.invoke('show_recording_overlay', { cursorX: x, cursorY: y }).catch(() => {});
    try {
      const known = this.knownActions.find((a: any) => a?.id === actionId);
      const { language, outputLanguage } = actionLanguages(known);
      const reply = await this.invoke('recording_start', {
        scope: 'action',
        actionId,
        overlay: true,
        background: { language, output_language: outputLanguage },
      });
      run.recordingId = reply?.recording_id ?? null;
    } catch (error) {
      this.running = null;
      // The overlay's show may still be under way: it is hidden once it is up, or it would
      // stay there with nothing recording (no microphone, say).
      await shown;
      await this.invoke('hide_recording_overlay').catch(() => {});
      const message = messageOf(error);
      this.onError(message);
      await this.invoke('show_cursor_notice', { text: message }).catch(() => {});
      return;
    }
    if (run.cancelled) {
      await this.finishCancel(run);
      return;
    }
    await this.invoke('set_recording_cancel_active', { active: true }).catch(() => {});
    if (run.stopping) await this.stopRun(run);
  }

  async stop(): Promise<void> {
    const run = this.running;
    if (!run || run.stopping) return;
    run.stopping = true;
    // A stop that comes before the start answered waits for it.
    if (run.recordingId) await this.stopRun(run);
  }

  async cancel(): Promise<void> {
    const run = this.running;
    if (!run || run.stopping) return;
    run.cancelled = true;
    if (run.recordingId) await this.finishCancel(run);
  }

  // Escape on a dictation being transcribed ends it for the user: the next press records at
  // once, and the transcription's late answer, whenever it comes, is dropped (no notice, no
  // overlay change, no queued start: a press made before the Escape was for a run that is over).
  onProcessingCancelled(): void {
    const run = this.running;
    if (!run || !run.stopping) return;
    run.cancelled = true;
    this.running = null;
    this.queuedStart = null;
  }

  private async finishCancel(run: Running): Promise<void> {
    if (this.running === run) this.running = null;
    if (run.recordingId) await this.invoke('recording_cancel', { recordingId: run.recordingId }).catch(() => {});
    await this.invoke('hide_recording_overlay').catch(() => {});
  }

  private async stopRun(run: Running): Promise<void> {
    const recordingId = run.recordingId!;
    let failure: Failure | null = null;
    await this.invoke('set_recording_cancel_active', { active: false }).catch(() => {});
    this.invoke('set_overlay_processing').catch(() => {});
    try {
      const stopped = await this.invoke('recording_stop', { recordingId });
      // A cancelled run, or a take without a sound in it (quiet as a whole and in every moment:
      // nothing to transcribe, the server would only be asked again and again), goes no further.
      const silent = stopped?.silent === true && stopped?.had_activity === false;
      if (run.cancelled || silent) {
        await this.invoke('recording_cancel', { recordingId }).catch(() => {});
        if (silent && !run.cancelled) {
          failure = { message: this.noSpeechText() };
          this.onError(failure.message);
        }
        return;
      }
      const actions = await this.invoke('get_actions').catch(() => []);
      if (Array.isArray(actions)) this.knownActions = actions;
      const action = Array.isArray(actions) ? actions.find((a: any) => a?.id === run.actionId) : undefined;
      const { language, outputLanguage } = actionLanguages(action);
      await this.invoke('transcribe_audio', {
        recordingId,
        target: run.executionMode,
        language,
        outputLanguage,
        actionId: run.actionId || null,
        fromHotkey: true,
        isPromptbar: false,
      });
    } catch (error) {
      if (!run.cancelled) {
        failure = { ...normaliseError(error), kept: (error as any)?.recording_kept === true };
        this.onError(failure.message);
      }
    } finally {
      if (this.running === run) this.running = null;
      // A cancelled run no longer owns the overlay: the next dictation may be showing it.
      if (!run.cancelled) await this.endStoppedRun(failure);
    }
  }

  private async endStoppedRun(failure: Failure | null): Promise<void> {
    await this.invoke('hide_recording_overlay').catch(() => {});
    // The pop-up at the cursor comes after the recording pop-up has gone.
    if (failure && failure.kind !== 'cancelled') {
      // Only a take that is in History is called kept.
      const kept = failure.kept ? this.recordingKeptText() : '';
      const text = kept ? `${failure.message}\n${kept}` : failure.message;
      await this.invoke('show_cursor_notice', { text }).catch(() => {});
    }
    const next = this.queuedStart;
    this.queuedStart = null;
    if (next && !this.running) void this.onStartRecording(next);
  }
}

function messageOf(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error && typeof error === 'object' && 'message' in error) return String((error as any).message);
  return String(error);
}
