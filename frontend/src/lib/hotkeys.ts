// Hotkey and mouse-trigger texts as the native side stores them, and the chords a key event makes.
//
// A hotkey is "+"-separated tokens: modifiers (ctrl, shift, alt/option, cmd/command/win/meta/super) and exactly
// one key of the key table. Its canonical text lists the modifiers as <cmd>, <ctrl>, <alt>, <shift>, then the key:
// bare when it is one character ("v", "/"), else in angle brackets ("<f6>", "<page_up>").

export interface ParsedHotkey {
  key: string;
  ctrl: boolean;
  alt: boolean;
  shift: boolean;
  cmd: boolean;
}

const NAMED_KEYS = [
  'space', 'enter', 'esc', 'tab', 'backspace', 'delete', 'insert', 'home', 'end', 'page_up', 'page_down',
  'up', 'down', 'left', 'right', 'print_screen', 'pause',
];
const PUNCTUATION = ['-', '=', '[', ']', '\\', ';', "'", '`', ',', '.', '/'];

/** The 88 key names of the key table, in its order. */
export const KEY_NAMES: readonly string[] = [
  ...'abcdefghijklmnopqrstuvwxyz'.split(''),
  ...'0123456789'.split(''),
  ...Array.from({ length: 24 }, (_, i) => `f${i + 1}`),
  ...NAMED_KEYS,
  ...PUNCTUATION,
];

const KEY_SET = new Set(KEY_NAMES);
const ALIASES: Record<string, string> = {
  return: 'enter',
  escape: 'esc',
  pageup: 'page_up',
  pagedown: 'page_down',
  printscreen: 'print_screen',
};
const MODIFIER_WORDS: Record<string, keyof Omit<ParsedHotkey, 'key'>> = {
  ctrl: 'ctrl',
  shift: 'shift',
  alt: 'alt',
  option: 'alt',
  cmd: 'cmd',
  command: 'cmd',
  win: 'cmd',
  meta: 'cmd',
  super: 'cmd',
};

function unbracket(token: string): string {
  return token.length >= 2 && token.startsWith('<') && token.endsWith('>') ? token.slice(1, -1) : token;
}

/** The key table's name for a token ("<PageUp>" gives "page_up"), or null. */
export function lookupKeyName(token: string): string | null {
  let word = unbracket(token.trim()).toLowerCase();
  word = ALIASES[word] ?? word;
  return KEY_SET.has(word) ? word : null;
}

/** A hotkey text read by the native side's grammar; null when it is not a valid hotkey. */
export function parseHotkey(text: string): ParsedHotkey | null {
  const parsed: ParsedHotkey = { key: '', ctrl: false, alt: false, shift: false, cmd: false };
  for (const piece of text.split('+')) {
    const trimmed = piece.trim();
    if (trimmed === '') return null;
    const word = unbracket(trimmed).toLowerCase();
    const modifier = MODIFIER_WORDS[word];
    if (modifier) {
      parsed[modifier] = true;
      continue;
    }
    const key = lookupKeyName(word);
    if (!key || parsed.key) return null;
    parsed.key = key;
  }
  return parsed.key ? parsed : null;
}

/** The canonical text of a parsed hotkey. */
export function formatHotkey(hotkey: ParsedHotkey): string {
  const parts: string[] = [];
  if (hotkey.cmd) parts.push('<cmd>');
  if (hotkey.ctrl) parts.push('<ctrl>');
  if (hotkey.alt) parts.push('<alt>');
  if (hotkey.shift) parts.push('<shift>');
  parts.push(hotkey.key.length === 1 ? hotkey.key : `<${hotkey.key}>`);
  return parts.join('+');
}

/** The canonical text of a valid hotkey, else null. */
export function canonicalHotkey(text: string): string | null {
  const parsed = parseHotkey(text.trim());
  return parsed ? formatHotkey(parsed) : null;
}

const DISPLAY_KEYS: Record<string, string> = {
  space: 'Space', enter: 'Enter', esc: 'Esc', tab: 'Tab', backspace: 'Backspace', delete: 'Delete',
  insert: 'Insert', home: 'Home', end: 'End', page_up: 'PageUp', page_down: 'PageDown', up: '↑', down: '↓',
  left: '←', right: '→', print_screen: 'PrintScreen', pause: 'Pause',
};

/**
 * How a hotkey reads on a badge: "Ctrl+Alt+Shift+K". An invalid text is shown as it is. `keyLabels` (token →
 * the character the key types on the current layout) names a character key as the keyboard labels it.
 */
export function hotkeyLabel(text: string | null | undefined, keyLabels?: Record<string, string>): string {
  if (!text) return '';
  const parsed = parseHotkey(text);
  if (!parsed) return text;
  const parts: string[] = [];
  if (parsed.cmd) parts.push('Super');
  if (parsed.ctrl) parts.push('Ctrl');
  if (parsed.alt) parts.push('Alt');
  if (parsed.shift) parts.push('Shift');
  const key = parsed.key;
  const typed = key.length === 1 ? keyLabels?.[key] : undefined;
  parts.push(typed ? typed.toUpperCase() : (DISPLAY_KEYS[key] ?? key.toUpperCase()));
  return parts.join('+');
}

// KeyboardEvent.code of the keys whose name does not follow from the code's shape.
const CODE_KEYS: Record<string, string> = {
  Space: 'space', Enter: 'enter', NumpadEnter: 'enter', Escape: 'esc', Tab: 'tab', Backspace: 'backspace',
  Delete: 'delete', Insert: 'insert', Home: 'home', End: 'end', PageUp: 'page_up', PageDown: 'page_down',
  ArrowUp: 'up', ArrowDown: 'down', ArrowLeft: 'left', ArrowRight: 'right', PrintScreen: 'print_screen',
  Pause: 'pause', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';',
  Quote: "'", Backquote: '`', Comma: ',', Period: '.', Slash: '/',
};
const MODIFIER_CODES = new Set([
  'ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft', 'AltRight', 'MetaLeft', 'MetaRight',
  'OSLeft', 'OSRight', 'AltGraph',
]);

export interface KeyEventLike {
  code: string;
  key?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

export type ChordOutcome =
  | { kind: 'chord'; hotkey: string }
  /** Only modifiers are held so far: a hotkey needs one more key. */
  | { kind: 'modifiers_only'; held: string }
  /** A key the key table has no name for. */
  | { kind: 'unknown_key' };

/** The key table's name of a key event's physical key, or null (modifiers and unknown keys). */
export function keyNameOfCode(code: string): string | null {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^Numpad[0-9]$/.test(code)) return code.slice(6);
  if (/^F([1-9]|1[0-9]|2[0-4])$/.test(code)) return code.toLowerCase();
  return CODE_KEYS[code] ?? null;
}

/** What a key press while recording makes: a finished chord, or why it is not one yet. */
export function chordFromKeyEvent(event: KeyEventLike): ChordOutcome {
  const modifiers = { ctrl: event.ctrlKey, alt: event.altKey, shift: event.shiftKey, cmd: event.metaKey };
  if (MODIFIER_CODES.has(event.code) || ['Control', 'Shift', 'Alt', 'Meta', 'OS', 'AltGraph'].includes(event.key ?? '')) {
    if (event.code.startsWith('Control')) modifiers.ctrl = true;
    if (event.code.startsWith('Shift')) modifiers.shift = true;
    if (event.code.startsWith('Alt')) modifiers.alt = true;
    if (event.code.startsWith('Meta') || event.code.startsWith('OS')) modifiers.cmd = true;
    return { kind: 'modifiers_only', held: formatModifiers(modifiers) };
  }
  const key = keyNameOfCode(event.code);
  if (!key) return { kind: 'unknown_key' };
  return { kind: 'chord', hotkey: formatHotkey({ key, ...modifiers }) };
}

function formatModifiers(m: { ctrl: boolean; alt: boolean; shift: boolean; cmd: boolean }): string {
  return [m.cmd && '<cmd>', m.ctrl && '<ctrl>', m.alt && '<alt>', m.shift && '<shift>'].filter(Boolean).join('+');
}

export interface MouseEventLike {
  button: number;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export type MouseOutcome =
  | { kind: 'trigger'; trigger: string }
  | { kind: 'refused'; reason: 'right' | 'bare_left' }
  | { kind: 'unknown_button' };

// DOM button numbers: 0 left, 1 middle, 2 right, 3 back (x1), 4 forward (x2).
const BUTTONS: Record<number, string> = { 0: 'left', 1: 'middle', 3: 'x1', 4: 'x2' };

/** The mouse-trigger text of a click ("ctrl+shift+left"); the right button and a bare left click are refused. */
export function mouseTriggerFromEvent(event: MouseEventLike): MouseOutcome {
  if (event.button === 2) return { kind: 'refused', reason: 'right' };
  const button = BUTTONS[event.button];
  if (!button) return { kind: 'unknown_button' };
  const parts = [event.ctrlKey && 'ctrl', event.altKey && 'alt', event.shiftKey && 'shift'].filter(Boolean) as string[];
  if (button === 'left' && parts.length === 0) return { kind: 'refused', reason: 'bare_left' };
  return { kind: 'trigger', trigger: [...parts, button].join('+') };
}

/** A mouse-trigger text with its modifier words in canonical order. */
export function canonicalMouseTrigger(text: string): string {
  const pieces = text.split('+').map((p) => p.trim()).filter((p) => p !== '');
  if (pieces.length === 0) return text;
  const mods = ['ctrl', 'alt', 'shift'].filter((m) => pieces.includes(m));
  return [...mods, ...pieces.filter((p) => !['ctrl', 'alt', 'shift'].includes(p))].join('+');
}
