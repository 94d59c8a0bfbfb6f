import { describe, expect, it } from 'vitest';
import { lookupText } from '../../../lib/text_lookup';
import {
  endpointPlaceholder,
  buildListRows,
  buildRecord,
  buildSecretPayload,
  editConnectionForm,
  explainNativeError,
  idsRemovedByDelete,
  keyNotStored,
  moveConnection,
  offeredChildPresets,
  validateConnection,
  type ConnectionEntry,
  type ConnectionRecord,
  type EditorForm,
  type ProviderInfo,
} from './connection_model';

const texts = {
  'error.field_too_long': '{field} exceeds maximum length ({max} characters)',
  'error.too_many_custom_fields': 'Too many custom fields (maximum {max})',
  'error.invalid_field_name_chars': "Custom field name '{name}' contains invalid characters.",
  'error.reserved_header_name': "Custom field name '{name}' is a reserved HTTP header and cannot be used.",
  'error.field_out_of_range': '{field} must be between {min} and {max}',
  'error.max_connections_reached': 'Maximum number of connections reached',
  'error.secret.no_keyring.linux': 'Your keyring is missing or locked.',
  'error.secret.no_service.linux': 'No keyring service runs here.',
};
const t = (key: string, params?: Record<string, string | number>) => lookupText(texts, key, params);

function entry(id: string, extra: Partial<ConnectionEntry> = {}): ConnectionEntry {
  return {
    connection_id: id,
    display_name: id,
    provider_id: 'openai',
    capabilities: ['llm'],
    model_id: 'm',
    default_for: [],
    has_secret: false,
    has_custom_field_secrets: false,
    ...extra,
  };
}

function record(extra: Partial<ConnectionRecord> = {}): ConnectionRecord {
  return { connection_id: 'c', display_name: 'C', provider_id: 'openai', capabilities: ['llm'], model_id: 'm', default_for: [], ...extra };
}

describe('the connection list', () => {
  // Catalog order with a child stored away from its parent and an orphan whose parent is gone.
  const entries = [
    entry('a', { capabilities: ['llm', 'vision'] }),
    entry('b'),
    entry('a-stt', { parent_id: 'a', capabilities: ['stt'] }),
    entry('orphan', { parent_id: 'gone' }),
    entry('b-tts', { parent_id: 'b', capabilities: ['tts'] }),
    entry('a-audio', { parent_id: 'a', capabilities: ['stt'] }),
  ];

  it('puts children under their parent, indented, and stars the routing defaults', () => {
    const rows = buildListRows(entries, { default_llm_connection_id: 'b', default_stt_connection_id: 'a-audio' });
    expect(rows.map((r) => `${r.depth}:${r.entry.connection_id}`)).toEqual([
      '0:a',
      '1:a-stt',
      '1:a-audio',
      '0:b',
      '1:b-tts',
      '0:orphan',
    ]);
    const starsOf = (id: string) => rows.find((r) => r.entry.connection_id === id)!.stars;
    expect(starsOf('a')).toEqual([
      { capability: 'llm', isDefault: false },
      { capability: 'vision', isDefault: false },
    ]);
    expect(starsOf('b')).toEqual([{ capability: 'llm', isDefault: true }]);
    expect(starsOf('a-stt')[0].isDefault).toBe(false);
    expect(starsOf('a-audio')[0].isDefault).toBe(true);
  });

  it.each([
    ['a top-level connection moves down with its children', 'a', 1, ['b', 'b-tts', 'a', 'a-stt', 'a-audio', 'orphan']],
    ['a top-level connection moves up past its neighbour group', 'b', -1, ['b', 'b-tts', 'a', 'a-stt', 'a-audio', 'orphan']],
    ['the first one does not move up', 'a', -1, ['a', 'a-stt', 'a-audio', 'b', 'b-tts', 'orphan']],
    ['the last one does not move down', 'orphan', 1, ['a', 'a-stt', 'a-audio', 'b', 'b-tts', 'orphan']],
    ['a child moves among its siblings', 'a-audio', -1, ['a', 'a-audio', 'a-stt', 'b', 'b-tts', 'orphan']],
    ['an only child stays', 'b-tts', 1, ['a', 'a-stt', 'a-audio', 'b', 'b-tts', 'orphan']],
  ] as const)('%s', (_name, id, direction, expected) => {
    expect(moveConnection(entries, id, direction)).toEqual(expected);
  });

  it('deleting a parent removes its children; deleting a child only itself', () => {
    expect(idsRemovedByDelete(entries, 'a')).toEqual(['a', 'a-stt', 'a-audio']);
    expect(idsRemovedByDelete(entries, 'a-stt')).toEqual(['a-stt']);
    expect(idsRemovedByDelete(entries, 'missing')).toEqual([]);
  });

  it('offers only child presets no existing child equals, and none under a child', () => {
    const provider = {
      child_presets: [
        { preset_id: 'transcribe', model_id: 'whisper', capabilities: ['stt'] },
        { preset_id: 'audio', model_id: 'audio-1', capabilities: ['stt'] },
      ],
    } as unknown as ProviderInfo;
    const list = [entry('p'), entry('k', { parent_id: 'p', model_id: 'whisper', capabilities: ['stt'] })];
    expect(offeredChildPresets(list, list[0], provider).map((p) => p.preset_id)).toEqual(['audio']);
    expect(offeredChildPresets(list, list[1], provider)).toEqual([]);
  });
});

describe('the field rules', () => {
  const field = (name: string, value = 'v', is_secret = false) => ({ name, value, transport: 'header' as const, is_secret });

  it.each([
    ['200 ASCII bytes pass', record({ display_name: 'x'.repeat(200) }), null],
    ['67 three-byte characters (201 bytes) fail', record({ display_name: '€'.repeat(67) }), ['display_name', 'display_name exceeds maximum length (200 characters)']],
    ['21 custom fields fail', record({ custom_fields: Array.from({ length: 21 }, (_, i) => field(`f${i}`)) }), ['custom_fields', 'Too many custom fields (maximum 20)']],
    ['an empty field name passes', record({ custom_fields: [field('')] }), null],
    ['a long secret value passes', record({ custom_fields: [field('k', 'x'.repeat(20000), true)] }), null],
    ['a long plain value fails', record({ custom_fields: [field('ok'), field('k', 'x'.repeat(10001))] }), ['custom_field:1', 'custom_field.k exceeds maximum length (10000 characters)']],
    ['a name with a space fails', record({ custom_fields: [field('X Tenant')] }), ['custom_field:0', "Custom field name 'X Tenant' contains invalid characters."]],
    ['a reserved header in any case fails, whatever the transport', record({ custom_fields: [{ ...field('Content-Type'), transport: 'body' }] }), ['custom_field:0', "Custom field name 'Content-Type' is a reserved HTTP header and cannot be used."]],
    ['max tokens 0 fails', record({ max_completion_tokens: 0 }), ['max_completion_tokens', 'max_completion_tokens must be between 1 and 128000']],
    ['max tokens 128000 passes', record({ max_completion_tokens: 128000 }), null],
    ['keep-alive 1441 fails', record({ keep_alive_minutes: 1441 }), ['keep_alive_minutes', 'keep_alive_minutes must be between 0 and 1440']],
    ['keep-alive 0 passes', record({ keep_alive_minutes: 0 }), null],
    ['temperature 2 passes', record({ temperature: 2 }), null],
    ['temperature 2.01 fails', record({ temperature: 2.01 }), ['temperature', 'temperature must be between 0 and 2']],
    ['temperature NaN fails', record({ temperature: Number.NaN }), ['temperature', 'temperature must be between 0 and 2']],
  ] as const)('%s', (_name, rec, expected) => {
    const error = validateConnection(rec as ConnectionRecord, t);
    expect(error ? [error.field, error.message] : null).toEqual(expected);
  });

  it('refuses a 51st connection but accepts the 50th, and checks the fields first', () => {
    expect(validateConnection(record(), t, 49)).toBeNull();
    expect(validateConnection(record(), t, 50)).toEqual({ field: 'form', message: 'Maximum number of connections reached' });
    expect(validateConnection(record({ temperature: 3 }), t, 50)?.field).toBe('temperature');
  });
});

describe('records and secrets', () => {
  function form(extra: Partial<EditorForm> = {}, rec: Partial<ConnectionRecord> = {}): EditorForm {
    return { record: record(rec), apiKey: '', clientId: '', clientSecret: '', appKey: '', storedSecretFieldNames: [], ...extra };
  }

  it('sends secret custom-field values empty in the record and their values only in the secret payload', () => {
    const f = form({ apiKey: 'sk-typed' }, {
      endpoint_url: '  ',
      custom_fields: [
        { name: 'X-Tenant', value: 'acme', transport: 'header', is_secret: false },
        { name: 'X-Token', value: 'tok-123', transport: 'header', is_secret: true },
      ],
    });
    const stored = buildRecord(f);
    expect(stored.custom_fields).toEqual([
      { name: 'X-Tenant', value: 'acme', transport: 'header', is_secret: false },
      { name: 'X-Token', value: '', transport: 'header', is_secret: true },
    ]);
    expect(stored.endpoint_url).toBeNull();
    expect(JSON.stringify(stored)).not.toContain('tok-123');
    expect(JSON.stringify(stored)).not.toContain('sk-typed');
    expect(buildSecretPayload(f)).toEqual({ secret: 'sk-typed', custom_field_secrets: { 'X-Token': 'tok-123' } });
  });

  it('leaves stored secrets alone unless typed, and removes those of fields that are gone', () => {
    expect(buildSecretPayload(form({ storedSecretFieldNames: ['X-Token'] }, {
      custom_fields: [{ name: 'X-Token', value: '', transport: 'header', is_secret: true }],
    }))).toBeNull();
    expect(buildSecretPayload(form({ storedSecretFieldNames: ['Old'] }))).toEqual({ custom_field_secrets: { Old: '' } });
  });

  it('sends OAuth2 credentials instead of the key for an OAuth2 connection', () => {
    const f = form({ apiKey: 'ignored', clientId: 'id', clientSecret: 'cs' }, { auth_method: 'oauth2' });
    expect(buildSecretPayload(f)).toEqual({ client_id: 'id', client_secret: 'cs' });
  });

  it('edits a listed connection without its list-only keys', () => {
    const listed = entry('x', { has_secret: true, has_custom_field_secrets: true, custom_fields: [{ name: 'S', value: '', transport: 'query', is_secret: true }] });
    const f = editConnectionForm(listed);
    expect(Object.keys(buildRecord(f))).not.toContain('has_secret');
    expect(f.storedSecretFieldNames).toEqual(['S']);
    f.record.display_name = 'changed';
    expect(listed.display_name).toBe('x');
  });

  it('explains the keyring code and passes other native texts through', () => {
    expect(explainNativeError('SECRET_STORE_NO_KEYRING:linux', t)).toBe('Your keyring is missing or locked.');
    expect(explainNativeError('SECRET_STORE_NO_SERVICE:linux', t)).toBe('No keyring service runs here.');
    expect(explainNativeError('Connection not found', t)).toBe('Connection not found');
  });

  it.each([
    ['a key is stored', { has_secret: true }, true, false],
    ['no key is stored', {}, true, true],
    ['the locked keyring holds its key', { secret_locked: true }, true, false],
    ['its provider needs no key', {}, false, false],
  ] as const)('marks a connection as lacking its key only when %s calls for it', (_name, extra, needsKey, marked) => {
    expect(keyNotStored(entry('x', extra), { requires_auth: needsKey } as ProviderInfo)).toBe(marked);
  });
});

describe('the endpoint placeholder', () => {
  it.each([
    ['a default is shown as such', { default_endpoint_url: 'http://localhost:11434/v1', requires_endpoint: true, provider_class: 'local' }, 'placeholder.endpoint_url_default'],
    ['a local server without a default gets a local example, not a cloud one', { default_endpoint_url: null, requires_endpoint: true, provider_class: 'local' }, 'placeholder.endpoint_url_local'],
    ['a cloud service that needs its own address', { default_endpoint_url: null, requires_endpoint: true, provider_class: 'cloud' }, 'placeholder.endpoint_url'],
    ['an optional endpoint', { default_endpoint_url: null, requires_endpoint: false, provider_class: 'cloud' }, 'placeholder.endpoint_url_optional'],
  ] as const)('%s', (_name, provider, key) => {
    expect(endpointPlaceholder(provider as any).key).toBe(key);
  });
});
