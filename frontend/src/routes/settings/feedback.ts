// The About dialog's links and the Feedback menu's mails: which of them this build can offer, and the bug
// report's road (the recent app log onto the clipboard, then the mail program).
import { normaliseError } from '../../lib/reply';

type Lookup = (key: string, params?: Record<string, string | number>) => string;
type Invoke = (command: string, args?: object | null) => Promise<any>;
type Notify = (message: string, level: 'info' | 'success' | 'warning' | 'error') => void;

/**
 * The text of a key, or "" when the table has none (the lookup gives the key back then). The addresses of the
 * maker are left empty in a build that does not know them.
 */
export function ownText(lookup: Lookup, key: string): string {
  const text = lookup(key).trim();
  return text === key ? '' : text;
}

export interface AboutLink {
  id: string;
  label: string;
  url: string;
}

/** The About dialog's four links, only those whose address is known; a link without its own text shows the address. */
export function aboutLinks(lookup: Lookup): AboutLink[] {
  const links = [
    { id: 'website', labelKey: 'about.website_label', urlKey: 'about.website_url' },
    { id: 'privacy', labelKey: 'about.privacy_label', urlKey: 'about.privacy_url' },
    { id: 'impressum', labelKey: 'about.impressum_label', urlKey: 'about.impressum_url' },
    { id: 'terms', labelKey: 'about.terms_label', urlKey: 'about.terms_url' },
  ];
  return links
    .map(({ id, labelKey, urlKey }) => {
      const url = ownText(lookup, urlKey);
      return { id, url, label: ownText(lookup, labelKey) || url };
    })
    .filter((link) => link.url !== '');
}

export type FeedbackKind = 'bug' | 'feature' | 'other';

export interface FeedbackEntry {
  kind: FeedbackKind;
  label: string;
  subject: string;
  email: string;
}

const ENTRY_KEYS: { kind: FeedbackKind; label: string }[] = [
  { kind: 'bug', label: 'feedback.bug_report' },
  { kind: 'feature', label: 'feedback.feature_request' },
  { kind: 'other', label: 'feedback.other' },
];
const SUBJECT_KEYS: Record<FeedbackKind, string> = {
  bug: 'feedback.subject_bug',
  feature: 'feedback.subject_feature',
  other: 'feedback.subject_other',
};

/** The Feedback menu's entries, only those with a recipient address. */
export function feedbackEntries(lookup: Lookup): FeedbackEntry[] {
  return ENTRY_KEYS.map(({ kind, label }) => ({
    kind,
    label: lookup(label),
    subject: lookup(SUBJECT_KEYS[kind]),
    email: ownText(lookup, `feedback.email.${kind}`),
  })).filter((entry) => entry.email !== '');
}

/** The mail's address: the recipient as given, subject and body encoded as parts of a query. */
export function mailtoAddress(email: string, subject: string, body: string): string {
  return `mailto:${email}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`;
}

/** The text a bug report puts on the clipboard: the header line, the privacy line, then the log. */
export function bugReportLogText(lookup: Lookup, log: string): string {
  return `${lookup('feedback.log_header')}\n${lookup('feedback.log_privacy_notice')}\n\n${log}`;
}

/** Puts the recent app log on the clipboard for a bug report; says whether it did. */
async function copyRecentLog(invoke: Invoke, lookup: Lookup): Promise<boolean> {
  try {
    const log = await invoke('get_recent_log');
    if (typeof log !== 'string' || log.trim() === '') return false;
    await invoke('write_clipboard', { text: bugReportLogText(lookup, log) });
    return true;
  } catch (error) {
    console.error('copying the app log failed:', normaliseError(error).message);
    return false;
  }
}

/**
 * Opens the mail program with the entry's recipient and subject, the product and its version in the body. A bug report first
 * puts the recent app log on the clipboard and says whether it could.
 */
export async function sendFeedback(entry: FeedbackEntry, invoke: Invoke, lookup: Lookup, notify: Notify): Promise<void> {
  if (entry.kind === 'bug') {
    const copied = await copyRecentLog(invoke, lookup);
    notify(lookup(copied ? 'feedback.log_copied' : 'feedback.no_log'), copied ? 'success' : 'info');
  }
  const body = `${lookup('app.name')} ${lookup('about.version_label')} ${lookup('app.version')}\n\n`;
  try {
    await invoke('open_url', { url: mailtoAddress(entry.email, entry.subject, body) });
    notify(lookup('feedback.mail_fallback', { email: entry.email }), 'info');
  } catch (error) {
    console.error('open_url failed:', normaliseError(error).message);
    notify(lookup('feedback.mail_open_failed', { email: entry.email }), 'error');
  }
}
