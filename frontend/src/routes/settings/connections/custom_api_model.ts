// The custom API configuration as the editor holds it (the JSON form the native side reads and
// writes), and the pure helpers of the editor: empty records, vault values kept out of the record,
// and the test values of a debug run.

export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE';
export type VariableSource = 'vault' | 'config' | 'builtin';
export type AuthType =
  | 'bearer'
  | 'basic'
  | 'none'
  | { api_key_header: { header_name: string } }
  | { api_key_query: { param_name: string } };

export interface KeyValue {
  key: string;
  value: string;
}

export interface Variable {
  name: string;
  source: VariableSource;
  default_value: string | null;
  description: string | null;
}

export interface Extraction {
  variable_name: string;
  source: 'body' | 'header' | 'status_code';
  path: string;
}

export interface Step {
  name: string;
  method: Method;
  url: string;
  auth: { auth_type: AuthType; credential: string } | null;
  headers: KeyValue[];
  body: string | null;
  body_content_type: string | null;
  extract: Extraction[];
  stream_path: string | null;
  on_error: 'stop' | 'continue' | 'skip';
  timeout_secs?: number;
  condition?: string;
  loop_config?: { max_iterations: number; break_when?: string; result_mode: 'append' | 'last' };
  multipart_parts?: unknown[];
}

export interface CustomApiConfig {
  version: number;
  variables: Variable[];
  steps: Step[];
  result_from: string;
}

export interface DebugStep {
  step_index: number;
  step_name: string;
  skipped: boolean;
  request_url: string;
  request_method: string;
  request_headers: KeyValue[];
  request_body: string | null;
  response_status: number | null;
  response_headers: KeyValue[];
  response_body_preview: string | null;
  extracted_variables: KeyValue[];
  duration_ms: number;
  error: string | null;
  loop_iterations: number | null;
}

export interface TemplateEntry {
  id: string;
  name: string;
  description: string;
  author: string;
  tags: string[];
  url: string;
}

export const MAX_STEPS = 10;
export const VAULT_PREFIX = 'vault:';

export function newStep(index: number): Step {
  return {
    name: `Step ${index + 1}`,
    method: 'POST',
    url: '',
    auth: null,
    headers: [],
    body: null,
    body_content_type: null,
    extract: [],
    stream_path: null,
    on_error: 'stop',
  };
}

export function newVariable(): Variable {
  return { name: '', source: 'config', default_value: null, description: null };
}

/** The kind of an auth type value ("api_key_header" for the object forms). */
export function authKind(auth: AuthType | undefined): string {
  if (auth === undefined) return 'none';
  if (typeof auth === 'string') return auth;
  return 'api_key_header' in auth ? 'api_key_header' : 'api_key_query';
}

/** The auth type of a kind, keeping the header or parameter name of the previous value. */
export function authOfKind(kind: string, previous: AuthType | undefined): AuthType {
  const name =
    previous && typeof previous !== 'string'
      ? 'api_key_header' in previous
        ? previous.api_key_header.header_name
        : previous.api_key_query.param_name
      : '';
  if (kind === 'api_key_header') return { api_key_header: { header_name: name } };
  if (kind === 'api_key_query') return { api_key_query: { param_name: name } };
  return kind as AuthType;
}

/** The header or query parameter name carried by an auth type ('' for the others). */
export function authParamName(auth: AuthType): string {
  if (typeof auth === 'string') return '';
  return 'api_key_header' in auth ? auth.api_key_header.header_name : auth.api_key_query.param_name;
}

export function withAuthParamName(auth: AuthType, name: string): AuthType {
  if (typeof auth === 'string') return auth;
  return 'api_key_header' in auth ? { api_key_header: { header_name: name } } : { api_key_query: { param_name: name } };
}

/**
 * Splits the vault values out of a configuration: the record keeps vault variables with an empty
 * value, the values go to the credential store under "vault:<name>".
 */
export function splitVaultValues(config: CustomApiConfig): { config: CustomApiConfig; secrets: Record<string, string> } {
  const secrets: Record<string, string> = {};
  const variables = config.variables.map((v) => {
    if (v.source !== 'vault') return v;
    if (v.default_value) secrets[VAULT_PREFIX + v.name] = v.default_value;
    return { ...v, default_value: v.default_value === null ? null : '' };
  });
  return { config: { ...config, variables }, secrets };
}

/**
 * Test values of a debug run: the named inputs that are not empty, and the key typed into the
 * editor as api_key unless a test value overrides it.
 */
export function debugTestVariables(inputs: Record<string, string>, typedKey = ''): Record<string, string> {
  const out: Record<string, string> = {};
  if (typedKey.trim() !== '') out.api_key = typedKey;
  for (const [name, value] of Object.entries(inputs)) if (name.trim() !== '' && value !== '') out[name.trim()] = value;
  return out;
}

/** The method as the editor shows it: the upper-case HTTP name ("Post" of a debug record reads "POST"). */
export function methodLabel(method: string | null | undefined): string {
  return (method ?? '').toUpperCase();
}

/** The locale keys of the choices the editor offers. */
export const AUTH_KIND_KEYS: Record<string, string> = {
  none: 'customApi.authType.none',
  bearer: 'customApi.authType.bearer',
  basic: 'customApi.authType.basic',
  api_key_header: 'customApi.authType.apiKeyHeader',
  api_key_query: 'customApi.authType.apiKeyQuery',
};
export const ON_ERROR_KEYS: Record<Step['on_error'], string> = {
  stop: 'customApi.onError.stop',
  continue: 'customApi.onError.continue',
  skip: 'customApi.onError.skip',
};
export const VARIABLE_SOURCE_KEYS: Record<VariableSource, string> = {
  config: 'customApi.variableSource.config',
  vault: 'customApi.variableSource.vault',
  builtin: 'customApi.variableSource.builtin',
};
export const EXTRACT_SOURCE_KEYS: Record<Extraction['source'], string> = {
  body: 'customApi.extractSource.body',
  header: 'customApi.extractSource.header',
  status_code: 'customApi.extractSource.statusCode',
};

/** A short status text of one debug record. */
export function debugStatus(step: DebugStep): string {
  if (step.skipped) return 'skipped';
  if (step.error) return 'error';
  return step.response_status === null ? '—' : String(step.response_status);
}
