// The prompt-library overlay's data: the four kinds of prompts as one list, what the settings let it show,
// the search, what a pick does, and the entry list update_prompt_library takes after an edit.
import type { ExecutionMode } from '../actions/action_model';
import type { QuickPrompt } from '../panel/panel_model';

export type PlCategory = 'quick' | 'action' | 'user' | 'connection';

/** One entry of get_prompt_library. */
export interface PromptLibraryEntry {
  id: string;
  category: PlCategory;
  label: string;
  prompt_text: string;
  is_default: boolean;
  metadata: unknown;
}

/** One row of the overlay: a quick prompt or a library entry. */
export interface PlItem {
  key: string;
  category: PlCategory;
  label: string;
  text: string;
  quick?: QuickPrompt;
  entry?: PromptLibraryEntry;
}

export const PL_CATEGORIES: readonly PlCategory[] = ['quick', 'action', 'user', 'connection'];

export const PL_CATEGORY_LABEL_KEYS: Record<PlCategory, string> = {
  quick: 'label.pl_quick_prompts',
  action: 'label.pl_action_prompts',
  user: 'label.pl_user_prompts',
  connection: 'label.pl_connection_prompts',
};

const SHOW_KEYS: Record<PlCategory, string> = {
  quick: 'prompt_library_show_quick_prompts',
  action: 'prompt_library_show_action_prompts',
  user: 'prompt_library_show_user_prompts',
  connection: 'prompt_library_show_connection_prompts',
};
const SHOW_DEFAULTS: Record<PlCategory, boolean> = { quick: false, action: true, user: true, connection: false };

/** The categories the settings let the overlay show, in their fixed order. "My Prompts" always shows. */
export function visibleCategories(settings: Record<string, unknown> | null | undefined): PlCategory[] {
  return PL_CATEGORIES.filter((c) => {
    if (c === 'user') return true;
    const value = settings?.[SHOW_KEYS[c]];
    return typeof value === 'boolean' ? value : SHOW_DEFAULTS[c];
  });
}

// The settings that show each kind of quick prompt. Audio prompts need an audio file: they show only while the
// clipboard holds one.
const QUICK_CONTENT_SHOWN: Record<string, string> = {
  text_general: 'show_qp_text_general',
  text_language: 'show_qp_text_language',
  image: 'show_qp_image',
  audio: 'show_qp_audio',
};

/**
 * Every row: the enabled quick prompts the settings show, then the library in its own order. `clipboardKind`
 * is the content type of the clipboard preview; the audio prompts show only for "audio".
 */
export function buildItems(
  quick: QuickPrompt[],
  library: PromptLibraryEntry[],
  settings?: Record<string, unknown> | null,
  clipboardKind?: string,
): PlItem[] {
  const items: PlItem[] = [];
  for (const q of quick) {
    const key = QUICK_CONTENT_SHOWN[q.for_content_type];
    if (!q.enabled || !key || settings?.[key] === false) continue;
    if (q.for_content_type === 'audio' && clipboardKind !== 'audio') continue;
    items.push({ key: `quick:${q.id}`, category: 'quick', label: q.label, text: q.prompt_text, quick: q });
  }
  for (const e of library) {
    if (e.category === 'quick') continue;
    items.push({ key: `${e.category}:${e.id}`, category: e.category, label: e.label, text: e.prompt_text, entry: e });
  }
  return items;
}

/** The rows of one category that match the search in their name or text (any case); all rows of it without one. */
export function filterItems(items: PlItem[], category: PlCategory, query: string): PlItem[] {
  const q = query.trim().toLocaleLowerCase();
  return items.filter(
    (i) =>
      i.category === category &&
      (!q || i.label.toLocaleLowerCase().includes(q) || i.text.toLocaleLowerCase().includes(q)),
  );
}

/** What a pick does. */
export type PickOutcome =
  | { kind: 'copy'; text: string }
  | { kind: 'run_quick'; label: string; prompt: string; mode: ExecutionMode }
  | { kind: 'run_action'; actionId: string };

/**
 * A quick prompt does its left-click action on a primary pick and its right-click action on a secondary one
 * ("fill" has no prompt bar here: it copies the prompt); an action runs as its hotkey would; "Run" on a user
 * prompt runs it on the selection and pastes; every other pick copies the prompt text.
 */
export function pickOutcome(item: PlItem, how: 'primary' | 'secondary' | 'run'): PickOutcome {
  if (item.quick) {
    const action = how === 'secondary' ? item.quick.right_action : item.quick.left_action;
    if (action === 'execute_copy' || action === 'execute_paste')
      return { kind: 'run_quick', label: item.label, prompt: item.text, mode: action === 'execute_copy' ? 'clipboard' : 'paste' };
    return { kind: 'copy', text: item.text };
  }
  if (item.category === 'action' && item.entry && how !== 'secondary') return { kind: 'run_action', actionId: item.entry.id };
  if (item.category === 'user' && how === 'run') return { kind: 'run_quick', label: item.label, prompt: item.text, mode: 'paste' };
  return { kind: 'copy', text: item.text };
}

/** The arguments of execute_audio_quick_prompt for a run of this row on the audio file of the clipboard. */
export function audioQuickPromptArgs(item: PlItem, outcome: { label: string; prompt: string; mode: ExecutionMode }) {
  return {
    quickPromptId: item.quick?.id ?? item.entry?.id ?? '',
    promptText: outcome.prompt,
    label: outcome.label,
    executionMode: outcome.mode,
  };
}

/** A user prompt as the editor holds it. */
export interface UserPromptDraft {
  id: string;
  label: string;
  prompt_text: string;
  is_default: boolean;
}

/** A fresh id for a new user prompt. */
export function newUserPromptId(now = Date.now(), random = Math.random()): string {
  return `up-${now.toString(36)}-${Math.floor(random * 36 ** 4).toString(36)}`;
}

/**
 * The entries update_prompt_library takes: the user prompts with one replaced (or added at the end when new),
 * or removed when `draft` is null; other categories are left out (the command ignores them).
 */
export function userEntriesAfter(
  library: PromptLibraryEntry[],
  id: string,
  draft: UserPromptDraft | null,
): PromptLibraryEntry[] {
  const users = library.filter((e) => e.category === 'user');
  const out: PromptLibraryEntry[] = [];
  let replaced = false;
  for (const e of users) {
    if (e.id !== id) {
      out.push(e);
    } else if (draft) {
      out.push({ ...e, label: draft.label, prompt_text: draft.prompt_text, is_default: draft.is_default });
      replaced = true;
    } else {
      replaced = true;
    }
  }
  if (!replaced && draft)
    out.push({ id: draft.id, category: 'user', label: draft.label, prompt_text: draft.prompt_text, is_default: draft.is_default, metadata: {} });
  return out;
}
