// A tiny hash router: the main window loads index.html, each overlay loads index.html#<route>.
import type { Component } from 'svelte';
import Main from '../routes/Main.svelte';
import ChatOverlay from '../routes/overlays/ChatOverlay.svelte';
import PasteTriggerOverlay from '../routes/overlays/PasteTriggerOverlay.svelte';
import RecordingOverlay from '../routes/overlays/RecordingOverlay.svelte';
import ResultOverlay from '../routes/overlays/ResultOverlay.svelte';
import AudioPreviewOverlay from '../routes/overlays/AudioPreviewOverlay.svelte';
// The prompt-library overlay.
import PromptOverlay from '../routes/overlays/PromptOverlay.svelte';

/** The route that index.html shows without a fragment. */
export const DEFAULT_ROUTE = 'main';

/** Every page index.html can show, by the name in its fragment. Overlays add their entries here. */
export const routes: Record<string, Component> = {
  [DEFAULT_ROUTE]: Main,
  'result-overlay': ResultOverlay,
  'recording-overlay': RecordingOverlay,
  'paste-trigger-overlay': PasteTriggerOverlay,
  'audio-preview': AudioPreviewOverlay,
  'chat-overlay': ChatOverlay,
  // The prompt-library overlay.
  'prompt-overlay': PromptOverlay,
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
