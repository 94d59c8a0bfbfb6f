import { mount } from 'svelte';
import { markStartPhase } from './lib/start_phases';
import './app.css';
import './lib/ipc';
import App from './App.svelte';

markStartPhase('bundle evaluated');
mount(App, { target: document.getElementById('app')! });
markStartPhase('page mounted');
