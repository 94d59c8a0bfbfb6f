// A tiny hash router: the main window loads index.html, each overlay loads index.html#<route>.
import type { Component } from 'svelte';
import Main from '../routes/Main.svelte';

/** The route that index.html shows without a fragment. */
export const DEFAULT_ROUTE = 'main';

/** The main window's page, part of the page's own bundle. */
export const routes: Record<string, Component> = {
  [DEFAULT_ROUTE]: Main,
};

type PageModule = Promise<{ default: Component }>;

/** The overlays' pages, by the name in their fragment: each is a chunk of its own, loaded by the overlay
 * window that shows it, so the main window neither fetches nor parses them before it shows. Overlays add their
 * entries here. */
export const lazyRoutes: Record<string, () => PageModule> = {
  'result-overlay': () => import('../routes/overlays/ResultOverlay.svelte'),
  'recording-overlay': () => import('../routes/overlays/RecordingOverlay.svelte'),
  'paste-trigger-overlay': () => import('../routes/overlays/PasteTriggerOverlay.svelte'),
  'audio-preview': () => import('../routes/overlays/AudioPreviewOverlay.svelte'),
  'chat-overlay': () => import('../routes/overlays/ChatOverlay.svelte'),
  // The prompt-library overlay.
  'prompt-overlay': () => import('../routes/overlays/PromptOverlay.svelte'),
};

/** The route name in a location fragment: "#result-overlay", "#/result-overlay?x=1" and "" (the default). */
export function routeName(hash: string): string {
  let name = hash.startsWith('#') ? hash.slice(1) : hash;
  name = name.replace(/^\/+/, '');
  const cut = name.search(/[?/]/);
  if (cut >= 0) name = name.slice(0, cut);
  try {
    name = decodeURIComponent(name);
  } catch {
    // Keep the fragment as written.
  }
  return name === '' ? DEFAULT_ROUTE : name;
}
