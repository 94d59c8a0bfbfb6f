// When the main page passed each step of its start, on the wall clock, so the native side can write them
// among its own start-up timing lines. Sent once, after the splash has closed.

export interface StartPhase {
  phase: string;
  /** Milliseconds since the epoch. */
  at: number;
}

const marks: StartPhase[] = [];
let sent = false;

function wallNow(): number {
  return performance.timeOrigin + performance.now();
}

export function markStartPhase(phase: string): void {
  if (!sent) marks.push({ phase, at: wallNow() });
}

/** The document's own milestones (navigation, response, parsing) and the marks so far, in time order. */
export function startPhases(): StartPhase[] {
  const out: StartPhase[] = [{ phase: 'navigation started', at: performance.timeOrigin }];
  const navigation = performance.getEntriesByType?.('navigation')[0] as PerformanceNavigationTiming | undefined;
  if (navigation) {
    const at = (offset: number) => performance.timeOrigin + offset;
    if (navigation.responseEnd > 0) out.push({ phase: 'document received', at: at(navigation.responseEnd) });
    if (navigation.domInteractive > 0) out.push({ phase: 'document parsed', at: at(navigation.domInteractive) });
  }
  return [...out, ...marks].sort((a, b) => a.at - b.at);
}

/** Hands the phases to the native side once. */
export function sendStartPhases(emit: (event: string, payload: unknown) => void): void {
  if (sent) return;
  sent = true;
  emit('startup-phases', startPhases());
}
