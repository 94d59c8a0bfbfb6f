// The interface texts of the active language, as get_ui_text returns them, with a reactive lookup.
import { errorMessage, invoke } from './ipc';
import { lookupText, normaliseTextMap, type TextMap } from './text_lookup';

const state = $state<{ texts: TextMap; language: string }>({ texts: {}, language: 'en' });

/**
 * The text of a locale key in the active language; the key itself when there is no text or an empty one.
 * Placeholders "{name}" are filled from `params`, each at its first occurrence. Reading it in a component
 * re-renders the component when the texts change.
 */
export function t(key: string, params?: Record<string, string | number>): string {
  return lookupText(state.texts, key, params);
}

/** The code of the language whose texts are loaded ("en" until the first load). */
export function currentLanguage(): string {
  return state.language;
}

/** The languages written right to left (by their base code, so "ar-EG" is one of them too). */
const RIGHT_TO_LEFT = new Set(['ar', 'fa', 'he', 'ur']);

/** The writing direction of a language code. */
export function textDirection(language: string): 'rtl' | 'ltr' {
  return RIGHT_TO_LEFT.has(language.split('-')[0].toLowerCase()) ? 'rtl' : 'ltr';
}

/** Replaces the texts (and, when given, the language code) at once; the page takes the language's direction. */
export function setTexts(texts: TextMap, language?: string): void {
  state.texts = texts;
  if (language) state.language = language;
  if (typeof document !== 'undefined' && language) {
    document.documentElement.lang = language;
    document.documentElement.dir = textDirection(language);
  }
}

/**
 * Asks the native side for the texts of the settings' language (which also makes it the active language there)
 * and installs them. `language` is the code those texts belong to, when the caller knows it.
 * On a failure the texts loaded before stay.
 */
export async function loadTexts(language?: string): Promise<void> {
  try {
    // A page that does not know the language (an overlay) reads it from the settings, for its direction.
    const [reply, code] = await Promise.all([
      invoke('get_ui_text'),
      language !== undefined
        ? Promise.resolve(language)
        : invoke('get_settings').then(
            (settings: any) => (typeof settings?.app?.language === 'string' ? settings.app.language : undefined),
            () => undefined,
          ),
    ]);
    setTexts(normaliseTextMap(reply), code);
  } catch (error) {
    console.error('get_ui_text failed:', errorMessage(error));
  }
}
