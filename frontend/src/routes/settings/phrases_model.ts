// The retry and strip phrase stores as their commands answer them, and the History flag button's rules.

export interface PhraseData {
  version?: number;
  language?: string;
  share_enabled?: boolean;
  max_response_length?: number | null;
  phrases?: { phrase: string; added?: string }[];
}

/** The phrases of a reply, newest first (the store keeps them oldest first). */
export function phraseList(data: PhraseData | null | undefined): { phrase: string; added?: string }[] {
  const list = Array.isArray(data?.phrases) ? data!.phrases! : [];
  return list.filter((p) => typeof p?.phrase === 'string').slice().reverse();
}

/** A history entry of a speech-to-text run: the ones whose answer can be flagged as a provider's stock phrase. */
export function isSpeechEntry(entry: Record<string, unknown>): boolean {
  if (entry.entry_type === 'clipboard' || entry.status === 'error') return false;
  return (
    typeof entry.rerun_stt_connection_id === 'string' ||
    typeof entry.audio_mode === 'string' ||
    typeof entry.stt_note === 'string'
  );
}

/** The phrase a flag proposes: the answer trimmed and in lower case, as the store keeps it. */
export function flagPhrase(text: string): string {
  return text.trim().toLocaleLowerCase();
}
