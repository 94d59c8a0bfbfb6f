import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync } from 'svelte';
import SettingsHeaderActions from './SettingsHeaderActions.svelte';
import Toasts from '../../lib/ui/Toasts.svelte';
import { setTexts } from '../../lib/i18n.svelte';
import { dismissToast, toasts } from '../../lib/toasts.svelte';
import { installFakeNative, type FakeReply } from '../../lib/testing/fake_native';
import { MountedPages, settle } from '../../lib/page_test_support';

// The texts as this build ships them: the maker's addresses are empty.
const BUILD_TEXTS: Record<string, string> = {
  'app.name': 'Quorvalentix',
  'app.version': '1.0.5',
  'about.title': 'About',
  'about.version_label': 'Version',
  'about.website_label': '',
  'about.website_url': '',
  'about.privacy_label': 'Privacy Policy',
  'about.privacy_url': '',
  'about.impressum_label': 'Legal Notice',
  'about.impressum_url': '',
  'about.terms_label': 'Terms of Service',
  'about.terms_url': '',
  'about.open_source_licenses': 'Open Source Licenses',
  'label.close': 'Close',
  'feedback.button': 'Feedback',
  'feedback.bug_report': 'Report a bug',
  'feedback.feature_request': 'Request a feature',
  'feedback.other': 'Other',
  'feedback.subject_bug': '[Quorvalentix] Bug Report',
  'feedback.subject_feature': '[Quorvalentix] Feature Request',
  'feedback.subject_other': '[Quorvalentix] Feedback',
  'feedback.email.bug': '',
  'feedback.email.feature': '',
  'feedback.email.other': '',
  'feedback.log_copied': 'App log copied to clipboard — paste it into your email.',
  'feedback.no_log': 'No app log available — your clipboard was not changed.',
  'feedback.mail_fallback': 'If no email program opens, write to {email}.',
  'feedback.mail_open_failed': 'Could not open your email program. Please write to {email}.',
  'feedback.log_header': '--- App Log ---',
  'feedback.log_privacy_notice': 'The app log may contain file paths.',
};

// A build that knows some of its maker's addresses.
const WITH_ADDRESSES = {
  ...BUILD_TEXTS,
  'feedback.email.bug': 'bugs@example.org',
  'feedback.email.other': 'hello@example.org',
  'about.privacy_url': 'https://example.org/privacy',
  'about.website_url': 'https://example.org/',
};

const pages = new MountedPages();
let posted: any[];
let replies: Record<string, FakeReply>;

beforeEach(() => {
  replies = {};
  posted = installFakeNative((cmd) => replies[cmd]);
});

afterEach(() => {
  pages.clear();
  for (const toast of [...toasts()]) dismissToast(toast.id);
});

function show(texts: Record<string, string>) {
  setTexts(texts, 'en');
  pages.mount(SettingsHeaderActions, { target: document.body });
  pages.mount(Toasts, { target: document.body });
  flushSync();
}

const calls = (cmd: string) => posted.filter((m) => m.cmd === cmd).map((m) => m.args);
const shownToasts = () => [...document.querySelectorAll('.toast .message')].map((e) => e.textContent?.trim());
const click = (id: string) => {
  document.getElementById(id)!.click();
  flushSync();
};

describe('About dialog', () => {
  it('shows the version and, without known addresses, only the licence list, whose failure is said', async () => {
    show(BUILD_TEXTS);
    click('titlebar-about');
    const dialog = document.getElementById('about-dialog')!;
    expect(dialog.querySelector('#about-version')!.textContent).toBe('Version 1.0.5');
    expect([...dialog.querySelectorAll('.links button')].map((b) => b.id)).toEqual(['about-licenses']);

    replies.open_licenses_page = { ok: false, value: 'License file not found' };
    click('about-licenses');
    await settle();
    expect(calls('open_licenses_page')).toHaveLength(1);
    expect(shownToasts()).toContain('License file not found');
    click('about-close');
    expect(document.getElementById('about-dialog')).toBeNull();
  });

  it('offers each link whose address is known and opens it', async () => {
    show(WITH_ADDRESSES);
    click('titlebar-about');
    const links = [...document.querySelectorAll('#about-dialog .links button')];
    // The web site has no text of its own: its address stands for it.
    expect(links.map((b) => b.textContent?.trim())).toEqual([
      'https://example.org/',
      'Privacy Policy',
      'Open Source Licenses',
    ]);
    click('about-privacy');
    await settle();
    expect(calls('open_url')).toEqual([{ url: 'https://example.org/privacy' }]);
  });
});

describe('Feedback menu', () => {
  it('is not offered while no recipient address is known', () => {
    show(BUILD_TEXTS);
    expect(document.getElementById('titlebar-feedback')).toBeNull();
    expect(document.getElementById('titlebar-about')).not.toBeNull();
  });

  it('lists the entries with an address; a bug report copies the log, then opens the mail', async () => {
    show(WITH_ADDRESSES);
    click('titlebar-feedback');
    expect([...document.querySelectorAll('#feedback-menu button')].map((b) => b.textContent?.trim())).toEqual([
      'Report a bug',
      'Other',
    ]);
    replies.get_recent_log = { ok: true, value: 'line one\nline two' };
    click('feedback-bug');
    await settle();
    expect(document.getElementById('feedback-menu')).toBeNull();
    expect(calls('write_clipboard')).toEqual([
      { text: '--- App Log ---\nThe app log may contain file paths.\n\nline one\nline two' },
    ]);
    const [{ url }] = calls('open_url');
    expect(url.startsWith('mailto:bugs@example.org?subject=')).toBe(true);
    const query = new URLSearchParams(url.slice(url.indexOf('?') + 1));
    expect(query.get('subject')).toBe('[Quorvalentix] Bug Report');
    expect(query.get('body')).toContain('Quorvalentix Version 1.0.5');
    // The clipboard is written before the mail program is asked for.
    expect(posted.findIndex((m) => m.cmd === 'write_clipboard')).toBeLessThan(
      posted.findIndex((m) => m.cmd === 'open_url'),
    );
    expect(shownToasts()).toEqual([
      'App log copied to clipboard — paste it into your email.',
      'If no email program opens, write to bugs@example.org.',
    ]);
  });

  it.each([
    ['an empty log', { get_recent_log: { ok: true, value: '' } }],
    ['an unreadable log', { get_recent_log: { ok: false, value: 'Settings lock poisoned' } }],
    ['a clipboard that cannot be written', { get_recent_log: { ok: true, value: 'x' }, write_clipboard: { ok: false, value: 'busy' } }],
  ])('with %s says the clipboard was not changed and still opens the mail', async (_case, answers) => {
    show(WITH_ADDRESSES);
    Object.assign(replies, answers);
    click('titlebar-feedback');
    click('feedback-bug');
    await settle();
    expect(calls('open_url')).toHaveLength(1);
    expect(shownToasts()).toEqual([
      'No app log available — your clipboard was not changed.',
      'If no email program opens, write to bugs@example.org.',
    ]);
  });

  it('leaves the clipboard alone for other mails and says where to write when no mail program opens', async () => {
    show(WITH_ADDRESSES);
    replies.open_url = { ok: false, value: 'Failed to open URL' };
    click('titlebar-feedback');
    click('feedback-other');
    await settle();
    expect(calls('get_recent_log')).toEqual([]);
    expect(calls('write_clipboard')).toEqual([]);
    const query = new URLSearchParams(calls('open_url')[0].url.split('?')[1]);
    expect(query.get('subject')).toBe('[Quorvalentix] Feedback');
    expect(shownToasts()).toEqual(['Could not open your email program. Please write to hello@example.org.']);
  });
});
