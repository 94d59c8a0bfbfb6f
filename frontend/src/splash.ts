import { mount } from 'svelte';
import './app.css';
import './lib/ipc';
import Splash from './routes/Splash.svelte';

// The main window closes the splash once its start-up sequence is done.
mount(Splash, { target: document.getElementById('app')! });
