import { describe, expect, it } from 'vitest';
import {
  KEY_NAMES,
  canonicalHotkey,
  canonicalMouseTrigger,
  chordFromKeyEvent,
  hotkeyLabel,
  mouseTriggerFromEvent,
} from './hotkeys';

const key = (code: string, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey' | 'metaKey', boolean>> = {}, k?: string) => ({
  code,
  key: k,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('canonical hotkey text', () => {
  it.each([
    ['<ctrl>+<shift>+<alt>+v', '<ctrl>+<alt>+<shift>+v'],
    ['Ctrl+Alt+Space', '<ctrl>+<alt>+<space>'],
    [' shift + win + / ', '<cmd>+<shift>+/'],
    ['<CTRL>+PageUp', '<ctrl>+<page_up>'],
    ['option+return', '<alt>+<enter>'],
    ['ctrl+f6', '<ctrl>+<f6>'],
    ['ctrl+ctrl+a', '<ctrl>+a'],
  ])('%s → %s', (text, canonical) => {
    expect(canonicalHotkey(text)).toBe(canonical);
  });

  it.each(['', 'ctrl+', 'ctrl+shift', 'ctrl+a+b', 'ctrl+plus', '<ctrl+a', 'ctrl++'])('%j is not a hotkey', (text) => {
    expect(canonicalHotkey(text)).toBeNull();
  });

  it('knows the 88 keys of the key table', () => {
    expect(KEY_NAMES).toHaveLength(88);
    expect(new Set(KEY_NAMES).size).toBe(88);
  });

  it('reads as a badge', () => {
    expect(hotkeyLabel('<ctrl>+<alt>+<shift>+k')).toBe('Ctrl+Alt+Shift+K');
    expect(hotkeyLabel('<cmd>+<f12>')).toBe('Super+F12');
    expect(hotkeyLabel('not a hotkey')).toBe('not a hotkey');
  });
});

describe('recording a chord from key events', () => {
  it('makes the canonical text of a chord, whatever the layout prints', () => {
    expect(chordFromKeyEvent(key('KeyK', { ctrlKey: true, altKey: true, shiftKey: true }, 'K'))).toEqual({
      kind: 'chord',
      hotkey: '<ctrl>+<alt>+<shift>+k',
    });
    // With Shift held the key prints "?", the stored key is still the physical "/".
    expect(chordFromKeyEvent(key('Slash', { shiftKey: true, metaKey: true }, '?'))).toEqual({
      kind: 'chord',
      hotkey: '<cmd>+<shift>+/',
    });
    expect(chordFromKeyEvent(key('F6'))).toEqual({ kind: 'chord', hotkey: '<f6>' });
    expect(chordFromKeyEvent(key('NumpadEnter', { altKey: true }))).toEqual({ kind: 'chord', hotkey: '<alt>+<enter>' });
  });

  it('refuses a lone modifier and keys outside the table', () => {
    expect(chordFromKeyEvent(key('ControlLeft', {}, 'Control'))).toEqual({ kind: 'modifiers_only', held: '<ctrl>' });
    expect(chordFromKeyEvent(key('ShiftRight', { ctrlKey: true }, 'Shift'))).toEqual({
      kind: 'modifiers_only',
      held: '<ctrl>+<shift>',
    });
    expect(chordFromKeyEvent(key('NumpadMultiply', { ctrlKey: true }))).toEqual({ kind: 'unknown_key' });
  });
});

describe('mouse triggers', () => {
  const click = (button: number, mods: Partial<Record<'ctrlKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
    button,
    ctrlKey: false,
    altKey: false,
    shiftKey: false,
    ...mods,
  });

  it.each([
    [click(1), 'middle'],
    [click(3, { ctrlKey: true }), 'ctrl+x1'],
    [click(4), 'x2'],
    [click(0, { shiftKey: true, ctrlKey: true }), 'ctrl+shift+left'],
  ])('%j → %s', (event, trigger) => {
    expect(mouseTriggerFromEvent(event)).toEqual({ kind: 'trigger', trigger });
  });

  it('refuses a bare left click and any right click', () => {
    expect(mouseTriggerFromEvent(click(0))).toEqual({ kind: 'refused', reason: 'bare_left' });
    expect(mouseTriggerFromEvent(click(2, { ctrlKey: true }))).toEqual({ kind: 'refused', reason: 'right' });
  });

  it('orders stored texts canonically', () => {
    expect(canonicalMouseTrigger('shift+ctrl+left')).toBe('ctrl+shift+left');
  });
});
