import { describe, expect, it } from 'vitest';
import { authKind, authOfKind, debugTestVariables, splitVaultValues, withAuthParamName, type CustomApiConfig } from './custom_api_model';

describe('custom API editor model', () => {
  it('moves vault values out of the record', () => {
    const config: CustomApiConfig = {
      version: 1,
      variables: [
        { name: 'token', source: 'vault', default_value: 's3cret', description: null },
        { name: 'unset', source: 'vault', default_value: null, description: null },
        { name: 'model', source: 'config', default_value: 'm', description: null },
      ],
      steps: [],
      result_from: 'steps.1.result',
    };
    const split = splitVaultValues(config);
    expect(split.secrets).toEqual({ 'vault:token': 's3cret' });
    expect(split.config.variables.map((v) => v.default_value)).toEqual(['', null, 'm']);
    expect(config.variables[0].default_value).toBe('s3cret');
  });

  it('switches auth kinds keeping the parameter name', () => {
    const header = withAuthParamName(authOfKind('api_key_header', 'bearer'), 'X-Key');
    expect(header).toEqual({ api_key_header: { header_name: 'X-Key' } });
    expect(authOfKind('api_key_query', header)).toEqual({ api_key_query: { param_name: 'X-Key' } });
    expect(authKind(authOfKind('basic', header))).toBe('basic');
  });

  it('sends only the named test values that are set, and the typed key unless a test value overrides it', () => {
    const cases: [Record<string, string>, string, Record<string, string>][] = [
      [{ prompt: 'hi', api_key: '', ' x ': '1', '': 'y' }, '', { prompt: 'hi', x: '1' }],
      [{ prompt: 'hi' }, 'sk-typed', { prompt: 'hi', api_key: 'sk-typed' }],
      [{ prompt: 'hi', api_key: 'sk-test' }, 'sk-typed', { prompt: 'hi', api_key: 'sk-test' }],
      [{ prompt: 'hi' }, '   ', { prompt: 'hi' }],
    ];
    for (const [inputs, typed, expected] of cases) expect(debugTestVariables(inputs, typed)).toEqual(expected);
  });
});
