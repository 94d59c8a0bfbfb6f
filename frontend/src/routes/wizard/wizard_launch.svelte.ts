// Opens the set-up wizard again from elsewhere in the window (the buttons above the connection list).
import type { WizardMode } from './wizard_model';

const request = $state<{ mode: WizardMode | null; serial: number }>({ mode: null, serial: 0 });

/** Asks the mounted wizard to open, whole or as the audio-only wizard. */
export function openWizard(mode: WizardMode): void {
  request.mode = mode;
  request.serial += 1;
}

/** The latest request; `serial` changes with every call of openWizard. */
export function wizardRequest(): { mode: WizardMode | null; serial: number } {
  return request;
}

/** The wizard has opened for the latest request: a wizard mounted later does not open for it again. */
export function consumeWizardRequest(): void {
  request.mode = null;
}
