// The set-up wizard's decisions, apart from its screens: whether it opens, which language it offers,
// which providers it lists, what it stores for the chosen provider and where "done" leads.
import type { ConnectionEntry, ConnectionRecord, ModelListReply, ProviderInfo } from '../settings/connections/connection_model';
import { defaultModel, newConnectionId } from '../settings/connections/connection_model';

export type WizardMode = 'full' | 'audio';
export type WizardStep = 'language' | 'welcome' | 'provider' | 'form' | 'outcome' | 'audio_offer' | 'defaults';

export interface Language {
  code: string;
  name: string;
}

/** The wizard opens by itself on a data folder without connections, unless it was dismissed. */
export function shouldOpenWizard(
  connections: unknown[],
  settings: { setup_wizard_dismissed?: boolean } | null,
  view = 'panel',
): boolean {
  // The user who has gone on to the settings (to add a connection there, say) is not interrupted.
  return view === 'panel' && connections.length === 0 && settings?.setup_wizard_dismissed !== true;
}

/**
 * The language to offer switching to: only while the settings' language is English and the system's
 * language is one of the available ones (matched by its code, then by the part before "-" or "_").
 */
export function languageOffer(settingsLanguage: string, osLocale: string | null, languages: Language[]): Language | null {
  if (settingsLanguage !== 'en' || !osLocale) return null;
  const wanted = osLocale.trim().replace('_', '-').toLowerCase();
  if (wanted === '') return null;
  const exact = languages.find((l) => l.code.toLowerCase() === wanted);
  const base = wanted.split('-')[0];
  const found = exact ?? languages.find((l) => l.code.toLowerCase() === base);
  if (!found || found.code.toLowerCase() === 'en' || found.code.toLowerCase().startsWith('en-')) return null;
  return found;
}

/** A provider that needs its own request configuration and offers no models: set up in Settings only. */
export function isAdvancedOnly(provider: ProviderInfo): boolean {
  const hasModels = Object.values(provider.curated_models ?? {}).some((list) => list.length > 0);
  return provider.has_custom_config && !hasModels;
}

/** The providers of the provider step: visible ones; in the audio-only wizard those with child presets. */
export function wizardProviders(providers: ProviderInfo[], mode: WizardMode): { cloud: ProviderInfo[]; local: ProviderInfo[] } {
  const shown = providers.filter((p) => !p.hidden && (mode === 'full' || p.child_presets.length > 0));
  return {
    cloud: shown.filter((p) => p.provider_class !== 'local'),
    local: shown.filter((p) => p.provider_class === 'local'),
  };
}

/** The model the wizard proposes: for audio the provider's speech-to-text child model, else the default. */
export function wizardModel(provider: ProviderInfo, mode: WizardMode): string {
  if (mode === 'audio') {
    const child = provider.child_presets.find((c) => c.preset_id === 'transcribe') ?? provider.child_presets[0];
    if (child) return child.model_id;
  }
  return defaultModel(provider);
}

export interface WizardForm {
  endpoint: string;
  apiKey: string;
  model: string;
}

/** The form's own check before anything is stored: the locale key of the first missing field, or null. */
export function wizardFormProblem(provider: ProviderInfo, form: WizardForm): string | null {
  if (provider.requires_endpoint && form.endpoint.trim() === '') return 'wizard.endpoint_required';
  if (provider.requires_auth && form.apiKey.trim() === '') return 'wizard.api_key_required';
  return null;
}

/** The provider's name, numbered from 2 when another connection already has it. */
export function uniqueName(base: string, taken: string[]): string {
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) {
    const name = `${base} ${n}`;
    if (!taken.includes(name)) return name;
  }
}

/**
 * The connection record the wizard stores for the provider (a new id unless it is saved again);
 * `taken` holds the names of the other connections.
 */
export function wizardRecord(
  provider: ProviderInfo,
  form: WizardForm,
  mode: WizardMode,
  id?: string,
  taken: string[] = [],
): ConnectionRecord {
  let capabilities: string[];
  if (mode === 'audio') capabilities = ['stt'];
  else {
    capabilities = provider.capabilities.filter((c) => c === 'llm' || c === 'vision');
    if (capabilities.length === 0) capabilities = [...provider.capabilities];
  }
  const endpoint = form.endpoint.trim();
  return {
    connection_id: id ?? newConnectionId(),
    display_name: uniqueName(provider.display_name, taken),
    provider_id: provider.provider_id,
    capabilities,
    model_id: form.model.trim(),
    default_for: [],
    endpoint_url: endpoint === '' ? null : endpoint,
    auth_method: provider.supported_auth_methods.includes('api_key') ? 'api_key' : provider.supported_auth_methods[0] ?? 'api_key',
    api_version: provider.default_api_version ?? null,
    api_format: provider.supported_api_formats[0] ?? null,
    custom_fields: [],
  };
}

/** The capabilities of the defaults step, in its order. */
export const DEFAULT_STEP_CAPABILITIES = ['llm', 'vision', 'stt'] as const;

/** Capabilities of the defaults step that more than one connection offers. */
export function contestedCapabilities(connections: ConnectionEntry[]): string[] {
  return DEFAULT_STEP_CAPABILITIES.filter((c) => connections.filter((e) => e.capabilities.includes(c)).length > 1);
}

/** Where "No thanks, I'm done" leads: the audio offer, the defaults step, or the end. */
export function stepAfterDone(
  connections: ConnectionEntry[],
  providers: ProviderInfo[],
  audioOffered: boolean,
): 'audio_offer' | 'defaults' | 'close' {
  const hasStt = connections.some((e) => e.capabilities.includes('stt'));
  if (!audioOffered && !hasStt && providers.some((p) => !p.hidden && p.child_presets.length > 0)) return 'audio_offer';
  return contestedCapabilities(connections).length > 0 ? 'defaults' : 'close';
}

/** The provider named in the defaults step's subtitle when every connection comes from one provider. */
export function singleProviderId(connections: ConnectionEntry[]): string | null {
  const ids = new Set(connections.map((e) => e.provider_id));
  return ids.size === 1 ? [...ids][0] : null;
}

/** The text of a test reply to show, and whether the test went through. */
export function testOutcome(reply: unknown): { kind: 'success' | 'untested' | 'failed'; text: string } {
  const r = (reply ?? {}) as { success?: unknown; untested?: unknown; response?: unknown; error?: unknown };
  if (r.success === true) {
    return { kind: r.untested === true ? 'untested' : 'success', text: typeof r.response === 'string' ? r.response : '' };
  }
  return { kind: 'failed', text: typeof r.error === 'string' ? r.error : String(r.error ?? '') };
}

/**
 * The model field after the provider's models were listed: when the server answered with its own list and the
 * field still holds the catalog's proposal (or nothing), the server's recommended or first model takes its
 * place, so a local server is set up with a model it has; in the audio wizard only a speech-to-text model does,
 * else the proposal stays. A model the user typed is kept.
 */
export function modelAfterListing(current: string, proposed: string, reply: ModelListReply, mode: WizardMode): string {
  const typed = current.trim();
  if (reply.source !== 'live' || reply.models.length === 0) return current;
  if (typed !== '' && typed !== proposed) return current;
  if (reply.models.some((m) => m.model_id === typed)) return current;
  // The audio wizard takes only a model fit for speech-to-text: a chat model would fail every recording.
  const pool = mode === 'audio' ? reply.models.filter((m) => m.caps.includes('stt')) : reply.models;
  if (pool.length === 0) return current;
  return (pool.find((m) => m.recommended) ?? pool[0]).model_id;
}

/** Whether the provider can do speech-to-text itself (a transcription child preset or curated models). */
export function offersSpeechToText(provider: ProviderInfo | null): boolean {
  if (!provider) return false;
  if (provider.child_presets.some((c) => c.capabilities.includes('stt'))) return true;
  return (provider.curated_models?.stt ?? []).length > 0;
}
