// The page logic of Settings › Connections: records as the native side sends and takes them,
// the list's order and indentation, the field rules the native side applies, and the split of
// what the user typed into the stored record and the secrets.

export type Capability = 'llm' | 'stt' | 'vision' | 'tts' | 'sts';
export const CAPABILITIES: readonly Capability[] = ['llm', 'stt', 'vision', 'tts', 'sts'];

/** The locale key that names a capability in the list and the editor. */
export const CAPABILITY_LABEL_KEYS: Record<Capability, string> = {
  llm: 'label.text_processing',
  stt: 'label.stt_processing',
  vision: 'label.image_processing',
  tts: 'label.tts_processing',
  sts: 'label.sts_processing',
};

/** The settings key of each capability's routing default. */
export const ROUTING_KEYS: Record<Capability, string> = {
  llm: 'default_llm_connection_id',
  stt: 'default_stt_connection_id',
  vision: 'default_vision_connection_id',
  tts: 'default_tts_connection_id',
  sts: 'default_sts_connection_id',
};

export type Transport = 'header' | 'query' | 'body';

export interface CustomField {
  name: string;
  value: string;
  transport: Transport;
  is_secret: boolean;
}

/** A connection record as create_connection and update_connection take it. */
export interface ConnectionRecord {
  connection_id: string;
  display_name: string;
  provider_id: string;
  capabilities: string[];
  model_id: string;
  default_for: string[];
  parent_id?: string | null;
  endpoint_url?: string | null;
  audio_mode?: string | null;
  auth_method?: string;
  token_url?: string | null;
  api_version?: string | null;
  api_format?: string | null;
  custom_fields?: CustomField[];
  custom_api_config?: unknown;
  system_prompt?: string | null;
  system_prompt_transcribe?: string | null;
  system_prompt_promptbar?: string | null;
  system_prompt_chat?: string | null;
  transcription_hint?: string | null;
  max_completion_tokens?: number | null;
  keep_alive_minutes?: number | null;
  temperature?: number | null;
  stream?: boolean | null;
  request_param_enabled?: Record<string, boolean>;
}

/** One entry of get_connections: the record and what the secret store holds for it. */
export interface ConnectionEntry extends ConnectionRecord {
  has_secret: boolean;
  secret_pending?: boolean;
  secret_locked?: boolean;
  has_custom_field_secrets: boolean;
}

export interface ChildPresetInfo {
  preset_id: string;
  label: string;
  description: string;
  model_id: string;
  capabilities: string[];
  default_for: string[];
  default_priority: number;
}

/** One row of get_providers. */
export interface ProviderInfo {
  provider_id: string;
  display_name: string;
  description?: string;
  capabilities: string[];
  requires_auth: boolean;
  requires_endpoint: boolean;
  default_endpoint_url?: string;
  provider_class: 'local' | 'cloud';
  hidden: boolean;
  curated_models: Record<string, string[]>;
  model_caps: Record<string, string[]>;
  setup_hint?: string;
  api_key_help_url?: string;
  supported_auth_methods: string[];
  child_presets: ChildPresetInfo[];
  recommended_model?: string;
  has_custom_config: boolean;
  supported_api_formats: string[];
  model_discovery: { kind: string; [key: string]: unknown };
  default_api_version?: string;
  stt_fallback_model?: string;
  stt_fallback_retry_count?: number;
  stt_supports_prompts: boolean;
}

export type RoutingDefaults = Partial<Record<string, string | null>>;

// ---------------------------------------------------------------- the list

export interface ListRow {
  entry: ConnectionEntry;
  depth: 0 | 1;
  /** For each capability the connection has: whether it is that capability's routing default. */
  stars: { capability: string; isDefault: boolean }[];
}

function isChildOf(entry: ConnectionEntry, parentId: string): boolean {
  return entry.parent_id === parentId;
}

function hasParent(entry: ConnectionEntry, ids: Set<string>): boolean {
  return typeof entry.parent_id === 'string' && entry.parent_id !== '' && ids.has(entry.parent_id);
}

/**
 * The list as the page shows it: each top-level connection in catalog order followed by its children
 * (indented). A child whose parent is gone stays at the top level.
 */
export function buildListRows(entries: ConnectionEntry[], routing: RoutingDefaults): ListRow[] {
  const ids = new Set(entries.map((e) => e.connection_id));
  const stars = (entry: ConnectionEntry) =>
    entry.capabilities.map((capability) => ({
      capability,
      isDefault:
        Object.hasOwn(ROUTING_KEYS, capability) &&
        routing[ROUTING_KEYS[capability as Capability]] === entry.connection_id,
    }));
  const rows: ListRow[] = [];
  for (const entry of entries) {
    if (hasParent(entry, ids)) continue;
    rows.push({ entry, depth: 0, stars: stars(entry) });
    for (const child of entries) {
      if (child !== entry && isChildOf(child, entry.connection_id)) rows.push({ entry: child, depth: 1, stars: stars(child) });
    }
  }
  return rows;
}

/**
 * The id order for reorder_connections after moving one connection up (-1) or down (+1) among its
 * siblings: a top-level connection moves with its children past the neighbouring top-level one; a child
 * moves among its parent's children. Nothing moves past the ends (the current order comes back).
 */
export function moveConnection(entries: ConnectionEntry[], id: string, direction: -1 | 1): string[] {
  const rows = buildListRows(entries, {});
  const moving = rows.find((r) => r.entry.connection_id === id);
  const flat = () => rows.map((r) => r.entry.connection_id);
  if (!moving) return flat();
  if (moving.depth === 0) {
    const groups: string[][] = [];
    for (const row of rows) {
      if (row.depth === 0) groups.push([row.entry.connection_id]);
      else groups[groups.length - 1].push(row.entry.connection_id);
    }
    const at = groups.findIndex((g) => g[0] === id);
    const to = at + direction;
    if (to < 0 || to >= groups.length) return flat();
    [groups[at], groups[to]] = [groups[to], groups[at]];
    return groups.flat();
  }
  const order = flat();
  const parent = moving.entry.parent_id as string;
  const siblings = order.filter((x) => rows.find((r) => r.entry.connection_id === x)?.entry.parent_id === parent);
  const at = siblings.indexOf(id);
  const to = at + direction;
  if (to < 0 || to >= siblings.length) return order;
  const a = order.indexOf(siblings[at]);
  const b = order.indexOf(siblings[to]);
  [order[a], order[b]] = [order[b], order[a]];
  return order;
}

/** The ids a delete of this connection removes: itself and, for a top-level one, its children. */
export function idsRemovedByDelete(entries: ConnectionEntry[], id: string): string[] {
  const entry = entries.find((e) => e.connection_id === id);
  if (!entry) return [];
  if (entry.parent_id) return [id];
  return [id, ...entries.filter((e) => e.parent_id === id).map((e) => e.connection_id)];
}

/** Child presets still offered under a connection: none under a child, none that an existing child equals. */
export function offeredChildPresets(
  entries: ConnectionEntry[],
  parent: ConnectionEntry,
  provider: ProviderInfo | undefined,
): ChildPresetInfo[] {
  if (!provider || parent.parent_id) return [];
  const children = entries.filter((e) => e.parent_id === parent.connection_id);
  const sameSet = (a: string[], b: string[]) => {
    const x = new Set(a);
    const y = new Set(b);
    return x.size === y.size && [...x].every((v) => y.has(v));
  };
  return provider.child_presets.filter(
    (preset) => !children.some((c) => c.model_id === preset.model_id && sameSet(c.capabilities, preset.capabilities)),
  );
}

// ---------------------------------------------------------------- field rules

export const MAX_CONNECTIONS = 50;
export const MAX_NAME_BYTES = 200;
export const MAX_CUSTOM_FIELDS = 20;
export const MAX_FIELD_VALUE_BYTES = 10000;
export const RESERVED_HEADER_NAMES = [
  'authorization',
  'content-type',
  'content-length',
  'host',
  'user-agent',
  'accept',
  'connection',
  'transfer-encoding',
];

export type Translate = (key: string, params?: Record<string, string | number>) => string;

/** A refused record: which field of the form, and the text to show there. */
export interface FieldError {
  /** "display_name", "custom_fields", "custom_field:<index>", "max_completion_tokens", …, or "form". */
  field: string;
  message: string;
}

export function utf8Length(text: string): number {
  return new TextEncoder().encode(text).length;
}

/**
 * The first rule the record breaks, in the order the native side tests them, or null.
 * `existingCount` is the number of connections already stored when the record is new, else null.
 */
export function validateConnection(
  record: ConnectionRecord,
  t: Translate,
  existingCount: number | null = null,
): FieldError | null {
  if (utf8Length(record.display_name) > MAX_NAME_BYTES) {
    return {
      field: 'display_name',
      message: t('error.field_too_long', { field: 'display_name', max: String(MAX_NAME_BYTES) }),
    };
  }
  const fields = record.custom_fields ?? [];
  if (fields.length > MAX_CUSTOM_FIELDS) {
    return { field: 'custom_fields', message: t('error.too_many_custom_fields', { max: String(MAX_CUSTOM_FIELDS) }) };
  }
  for (const [index, f] of fields.entries()) {
    const at = `custom_field:${index}`;
    const label = `custom_field.${f.name}`;
    if (utf8Length(f.name) > MAX_NAME_BYTES) {
      return { field: at, message: t('error.field_too_long', { field: label, max: String(MAX_NAME_BYTES) }) };
    }
    if (!f.is_secret && utf8Length(f.value) > MAX_FIELD_VALUE_BYTES) {
      return { field: at, message: t('error.field_too_long', { field: label, max: String(MAX_FIELD_VALUE_BYTES) }) };
    }
    if (!/^[A-Za-z0-9_-]*$/.test(f.name)) {
      return { field: at, message: t('error.invalid_field_name_chars', { name: f.name }) };
    }
    if (RESERVED_HEADER_NAMES.includes(f.name.toLowerCase())) {
      return { field: at, message: t('error.reserved_header_name', { name: f.name }) };
    }
  }
  const range = (field: string, min: number, max: number) => ({
    field,
    message: t('error.field_out_of_range', { field, min: String(min), max: String(max) }),
  });
  const tokens = record.max_completion_tokens;
  if (tokens != null && (!Number.isInteger(tokens) || tokens < 1 || tokens > 128000)) {
    return range('max_completion_tokens', 1, 128000);
  }
  const keepAlive = record.keep_alive_minutes;
  if (keepAlive != null && (!Number.isInteger(keepAlive) || keepAlive < 0 || keepAlive > 1440)) {
    return range('keep_alive_minutes', 0, 1440);
  }
  const temperature = record.temperature;
  if (temperature != null && !(Number.isFinite(temperature) && temperature >= 0 && temperature <= 2)) {
    return range('temperature', 0, 2);
  }
  if (existingCount != null && existingCount >= MAX_CONNECTIONS) {
    return { field: 'form', message: t('error.max_connections_reached') };
  }
  return null;
}

// ---------------------------------------------------------------- record and secrets

/** What the editor holds while the user types; secrets stay here and never reach the record. */
export interface EditorForm {
  record: ConnectionRecord;
  /** The API key typed in this editing session ("" = leave the stored one). */
  apiKey: string;
  clientId: string;
  clientSecret: string;
  appKey: string;
  /** Names of the secret custom fields stored before this edit (their values are never shown). */
  storedSecretFieldNames: string[];
}

/** The payload of save_connection_secret. */
export interface SecretPayload {
  secret?: string;
  client_id?: string;
  client_secret?: string;
  app_key?: string;
  custom_field_secrets?: Record<string, string>;
}

const ENTRY_ONLY_KEYS = ['has_secret', 'secret_pending', 'secret_locked', 'has_custom_field_secrets'];

/** The record to store: list-only keys dropped, blank optional texts absent, secret field values emptied. */
export function buildRecord(form: EditorForm): ConnectionRecord {
  const source = form.record as ConnectionRecord & Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(source)) {
    if (ENTRY_ONLY_KEYS.includes(key)) continue;
    out[key] = value;
  }
  const record = out as unknown as ConnectionRecord;
  for (const key of ['endpoint_url', 'token_url', 'api_version', 'api_format'] as const) {
    const value = record[key];
    if (typeof value === 'string' && value.trim() === '') record[key] = null;
  }
  record.custom_fields = (form.record.custom_fields ?? []).map((f) => ({
    name: f.name,
    value: f.is_secret ? '' : f.value,
    transport: f.transport,
    is_secret: f.is_secret,
  }));
  return record;
}

/**
 * What save_connection_secret must store after the record is saved, or null when nothing changed.
 * Secret fields that were typed are sent with their values; stored secret fields that are gone or no
 * longer secret are sent empty, which removes their stored value.
 */
export function buildSecretPayload(form: EditorForm): SecretPayload | null {
  const payload: SecretPayload = {};
  if ((form.record.auth_method ?? 'api_key') === 'oauth2') {
    if (form.clientId !== '') payload.client_id = form.clientId;
    if (form.clientSecret !== '') payload.client_secret = form.clientSecret;
    if (form.appKey !== '') payload.app_key = form.appKey;
  } else if (form.apiKey !== '') {
    payload.secret = form.apiKey;
  }
  const secrets: Record<string, string> = {};
  const fields = form.record.custom_fields ?? [];
  for (const f of fields) {
    if (f.is_secret && f.name !== '' && f.value !== '') secrets[f.name] = f.value;
  }
  for (const name of form.storedSecretFieldNames) {
    const still = fields.some((f) => f.is_secret && f.name === name);
    if (!still && !Object.hasOwn(secrets, name)) secrets[name] = '';
  }
  if (Object.keys(secrets).length > 0) payload.custom_field_secrets = secrets;
  return Object.keys(payload).length > 0 ? payload : null;
}

/** A fresh editor form for a new connection of a provider. */
export function newConnectionForm(provider: ProviderInfo | undefined, count: number, t: Translate): EditorForm {
  // Text capabilities start ticked; a local runner also starts with speech to text, which costs nothing there.
  const capabilities = provider
    ? provider.capabilities.filter((c) => c === 'llm' || c === 'vision' || (c === 'stt' && provider.provider_class === 'local'))
    : ['llm'];
  const fallback = provider?.capabilities[0];
  return {
    record: {
      connection_id: newConnectionId(),
      display_name: provider ? provider.display_name : `${t('placeholder.connection_name')} ${count + 1}`,
      provider_id: provider?.provider_id ?? '',
      capabilities: capabilities.length > 0 ? capabilities : fallback ? [fallback] : [],
      model_id: provider ? defaultModel(provider) : '',
      default_for: [],
      endpoint_url: provider?.default_endpoint_url ?? null,
      auth_method: provider?.supported_auth_methods[0] ?? 'api_key',
      api_version: provider?.default_api_version ?? null,
      api_format: provider?.supported_api_formats[0] ?? null,
      custom_fields: [],
    },
    apiKey: '',
    clientId: '',
    clientSecret: '',
    appKey: '',
    storedSecretFieldNames: [],
  };
}

/** The editor form of a stored connection; secret values are not known to the page. */
export function editConnectionForm(entry: ConnectionEntry): EditorForm {
  const record = buildRecord({
    record: plainCopy(entry),
    apiKey: '',
    clientId: '',
    clientSecret: '',
    appKey: '',
    storedSecretFieldNames: [],
  });
  return {
    record,
    apiKey: '',
    clientId: '',
    clientSecret: '',
    appKey: '',
    storedSecretFieldNames: (entry.custom_fields ?? []).filter((f) => f.is_secret).map((f) => f.name),
  };
}

// Entries may come from reactive state: a plain JSON copy detaches the form from the list.
function plainCopy<T>(value: T): T {
  return JSON.parse(JSON.stringify(value)) as T;
}

/** The model a new connection starts with: the recommended one, else the first curated llm model. */
export function defaultModel(provider: ProviderInfo): string {
  if (provider.recommended_model) return provider.recommended_model;
  for (const key of ['llm', 'stt', 'audio', 'tts', 'sts']) {
    const list = provider.curated_models[key];
    if (list && list.length > 0) return list[0];
  }
  return '';
}

export function newConnectionId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  return `conn-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
}

/** Providers the editor offers, in the list's order, split into cloud and local; hidden presets left out. */
export function providerGroups(providers: ProviderInfo[]): { cloud: ProviderInfo[]; local: ProviderInfo[] } {
  const shown = providers.filter((p) => !p.hidden);
  return {
    cloud: shown.filter((p) => p.provider_class !== 'local'),
    local: shown.filter((p) => p.provider_class === 'local'),
  };
}

// ---------------------------------------------------------------- native texts

/** The text to show for a native error: the explanation of a keyring failure, else the text as it came. */
export function explainNativeError(text: string, t: Translate): string {
  for (const [prefix, key] of [
    ['SECRET_STORE_NO_KEYRING:', 'error.secret.no_keyring.'],
    ['SECRET_STORE_NO_SERVICE:', 'error.secret.no_service.'],
  ]) {
    if (text.startsWith(prefix)) return t(key + text.slice(prefix.length));
  }
  return text;
}

/**
 * Whether the list marks a connection as lacking its key: its provider needs one and the keyring holds
 * none for it (nor for its parent). A key the locked keyring holds is not missing.
 */
export function keyNotStored(entry: ConnectionEntry, provider: ProviderInfo | undefined): boolean {
  if (!provider?.requires_auth) return false;
  return entry.has_secret !== true && entry.secret_locked !== true;
}

/** A token count as "1,234". */
export function formatCount(value: number): string {
  return Math.round(value).toLocaleString('en-US');
}

// ---------------------------------------------------------------- model list

export interface ListedModel {
  model_id: string;
  caps: string[];
  recommended: boolean;
}

export interface ModelListReply {
  models: ListedModel[];
  source: 'live' | 'catalog';
  live_supported: boolean;
  live_error?: string;
}

/** The section a listed model belongs to in the model picker. */
export function modelSectionKey(caps: string[]): string {
  const has = (c: string) => caps.includes(c);
  if (has('stt') && !has('llm')) return 'label.section_stt';
  if (has('llm') && has('vision') && has('audio')) return 'label.section_text_image_voice';
  if (has('llm') && has('vision')) return 'label.section_text_image';
  if (has('llm') && has('audio')) return 'label.section_voice_input';
  return 'label.section_text_only';
}

/** The models grouped by section, sections in the order of their first model. */
export function modelSections(models: ListedModel[]): { key: string; models: ListedModel[] }[] {
  const sections: { key: string; models: ListedModel[] }[] = [];
  for (const model of models) {
    const key = modelSectionKey(model.caps);
    let section = sections.find((s) => s.key === key);
    if (!section) {
      section = { key, models: [] };
      sections.push(section);
    }
    section.models.push(model);
  }
  return sections;
}

/** The endpoint field's placeholder: the provider's default, else an example of its kind (a local server's for a local one). */
export function endpointPlaceholder(
  provider: Pick<ProviderInfo, 'default_endpoint_url' | 'requires_endpoint' | 'provider_class'> | null | undefined,
): { key: string; params?: Record<string, string> } {
  if (provider?.default_endpoint_url) return { key: 'placeholder.endpoint_url_default', params: { url: provider.default_endpoint_url } };
  if (!provider?.requires_endpoint) return { key: 'placeholder.endpoint_url_optional' };
  return { key: provider.provider_class === 'local' ? 'placeholder.endpoint_url_local' : 'placeholder.endpoint_url' };
}
