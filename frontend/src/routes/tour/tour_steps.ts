// The three guided tours: their steps in order, what each step points at, and the rules of their controls.
import type { SettingsPage } from '../../lib/navigation.svelte';

export type TourName = 'panel' | 'settings' | 'post_wizard';
export type TourPlatform = 'windows' | 'mac' | 'nix';
/** The tab of an action card a deep-dive step needs open. */
export type CardTab = 'trigger' | 'content' | 'overlay' | 'connections';

export interface TourStep {
  title: string;
  body: string;
  /** Bodies written for one platform, shown there in place of `body`. */
  variants?: Partial<Record<TourPlatform, string>>;
  view: 'panel' | 'settings';
  page?: SettingsPage;
  /** Selectors of the element the step explains, tried in order; none or none on screen: the card is centred. */
  target?: string[];
  /** The ancestor of the found element that is highlighted instead (a whole settings row). */
  around?: string;
  /** The label key of the step's section (settings tour). */
  section?: string;
  card?: CardTab;
}

const ROW = '.row';

function panel(name: string, target?: string[], around?: string): TourStep {
  return { title: `tour.${name}_title`, body: `tour.${name}_body`, view: 'panel', target, around };
}

const PANEL_TOUR: TourStep[] = [
  panel('welcome'),
  panel('clipboard', ['#clipboard-preview']),
  panel('qp', ['#panel-quick-prompts']),
  panel('input', ['#panel-instruction']),
  panel('clipboard_mode', ['#panel-clipboard-mode']),
  panel('promptbar_exec', ['[data-tour="panel-execute"]']),
  panel('connection', ['#panel-connection']),
  panel('pl'),
  panel('chat'),
  panel('history', ['#open-history']),
  panel('action_buttons', ['#panel-actions']),
  panel('action_stt', ['#panel-category-stt', '#panel-actions']),
  panel('panel_finish'),
];

interface SettingsStepSpec {
  page: SettingsPage;
  target?: string[];
  around?: string;
  card?: CardTab;
  variants?: Partial<Record<TourPlatform, string>>;
}

function settingsSection(section: string, steps: [string, SettingsStepSpec][]): TourStep[] {
  return steps.map(([name, spec]) => ({
    title: `tour.stour_${name}_title`,
    body: `tour.stour_${name}_body`,
    view: 'settings',
    section,
    ...spec,
  }));
}

const SETTINGS_TOUR: TourStep[] = [
  ...settingsSection('tour.section_header', [['header', { page: 'general', target: ['#settings-view > nav'] }]]),
  ...settingsSection('tour.section_general', [
    ['hotkey', { page: 'hotkeys', target: ['#hotkey-row-main'] }],
    [
      'window',
      {
        page: 'general',
        target: ['#setting-window-mode'],
        around: ROW,
        variants: { mac: 'tour.stour_window_body_mac' },
      },
    ],
    [
      'startup',
      {
        page: 'general',
        target: ['#setting-autostart'],
        around: ROW,
        variants: { mac: 'tour.stour_startup_body_nix', nix: 'tour.stour_startup_body_nix' },
      },
    ],
    ['appearance', { page: 'appearance', target: ['#settings-page'] }],
    ['audio', { page: 'audio', target: ['#settings-page'] }],
    ['hotkeys', { page: 'hotkeys', target: ['#hotkey-table'] }],
    ['chat', { page: 'hotkeys', target: ['#hotkey-row-chat'] }],
    ['promptbar', { page: 'hotkeys' }],
    ['logging', { page: 'logging', target: ['#settings-page'] }],
    ['restore', { page: 'data', target: ['#restore-defaults'], around: ROW }],
    ['data', { page: 'data', target: ['#export-data'], around: ROW }],
  ]),
  ...settingsSection('tour.section_actions', [
    ['actions_header', { page: 'actions', target: ['#actions-page > .qvx-toolbar'] }],
    ['categories', { page: 'actions', target: ['#actions-page > [role="tablist"]'] }],
    ['dd_name', { page: 'actions', card: 'content', target: ['#card-name'], around: '.field' }],
    ['dd_triggers', { page: 'actions', card: 'trigger', target: ['#card-hotkey'], around: ROW }],
    ['dd_toggles', { page: 'actions', card: 'trigger', target: ['#card-enabled'], around: ROW }],
    ['dd_exec_mode', { page: 'actions', card: 'trigger', target: ['#card-execution-mode'], around: ROW }],
    ['dd_paste_trigger', { page: 'actions', card: 'trigger', target: ['#card-paste-trigger'], around: ROW }],
    ['dd_auto', { page: 'actions', card: 'trigger', target: ['#card-auto-copy'], around: ROW }],
    ['dd_delete', { page: 'actions', target: ['#actions-list [id^="action-delete-"]'] }],
    ['dd_mode', { page: 'actions', card: 'content', target: ['#actions-list .card [role="tablist"]'] }],
    ['dd_prompt', { page: 'actions', card: 'content', target: ['#card-prompt'], around: '.field' }],
    ['dd_overlay', { page: 'actions', card: 'overlay', target: ['#card-overlay-mode'], around: ROW }],
    ['dd_conn', { page: 'actions', card: 'connections', target: ['#actions-list .card .body'] }],
    ['dd_chain', { page: 'actions', card: 'content', target: ['#card-chain'], around: ROW }],
    ['dd_summary', { page: 'actions', target: ['#actions-list .card'] }],
  ]),
  ...settingsSection('tour.section_quick_prompts', [
    ['qp_overview', { page: 'quick_prompts', target: ['#qp-add'], around: '.qvx-toolbar' }],
    ['qp_categories', { page: 'quick_prompts', target: ['#settings-page [role="tablist"]'] }],
  ]),
  ...settingsSection('tour.section_connections', [
    ['conn_list', { page: 'connections', target: ['#connections-page .list'] }],
    ['conn_wizard', { page: 'connections', target: ['#conn-wizard'] }],
    ['conn_form', { page: 'connections', target: ['#conn-add'] }],
  ]),
  ...settingsSection('tour.section_history', [
    ['history_ctrl', { page: 'history', target: ['#setting-history-enabled'], around: '.settings-rows' }],
    ['history_list', { page: 'history', target: ['#history-list'] }],
    ['finish', { page: 'history' }],
  ]),
];

const POST_WIZARD_TOUR: TourStep[] = [
  { title: 'tour.post_wizard_title', body: 'tour.post_wizard_body', view: 'panel', target: ['#panel-help'] },
];

export function tourSteps(name: TourName): readonly TourStep[] {
  if (name === 'panel') return PANEL_TOUR;
  if (name === 'settings') return SETTINGS_TOUR;
  return POST_WIZARD_TOUR;
}

/** The platform this build runs on, by the web view's user agent. */
export function tourPlatform(userAgent: string = typeof navigator === 'undefined' ? '' : navigator.userAgent): TourPlatform {
  if (/Macintosh|Mac OS X/.test(userAgent)) return 'mac';
  if (/Windows/.test(userAgent)) return 'windows';
  return 'nix';
}

/** The body key a step shows on a platform. */
export function stepBody(step: TourStep, platform: TourPlatform): string {
  return step.variants?.[platform] ?? step.body;
}

/** The index of the first step after `index` in another section, or -1 when no such step follows. */
export function nextSectionStart(steps: readonly TourStep[], index: number): number {
  const section = steps[index]?.section;
  if (section === undefined) return -1;
  for (let i = index + 1; i < steps.length; i++) if (steps[i].section !== section) return i;
  return -1;
}

/** Long tours show "current / total"; shorter ones one dot per step. */
export function showsCounter(steps: readonly TourStep[]): boolean {
  return steps.length > 15;
}

/** Which controls a step offers. */
export function stepControls(name: TourName, index: number, total: number) {
  const last = index >= total - 1;
  return {
    back: index > 0,
    next: !last,
    finish: last && (name === 'settings' || name === 'post_wizard'),
    continueToSettings: name === 'panel',
    startTour: name === 'post_wizard',
  };
}
