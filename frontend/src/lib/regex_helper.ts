// The helper chat that writes a regular expression for an action.
//
// The editor that opens it (an action card or the wizard's regex step) creates a conversation with the
// context "regex_wizard", which gives it the built-in regex prompt, opens the chat overlay on it with the
// greeting as its first message, and registers itself as the target of that conversation. The chat overlay
// shows "Apply to action" under an answer that holds a pattern block; pressing it sends the pattern and the
// replacement to the main window ("regex-helper-apply"), whose listener fills the target's fields and answers
// "regex-helper-applied" with whether a target was still open.
import { emit, invoke, listen, type Unlisten } from './ipc';
import { t } from './i18n.svelte';
import { settings } from './settings.svelte';

export const APPLY_EVENT = 'regex-helper-apply';
export const APPLIED_EVENT = 'regex-helper-applied';
/** How long the chat waits for the main window's answer before it counts the apply as failed. */
export const APPLY_ANSWER_LIMIT_MS = 5000;

export interface RegexAnswer {
  pattern: string;
  replacement: string;
}

export type ApplyTarget = (answer: RegexAnswer) => void;

// The fenced block that follows a bold label: "**Label:**", optional blanks and line ends, then ```…```.
function fencedAfter(text: string, label: string): string | null {
  const at = text.indexOf(`**${label}:**`);
  if (at < 0) return null;
  const rest = text.slice(at + label.length + 5);
  const open = /^[ \t]*\r?\n?[ \t]*```[^\n]*\n/.exec(rest);
  if (!open) return null;
  const body = rest.slice(open[0].length);
  // An empty block closes on its first line.
  if (body.startsWith('```')) return '';
  const close = body.search(/\r?\n```/);
  if (close < 0) return null;
  return body.slice(0, close);
}

/** The pattern and replacement of a helper answer, or null when it has no pattern block. A missing
 * replacement block counts as an empty replacement. */
export function parseRegexAnswer(text: string): RegexAnswer | null {
  const pattern = fencedAfter(text, 'Pattern');
  if (pattern === null || pattern === '') return null;
  return { pattern, replacement: fencedAfter(text, 'Replacement') ?? '' };
}

// ------------------------------------------------------------------ main window side

const targets = new Map<string, ApplyTarget>();

/** Makes `apply` the target of the helper conversation; the returned function removes it again. */
export function registerApplyTarget(conversationId: string, apply: ApplyTarget): () => void {
  targets.set(conversationId, apply);
  return () => {
    if (targets.get(conversationId) === apply) targets.delete(conversationId);
  };
}

/** The main window's listener: applies an answer to the editor that opened its conversation, and tells the
 * chat whether one was still open. */
export function listenForHelperAnswers(): Promise<Unlisten> {
  return listen(APPLY_EVENT, (payload: any) => {
    const conversationId = typeof payload?.conversationId === 'string' ? payload.conversationId : '';
    const target = targets.get(conversationId);
    const valid = typeof payload?.pattern === 'string' && typeof payload?.replacement === 'string';
    if (target && valid) target({ pattern: payload.pattern, replacement: payload.replacement });
    emit(APPLIED_EVENT, { conversationId, applied: Boolean(target && valid) });
  });
}

/** Opens the helper chat for an editor: a new conversation with the regex prompt, shown with the greeting
 * sent as its first message. The conversation's id is registered with `apply` as its target; the returned
 * function unregisters it. */
export async function openRegexHelper(apply: ApplyTarget): Promise<() => void> {
  const s = settings();
  const connectionId = s?.chat_llm_connection_id || s?.routing_defaults?.default_llm_connection_id || '';
  const created: { id: string } = await invoke('create_chat_conversation', { connectionId, context: 'regex_wizard' });
  const unregister = registerApplyTarget(created.id, apply);
  try {
    await invoke('show_chat_overlay', { conversationId: created.id, autoMessage: t('chat.wizard_greeting') });
  } catch (error) {
    unregister();
    throw error;
  }
  return unregister;
}

// ------------------------------------------------------------------ chat side

/** Sends an answer to the editor that opened the conversation; true when it was applied. */
export async function applyRegexAnswer(conversationId: string, answer: RegexAnswer): Promise<boolean> {
  let finish: (applied: boolean) => void = () => {};
  const outcome = new Promise<boolean>((resolve) => (finish = resolve));
  const unlisten = await listen(APPLIED_EVENT, (payload: any) => {
    if (payload?.conversationId === conversationId) finish(Boolean(payload.applied));
  });
  const limit = setTimeout(() => finish(false), APPLY_ANSWER_LIMIT_MS);
  try {
    emit(APPLY_EVENT, { conversationId, ...answer });
    return await outcome;
  } finally {
    clearTimeout(limit);
    unlisten();
  }
}
