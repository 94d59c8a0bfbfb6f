// What the compact panel shows and sends: the clipboard preview, quick prompts, the instruction's runs.
import type { ExecutionMode } from '../actions/action_model';

export type ClipboardMode = 'include' | 'include_swapped' | 'merge' | 'merge_swapped' | 'exclude' | 'forward';
export const CLIPBOARD_MODES: readonly ClipboardMode[] = [
  'include',
  'include_swapped',
  'merge',
  'merge_swapped',
  'exclude',
  'forward',
];

export const EXECUTION_MODES: readonly ExecutionMode[] = ['paste', 'paste_clipboard', 'clipboard', 'overlay'];
export const EXECUTION_LABEL_KEYS: Record<ExecutionMode, string> = {
  paste: 'label.exec_mode_paste',
  paste_clipboard: 'label.exec_mode_paste_clipboard',
  clipboard: 'label.exec_mode_clipboard',
  overlay: 'label.exec_mode_overlay',
};
export const EXECUTION_TOOLTIP_KEYS: Record<ExecutionMode, string> = {
  paste: 'tooltip.execute_paste',
  paste_clipboard: 'tooltip.execute_paste_clipboard',
  clipboard: 'tooltip.execute_clipboard',
  overlay: 'tooltip.execute_overlay',
};

export type QuickPromptContentType = 'image' | 'text_language' | 'text_general' | 'audio';
export type QuickPromptAction = 'fill' | 'execute_copy' | 'execute_paste';

export interface QuickPrompt {
  id: string;
  label: string;
  description: string;
  prompt_text: string;
  is_default: boolean;
  enabled: boolean;
  for_content_type: QuickPromptContentType;
  left_action: QuickPromptAction;
  right_action: QuickPromptAction;
}

export const QP_CATEGORIES: readonly QuickPromptContentType[] = ['text_general', 'text_language', 'image', 'audio'];
export const QP_CATEGORY_LABEL_KEYS: Record<QuickPromptContentType, string> = {
  image: 'label.qp_category_image',
  text_language: 'label.qp_category_text_language',
  text_general: 'label.qp_category_text_general',
  audio: 'label.qp_category_audio',
};
const QP_SHOW_SETTING: Record<QuickPromptContentType, string> = {
  image: 'show_qp_image',
  text_language: 'show_qp_text_language',
  text_general: 'show_qp_text_general',
  audio: 'show_qp_audio',
};

/** The clipboard preview as get_clipboard_preview answers it (absent members have no key). */
export interface ClipboardPreview {
  content_type?: string;
  preview?: string;
  char_count?: number;
  full_text?: string;
}

/**
 * The quick prompts the panel offers for what the clipboard holds: enabled ones of categories the settings show.
 * An image on the clipboard offers the image prompts; text offers the text and language prompts.
 */
export function panelQuickPrompts(
  prompts: readonly QuickPrompt[],
  settings: Record<string, unknown> | null,
  contentType: string | undefined,
): QuickPrompt[] {
  const wanted: QuickPromptContentType[] =
    contentType === 'image' ? ['image'] : contentType === 'audio' ? ['audio'] : ['text_general', 'text_language'];
  return prompts.filter(
    (p) => p.enabled && wanted.includes(p.for_content_type) && settings?.[QP_SHOW_SETTING[p.for_content_type]] !== false,
  );
}

/** A quick prompt's click: the left or right button's action. */
export function quickPromptClick(prompt: QuickPrompt, button: 'left' | 'right'): QuickPromptAction {
  return button === 'left' ? prompt.left_action : prompt.right_action;
}

/** The instruction box after "enter into instructions": the prompt's text added on a line of its own. */
export function fillInstruction(current: string, promptText: string): string {
  const trimmed = current.replace(/\s+$/, '');
  return trimmed ? `${trimmed}\n${promptText}` : promptText;
}

export interface QuickPromptRequest {
  prompt_text: string;
  label?: string;
  execution_mode: ExecutionMode;
  clipboard_mode: ClipboardMode;
  user_text?: string;
  connection_id?: string;
}

/**
 * The execute_quick_prompt request of a panel run. With a quick prompt, its text instructs and the typed
 * instruction (if any) goes along as the user's text; without one the instruction is the prompt.
 */
export function quickPromptRequest(options: {
  instruction: string;
  prompt?: Pick<QuickPrompt, 'label' | 'prompt_text'>;
  executionMode: ExecutionMode;
  clipboardMode: ClipboardMode;
  connectionId?: string | null;
}): QuickPromptRequest | null {
  const instruction = options.instruction.trim();
  const request: QuickPromptRequest = {
    prompt_text: options.prompt ? options.prompt.prompt_text : instruction,
    execution_mode: options.executionMode,
    clipboard_mode: options.clipboardMode,
  };
  if (request.prompt_text.trim() === '') return null;
  if (options.prompt) {
    request.label = options.prompt.label;
    if (instruction) request.user_text = instruction;
  }
  if (options.connectionId) request.connection_id = options.connectionId;
  return request;
}

/** The execute_action request of a panel run of an action: the typed instruction replaces the clipboard text. */
export function actionRequest(instruction: string, executionMode: ExecutionMode) {
  const prompt = instruction.trim();
  return prompt ? { prompt, execution_mode: executionMode } : { execution_mode: executionMode };
}

/** The pause badge's state from get_trigger_pause_state / "pause-state-changed". */
export interface PauseState {
  manual?: boolean;
  reason?: string | null;
  app?: string | null;
  text_key?: string | null;
}

export function isPaused(state: PauseState | null): boolean {
  return !!state && (state.manual === true || (state.reason !== null && state.reason !== undefined));
}

/** The preview line: the first characters of the clipboard text on one line. */
export function previewLine(preview: ClipboardPreview | null, max = 160): string {
  const text = preview?.preview ?? preview?.full_text ?? '';
  const line = text.replace(/\s+/g, ' ').trim();
  const chars = Array.from(line);
  return chars.length > max ? `${chars.slice(0, max).join('')}…` : line;
}
