import { expect, it, vi } from 'vitest';
import { checkForUpdate, installUpdate, skipVersion, type UpdateOffer } from './updater';

const offer: UpdateOffer = {
  version: '1.1.0',
  notes: 'n',
  date: 'd',
  download_url: 'https://u/q.deb',
  allow_unsigned: false,
};

function deps(reply: unknown, fails = false) {
  return {
    invoke: vi.fn(async (command: string) => {
      if (fails) throw 'boom';
      return command === 'check_for_update' ? reply : null;
    }),
    setSetting: vi.fn(async () => true),
  };
}

it('offers only a reply that names a version, and a failed check offers nothing', async () => {
  expect(await checkForUpdate(deps(offer))).toEqual(offer);
  expect(await checkForUpdate(deps(null))).toBeNull();
  expect(await checkForUpdate(deps({ status: 'x' }))).toBeNull();
  expect(await checkForUpdate(deps(offer, true))).toBeNull();
});

it('installs with the offer as the native side names its arguments, and a skip remembers the version', async () => {
  const d = deps(offer);
  await installUpdate(d, offer, true);
  expect(d.invoke).toHaveBeenCalledWith('install_update', {
    downloadUrl: 'https://u/q.deb',
    allowUnsigned: false,
    whenIdle: true,
  });
  await skipVersion(d, offer);
  expect(d.setSetting).toHaveBeenCalledWith('app.skipped_update_version', '1.1.0');
  expect(d.invoke).toHaveBeenLastCalledWith('postpone_update');
});
