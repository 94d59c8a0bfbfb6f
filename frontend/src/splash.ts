import { mount } from 'svelte';
import './app.css';
import { invoke } from './lib/ipc';
import { closeSplashWhenLoaded } from './lib/splash_close';
import Splash from './routes/Splash.svelte';

mount(Splash, { target: document.getElementById('app')! });
void closeSplashWhenLoaded(invoke);
