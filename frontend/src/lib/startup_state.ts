// Where the start-up queries' answers go: the page's text, settings and capability stores.
import { setCapabilities } from './capabilities.svelte';
import { setTexts } from './i18n.svelte';
import { setSettings } from './settings.svelte';
import type { StartupDeps } from './startup';
import { normaliseTextMap } from './text_lookup';

export const startupStateStores: Pick<StartupDeps, 'setTexts' | 'setSettings' | 'setCapabilities'> = {
  setTexts: (texts, language) => setTexts(normaliseTextMap(texts), language),
  setSettings,
  setCapabilities,
};
