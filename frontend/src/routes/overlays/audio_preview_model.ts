// The audio-preview page's model: the shown session's takes with the user's keep marks, the takes added by a
// regeneration, and what Apply sends.

export interface PreviewTakeRow {
  index: number;
  file_name: string;
  keep: boolean;
}

export interface PreviewSession {
  session_id: string;
  action_name: string;
  output_format: string;
  generation_type: string;
  auto_play: boolean;
  takes: PreviewTakeRow[];
}

/** The session of an "audio-preview-show" payload; every take starts kept. */
export function sessionFromShow(payload: any): PreviewSession {
  const takes = Array.isArray(payload?.takes) ? payload.takes : [];
  return {
    session_id: String(payload?.session_id ?? ''),
    action_name: String(payload?.action_name ?? ''),
    output_format: String(payload?.output_format ?? ''),
    generation_type: String(payload?.generation_type ?? ''),
    auto_play: payload?.auto_play === true,
    takes: takes.map((t: any) => ({ index: Number(t?.index), file_name: String(t?.file_name ?? ''), keep: true })),
  };
}

/** Adds a regenerated take of this session ("audio-preview-take-ready"); other sessions' takes are ignored. */
export function withReadyTake(session: PreviewSession | null, payload: any): PreviewSession | null {
  if (!session || String(payload?.session_id ?? '') !== session.session_id) return session;
  const index = Number(payload?.take?.index);
  if (!Number.isFinite(index) || session.takes.some((t) => t.index === index)) return session;
  return { ...session, takes: [...session.takes, { index, file_name: String(payload?.take?.file_name ?? ''), keep: true }] };
}

/** The take numbers Apply discards. */
export function discardIndices(session: PreviewSession): number[] {
  return session.takes.filter((t) => !t.keep).map((t) => t.index);
}

/** The MIME type of a take's bytes: WAV for pcm_ and wav_ formats and for audio isolation, else MP3. */
export function takeMimeType(session: PreviewSession): string {
  const f = session.output_format;
  if (session.generation_type === 'audio_isolation' || f.startsWith('pcm_') || f.startsWith('wav_')) return 'audio/wav';
  return 'audio/mpeg';
}
