// A .svelte.test module: the editor's configuration is reactive state, as the connection editor holds it.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import ConnectionEditor from './ConnectionEditor.svelte';
import CustomApiEditor from './CustomApiEditor.svelte';
import { installFakeNative, type FakeReply } from '../../../lib/testing/fake_native';
import { settle } from '../../../lib/page_test_support';
import { setTexts } from '../../../lib/i18n.svelte';
import english from '../../../../../data/locale/en.json';
import type { ProviderInfo } from './connection_model';
import type { CustomApiConfig, DebugStep } from './custom_api_model';

const en = english as Record<string, string>;
const KEY = 'sk-typed-in-the-editor-4d1c';

const customApi: ProviderInfo = {
  provider_id: 'custom_api',
  display_name: 'Custom API - Expert',
  capabilities: ['llm'],
  requires_auth: false,
  requires_endpoint: false,
  default_endpoint_url: null,
  provider_class: 'cloud',
  hidden: false,
  curated_models: {},
  model_caps: {},
  supported_auth_methods: ['none'],
  child_presets: [],
  has_custom_config: true,
  supported_api_formats: [],
  model_discovery: { kind: 'none' },
  stt_supports_prompts: false,
} as unknown as ProviderInfo;

function defaultConfig(): CustomApiConfig {
  return {
    version: 1,
    variables: [
      { name: 'api_key', source: 'builtin', default_value: null, description: 'API Key' },
      { name: 'model', source: 'config', default_value: 'm-1', description: 'Model ID' },
    ],
    steps: [
      {
        name: 'Chat Completion',
        method: 'POST',
        url: 'https://api.example.test/v1/chat',
        auth: { auth_type: 'bearer', credential: '{{api_key}}' },
        headers: [{ key: 'Content-Type', value: 'application/json' }],
        body: '{"q": "{{prompt}}"}',
        body_content_type: 'application/json',
        extract: [{ variable_name: 'result', source: 'body', path: 'answer' }],
        stream_path: null,
        on_error: 'stop',
      },
    ],
    result_from: 'steps.1.result',
  };
}

const debugRecord: DebugStep = {
  step_index: 1,
  step_name: 'Chat Completion',
  skipped: false,
  request_url: 'https://api.example.test/v1/chat',
  request_method: 'Post',
  request_headers: [],
  request_body: '{"q": "Hello"}',
  response_status: 200,
  response_headers: [],
  response_body_preview: '{"answer": "hi"}',
  extracted_variables: [{ key: 'result', value: 'hi' }],
  duration_ms: 12,
  error: null,
  loop_iterations: null,
};

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let replies: Record<string, (args: any) => FakeReply>;

const ok = (value: unknown) => (): FakeReply => ({ ok: true, value });
const invoked = (cmd: string) => posted.filter((m) => m.kind === 'invoke' && m.cmd === cmd);
const byId = <T extends HTMLElement>(id: string) => document.getElementById(id) as T;

function typeInto(id: string, value: string) {
  const input = byId<HTMLInputElement>(id);
  expect(input, id).not.toBeNull();
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

beforeEach(() => {
  setTexts(en, 'en');
  replies = {
    get_default_custom_api_config: () => ok(defaultConfig())(),
    list_provider_models: ok({ models: [], source: 'catalog', live_supported: false, live_error: null }),
    create_connection: (args) => ok(args.connection)(),
    save_connection_secret: ok(null),
    get_request_params: ok([]),
    debug_custom_api_config: ok([debugRecord]),
  };
  posted = installFakeNative((cmd, args) => replies[cmd]?.(args));
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

describe('the custom API editor', () => {
  it('takes the connection key: the debug run sends it and saving puts it in the keyring only', async () => {
    page = mount(ConnectionEditor, {
      target: document.body,
      props: { entry: null, entries: [], providers: [customApi], onclose: () => {}, onsaved: () => {}, ondelete: () => {} },
    });
    await settle();
    const provider = byId<HTMLSelectElement>('conn-provider');
    provider.value = 'custom_api';
    provider.dispatchEvent(new Event('change', { bubbles: true }));
    await settle();
    expect(byId('capi-key')).not.toBeNull();
    // The key field belongs to the custom API editor; the generic one is not offered beside it.
    expect(byId('conn-key')).toBeNull();
    typeInto('capi-key', KEY);

    byId('capi-debug-run').click();
    await settle();
    expect(invoked('debug_custom_api_config').at(-1)?.args.testVariables).toEqual({ prompt: 'Hello', api_key: KEY });

    byId('conn-save').click();
    await settle();
    const created = invoked('create_connection');
    expect(created).toHaveLength(1);
    expect(created[0].args.connection.provider_id).toBe('custom_api');
    expect(JSON.stringify(created[0].args)).not.toContain(KEY);
    const secrets = invoked('save_connection_secret');
    expect(secrets).toHaveLength(1);
    expect(secrets[0].args).toEqual({ connectionId: created[0].args.connection.connection_id, payload: { secret: KEY } });
    // Saved: the field is empty again and the key is not kept in the page.
    expect(byId<HTMLInputElement>('capi-key').value).toBe('');
  });

  it('labels every field and shows its buttons and the method in the table texts', async () => {
    const config = $state(defaultConfig());
    page = mount(CustomApiEditor, { target: document.body, props: { config } });
    await settle();
    const unnamed = [...document.querySelectorAll<HTMLElement>('#capi-editor input, #capi-editor select, #capi-editor textarea')]
      .filter((field) => {
        const wrapped = field.closest('label')?.textContent?.trim();
        const forLabel = field.id ? document.querySelector(`label[for="${field.id}"]`)?.textContent?.trim() : '';
        return !(wrapped || forLabel || field.getAttribute('aria-label'));
      })
      .map((field) => field.outerHTML.slice(0, 80));
    expect(unnamed).toEqual([]);

    const texts: [string, string][] = [
      ['capi-default', 'customApi.default'],
      ['capi-gallery', 'customApi.gallery.browse'],
      ['capi-import', 'customApi.importConfig'],
      ['capi-export', 'customApi.exportConfig'],
      ['capi-debug-run', 'customApi.debug.run'],
    ];
    for (const [id, key] of texts) expect(byId(id).textContent?.trim(), id).toBe(en[key]);
    expect(document.querySelector('#capi-io legend')?.textContent).toBe(en['customApi.importExport']);
    expect(document.querySelector('#capi-debug legend')?.textContent).toBe(en['customApi.debug']);
    const method = document.querySelector<HTMLSelectElement>('#capi-steps .capi-method')!;
    expect(method.options[method.selectedIndex].text).toBe('POST');

    // The debug record names the method "Post"; the editor shows it as the request line reads.
    byId('capi-debug-run').click();
    await settle();
    expect(document.querySelector('#capi-debug-results .capi-debug-method')?.textContent).toBe('POST');
  });

  it('says what failed when the template gallery cannot be reached and keeps the configuration', async () => {
    const failure = 'Failed to fetch template gallery: Could not connect to server';
    replies.fetch_template_gallery = () => ({ ok: false, value: failure });
    const config = $state(defaultConfig());
    page = mount(CustomApiEditor, { target: document.body, props: { config } });
    await settle();
    byId('capi-gallery').click();
    await settle();
    const shown = byId('capi-gallery-error').textContent ?? '';
    expect(shown).toContain(failure);
    expect(byId('capi-gallery-fallback').textContent).toBe(en['customApi.gallery.offlineDefault']);
    expect(document.querySelectorAll('#capi-steps .capi-step')).toHaveLength(1);

    // Default still loads the built-in configuration.
    byId('capi-default').click();
    await settle();
    expect(invoked('get_default_custom_api_config')).toHaveLength(1);
  });
});
