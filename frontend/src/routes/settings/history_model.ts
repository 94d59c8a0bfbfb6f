// History entries as get_history answers them.

export interface HistoryEntry {
  id: string;
  action_id: string;
  action_name: string;
  /** Seconds since the epoch. */
  timestamp: number;
  duration: number;
  input_preview: string;
  output_preview: string;
  input_full?: string;
  output_full?: string;
  model_id?: string;
  connection_name?: string;
  status: 'success' | 'error' | 'cancelled' | 'pending' | 'success (chain step)';
  entry_type?: string;
  total_tokens?: number;
  chain_id?: string;
  chain_step_index?: number;
  media_skipped_reason?: string;
  audio_base64?: string;
  audio_mode?: 'transcribe' | 'instruct';
  image_base64?: string;
  /** The character count the kept output was cut at, when it was cut. */
  output_cut_at?: number;
  [key: string]: unknown;
}

/** The text a copy or repaste of the entry uses: the whole output when it was kept, else its preview. */
export function entryText(entry: Pick<HistoryEntry, 'output_full' | 'output_preview'>): string {
  return entry.output_full || entry.output_preview || '';
}

/**
 * The notice after copying the entry's text: a cut output says how many characters the copy holds (what the
 * History kept of it), a whole one just that it was copied.
 */
export function copiedNoticeKey(entry: Pick<HistoryEntry, 'output_full' | 'output_cut_at'>): { key: string; count?: number } {
  const cut = entry.output_cut_at;
  if (entry.output_full && typeof cut === 'number' && Number.isFinite(cut) && cut >= 0) {
    return { key: 'label.history_copied_shortened', count: cut };
  }
  return { key: 'label.clipboard_copied' };
}

/** Whether the entry is a picture that can be copied back (a clipboard capture of an image). */
export function hasImage(entry: Pick<HistoryEntry, 'image_base64'>): boolean {
  return typeof entry.image_base64 === 'string' && entry.image_base64.length > 0;
}

/** The chain badge of an entry: its step number (from 1), and whether it is the chain's last step. */
export function chainBadge(entry: Pick<HistoryEntry, 'chain_id' | 'chain_step_index' | 'status'>) {
  if (!entry.chain_id) return null;
  return { step: (entry.chain_step_index ?? 0) + 1, final: entry.status !== 'success (chain step)' };
}

/** The entry's local time of day, "14:05:09". */
export function entryTime(entry: Pick<HistoryEntry, 'timestamp'>, locale?: string): string {
  const ms = entry.timestamp > 1e12 ? entry.timestamp : entry.timestamp * 1000;
  return new Date(ms).toLocaleTimeString(locale, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

/** Whether the entry kept its recording, so it can be transcribed again (a failed transcription included). */
export function canRerunAudio(entry: Pick<HistoryEntry, 'audio_base64'>): boolean {
  return typeof entry.audio_base64 === 'string' && entry.audio_base64.length > 0;
}

/** The audio mode of a rerun: sent only when it differs from the entry's own, which the command keeps otherwise. */
export function rerunArgs(entry: Pick<HistoryEntry, 'id' | 'audio_mode'>, mode: 'transcribe' | 'instruct') {
  const own = entry.audio_mode === 'instruct' ? 'instruct' : 'transcribe';
  return mode === own ? { entryId: entry.id } : { entryId: entry.id, audioMode: mode };
}
