import { mount } from 'svelte';
import './app.css';
import './lib/ipc';
import App from './App.svelte';

mount(App, { target: document.getElementById('app')! });
