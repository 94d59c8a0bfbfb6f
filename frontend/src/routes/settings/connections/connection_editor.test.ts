// The connection editor as the user meets it: what a new connection starts with, what the model list
// says about where it came from, and a system without any keyring told before a key is typed.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { mount, unmount } from 'svelte';
import ConnectionEditor from './ConnectionEditor.svelte';
import { installFakeNative, type FakeReply } from '../../../lib/testing/fake_native';
import { settle } from '../../../lib/page_test_support';
import { setTexts } from '../../../lib/i18n.svelte';
import english from '../../../../../data/locale/en.json';
import type { ProviderInfo } from './connection_model';

const en = english as Record<string, string>;

function preset(fields: Partial<ProviderInfo>): ProviderInfo {
  return {
    capabilities: ['llm'],
    requires_auth: true,
    requires_endpoint: false,
    default_endpoint_url: null,
    provider_class: 'cloud',
    hidden: false,
    curated_models: {},
    model_caps: {},
    supported_auth_methods: ['api_key'],
    child_presets: [],
    has_custom_config: false,
    supported_api_formats: [],
    model_discovery: { kind: 'none' },
    stt_supports_prompts: false,
    ...fields,
  } as unknown as ProviderInfo;
}

const localai = preset({
  provider_id: 'localai',
  display_name: 'LocalAI (Local)',
  capabilities: ['llm', 'stt'],
  requires_endpoint: true,
  default_endpoint_url: 'http://localhost:8080/v1',
  provider_class: 'local',
  model_discovery: { kind: 'openai_models' },
} as Partial<ProviderInfo>);
const openai = preset({
  provider_id: 'openai',
  display_name: 'OpenAI',
  capabilities: ['llm', 'vision', 'stt', 'tts'],
  model_discovery: { kind: 'openai_models' },
} as Partial<ProviderInfo>);
const elevenlabs = preset({
  provider_id: 'elevenlabs',
  display_name: 'ElevenLabs',
  capabilities: ['stt', 'tts', 'sts'],
  default_endpoint_url: 'https://api.elevenlabs.io/v1',
} as Partial<ProviderInfo>);

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let replies: Record<string, (args: any) => FakeReply>;
const ok = (value: unknown) => (): FakeReply => ({ ok: true, value });
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd);
const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

async function openNewEditor(providers: ProviderInfo[], choose: string): Promise<void> {
  page = mount(ConnectionEditor, {
    target: document.body,
    props: { entry: null, entries: [], providers, onclose: () => {}, onsaved: () => {}, ondelete: () => {} },
  });
  await settle();
  const select = byId<HTMLSelectElement>('conn-provider');
  select.value = choose;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  await settle();
}

beforeEach(() => {
  setTexts(en, 'en');
  replies = {
    list_provider_models: ok({ models: [], source: 'catalog', live_supported: true }),
    create_connection: (args) => ok(args.connection)(),
    get_request_params: ok([]),
  };
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

describe('a new connection', () => {
  it.each([
    ['localai', [localai], ['llm', 'stt']],
    // A cloud preset starts with its text capabilities only; speech stays the user's choice.
    ['openai', [openai], ['llm', 'vision']],
  ])('of %s starts with the capabilities the user expects', async (id, providers, expected) => {
    await openNewEditor(providers, id);
    byId('conn-save').click();
    await settle();
    const created = invoked('create_connection');
    expect(created).toHaveLength(1);
    expect(created[0].args.connection.capabilities).toEqual(expected);
  });
});

describe('the model list', () => {
  it('says that a provider without a server list answers from the built-in one, on Refresh as well', async () => {
    replies.list_provider_models = ok({
      models: [{ model_id: 'scribe_v1', caps: ['stt'], recommended: true }],
      source: 'catalog',
      live_supported: false,
    });
    await openNewEditor([elevenlabs], 'elevenlabs');
    expect(byId('conn-models-builtin')?.textContent).toBe(en['hint.models_builtin']);
    const refresh = [...document.querySelectorAll<HTMLButtonElement>('#conn-editor button')].find(
      (b) => b.textContent?.trim() === en['label.refresh_models'],
    )!;
    refresh.click();
    await settle();
    expect(invoked('list_provider_models').at(-1)?.args.request.force_refresh).toBe(true);
    expect(byId('conn-models-builtin')?.textContent).toBe(en['hint.models_builtin']);
  });

  it('drops a listing failure as soon as the address is edited', async () => {
    const anthropic = preset({ provider_id: 'anthropic', display_name: 'Claude (Anthropic)', model_discovery: { kind: 'live' } } as Partial<ProviderInfo>);
    replies.list_provider_models = ok({ models: [], source: 'catalog', live_supported: true, live_error: 'Could not resolve host: api.anthropic.com' });
    await openNewEditor([anthropic], 'anthropic');
    expect(document.querySelector('#conn-editor')?.textContent).toContain('Could not resolve host');
    const endpoint = byId<HTMLInputElement>('conn-endpoint');
    endpoint.value = 'https://gateway.example/claude';
    endpoint.dispatchEvent(new Event('input', { bubbles: true }));
    await settle();
    expect(document.querySelector('#conn-editor')?.textContent).not.toContain('Could not resolve host');
  });

  it('does not call a server list built-in', async () => {
    replies.list_provider_models = ok({
      models: [{ model_id: 'gpt-x', caps: ['llm'], recommended: false }],
      source: 'live',
      live_supported: true,
    });
    await openNewEditor([openai], 'openai');
    expect(byId('conn-models-builtin')).toBeNull();
  });
});

describe('the keyring', () => {
  it('is said to be missing as soon as the editor opens, in the words of the no-service text', async () => {
    replies.prepare_secret_store = () => ({ ok: false, value: 'SECRET_STORE_NO_SERVICE:linux' });
    await openNewEditor([openai], 'openai');
    expect(byId('conn-keyring-notice')?.textContent).toBe(en['error.secret.no_service.linux']);
  });

  it('says nothing while a keyring service exists', async () => {
    await openNewEditor([openai], 'openai');
    expect(invoked('prepare_secret_store').length).toBeGreaterThan(0);
    expect(byId('conn-keyring-notice')).toBeNull();
  });
});
