import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import LocalSpeechPage from './LocalSpeechPage.svelte';
import { installFakeNative } from '../../../lib/testing/fake_native';
import { setTexts } from '../../../lib/i18n.svelte';
import english from '../../../../../data/locale/en.json';
import { gpuLine, installError, progressPercent } from './local_speech_model';
import { settle } from '../../../lib/page_test_support';
import { dismissToast, toasts } from '../../../lib/toasts.svelte';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let replies: Record<string, (args: any) => { ok: boolean; value: unknown }>;

const STOPPED = {
  installed: false,
  model_variant: null,
  model_filename: null,
  server_running: false,
  server_port: null,
  server_binary_installed: true,
  server_variant: null,
  model_verified: null,
  server_verified: null,
  install: null,
  engine: 'pocketsphinx',
};

beforeEach(() => {
  replies = {
    whisper_get_status: () => ({ ok: true, value: STOPPED }),
    whisper_detect_gpu: () => ({
      ok: true,
      value: { gpu_name: null, recommended_variant: 'cpu', detection_error: null, failed_gpu_variant: null, total_ram_gb: 16, hardware_class: 'cpu_high_ram', recommended_model: 'small' },
    }),
  };
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
  setTexts(english as Record<string, string>, 'en');
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

const send = (event: string, payload: unknown) => window.__qvxNative!({ kind: 'event', event, payload });
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd).map((m) => m.args);
const $ = (id: string) => document.getElementById(id);

describe('Local speech page', () => {
  it('sets the server up, follows its status and progress events, and stops it', async () => {
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    expect($('local-speech-state')?.dataset.running).toBe('false');

    replies.whisper_install_complete = () => ({ ok: true, value: { connection_id: 'c1' } });
    replies.whisper_get_status = () => ({ ok: true, value: { ...STOPPED, server_running: true, server_port: 8179 } });
    expect($('local-speech-download')?.classList.contains('primary')).toBe(true);
    $('local-speech-install')!.click();
    await settle(8);
    expect(invoked('whisper_install_complete')).toEqual([{ promoteSttDefault: true }]);
    // The setup is done: installing a model is no longer the page's primary action.
    expect($('local-speech-download')?.classList.contains('primary')).toBe(false);
    expect(document.querySelectorAll('#local-speech .qvx-button.primary')).toHaveLength(0);
    expect($('local-speech-state')?.dataset.running).toBe('true');
    expect(document.body.textContent).toContain('127.0.0.1:8179');

    send('whisper-install-progress', { stage: 'downloading_model', downloaded_bytes: 50, total_bytes: 200 });
    await settle(8);
    expect($('local-speech-progress')?.textContent).toContain('25 %');
    $('local-speech-cancel')!.click();
    await settle(8);
    expect(invoked('whisper_cancel_download')).toHaveLength(1);

    send('whisper-status', { ...STOPPED });
    await settle(8);
    expect($('local-speech-state')?.dataset.running).toBe('false');
    expect($('local-speech-progress')).toBeNull();
  });

  it('shows a failed start and keeps a cancelled download quiet', async () => {
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    replies.whisper_start_server = () => ({ ok: false, value: 'Failed to start local server (exit code 1)' });
    $('local-speech-start')!.click();
    await settle(8);
    expect($('local-speech-error')?.textContent).toBe('Failed to start local server (exit code 1)');

    replies.whisper_install_complete = () => ({ ok: false, value: { message: 'Download cancelled', kind: 'cancelled' } });
    $('local-speech-install')!.click();
    await settle(8);
    expect($('local-speech-error')).toBeNull();
  });
});

describe('Local speech engine line', () => {
  it('says what serves: the bundled recogniser, an installed model waiting for a whisper.cpp server, or the one found; no build line without builds', async () => {
    replies.whisper_detect_gpu = () => ({
      ok: true,
      value: { gpu_name: 'NVIDIA GeForce RTX 4070', recommended_variant: 'cpu', available_variants: [], detection_error: null, failed_gpu_variant: null, total_ram_gb: 16, hardware_class: 'cpu_high_ram', recommended_model: 'small' },
    });
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    expect($('local-speech-engine')?.textContent).toBe(english['whisper.engine_bundled']);
    expect($('local-speech-gpu')).toBeNull();

    send('whisper-status', { ...STOPPED, installed: true, model_variant: 'small', model_filename: 'ggml-small.bin' });
    await settle(8);
    expect($('local-speech-engine')?.textContent).toBe(english['whisper.engine_model_waits'].replace('{model}', 'Small'));

    send('whisper-status', { ...STOPPED, installed: true, model_variant: 'small', engine: 'whisper.cpp', server_path: '/home/u/bin/whisper-server' });
    await settle(8);
    expect($('local-speech-engine')?.textContent).toBe(english['whisper.engine_whisper_cpp'].replace('{path}', '/home/u/bin/whisper-server'));
  });
});

describe('Local speech model download', () => {
  const pick = (variant: string) => {
    const select = $('local-speech-model') as HTMLSelectElement;
    select.value = variant;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  };

  it('downloads the picked model with progress, and shows a refusal as the setup error without hanging', async () => {
    // The download's answer comes when the test gives it, as a long download's would.
    const answer = (reply: { ok: boolean; value: unknown }) => {
      const call = posted.find((m) => m.kind === 'invoke' && m.cmd === 'whisper_download_model');
      window.__qvxNative!({ kind: 'reply', id: call.id, ...reply });
    };
    replies.whisper_download_model = () => ({ ok: true, value: undefined, pending: true });
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    // The recommended model is preselected; the button names its download size.
    expect(($('local-speech-model') as HTMLSelectElement).value).toBe('small');
    expect($('local-speech-download')?.textContent).toBe('Install Local Audio Model (488 MB download)');

    pick('medium');
    await settle(8);
    expect($('local-speech-download')?.textContent).toBe('Install Local Audio Model (1.5 GB download)');
    $('local-speech-download')!.click();
    await settle(8);
    expect(invoked('whisper_download_model')).toEqual([{ variant: 'medium' }]);
    expect(($('local-speech-download') as HTMLButtonElement).disabled).toBe(true);
    send('whisper-install-progress', { stage: 'downloading_model', downloaded_bytes: 766_881_529, total_bytes: 1_533_763_059 });
    await settle(8);
    expect($('local-speech-progress')?.textContent).toContain('Downloading model…');
    expect($('local-speech-progress')?.textContent).toContain('49 %');

    answer({ ok: false, value: 'No SHA-256 digest is known for ggml-medium.bin: it cannot be verified' });
    await settle(8);
    expect($('local-speech-error')?.textContent).toBe(
      'Local audio model setup failed: No SHA-256 digest is known for ggml-medium.bin: it cannot be verified',
    );
    expect($('local-speech-progress')).toBeNull();
    expect(($('local-speech-download') as HTMLButtonElement).disabled).toBe(false);

    // A cancelled download is no failure: the old error goes and no new one comes.
    replies.whisper_download_model = () => ({ ok: false, value: { message: 'Download cancelled', kind: 'cancelled' } });
    $('local-speech-download')!.click();
    await settle(8);
    expect($('local-speech-error')).toBeNull();
  });

  it('offers to switch away from the installed model, not to install it again', async () => {
    replies.whisper_get_status = () => ({ ok: true, value: { ...STOPPED, installed: true, model_variant: 'turbo', model_filename: 'ggml-large-v3-turbo.bin' } });
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    expect(($('local-speech-model') as HTMLSelectElement).value).toBe('turbo');
    expect($('local-speech-download')).toBeNull();
    expect(($('local-speech-model') as HTMLSelectElement).selectedOptions[0].textContent).toBe('Turbo · Installed');
    pick('small');
    await settle(8);
    expect($('local-speech-download')?.textContent).toBe('Switch Model (488 MB download)');
  });
});

describe('Local speech page texts about what serves', () => {
  const lastToast = () => toasts().at(-1)?.message;
  afterEach(() => toasts().slice().forEach((toast) => dismissToast(toast.id)));

  it('says before a download what the model needs and after it what serves now, on the built-in recognizer', async () => {
    replies.whisper_download_model = () => ({ ok: true, value: { connection_id: 'c1' } });
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    expect($('local-speech-model-needs')?.textContent).toBe(english['whisper.model_needs_server']);

    replies.whisper_get_status = () => ({ ok: true, value: { ...STOPPED, installed: true, model_variant: 'small', model_filename: 'ggml-small.bin' } });
    $('local-speech-download')!.click();
    await settle(8);
    const waits = english['whisper.engine_model_waits'].replace('{model}', 'Small');
    expect(lastToast()).toBe(waits);
    expect(toasts().map((toast) => toast.message)).not.toContain(english['whisper.install_success']);
    expect($('local-speech-engine')?.textContent).toBe(waits);
    expect($('local-speech-model-needs')).toBeNull();
  });

  it('says installed where a whisper.cpp server serves the model, with no warning before', async () => {
    const found = { ...STOPPED, engine: 'whisper.cpp', server_path: '/usr/local/bin/whisper-server' };
    replies.whisper_get_status = () => ({ ok: true, value: found });
    replies.whisper_download_model = () => ({ ok: true, value: { connection_id: 'c1' } });
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    expect($('local-speech-download')).not.toBeNull();
    expect($('local-speech-model-needs')).toBeNull();
    replies.whisper_get_status = () => ({ ok: true, value: { ...found, installed: true, model_variant: 'small' } });
    $('local-speech-download')!.click();
    await settle(8);
    expect(lastToast()).toBe(english['whisper.install_success']);
  });

  it('says what Repair did, not that a model was installed', async () => {
    replies.whisper_install_complete = () => ({ ok: true, value: { connection_id: 'c1' } });
    page = mount(LocalSpeechPage, { target: document.body });
    await settle(8);
    $('local-speech-install')!.click();
    await settle(8);
    expect(lastToast()).toBe(english['whisper.engine_bundled']);
    $('local-speech-repair')!.click();
    await settle(8);
    expect(invoked('whisper_install_complete')).toEqual([{ promoteSttDefault: true }, { promoteSttDefault: false }]);
    expect(lastToast()).toBe(english['whisper.repair_done']);
  });
});

describe('local speech model', () => {
  it('reads progress, GPU lines and errors', () => {
    expect(progressPercent(null)).toBeNull();
    expect(progressPercent({ stage: 'finishing', downloaded_bytes: 0, total_bytes: 0 })).toBeNull();
    expect(progressPercent({ stage: 'downloading_model', downloaded_bytes: 79_768, total_bytes: 4_079_768 })).toBe(1);
    const base = { recommended_variant: 'cpu', detection_error: null, failed_gpu_variant: null, total_ram_gb: 8, hardware_class: 'cpu_high_ram', recommended_model: 'small' };
    expect(gpuLine({ ...base, gpu_name: 'NVIDIA GeForce RTX 4070', recommended_variant: 'cuda' }).key).toBe('whisper.gpu_detected');
    expect(gpuLine({ ...base, gpu_name: 'AMD Radeon' }).key).toBe('whisper.gpu_no_accel_build');
    expect(gpuLine({ ...base, gpu_name: null, detection_error: 'GPU detection failed' }).key).toBe('whisper.gpu_detection_failed');
    expect(installError({ message: 'Download cancelled', kind: 'cancelled' })).toEqual({ message: 'Download cancelled', cancelled: true });
    expect(installError('boom')).toEqual({ message: 'boom', cancelled: false });
  });
});
