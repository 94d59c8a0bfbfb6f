import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import TourCard from './TourCard.svelte';
import Main from '../Main.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { setTexts } from '../../lib/i18n.svelte';
import { setSettings } from '../../lib/settings.svelte';
import { activeTour, closeTour, openTour } from './tour_state.svelte';
import { placeCard, EDGE } from './tour_place';
import { settle } from '../../lib/page_test_support';

let posted: any[];
let replies: Record<string, unknown>;
let pages: ReturnType<typeof mount>[] = [];

const TEXTS = {
  'tour.step_counter': '{current} / {total}',
  'tour.skip_section': 'Skip to {section}',
  'tour.section_general': 'General',
  'tour.section_actions': 'Actions',
  'tour.section_quick_prompts': 'Quick Prompts',
  'tour.section_connections': 'Connections',
  'tour.section_history': 'History',
  'tour.stour_header_body': 'Welcome!\n\nFeedback opens your email client.',
};

const PANEL_TITLES = [
  'welcome', 'clipboard', 'qp', 'input', 'clipboard_mode', 'promptbar_exec', 'connection', 'pl', 'chat', 'history',
  'action_buttons', 'action_stt', 'panel_finish',
].map((n) => `tour.${n}_title`);

const SETTINGS_STEPS = [
  'header', 'hotkey', 'window', 'startup', 'appearance', 'audio', 'hotkeys', 'chat', 'promptbar', 'logging', 'restore',
  'data', 'actions_header', 'categories', 'dd_name', 'dd_triggers', 'dd_toggles', 'dd_exec_mode', 'dd_paste_trigger',
  'dd_auto', 'dd_delete', 'dd_mode', 'dd_prompt', 'dd_overlay', 'dd_conn', 'dd_chain', 'dd_summary', 'qp_overview',
  'qp_categories', 'conn_list', 'conn_wizard', 'conn_form', 'history_ctrl', 'history_list', 'finish',
];

beforeEach(() => {
  replies = { get_ui_text: TEXTS, get_settings: { app: { language: 'en', ui_scale: 1 } } };
  posted = installFakeNative((cmd, args) => {
    if (cmd === 'patch_settings') return { ok: true, value: { ...(replies.get_settings as object), ...args.patch } };
    return { ok: true, value: Object.hasOwn(replies, cmd) ? replies[cmd] : null };
  });
  setTexts(TEXTS, 'en');
  setSettings({ app: { language: 'en', ui_scale: 1 } });
});

afterEach(() => {
  closeTour();
  for (const page of pages.reverse()) unmount(page);
  pages = [];
  document.body.innerHTML = '';
  document.documentElement.dir = 'ltr';
});

async function settleUntil(check: () => boolean) {
  for (let i = 0; i < 1500 && !check(); i++) {
    await new Promise((resolve) => setTimeout(resolve, 10));
    flushSync();
  }
}

function press(key: string, target: EventTarget = document.activeElement ?? document.body) {
  const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
  target.dispatchEvent(event);
  flushSync();
  return event;
}

const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null;
const patches = () => posted.filter((m) => m.kind === 'invoke' && m.cmd === 'patch_settings').map((m) => m.args.patch);

function showCard(name: 'panel' | 'settings' | 'post_wizard', index = 0) {
  openTour(name, index);
  pages.push(mount(TourCard, { target: document.body }));
  flushSync();
}

describe('the steps, in order, walked with the keys', () => {
  it.each([
    ['panel', PANEL_TITLES],
    ['settings', SETTINGS_STEPS.map((n) => `tour.stour_${n}_title`)],
    ['post_wizard', ['tour.post_wizard_title']],
  ] as const)('%s tour: Enter and → go on, the last step closes', (name, titles) => {
    showCard(name);
    const seen: string[] = [];
    for (let i = 0; i < titles.length; i++) {
      seen.push(text('#tour-title')!);
      press(i % 2 === 0 ? 'Enter' : 'ArrowRight');
    }
    expect(seen).toEqual(titles);
    expect(activeTour()).toBeNull();
    expect(document.getElementById('tour')).toBeNull();
  });

  it('← goes back (not before the first step) and Escape closes anywhere', () => {
    showCard('panel', 2);
    press('ArrowLeft');
    press('ArrowLeft');
    press('ArrowLeft');
    expect(text('#tour-title')).toBe(PANEL_TITLES[0]);
    expect(document.getElementById('tour-back')).toBeNull();
    press('ArrowRight');
    expect(text('#tour-title')).toBe(PANEL_TITLES[1]);
    press('Escape');
    expect(activeTour()).toBeNull();
  });

  it('shows the body with its line breaks, the Linux variant of a platform body, and the long tour counts', () => {
    showCard('settings');
    const body = document.getElementById('tour-body')!;
    expect(body.textContent).toBe('Welcome!\n\nFeedback opens your email client.');
    expect(text('#tour-counter')).toBe('1 / 35');
    press('Enter');
    press('Enter');
    press('Enter');
    expect(text('#tour-title')).toBe('tour.stour_startup_title');
    expect(text('#tour-body')).toBe('tour.stour_startup_body_nix');
    expect(text('#tour-counter')).toBe('4 / 35');
    press('ArrowLeft');
    // The window body has only a macOS variant: Linux shows the plain one.
    expect(text('#tour-body')).toBe('tour.stour_window_body');
  });

  it('offers the controls each tour has on its first and last steps', () => {
    const controls = () => [...document.querySelectorAll('#tour-card .controls button')].map((b) => b.id);
    showCard('panel');
    expect(controls()).toEqual(['tour-to-settings', 'tour-next']);
    expect(document.querySelectorAll('#tour-dots .dot')).toHaveLength(13);
    expect(document.getElementById('tour-counter')).toBeNull();
    openTour('panel', 12);
    flushSync();
    expect(controls()).toEqual(['tour-back', 'tour-to-settings']);
    document.getElementById('tour-to-settings')!.click();
    flushSync();
    expect(activeTour()).toEqual({ name: 'settings', index: 0 });
    openTour('settings', 34);
    flushSync();
    expect(controls()).toEqual(['tour-back', 'tour-finish']);
    openTour('post_wizard');
    flushSync();
    expect(controls()).toEqual(['tour-start', 'tour-finish']);
  });
});

describe('the section skip of the settings tour', () => {
  it('jumps to the first step of the next section, named on the button, until the last section', () => {
    showCard('settings');
    const visited: [string | null, string | null][] = [];
    while (document.getElementById('tour-skip')) {
      const label = text('#tour-skip');
      document.getElementById('tour-skip')!.click();
      flushSync();
      visited.push([label, text('#tour-title')]);
    }
    expect(visited).toEqual([
      ['Skip to General', 'tour.stour_hotkey_title'],
      ['Skip to Actions', 'tour.stour_actions_header_title'],
      ['Skip to Quick Prompts', 'tour.stour_qp_overview_title'],
      ['Skip to Connections', 'tour.stour_conn_list_title'],
      ['Skip to History', 'tour.stour_history_ctrl_title'],
    ]);
    // From the middle of a section too.
    openTour('settings', 20);
    flushSync();
    document.getElementById('tour-skip')!.click();
    flushSync();
    expect(text('#tour-title')).toBe('tour.stour_qp_overview_title');
  });
});

describe('keys while a tour is open', () => {
  it('reach the tour only: Enter in a field behind neither submits it nor reaches its listeners', () => {
    const form = document.createElement('form');
    const field = document.createElement('input');
    form.append(field);
    document.body.append(form);
    const submitted = vi.fn();
    const heard = vi.fn();
    form.addEventListener('submit', submitted);
    field.addEventListener('keydown', heard);
    document.addEventListener('keydown', heard);
    showCard('panel');
    field.focus();
    const enter = press('Enter', field);
    const typed = press('a', field);
    expect(enter.defaultPrevented).toBe(true);
    expect(typed.defaultPrevented).toBe(true);
    expect(heard).not.toHaveBeenCalled();
    expect(submitted).not.toHaveBeenCalled();
    expect(text('#tour-title')).toBe(PANEL_TITLES[1]);
    closeTour();
    flushSync();
    press('b', field);
    expect(heard).toHaveBeenCalled();
  });
});

describe('the card beside its element', () => {
  it('highlights the element on screen and sits below it; an element off screen gets a centred card', async () => {
    const help = document.createElement('button');
    help.id = 'panel-help';
    document.body.append(help);
    const box = { left: 40, top: 60, width: 80, height: 24, right: 120, bottom: 84, x: 40, y: 60 };
    help.getBoundingClientRect = () => ({ ...box, toJSON: () => box }) as DOMRect;
    showCard('post_wizard');
    await settleUntil(() => document.getElementById('tour-highlight') !== null);
    expect(help.hasAttribute('data-tour-target')).toBe(true);
    expect(document.getElementById('tour')!.dataset.side).toBe('below');
    const card = document.getElementById('tour-card')!;
    expect(parseFloat(card.style.top)).toBeGreaterThanOrEqual(84);

    help.getBoundingClientRect = () => ({ ...box, top: -500, bottom: -476, toJSON: () => box }) as DOMRect;
    help.scrollIntoView = () => {};
    await settleUntil(() => document.getElementById('tour')!.dataset.side === 'centre');
    expect(document.getElementById('tour-highlight')).toBeNull();
    expect(help.hasAttribute('data-tour-target')).toBe(false);
  });

  it('highlights a row that has no box of its own (its table lays out its cells) by its cells', async () => {
    const row = document.createElement('div');
    row.id = 'hotkey-row-main';
    const [name, key] = [document.createElement('span'), document.createElement('span')];
    row.append(name, key);
    document.body.append(row);
    const cell = (left: number, width: number) => {
      const b = { left, top: 50, width, height: 30, right: left + width, bottom: 80, x: left, y: 50 };
      return () => ({ ...b, toJSON: () => b }) as DOMRect;
    };
    name.getBoundingClientRect = cell(20, 100);
    key.getBoundingClientRect = cell(130, 80);
    showCard('settings', 1);
    await settleUntil(() => document.getElementById('tour-highlight') !== null);
    expect(row.hasAttribute('data-tour-target')).toBe(true);
    const ring = document.getElementById('tour-highlight')!.style;
    expect([ring.left, ring.top, ring.width, ring.height]).toEqual(['16px', '46px', '198px', '38px']);
  });

  const view = { width: 500, height: 400 };
  const card = { width: 200, height: 120 };
  it.each([
    ['room below', { left: 50, top: 20, width: 100, height: 30 }, false, 'below', 50, 60],
    ['no room below', { left: 50, top: 300, width: 100, height: 30 }, false, 'above', 50, 170],
    ['tall element: after it', { left: 20, top: 20, width: 100, height: 360 }, false, 'end', 130, 20],
    ['tall element, right to left: after it is to its left', { left: 280, top: 20, width: 100, height: 360 }, true, 'end', 70, 20],
    ['right to left: lined up with the right edge', { left: 250, top: 20, width: 100, height: 30 }, true, 'below', 150, 60],
    ['element near the right edge', { left: 450, top: 20, width: 40, height: 30 }, false, 'below', 288, 60],
    ['element filling the window', { left: 0, top: 0, width: 500, height: 400 }, false, 'over', 12, 268],
    ['element scrolled away', { left: 50, top: 800, width: 100, height: 30 }, false, 'centre', 150, 140],
    ['no element', null, false, 'centre', 150, 140],
  ] as const)('%s', (_, target, rtl, side, left, top) => {
    expect(placeCard(target, card, view, rtl)).toEqual({ side, left, top });
  });

  it('never puts the card outside the window, wherever the element is', () => {
    for (const size of [card, { width: 600, height: 500 }]) {
      for (let x = -100; x <= 600; x += 37) {
        for (let y = -100; y <= 500; y += 41) {
          for (const rtl of [false, true]) {
            const p = placeCard({ left: x, top: y, width: 60, height: 40 }, size, view, rtl);
            expect(p.left).toBeGreaterThanOrEqual(EDGE);
            expect(p.top).toBeGreaterThanOrEqual(EDGE);
            if (size === card) {
              expect(p.left + size.width).toBeLessThanOrEqual(view.width - EDGE);
              expect(p.top + size.height).toBeLessThanOrEqual(view.height - EDGE);
            }
          }
        }
      }
    }
  });
});

describe('the post-wizard tour, due until closed', () => {
  async function mountMain(pending: boolean) {
    replies.get_settings = { app: { language: 'en', ui_scale: 1, show_help_button: true }, post_wizard_tour_pending: pending };
    replies.get_health = { status: 'ok', version: '1.0.0' };
    pages.push(mount(Main, { target: document.body }));
    await settleUntil(() => document.querySelector('.window')?.getAttribute('data-ready') === 'true');
    await settle();
  }

  it('shows at start while due; closing it clears the setting', async () => {
    await mountMain(true);
    await settleUntil(() => document.getElementById('tour') !== null);
    expect(document.getElementById('tour')!.dataset.tour).toBe('post_wizard');
    expect(patches()).toEqual([]);
    press('Escape');
    await settle();
    expect(document.getElementById('tour')).toBeNull();
    expect(patches()).toEqual([{ post_wizard_tour_pending: false }]);
  }, 30_000);

  it('Start Tour clears the setting and starts the panel tour; the Help button starts it again', async () => {
    await mountMain(true);
    await settleUntil(() => document.getElementById('tour-start') !== null);
    document.getElementById('tour-start')!.click();
    await settle();
    expect(patches()).toEqual([{ post_wizard_tour_pending: false }]);
    expect(document.getElementById('tour')!.dataset.tour).toBe('panel');
    press('Escape');
    await settle();
    document.getElementById('panel-help')!.click();
    await settleUntil(() => document.getElementById('tour') !== null);
    expect(activeTour()).toEqual({ name: 'panel', index: 0 });
    expect(patches()).toHaveLength(1);
  }, 30_000);

  it('does not show when not due', async () => {
    await mountMain(false);
    await new Promise((resolve) => setTimeout(resolve, 100));
    flushSync();
    expect(document.getElementById('tour')).toBeNull();
  }, 30_000);
});

describe('the settings tour in the window', () => {
  it('switches to the tab each step needs and opens an action card at the tab of its field', async () => {
    replies.get_settings = { app: { language: 'en', ui_scale: 1, show_help_button: true } };
    replies.get_health = { status: 'ok', version: '1.0.0' };
    replies.get_actions = [
      { id: 'fix', name: 'Fix', kind: 'custom', mode: 'ai_transform', enabled: true, hidden: false, sequence: 1, prompt: 'Fix it.' },
    ];
    pages.push(mount(Main, { target: document.body }));
    await settleUntil(() => document.querySelector('.window')?.getAttribute('data-ready') === 'true');
    openTour('settings');
    await settleUntil(() => document.getElementById('tour') !== null);
    const wantedTabs: Record<string, string> = {
      dd_name: 'card-tab-content',
      dd_triggers: 'card-tab-trigger',
      dd_toggles: 'card-tab-trigger',
      dd_exec_mode: 'card-tab-trigger',
      dd_paste_trigger: 'card-tab-trigger',
      dd_auto: 'card-tab-trigger',
      dd_mode: 'card-tab-content',
      dd_prompt: 'card-tab-content',
      dd_overlay: 'card-tab-overlay',
      dd_conn: 'card-tab-connections',
      dd_chain: 'card-tab-content',
    };
    const selectedTab = () => document.querySelector('#actions-list .card [aria-selected="true"]')?.id ?? null;
    const pagesShown: string[] = [];
    const cardTabs: Record<string, string | null> = {};
    for (const name of SETTINGS_STEPS) {
      await settleUntil(() => document.getElementById('settings-page') !== null);
      const shown = document.getElementById('settings-page')!.dataset.page!;
      if (pagesShown.at(-1) !== shown) pagesShown.push(shown);
      if (wantedTabs[name]) {
        await settleUntil(() => selectedTab() === wantedTabs[name]);
        cardTabs[name] = selectedTab();
      }
      press('Enter');
      await settle();
    }
    expect(pagesShown).toEqual([
      'general', 'hotkeys', 'general', 'appearance', 'audio', 'hotkeys', 'logging', 'data', 'actions', 'quick_prompts',
      'connections', 'history',
    ]);
    expect(cardTabs).toEqual(wantedTabs);
    expect(document.getElementById('tour')).toBeNull();
  }, 60_000);
});
