import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AudioPage from './AudioPage.svelte';
import { installFakeNative } from '../../../lib/testing/fake_native';
import { setSettings, settings } from '../../../lib/settings.svelte';
import { applyPatchLocally } from '../../../lib/settings_patch';
import { settle } from '../../../lib/page_test_support';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let microphones: unknown;

beforeEach(() => {
  microphones = [
    { id: 'pulse:usb', name: 'USB Headset', is_default: true },
    { id: 'pulse:builtin', name: 'Built-in Audio', is_default: false },
  ];
  posted = installFakeNative((cmd, args) => {
    if (cmd === 'list_microphones') return { ok: true, value: microphones };
    // The native side answers with the settings after the change.
    if (cmd === 'patch_settings') return { ok: true, value: applyPatchLocally({ audio: {}, ...settings() }, args.patch) };
    return undefined;
  });
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  setSettings(null);
  document.body.innerHTML = '';
});

function choose(id: string, value: string) {
  const select = document.getElementById(id) as HTMLSelectElement;
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}

const patches = () => posted.filter((m) => m.kind === 'invoke' && m.cmd === 'patch_settings').map((m) => m.args.patch);
const options = (id: string) => Array.from((document.getElementById(id) as HTMLSelectElement).options).map((o) => [o.value, o.textContent]);

it('stores the chosen microphone as the setting the capture reads, and the OS default as no choice', async () => {
  setSettings({ preferred_microphone_id: 'pulse:unplugged', audio: { noise_suppression: false } });
  page = mount(AudioPage, { target: document.body });
  await settle();
  expect(options('setting-microphone')).toEqual([
    ['', 'label.default_microphone'],
    ['pulse:usb', 'USB Headset'],
    ['pulse:builtin', 'Built-in Audio'],
    // A stored microphone that is not plugged in stays shown as the choice.
    ['pulse:unplugged', 'label.microphone_not_connected'],
  ]);
  expect((document.getElementById('setting-microphone') as HTMLSelectElement).value).toBe('pulse:unplugged');

  choose('setting-microphone', 'pulse:builtin');
  await settle();
  choose('setting-microphone', '');
  await settle();
  (document.getElementById('setting-noise-suppression') as HTMLButtonElement).click();
  await settle();
  expect(patches()).toEqual([
    { preferred_microphone_id: 'pulse:builtin' },
    { preferred_microphone_id: null },
    { audio: { noise_suppression: true } },
  ]);
});

it('says when no microphone is connected and lists again on refresh', async () => {
  microphones = [];
  setSettings({ audio: {} });
  page = mount(AudioPage, { target: document.body });
  await settle();
  expect(document.getElementById('setting-microphone-none')).not.toBeNull();
  microphones = [{ id: 'pulse:new', name: 'New Mic', is_default: true }];
  (document.getElementById('setting-microphone-refresh') as HTMLButtonElement).click();
  await settle();
  expect(document.getElementById('setting-microphone-none')).toBeNull();
  expect(options('setting-microphone').map(([v]) => v)).toEqual(['', 'pulse:new']);
});

it('switches background transcription, keeps the waveform height within 1 to 6, and gives the chat its own capture', async () => {
  setSettings({
    preferred_microphone_id: 'pulse:usb',
    recording_overlay_waveform_gain: 3.5,
    audio: { sample_rate: 24000, noise_suppression: true, auto_gain_control: false, stt_background_transcription: true },
  });
  page = mount(AudioPage, { target: document.body });
  await settle();
  const click = async (id: string) => {
    (document.getElementById(id) as HTMLButtonElement).click();
    await settle();
  };
  const gain = async (text: string) => {
    const field = document.getElementById('setting-waveform-gain') as HTMLInputElement;
    field.value = text;
    field.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
  };
  expect(document.getElementById('setting-background-transcription')?.getAttribute('aria-checked')).toBe('true');
  await click('setting-background-transcription');
  await gain('10');
  await gain('abc');
  // Until switched, the chat records with the global settings and shows no controls of its own.
  expect(document.getElementById('chat-microphone')).toBeNull();
  await click('chat-use-global-audio');
  choose('chat-microphone', 'pulse:builtin');
  await settle();
  await click('chat-noise-suppression');
  // The prompt bar keeps following the global settings.
  expect(document.getElementById('promptbar-microphone')).toBeNull();
  await click('chat-use-global-audio');
  expect(patches()).toEqual([
    { audio: { stt_background_transcription: false } },
    { recording_overlay_waveform_gain: 6 },
    { chat_preferred_microphone_id: 'pulse:usb', chat_sample_rate: 24000, chat_noise_suppression: true, chat_auto_gain_control: false },
    { chat_preferred_microphone_id: 'pulse:builtin' },
    { chat_noise_suppression: false },
    { chat_preferred_microphone_id: null, chat_sample_rate: null, chat_noise_suppression: null, chat_auto_gain_control: null },
  ]);
});
