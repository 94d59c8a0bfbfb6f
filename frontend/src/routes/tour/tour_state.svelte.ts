// Which guided tour is open and at which step. Small on purpose: the page's first bundle carries this, the tour
// card itself is a chunk of its own loaded when a tour opens.
import { setSetting } from '../../lib/settings.svelte';
import type { TourName } from './tour_steps';

const state = $state<{ name: TourName | null; index: number }>({ name: null, index: 0 });

/** The open tour and its step, or null. Reactive. */
export function activeTour(): { name: TourName; index: number } | null {
  return state.name === null ? null : { name: state.name, index: state.index };
}

export function openTour(name: TourName, index = 0): void {
  state.name = name;
  state.index = index;
}

export function showTourStep(index: number): void {
  if (state.name !== null) state.index = index;
}

/** Closes the open tour; closing the post-wizard tour means it is no longer due. */
export function closeTour(): void {
  const was = state.name;
  state.name = null;
  state.index = 0;
  if (was === 'post_wizard') void setSetting('post_wizard_tour_pending', false);
}

/** The post-wizard tour's Start Tour: it is no longer due, and the panel tour begins. */
export function startPanelTourFromPostWizard(): void {
  void setSetting('post_wizard_tour_pending', false);
  openTour('panel');
}

/** The set-up wizard completed: the post-wizard tour is due (kept so over a restart) and shows now. */
export async function postWizardTourDue(): Promise<void> {
  await setSetting('post_wizard_tour_pending', true);
  openTour('post_wizard');
}
