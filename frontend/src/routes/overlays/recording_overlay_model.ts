// The recording overlay's states, driven by the events the native side sends to it:
//   "overlay-state" {state: "recording" | "processing" | "paused"}  a new state (shown fresh)
//   "overlay-amplitude" {level}                                      the input level, 0 … 1, while recording
//   "overlay-countdown" {remaining}                                  seconds left before the recording limit
//   "recording-cancel", "processing-cancelled"                       the work was cancelled
//   "chain-step" {step, action_name}                                 a chain moved on to its step-th action

export type RecordingPhase = 'idle' | 'recording' | 'paused' | 'processing' | 'cancelled';

export interface RecordingView {
  phase: RecordingPhase;
  level: number;
  remaining: number | null;
  // While a chain runs: the step under way (from 1) and its action's name.
  chainStep?: { step: number; name: string } | null;
}

export const IDLE_VIEW: RecordingView = { phase: 'idle', level: 0, remaining: null, chainStep: null };

function level(value: unknown): number {
  const n = Number(value);
  return value !== null && Number.isFinite(n) ? Math.min(1, Math.max(0, n)) : 0;
}

/** The view after one event. */
export function recordingViewAfter(view: RecordingView, event: string, payload: any): RecordingView {
  switch (event) {
    case 'overlay-state': {
      const state = payload?.state;
      if (state === 'recording' || state === 'processing' || state === 'paused') {
        // A paused recording keeps its countdown; any other new state starts clean.
        const remaining = state === 'paused' ? view.remaining : null;
        return { phase: state, level: 0, remaining, chainStep: null };
      }
      return view;
    }
    case 'overlay-amplitude':
      return view.phase === 'recording' ? { ...view, level: level(payload?.level) } : view;
    case 'overlay-countdown': {
      const n = Number(payload?.remaining);
      if (!(view.phase === 'recording' || view.phase === 'paused') || !Number.isFinite(n) || n < 0) return view;
      return { ...view, remaining: Math.floor(n) };
    }
    case 'recording-cancel':
      return view.phase === 'recording' || view.phase === 'paused' ? { ...view, phase: 'cancelled', level: 0 } : view;
    case 'processing-cancelled':
      return view.phase === 'processing' ? { ...view, phase: 'cancelled', chainStep: null } : view;
    case 'chain-step': {
      const step = Number(payload?.step);
      if (view.phase !== 'processing' || !Number.isInteger(step) || step < 1) return view;
      const name = typeof payload?.action_name === 'string' ? payload.action_name : '';
      return { ...view, chainStep: { step, name } };
    }
    default:
      return view;
  }
}

/** The heights (0 … 1) of the meter's bars for a level: the middle bars reach highest. */
export function meterBars(value: number, count = 5): number[] {
  const shape = [0.55, 0.8, 1, 0.8, 0.55];
  return Array.from({ length: count }, (_, i) => Math.max(0.18, Math.min(1, value * 1.6 * (shape[i] ?? 0.7))));
}
