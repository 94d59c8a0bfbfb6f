// The result pop-up's logic apart from its markup: the auto-close timer as the page shows and holds it,
// and the token line.

export interface TimerView {
  /** The pop-up closes by itself (a duration above 0) and has time left. */
  active: boolean;
  /** Whole seconds left, rounded up. */
  remaining: number;
  /** The share of the duration left, 1 → 0 (the bar). */
  fraction: number;
  /** Stopped by the pause button. */
  paused: boolean;
}

export interface TimerDeps {
  onChange: (view: TimerView) => void;
  /** The time ran out after the page took the timer over: the page closes the pop-up. */
  onExpired: () => void;
  /** Voids the native auto-close (cancel_result_overlay_timer). */
  cancelNativeTimer: () => Promise<void>;
  now?: () => number;
  tickMs?: number;
}

/**
 * The auto-close countdown. While nobody touches the pop-up the native side closes it when the duration ends
 * and the page only shows the time. Hovering holds the time and the pause button stops it: the first of them
 * voids the native timer, and from then on the page closes the pop-up itself when the time is up.
 */
export class ResultTimer {
  private total = 0;
  private left = 0;
  private last = 0;
  private hovered = false;
  private paused = false;
  private owned = false;
  private active = false;
  private interval: ReturnType<typeof setInterval> | undefined;
  private readonly now: () => number;

  constructor(private readonly deps: TimerDeps) {
    this.now = deps.now ?? (() => performance.now());
  }

  start(durationSecs: number): void {
    this.stop();
    this.total = Math.max(0, Math.floor(durationSecs)) * 1000;
    this.left = this.total;
    this.paused = false;
    this.owned = false;
    this.active = this.total > 0;
    this.last = this.now();
    if (this.active) this.interval = setInterval(() => this.tick(), this.deps.tickMs ?? 200);
    this.publish();
  }

  stop(): void {
    if (this.interval !== undefined) clearInterval(this.interval);
    this.interval = undefined;
    this.active = false;
  }

  /** The pointer entered (true) or left (false) the pop-up. */
  hold(on: boolean): void {
    this.tick();
    this.hovered = on;
    if (on) this.takeOver();
    this.publish();
  }

  togglePause(): void {
    this.tick();
    this.paused = !this.paused;
    this.takeOver();
    this.publish();
  }

  private takeOver(): void {
    if (!this.active || this.owned) return;
    this.owned = true;
    this.deps.cancelNativeTimer().catch(() => {});
  }

  tick(): void {
    if (!this.active) return;
    const now = this.now();
    if (!this.hovered && !this.paused) this.left -= now - this.last;
    this.last = now;
    if (this.left <= 0) {
      this.left = 0;
      const owned = this.owned;
      this.stop();
      this.publish();
      if (owned) this.deps.onExpired();
      return;
    }
    this.publish();
  }

  private publish(): void {
    this.deps.onChange({
      active: this.active,
      remaining: Math.ceil(this.left / 1000),
      fraction: this.total > 0 ? this.left / this.total : 0,
      paused: this.paused,
    });
  }
}

function count(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : null;
}

/** The parts of the token line from a show payload, "12 + 30 = 42 tok" and "1.4 s"; parts the run did not
 * report are left out. A number and its unit are joined by a no-break space, so no line ever parts them. */
export function tokenParts(payload: Record<string, unknown>): string[] {
  const parts: string[] = [];
  const unit = String(payload.token_unit_label ?? 'tok');
  const prompt = count(payload.prompt_tokens);
  const completion = count(payload.completion_tokens);
  const total = count(payload.total_tokens);
  if (prompt !== null && completion !== null) parts.push(`${prompt} + ${completion} = ${total ?? prompt + completion}\u00a0${unit}`);
  else if (total !== null) parts.push(`${total}\u00a0${unit}`);
  const secs = count(payload.response_duration_secs);
  if (secs !== null) parts.push(`${secs.toFixed(1)}\u00a0${String(payload.seconds_label ?? 's')}`);
  return parts;
}

/** "12 + 30 = 42 tok · 1.4 s": the token line as one text. */
export function tokenLine(payload: Record<string, unknown>): string {
  return tokenParts(payload).join(' · ');
}
