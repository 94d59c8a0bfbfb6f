// The operating-system hotkey check as the native side reports it, and the lines that tell the user about it.
import { canonicalHotkey } from './hotkeys';

export type OsHotkeyStatus =
  | 'free'
  | 'taken'
  | 'possibly_taken'
  | 'reserved'
  | 'altgr_character'
  | 'standard_shortcut'
  | 'not_checkable';

export interface HotkeyOwner {
  kind: 'system' | 'shortcut' | 'known_app' | 'keyboard' | 'standard' | 'unknown';
  name: string | null;
  label_key: string | null;
  confidence: 'exact' | 'likely';
  candidates: string[];
}

export interface OsHotkeyReport {
  hotkey: string;
  status: OsHotkeyStatus;
  owner: HotkeyOwner | null;
  is_conflict: boolean;
  ignored: boolean;
  alternatives: string[];
}

export type HotkeySlot =
  | { kind: 'main_trigger' | 'prompt_library' | 'chat' | 'repaste' | 'pause' }
  | { kind: 'action'; id: string; name: string };

export interface HotkeyConflictEntry {
  slot: HotkeySlot;
  report: OsHotkeyReport;
}

export interface HotkeyConflictReport {
  entries: HotkeyConflictEntry[];
  conflict_count: number;
}

type Lookup = (key: string, params?: Record<string, string | number>) => string;

/** A report from a reply, or null when the reply is not one. */
export function asReport(value: unknown): OsHotkeyReport | null {
  const r = value as OsHotkeyReport | null;
  if (!r || typeof r !== 'object' || typeof r.status !== 'string') return null;
  return { ...r, alternatives: Array.isArray(r.alternatives) ? r.alternatives : [] };
}

/** A scan reply, or an empty scan when the reply is not one. */
export function asScan(value: unknown): HotkeyConflictReport {
  const v = value as HotkeyConflictReport | null;
  const entries = Array.isArray(v?.entries) ? v!.entries.filter((e) => e && e.slot && asReport(e.report)) : [];
  return {
    entries: entries.map((e) => ({ slot: e.slot, report: asReport(e.report)! })),
    conflict_count: typeof v?.conflict_count === 'number' ? v.conflict_count : 0,
  };
}

/** The caption of a status ("Taken", "Reserved", ...). */
export function statusCaption(t: Lookup, status: OsHotkeyStatus): string {
  return t(`label.os_hotkey_status_${status}`);
}

/** The count line of a scan: none, one, or several conflicts. */
export function conflictCountText(t: Lookup, count: number): string {
  if (count <= 0) return t('label.os_hotkey_no_conflicts');
  return t(count === 1 ? 'label.os_hotkey_conflict_found_one' : 'label.os_hotkey_conflicts_found', { count });
}

/**
 * What a conflict means: who holds the combination, then what happens when both want it (which depends on
 * whether the hotkey mode lets the other program still see the keys). Empty lines for a report that is no
 * conflict.
 */
export function conflictLines(t: Lookup, report: OsHotkeyReport, hotkeyMode: string): { owner: string; consequence: string } {
  if (!report.is_conflict) return { owner: '', consequence: '' };
  const owner = report.owner;
  const name = owner?.name || t('label.os_hotkey_other_program');
  const label = owner?.label_key ? t(owner.label_key) : '';
  const passive = hotkeyMode === 'passive';
  switch (report.status) {
    case 'reserved':
      return { owner: t('warn.os_hotkey_reserved', { name, label }), consequence: t('warn.os_hotkey_consequence_reserved', { name }) };
    case 'taken':
    case 'possibly_taken': {
      let line: string;
      if (report.status === 'possibly_taken') line = t('warn.os_hotkey_possibly_taken', { name });
      else if (owner?.kind === 'shortcut') line = t('warn.os_hotkey_taken_by', { name });
      else if (owner?.kind === 'known_app') line = t('warn.os_hotkey_taken_by_likely', { name });
      else if (owner && owner.candidates.length > 0) line = t('warn.os_hotkey_taken_candidates', { names: owner.candidates.join(', ') });
      else line = t('warn.os_hotkey_taken_unknown');
      return {
        owner: line,
        consequence: passive ? t('warn.os_hotkey_consequence_both') : t('warn.os_hotkey_consequence_exclusive', { name }),
      };
    }
    case 'altgr_character':
      return {
        owner: t('warn.os_hotkey_altgr', { name }),
        consequence: t(passive ? 'warn.os_hotkey_consequence_altgr_both' : 'warn.os_hotkey_consequence_altgr_exclusive', { name }),
      };
    case 'standard_shortcut':
      return {
        owner: t('warn.os_hotkey_standard', { label }),
        consequence: t(passive ? 'warn.os_hotkey_consequence_standard_both' : 'warn.os_hotkey_consequence_standard_exclusive'),
      };
    default:
      return { owner: '', consequence: '' };
  }
}

/** The ignore list with the hotkey added (once) or taken out; entries are compared in their canonical form. */
export function withIgnored(list: unknown, hotkey: string, ignored: boolean): string[] {
  const current = Array.isArray(list) ? list.filter((h): h is string => typeof h === 'string') : [];
  const rest = current.filter((h) => (canonicalHotkey(h) ?? h.trim()) !== hotkey);
  return ignored ? [...rest, hotkey] : rest;
}
