// The actions as the pages work with them: categories, ordering, the wizard's steps and the record it creates.

export type ActionMode = 'ai_transform' | 'local_transform' | 'static_text_paste' | 'save_to_file' | 'audio_generation';
export type ExecutionMode = 'paste' | 'paste_clipboard' | 'clipboard' | 'overlay';
export type PasteTriggerMode = 'immediate' | 'wait_for_enter' | 'wait_for_click' | 'wait_for_hotkey';
export type OverlayMode = 'button' | 'always' | 'hotkey_only';
export type OverlayPosition = 'cursor' | 'upper_left' | 'upper_right' | 'lower_left' | 'lower_right';

/** An action record as get_actions answers it; the pages send it back whole, with their changes. */
export interface ActionRecord {
  id: string;
  kind: 'custom' | 'user';
  mode: ActionMode;
  name: string;
  description: string;
  enabled: boolean;
  sequence: number;
  hidden: boolean;
  direct_hotkey?: string;
  direct_hotkey_double_tap: boolean;
  mouse_trigger?: string;
  hotkey_execution_mode: ExecutionMode;
  auto_copy_before: boolean;
  auto_enter: boolean;
  paste_trigger_mode?: PasteTriggerMode;
  capability_requirements: { capability: string; min_sequence: number }[];
  prompt_text?: string;
  llm_connection_id?: string;
  stt_connection_id?: string;
  vision_connection_id?: string;
  audio_gen_connection_id?: string;
  local_transform_config?: { type: 'regex' | 'markdown' | 'json'; pattern: string; replacement: string };
  save_file_config?: Record<string, unknown>;
  audio_gen_config?: Record<string, unknown>;
  chained_action_id?: string;
  overlay_mode?: OverlayMode;
  overlay_position: OverlayPosition;
  overlay_duration_secs: number;
  overlay_display_type?: string;
  overlay_timer_style?: string;
  [key: string]: unknown;
}

export type Translate = (key: string, params?: Record<string, string | number>) => string;

export type ActionCategory = 'ai' | 'text' | 'transform' | 'save' | 'stt';
export const ACTION_CATEGORIES: readonly ActionCategory[] = ['ai', 'text', 'transform', 'save', 'stt'];
export const CATEGORY_LABEL_KEYS: Record<ActionCategory, string> = {
  ai: 'label.action_category_ai',
  text: 'label.action_category_text',
  transform: 'label.action_category_transform',
  save: 'label.action_category_save',
  stt: 'label.action_category_stt',
};

/** Which tab an action is listed under: speech input and audio generation are "Speech", the rest by mode. */
export function actionCategory(action: Pick<ActionRecord, 'mode' | 'capability_requirements'>): ActionCategory {
  if (action.mode === 'audio_generation') return 'stt';
  if (action.capability_requirements?.some((r) => r.capability === 'stt')) return 'stt';
  switch (action.mode) {
    case 'local_transform':
      return 'transform';
    case 'static_text_paste':
      return 'text';
    case 'save_to_file':
      return 'save';
    default:
      return 'ai';
  }
}

/** Actions in catalog order (by sequence, then as listed). */
export function sortedActions<T extends Pick<ActionRecord, 'sequence'>>(actions: readonly T[]): T[] {
  return actions
    .map((action, index) => ({ action, index }))
    .sort((a, b) => (a.action.sequence ?? 0) - (b.action.sequence ?? 0) || a.index - b.index)
    .map((entry) => entry.action);
}

/**
 * The actions of one category in catalog order. On the panel only what can run there is listed: enabled and
 * not hidden.
 */
export function actionsInCategory(
  actions: readonly ActionRecord[],
  category: ActionCategory,
  options: { panel?: boolean } = {},
): ActionRecord[] {
  return sortedActions(actions).filter(
    (a) => actionCategory(a) === category && (!options.panel || (a.enabled && !a.hidden)),
  );
}

/** The categories that hold at least one of the actions, in tab order. */
export function categoriesWithActions(actions: readonly ActionRecord[], options: { panel?: boolean } = {}) {
  return ACTION_CATEGORIES.filter((c) => actionsInCategory(actions, c, options).length > 0);
}

/**
 * The catalog order after moving one action up or down past its neighbour within its category; the ids of
 * every action, for reorder_actions. null when it cannot move further.
 */
export function moveWithinCategory(actions: readonly ActionRecord[], id: string, direction: -1 | 1): string[] | null {
  const order = sortedActions(actions);
  const index = order.findIndex((a) => a.id === id);
  if (index < 0) return null;
  const category = actionCategory(order[index]);
  let other = index + direction;
  while (other >= 0 && other < order.length && actionCategory(order[other]) !== category) other += direction;
  if (other < 0 || other >= order.length) return null;
  const ids = order.map((a) => a.id);
  [ids[index], ids[other]] = [ids[other], ids[index]];
  return ids;
}

const NAME_MAX_CHARS = 40;

/** The first line of a text, without leading and trailing blanks, cut to 40 characters. */
export function nameFromText(text: string): string {
  const line = text.split(/\r?\n/).find((l) => l.trim() !== '') ?? '';
  return Array.from(line.trim()).slice(0, NAME_MAX_CHARS).join('');
}

// ---------------------------------------------------------------------------------------------------------------
// The wizard.

export type WizardType = 'ai' | 'text' | 'transform' | 'dictation' | 'audio';
export type WizardStep = 'type' | 'define' | 'result' | 'timing' | 'advanced' | 'overlay' | 'chain' | 'summary';

export interface RegexTemplate {
  key: string;
  pattern: string;
  replacement: string;
}

/** The regular-expression templates of the transform step, in menu order (the label key names the action). */
export const REGEX_TEMPLATES: readonly RegexTemplate[] = [
  { key: 'remove_empty', pattern: '^\\s*\\n', replacement: '' },
  { key: 'trim_whitespace', pattern: '^[ \\t]+|[ \\t]+$', replacement: '' },
  { key: 'remove_html', pattern: '<[^>]+>', replacement: '' },
  { key: 'remove_line_numbers', pattern: '^\\d+[.)][ \\t]*', replacement: '' },
  { key: 'remove_urls', pattern: 'https?://\\S+', replacement: '' },
  { key: 'tabs_to_spaces', pattern: '\\t', replacement: '    ' },
  { key: 'comma_to_newline', pattern: ', ', replacement: '\\n' },
  { key: 'newline_to_comma', pattern: '\\r?\\n', replacement: ', ' },
  { key: 'collapse_spaces', pattern: ' {2,}', replacement: ' ' },
  { key: 'smart_double_quotes', pattern: '[“”]', replacement: '"' },
  { key: 'smart_single_quotes', pattern: '[‘’]', replacement: "'" },
  { key: 'strip_md_links', pattern: '\\[([^\\]]+)\\]\\([^)]+\\)', replacement: '$1' },
  { key: 'mask_emails', pattern: '\\b(\\w)[\\w.+-]*(@[\\w-]+(?:\\.[\\w-]+)+)', replacement: '$1***$2' },
];

/** The AI templates of the definition step, in button order. */
export const AI_TEMPLATES: readonly string[] = [
  'translate', 'grammar', 'summarize', 'rewrite', 'formalize', 'simplify', 'bullet_points', 'email_reply',
  'explain', 'shorten', 'expand', 'friendly',
];

export interface WizardState {
  type: WizardType | null;
  name: string;
  description: string;
  prompt: string;
  text: string;
  pattern: string;
  replacement: string;
  /** The regex template last chosen, for the name default. */
  templateKey: string | null;
  executionMode: ExecutionMode;
  pasteTrigger: PasteTriggerMode;
  autoCopy: boolean;
  autoEnter: boolean;
  hidden: boolean;
  hotkey: string | null;
  doubleTap: boolean;
  overlayMode: OverlayMode;
  overlayPosition: OverlayPosition;
  overlayDuration: number;
  chainedActionId: string | null;
  connectionId: string | null;
  /** Dictation: how the recording is used, its speech-to-text settings and connection. */
  audioMode: 'transcribe' | 'instruct';
  stt: Record<string, unknown>;
  sttConnectionId: string | null;
  /** Audio: the speech settings (with their generation type) and the speech connection. */
  audio: Record<string, unknown>;
  audioConnectionId: string | null;
}

/** The generation types of audio actions, in menu order; the last two take audio rather than text. */
export const AUDIO_TYPES = ['text_to_speech', 'sound_effects', 'voice_changer', 'audio_isolation'] as const;

/** The connection capability an audio generation type needs. */
export function audioCapability(generationType: unknown): 'tts' | 'sts' {
  return generationType === 'voice_changer' || generationType === 'audio_isolation' ? 'sts' : 'tts';
}

/** A fresh wizard with the recommended choices preselected. */
export function newWizardState(): WizardState {
  return {
    type: null,
    name: '',
    description: '',
    prompt: '',
    text: '',
    pattern: '',
    replacement: '',
    templateKey: null,
    executionMode: 'paste',
    pasteTrigger: 'immediate',
    autoCopy: true,
    autoEnter: false,
    hidden: false,
    hotkey: null,
    doubleTap: false,
    overlayMode: 'button',
    overlayPosition: 'cursor',
    overlayDuration: 5,
    chainedActionId: null,
    connectionId: null,
    audioMode: 'transcribe',
    stt: {},
    sttConnectionId: null,
    audio: { generation_type: 'text_to_speech' },
    audioConnectionId: null,
  };
}

/**
 * The steps the wizard walks for the current choices: the paste timing only for the paste modes; an audio action
 * makes files, so it has no result, timing or overlay steps; a dictation cannot take part in a chain.
 */
export function wizardSteps(state: Pick<WizardState, 'executionMode'> & Partial<Pick<WizardState, 'type'>>): WizardStep[] {
  if (state.type === 'audio') return ['type', 'define', 'advanced', 'summary'];
  const steps: WizardStep[] = ['type', 'define', 'result'];
  if (state.executionMode === 'paste' || state.executionMode === 'paste_clipboard') steps.push('timing');
  steps.push('advanced', 'overlay');
  if (state.type !== 'dictation') steps.push('chain');
  steps.push('summary');
  return steps;
}

/** Whether the step's answers let the wizard go on. */
export function stepComplete(state: WizardState, step: WizardStep): boolean {
  switch (step) {
    case 'type':
      return state.type !== null;
    case 'define':
      if (state.type === 'ai') return state.name.trim() !== '' && state.prompt.trim() !== '';
      if (state.type === 'text') return state.text.trim() !== '';
      if (state.type === 'transform') return state.pattern !== '';
      if (state.type === 'dictation')
        return state.name.trim() !== '' && (state.audioMode === 'transcribe' || state.prompt.trim() !== '');
      if (state.type === 'audio') return state.name.trim() !== '';
      return false;
    case 'overlay':
      return Number.isInteger(state.overlayDuration) && state.overlayDuration >= 0;
    default:
      return true;
  }
}

/** The name the action gets: the typed one, else one made from the text, the template or the pattern. */
export function wizardActionName(state: WizardState, t: Translate): string {
  const typed = state.name.trim();
  if (typed) return typed;
  if (state.type === 'text') return nameFromText(state.text);
  if (state.type === 'transform') {
    if (state.templateKey) return nameFromText(t(`aw.regex_template_${state.templateKey}`));
    return nameFromText(state.pattern);
  }
  return '';
}

function wizardDescription(state: WizardState, t: Translate): string {
  const typed = state.description.trim();
  if (typed) return typed;
  if (state.type === 'text') return t('aw.text_paste_default_desc');
  if (state.type === 'transform') return state.templateKey ? t(`aw.regex_template_${state.templateKey}_desc`) : '';
  return '';
}

/** A version-4 UUID text (the id of a new action). */
export function newActionId(random: () => string = () => crypto.randomUUID()): string {
  return random();
}

/** The record create_action receives for the wizard's answers. */
export function buildWizardAction(state: WizardState, t: Translate, id: string, sequence: number): ActionRecord {
  if (state.type === 'audio') return buildWizardAudioAction(state, id, sequence);
  const mode: ActionMode =
    state.type === 'text' ? 'static_text_paste' : state.type === 'transform' ? 'local_transform' : 'ai_transform';
  const dictation = state.type === 'dictation';
  const pastes = state.executionMode === 'paste' || state.executionMode === 'paste_clipboard';
  const action: ActionRecord = {
    id,
    kind: 'user',
    mode,
    name: wizardActionName(state, t),
    description: wizardDescription(state, t),
    enabled: true,
    sequence,
    hidden: state.hidden,
    direct_hotkey_double_tap: state.hotkey ? state.doubleTap : false,
    hotkey_execution_mode: state.executionMode,
    auto_copy_before: state.autoCopy,
    auto_enter: pastes && state.autoEnter,
    capability_requirements: dictation
      ? [{ capability: 'stt', min_sequence: 0 }]
      : mode === 'ai_transform'
        ? [{ capability: 'llm', min_sequence: 0 }]
        : [],
    overlay_mode: state.overlayMode,
    overlay_position: state.overlayPosition,
    overlay_duration_secs: state.overlayDuration,
  };
  if (state.hotkey) action.direct_hotkey = state.hotkey;
  if (pastes && state.pasteTrigger !== 'immediate') action.paste_trigger_mode = state.pasteTrigger;
  if (dictation) {
    action.stt_config = { ...state.stt };
    action.audio_mode = state.audioMode;
    if (state.audioMode === 'instruct') action.prompt_text = state.prompt;
    if (state.sttConnectionId) action.stt_connection_id = state.sttConnectionId;
  } else if (mode === 'ai_transform') {
    action.prompt_text = state.prompt;
    if (state.connectionId) action.llm_connection_id = state.connectionId;
  } else if (mode === 'static_text_paste') {
    action.prompt_text = state.text;
  } else {
    action.local_transform_config = { type: 'regex', pattern: state.pattern, replacement: state.replacement };
  }
  if (state.chainedActionId) action.chained_action_id = state.chainedActionId;
  return action;
}

/**
 * An audio action: its speech settings and connection; the text to speak comes from the selection (copied first)
 * or, for the voice changer and audio isolation, a recording or file.
 */
function buildWizardAudioAction(state: WizardState, id: string, sequence: number): ActionRecord {
  const generationType = String(state.audio.generation_type ?? 'text_to_speech');
  const fromText = audioCapability(generationType) === 'tts';
  const action: ActionRecord = {
    id,
    kind: 'user',
    mode: 'audio_generation',
    name: state.name.trim(),
    description: state.description.trim(),
    enabled: true,
    sequence,
    hidden: state.hidden,
    direct_hotkey_double_tap: state.hotkey ? state.doubleTap : false,
    hotkey_execution_mode: 'overlay',
    auto_copy_before: fromText && state.autoCopy,
    auto_enter: false,
    capability_requirements: [{ capability: audioCapability(generationType), min_sequence: 0 }],
    overlay_position: 'cursor',
    overlay_duration_secs: 5,
    audio_gen_config: { ...state.audio, generation_type: generationType },
  };
  if (state.hotkey) action.direct_hotkey = state.hotkey;
  if (state.audioConnectionId) action.audio_gen_connection_id = state.audioConnectionId;
  return action;
}

/** The sequence number after every existing action's. */
export function nextSequence(actions: readonly Pick<ActionRecord, 'sequence'>[]): number {
  return actions.reduce((max, a) => Math.max(max, a.sequence ?? 0), 0) + 1;
}

// ---------------------------------------------------------------------------------------------------------------
// The card editor.

export type CardTab = 'trigger' | 'content' | 'overlay' | 'file_output' | 'connections';
export const CARD_TAB_LABEL_KEYS: Record<CardTab, string> = {
  trigger: 'tab.trigger',
  content: 'tab.content',
  overlay: 'tab.overlay',
  file_output: 'tab.file_output',
  connections: 'tab.connections',
};

/** The sub-tabs an action's card shows: the overlay for what yields text, file output where a file is made. */
export function cardTabs(action: Pick<ActionRecord, 'mode'>): CardTab[] {
  const tabs: CardTab[] = ['trigger', 'content'];
  if (action.mode !== 'save_to_file') tabs.push('overlay');
  if (action.mode === 'save_to_file' || action.mode === 'audio_generation') tabs.push('file_output');
  if (action.mode === 'ai_transform' || action.mode === 'audio_generation') tabs.push('connections');
  return tabs;
}

/** A copy of an action with optional members set to a value or removed (undefined, null or ""). */
export function withField(action: ActionRecord, key: string, value: unknown): ActionRecord {
  const next: ActionRecord = { ...action };
  if (value === undefined || value === null || value === '') delete next[key];
  else next[key] = value;
  return next;
}

/** The actions another one may chain to: not itself, not a recording action, not already a follower. */
export function chainTargets(actions: readonly ActionRecord[], self: string | null): ActionRecord[] {
  const followedByOthers = new Set(
    actions.filter((a) => a.id !== self && a.chained_action_id).map((a) => a.chained_action_id as string),
  );
  return sortedActions(actions).filter(
    (a) =>
      a.id !== self &&
      !a.capability_requirements?.some((r) => r.capability === 'stt') &&
      !followedByOthers.has(a.id),
  );
}
