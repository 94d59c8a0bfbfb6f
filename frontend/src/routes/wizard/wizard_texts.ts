// Texts of the set-up wizard made from the text table.
type Translate = (key: string, values?: Record<string, string>) => string;

// The label of each default a finished set-up lets the user pick.
export const DEFAULT_LABEL_KEYS: Record<string, string> = {
  llm: 'wizard.defaults_llm',
  vision: 'wizard.defaults_vision',
  stt: 'wizard.defaults_stt',
};

// The consent line cut at its two placeholders, which the page shows as links.
export function consentLineParts(t: Translate): string[] {
  return t('wizard.terms_consent')
    .split(/(\{terms_url\}|\{privacy_url\})/)
    .filter((part) => part !== '');
}

// A link's address comes from the build: without one there is nothing to link to.
export function linkAddress(t: Translate, urlKey: string): string | null {
  const url = t(urlKey);
  return url === '' || url === urlKey ? null : url;
}
