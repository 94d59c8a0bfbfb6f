import { mount } from 'svelte';
import { markStartPhase } from './lib/start_phases';
import './app.css';
import { invoke } from './lib/ipc';
import App from './App.svelte';
import { DEFAULT_ROUTE, routeName } from './lib/router';
import { prepareStartupState } from './lib/startup';
import { startupStateStores } from './lib/startup_state';

markStartPhase('bundle evaluated');

function mountPage(): void {
  mount(App, { target: document.getElementById('app')! });
  markStartPhase('page mounted');
}

// The main window mounts once its texts and settings are in, so its first frame is the one it shows;
// the overlays mount at once.
if (routeName(window.location.hash) === DEFAULT_ROUTE) {
  void prepareStartupState({ invoke, ...startupStateStores }).finally(mountPage);
} else {
  mountPage();
}
