// The update offer: asks the native side whether an update is offered and carries out
// the user's answer (install, postpone, skip this version).

/** The reply of check_for_update when an update is offered. */
export interface UpdateOffer {
  version: string;
  notes: string;
  date: string;
  download_url: string;
  allow_unsigned: boolean;
}

export interface UpdaterDeps {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  setSetting: (path: string, value: unknown) => Promise<boolean>;
}

/** The offered update, or null (no update, or the check failed quietly). */
export async function checkForUpdate(deps: UpdaterDeps): Promise<UpdateOffer | null> {
  try {
    const reply = await deps.invoke('check_for_update');
    if (reply && typeof reply === 'object' && typeof (reply as UpdateOffer).version === 'string') {
      return reply as UpdateOffer;
    }
  } catch (error) {
    console.warn('check_for_update failed:', error);
  }
  return null;
}

/** Downloads and installs the offer; the program restarts when it succeeds. */
export function installUpdate(deps: UpdaterDeps, offer: UpdateOffer, whenIdle: boolean): Promise<unknown> {
  return deps.invoke('install_update', {
    downloadUrl: offer.download_url,
    allowUnsigned: offer.allow_unsigned,
    whenIdle,
  });
}

/** Not now: the next check waits for the interval again. */
export function postponeUpdate(deps: UpdaterDeps): Promise<unknown> {
  return deps.invoke('postpone_update');
}

/** Never offer this version again, and start the interval anew. */
export async function skipVersion(deps: UpdaterDeps, offer: UpdateOffer): Promise<void> {
  await deps.setSetting('app.skipped_update_version', offer.version);
  await deps.invoke('postpone_update');
}
