import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SetupWizard from './SetupWizard.svelte';
import { installFakeNative, type FakeReply } from '../../lib/testing/fake_native';
import { setTexts } from '../../lib/i18n.svelte';
import english from '../../../../data/locale/en.json';
import type { ProviderInfo } from '../settings/connections/connection_model';
import { openWizard } from './wizard_launch.svelte';
import { currentPage, currentView, showView } from '../../lib/navigation.svelte';
import ConnectionsPage from '../settings/connections/ConnectionsPage.svelte';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let connectionsPage: ReturnType<typeof mount> | undefined;
let replies: Record<string, (args: any) => FakeReply>;

const ok = (value: unknown) => (): FakeReply => ({ ok: true, value });
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd);
const answer = (id: number, value: unknown) => window.__qvxNative!({ kind: 'reply', id, ok: true, value });

async function settle() {
  for (let i = 0; i < 10; ++i) {
    flushSync();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  flushSync();
}

/** Waits for a condition the page reaches by itself (bounded so a fault fails instead of hanging). */
async function until(check: () => boolean, what: string) {
  for (let waited = 0; waited < 3000; waited += 20) {
    if (check()) return;
    await new Promise((resolve) => setTimeout(resolve, 20));
    flushSync();
  }
  throw new Error(`timed out waiting for ${what}`);
}

const localServer: ProviderInfo = {
  provider_id: 'openai-compatible',
  display_name: 'OpenAI-Compatible (Local)',
  capabilities: ['llm', 'stt'],
  requires_auth: false,
  requires_endpoint: true,
  default_endpoint_url: 'http://localhost:8080/v1',
  provider_class: 'local',
  hidden: false,
  curated_models: { llm: ['local-model'] },
  model_caps: {},
  supported_auth_methods: ['api_key'],
  child_presets: [
    { preset_id: 'transcribe', label: 'Transcribe', description: '', model_id: 'whisper-1', capabilities: ['stt'], default_for: ['stt'], default_priority: 0 },
  ],
  has_custom_config: false,
  supported_api_formats: [],
  model_discovery: { kind: 'openai' },
  stt_supports_prompts: false,
};

beforeEach(() => {
  setTexts(english as Record<string, string>, 'en');
  replies = {
    get_connections: ok([]),
    get_settings: ok({ app: { language: 'en' } }),
    get_os_locale: ok('en-US'),
    get_available_languages: ok([]),
    get_providers: ok([localServer]),
    list_provider_models: () => ({ ok: true, value: null, pending: true }),
  };
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
  // Each test is a fresh start on the panel (the view is the page's own state, kept between tests).
  showView('panel', 1);
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  if (connectionsPage) unmount(connectionsPage);
  connectionsPage = undefined;
  document.body.innerHTML = '';
});

async function openForm() {
  page = mount(SetupWizard, { target: document.body });
  await until(() => document.querySelector('#wizard-yes') !== null, 'the welcome step');
  (document.querySelector('#wizard-yes') as HTMLButtonElement).click();
  await until(() => document.querySelector('[data-provider="openai-compatible"]') !== null, 'the provider step');
  (document.querySelector('[data-provider="openai-compatible"]') as HTMLButtonElement).click();
  await until(() => invoked('list_provider_models').length === 1, 'the first model listing');
}

describe('set-up wizard model listing', () => {
  it('lists the models again with a typed key, and an older reply never replaces the newer one', async () => {
    await openForm();
    const first = invoked('list_provider_models')[0];
    expect(first.args.request.api_key).toBeUndefined();

    const key = document.querySelector('#wizard-key') as HTMLInputElement;
    key.value = 'sk-typed';
    key.dispatchEvent(new Event('input', { bubbles: true }));
    await until(() => invoked('list_provider_models').length === 2, 'a listing with the typed key');
    const second = invoked('list_provider_models')[1];
    expect(second.args.request.api_key).toBe('sk-typed');

    // The keyed listing answers first; the keyless 401 that comes after it is stale.
    answer(second.id, {
      models: [{ model_id: 'served-model', caps: ['llm'], recommended: false }],
      source: 'live',
      live_supported: true,
    });
    await settle();
    answer(first.id, { models: [], source: 'catalog', live_supported: true, live_error: 'HTTP 401' });
    await settle();
    expect(document.querySelector('#wizard-models-failed')).toBeNull();
    expect(document.querySelector('#wizard-models-live')?.textContent).toContain('1');
  });
});

describe('set-up wizard address', () => {
  it('drops a listing failure as soon as the address is edited, also when its answer comes later', async () => {
    await openForm();
    const first = invoked('list_provider_models')[0];
    answer(first.id, { models: [], source: 'catalog', live_supported: true, live_error: 'Could not resolve host: localhost' });
    await settle();
    expect(document.querySelector('#wizard-models-failed')?.textContent).toContain('Could not resolve host');

    const endpoint = document.querySelector('#wizard-endpoint') as HTMLInputElement;
    endpoint.value = 'https://127.0.0.1:9/v1';
    endpoint.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    expect(document.querySelector('#wizard-models-failed')).toBeNull();

    // The listing for the typed address, once typing pauses; an answer for the old one typed
    // while it was on its way is not shown either.
    await until(() => invoked('list_provider_models').length === 2, 'a listing for the typed address');
    const second = invoked('list_provider_models')[1];
    expect(second.args.request.endpoint_url).toBe('https://127.0.0.1:9/v1');
    endpoint.value = 'https://127.0.0.1:9/v2';
    endpoint.dispatchEvent(new Event('input', { bubbles: true }));
    answer(second.id, { models: [], source: 'catalog', live_supported: true, live_error: 'HTTP 404' });
    await settle();
    expect(document.querySelector('#wizard-models-failed')).toBeNull();
    await until(() => invoked('list_provider_models').length === 3, 'a listing for the second address');
    answer(invoked('list_provider_models')[2].id, {
      models: [{ model_id: 'served-model', caps: ['llm'], recommended: false }],
      source: 'live',
      live_supported: true,
    });
    await settle();
    expect(document.querySelector('#wizard-models-live')).not.toBeNull();
  });

  it('"Show all options" opens the connection editor of Settings with what was typed', async () => {
    replies.get_connection_token_stats = ok({});
    replies.get_request_params = ok([]);
    replies.prepare_secret_store = ok(null);
    connectionsPage = mount(ConnectionsPage, { target: document.body });
    await openForm();
    const type = (selector: string, value: string) => {
      const input = document.querySelector(selector) as HTMLInputElement;
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    };
    type('#wizard-endpoint', 'http://127.0.0.1:8080/v1');
    type('#wizard-key', 'sk-typed');
    type('#wizard-model', 'typed-model');
    await settle();
    expect(document.querySelector('#conn-editor')).toBeNull();

    (document.querySelector('#wizard-show-all') as HTMLButtonElement).click();
    await until(() => document.querySelector('#conn-editor') !== null, 'the connection editor');
    expect(document.querySelector('#setup-wizard')).toBeNull();
    expect(currentView()).toBe('settings');
    expect(currentPage()).toBe('connections');
    expect((document.querySelector('#conn-provider') as HTMLSelectElement).value).toBe('openai-compatible');
    expect((document.querySelector('#conn-endpoint') as HTMLInputElement).value).toBe('http://127.0.0.1:8080/v1');
    expect((document.querySelector('#conn-key') as HTMLInputElement).value).toBe('sk-typed');
    expect((document.querySelector('#conn-model') as HTMLInputElement).value).toBe('typed-model');
    // What the hint promises beyond the wizard's fields: headers and sent fields, API options.
    expect(document.querySelector('#conn-add-field')).not.toBeNull();
  });
});

describe('set-up wizard keyring', () => {
  it('says as the form opens that the system has no keyring service to keep the key in', async () => {
    replies.prepare_secret_store = () => ({ ok: false, value: 'SECRET_STORE_NO_SERVICE:linux' });
    await openForm();
    await until(() => document.querySelector('#wizard-keyring-notice') !== null, 'the keyring notice');
    expect(document.querySelector('#wizard-keyring-notice')?.textContent).toBe(
      (english as Record<string, string>)['error.secret.no_service.linux'],
    );
  });
});

describe('set-up wizard audio step', () => {
  it('keeps whisper-1 over a chat model the server lists, and offers the local speech server', async () => {
    page = mount(SetupWizard, { target: document.body });
    await settle();
    openWizard('audio');
    await until(() => document.querySelector('#wizard-local-speech') !== null, 'the audio provider step');
    (document.querySelector('[data-provider="openai-compatible"]') as HTMLButtonElement).click();
    await until(() => invoked('list_provider_models').length === 1, 'the model listing');
    answer(invoked('list_provider_models')[0].id, {
      models: [{ model_id: 'm1', caps: ['llm'], recommended: false }],
      source: 'live',
      live_supported: true,
    });
    await settle();
    expect((document.querySelector('#wizard-model') as HTMLInputElement).value).toBe('whisper-1');

    // Back to the provider step: the local speech server leads to its page.
    openWizard('audio');
    await until(() => document.querySelector('#wizard-local-speech') !== null, 'the audio provider step again');
    (document.querySelector('#wizard-local-speech') as HTMLButtonElement).click();
    await settle();
    expect(currentPage()).toBe('local_speech');
    expect(document.querySelector('#wizard-heading')).toBeNull();
  });

  it('does not tell the user that a provider with speech-to-text has none', async () => {
    replies.test_connection = ok({ success: true, response: 'pong' });
    replies.save_connection = ok({ connection_id: 'c1' });
    replies.create_connection = ok({ connection_id: 'c1' });
    await openForm();
    answer(invoked('list_provider_models')[0].id, { models: [], source: 'catalog', live_supported: true });
    await settle();
    (document.querySelector('#wizard-test-save') as HTMLButtonElement).click();
    await until(() => document.querySelector('#wizard-done') !== null, 'the outcome step');
    (document.querySelector('#wizard-done') as HTMLButtonElement).click();
    await until(() => document.querySelector('#wizard-audio-yes') !== null, 'the audio offer');
    expect(document.querySelector('#wizard-audio-subtitle')).toBeNull();
    expect(document.body.textContent).not.toContain('doesn’t include speech-to-text');
  });
});
