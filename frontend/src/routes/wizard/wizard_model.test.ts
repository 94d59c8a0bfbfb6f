import { describe, expect, it } from 'vitest';
import type { ConnectionEntry, ProviderInfo } from '../settings/connections/connection_model';
import {
  contestedCapabilities,
  isAdvancedOnly,
  modelAfterListing,
  languageOffer,
  offersSpeechToText,
  shouldOpenWizard,
  stepAfterDone,
  uniqueName,
  testOutcome,
  wizardFormProblem,
  wizardModel,
  wizardProviders,
  wizardRecord,
} from './wizard_model';

function provider(id: string, extra: Partial<ProviderInfo> = {}): ProviderInfo {
  return {
    provider_id: id,
    display_name: id.toUpperCase(),
    capabilities: ['llm'],
    requires_auth: true,
    requires_endpoint: false,
    provider_class: 'cloud',
    hidden: false,
    curated_models: { llm: [`${id}-m1`, `${id}-m2`] },
    model_caps: {},
    supported_auth_methods: ['api_key'],
    child_presets: [],
    has_custom_config: false,
    supported_api_formats: [],
    model_discovery: { kind: 'unsupported' },
    stt_supports_prompts: true,
    ...extra,
  };
}

function connection(id: string, capabilities: string[], provider_id = 'p'): ConnectionEntry {
  return { connection_id: id, display_name: id, provider_id, capabilities, model_id: 'm', default_for: [], has_secret: true, has_custom_field_secrets: false };
}

const child = { preset_id: 'transcribe', label: 'Add', description: 'd', model_id: 'whisper-1', capabilities: ['stt'], default_for: ['stt'], default_priority: 0 };

describe('opening and the language offer', () => {
  it('opens only without connections and when not dismissed', () => {
    expect(shouldOpenWizard([], { setup_wizard_dismissed: false })).toBe(true);
    expect(shouldOpenWizard([], { setup_wizard_dismissed: true })).toBe(false);
    expect(shouldOpenWizard([{}], {})).toBe(false);
    // The user already went on to the settings: the wizard does not come over them.
    expect(shouldOpenWizard([], { setup_wizard_dismissed: false }, 'settings')).toBe(false);
  });

  const languages = [
    { code: 'en', name: 'English' },
    { code: 'de', name: 'Deutsch' },
    { code: 'zh-Hant', name: '繁體中文' },
  ];
  it.each([
    ['the system language is available', 'en', 'de', 'de'],
    ['matched without case', 'en', 'ZH-hant', 'zh-Hant'],
    ['a region falls back to the language', 'en', 'de_AT', 'de'],
    ['not offered once another language is set', 'fr', 'de', null],
    ['not offered for English', 'en', 'en-GB', null],
    ['not offered for a missing language', 'en', 'xx', null],
    ['not offered without a system language', 'en', null, null],
  ] as const)('%s', (_name, setting, os, expected) => {
    expect(languageOffer(setting, os, languages)?.code ?? null).toBe(expected);
  });
});

describe('providers and the form', () => {
  const list = [
    provider('cloudy', { child_presets: [child] }),
    provider('runner', { provider_class: 'local', requires_auth: false, requires_endpoint: true, default_endpoint_url: 'http://localhost:1/v1' }),
    provider('secret', { hidden: true }),
    provider('custom', { has_custom_config: true, curated_models: {} }),
  ];

  it('groups visible providers; the audio wizard lists only those with child presets', () => {
    const full = wizardProviders(list, 'full');
    expect(full.cloud.map((p) => p.provider_id)).toEqual(['cloudy', 'custom']);
    expect(full.local.map((p) => p.provider_id)).toEqual(['runner']);
    const audio = wizardProviders(list, 'audio');
    expect([...audio.cloud, ...audio.local].map((p) => p.provider_id)).toEqual(['cloudy']);
    expect(isAdvancedOnly(list[3])).toBe(true);
    expect(isAdvancedOnly(list[0])).toBe(false);
  });

  it('asks for the endpoint first, then for the key, only where the provider needs them', () => {
    expect(wizardFormProblem(list[1], { endpoint: ' ', apiKey: '', model: 'x' })).toBe('wizard.endpoint_required');
    expect(wizardFormProblem(list[1], { endpoint: 'http://127.0.0.1:9/v1', apiKey: '', model: 'x' })).toBeNull();
    expect(wizardFormProblem(list[0], { endpoint: '', apiKey: '', model: 'x' })).toBe('wizard.api_key_required');
  });

  it('stores text capabilities normally and speech-to-text with the child model in the audio wizard', () => {
    const vision = provider('v', { capabilities: ['llm', 'vision', 'stt'], recommended_model: 'best', child_presets: [child] });
    const full = wizardRecord(vision, { endpoint: ' http://127.0.0.1:5/v1 ', apiKey: 'sk', model: wizardModel(vision, 'full') }, 'full', 'id1');
    expect(full).toMatchObject({ connection_id: 'id1', capabilities: ['llm', 'vision'], model_id: 'best', endpoint_url: 'http://127.0.0.1:5/v1' });
    expect(JSON.stringify(full)).not.toContain('sk');
    const audio = wizardRecord(vision, { endpoint: '', apiKey: '', model: wizardModel(vision, 'audio') }, 'audio');
    expect(audio).toMatchObject({ capabilities: ['stt'], model_id: 'whisper-1', endpoint_url: null });
    expect(audio.connection_id).not.toBe('');
  });

  it('numbers the name when another connection has it', () => {
    expect(uniqueName('Groq', [])).toBe('Groq');
    expect(uniqueName('Groq', ['Groq', 'Groq 2'])).toBe('Groq 3');
    expect(wizardRecord(provider('g'), { endpoint: '', apiKey: '', model: 'm' }, 'full', undefined, ['G']).display_name).toBe('G 2');
  });
});

describe('after a connection is set up', () => {
  const providers = [provider('cloudy', { child_presets: [child] })];

  it('offers audio once when nothing does speech-to-text, then the defaults when a capability is contested', () => {
    const one = [connection('a', ['llm'])];
    expect(stepAfterDone(one, providers, false)).toBe('audio_offer');
    expect(stepAfterDone(one, providers, true)).toBe('close');
    const two = [connection('a', ['llm']), connection('b', ['llm', 'vision'])];
    expect(stepAfterDone(two, providers, true)).toBe('defaults');
    expect(contestedCapabilities(two)).toEqual(['llm']);
    expect(stepAfterDone([connection('a', ['llm', 'stt'])], providers, false)).toBe('close');
  });

  it.each([
    [{ success: true, response: 'pong' }, { kind: 'success', text: 'pong' }],
    [{ success: true, untested: true, response: 'saved' }, { kind: 'untested', text: 'saved' }],
    [{ success: false, error: 'Invalid API key' }, { kind: 'failed', text: 'Invalid API key' }],
  ])('reads the test reply %j', (reply, expected) => {
    expect(testOutcome(reply)).toEqual(expected);
  });
});

describe('the model the wizard proposes after the listing', () => {
  const listed = (source: 'live' | 'catalog', models: [string, string[], boolean?][]) => ({
    source,
    live_supported: true,
    models: models.map(([model_id, caps, recommended]) => ({ model_id, caps, recommended: recommended ?? false })),
  });
  const server = listed('live', [['llama3.1:8b', ['llm']], ['mistral:7b', ['llm'], true], ['whisper-small', ['stt']]]);

  it.each([
    ['the catalog proposal is replaced by the server\'s recommended model', 'qwen3-32b', server, 'full', 'mistral:7b'],
    ['an empty field takes the server\'s model too', '', server, 'full', 'mistral:7b'],
    ['the audio wizard takes a speech-to-text model of the server', 'qwen3-32b', server, 'audio', 'whisper-small'],
    ['a model the user typed is kept', 'my-own:latest', server, 'full', 'my-own:latest'],
    ['a proposal the server has is kept', 'llama3.1:8b', listed('live', [['llama3.1:8b', ['llm']]]), 'full', 'llama3.1:8b'],
    ['without the server\'s own list the proposal stays', 'qwen3-32b', listed('catalog', [['qwen3-32b', ['llm']]]), 'full', 'qwen3-32b'],
    ['a server without models changes nothing', 'qwen3-32b', listed('live', []), 'full', 'qwen3-32b'],
    ['the audio wizard keeps its proposal over a server of chat models only', 'whisper-1',
      listed('live', [['m1', ['llm']], ['m2', ['llm']]]), 'audio', 'whisper-1'],
  ] as const)('%s', (_, current, reply, mode, expected) => {
    expect(modelAfterListing(current, current === 'whisper-1' ? 'whisper-1' : 'qwen3-32b', reply as any, mode)).toBe(expected);
  });
});

describe('whether a provider does speech-to-text itself', () => {
  const transcribe = { preset_id: 'transcribe', label: '', description: '', model_id: 'whisper-1', capabilities: ['stt'], default_for: ['stt'], default_priority: 0 };
  it.each([
    ['a transcription child preset', provider('a', { child_presets: [transcribe] }), true],
    ['curated speech-to-text models', provider('b', { curated_models: { llm: ['x'], stt: ['whisper-1'] } }), true],
    ['chat models only', provider('c'), false],
    ['no provider', null, false],
  ] as const)('%s', (_, p, expected) => {
    expect(offersSpeechToText(p as ProviderInfo | null)).toBe(expected);
  });
});
