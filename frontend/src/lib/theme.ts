// Applies the look of the settings' app section to the page: colours, button shape, typeface and scale.

export const UI_FONT_FAMILIES: Record<string, string> = {
  inter: 'QvxInter',
  geist: 'QvxGeist',
  plus_jakarta_sans: 'QvxPlusJakartaSans',
  nunito_sans: 'QvxNunitoSans',
  ibm_plex_sans: 'QvxIbmPlexSans',
};

const SYSTEM_STACK = "system-ui, 'Cantarell', 'Noto Sans', 'DejaVu Sans', sans-serif";
const loaded = new Set<string>();

/** The bundled file of a UI font under /fonts/. */
export function fontUrl(id: string): string {
  return `/fonts/${id}.woff2`;
}

/** Loads a bundled UI font once (the system stack needs nothing). */
export function loadFont(id: string): void {
  const family = UI_FONT_FAMILIES[id];
  if (!family || loaded.has(id) || typeof FontFace === 'undefined' || !document.fonts) return;
  loaded.add(id);
  const face = new FontFace(family, `url(${fontUrl(id)}) format('woff2')`, { weight: '100 900' });
  document.fonts.add(face);
  face.load().catch((error) => console.error('font load failed:', id, String(error)));
}

/** The CSS custom properties for an app section. */
export function themeVariables(app: Record<string, any>): Record<string, string> {
  const radius = Number(app.ui_button_radius ?? 7);
  const text = String(app.ui_text_color ?? '#FAF9F6');
  const vars: Record<string, string> = {
    '--surface': String(app.ui_color ?? '#0D1219'),
    '--text': text,
    '--box': String(app.ui_box_color ?? '#0f172a'),
    '--card': String(app.ui_card_color ?? app.ui_box_color ?? '#0f172a'),
    '--accent': String(app.ui_accent_color ?? '#3b82f6'),
    '--button-1': String(app.ui_button_color_1 ?? '#22d3ee'),
    '--button-2': String(app.ui_button_color_2 ?? '#3b82f6'),
    '--button-text': String(app.ui_button_text_color ?? '#FFFFFF'),
    '--button-radius': radius >= 999 ? '999px' : `${radius}px`,
    '--badge': String(app.ui_hotkey_badge_color ?? 'rgba(127,127,127,0.2)'),
    '--badge-text': String(app.ui_hotkey_badge_text_color ?? text),
    '--gradient-1': String(app.ui_gradient_color_1 ?? text),
    '--gradient-2': String(app.ui_gradient_color_2 ?? '#3b82f6'),
    '--text-muted': `color-mix(in srgb, ${text} 62%, transparent)`,
    '--border': `color-mix(in srgb, ${text} 16%, transparent)`,
    '--hover': `color-mix(in srgb, ${text} 9%, transparent)`,
  };
  const family = UI_FONT_FAMILIES[String(app.ui_font ?? 'system')];
  vars['--font'] = family ? `'${family}', ${SYSTEM_STACK}` : SYSTEM_STACK;
  return vars;
}

/** Whether a #rrggbb colour is light (native controls then take their light look). */
export function isLightColour(colour: string): boolean {
  const match = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(colour.trim());
  if (!match) return false;
  const [r, g, b] = match.slice(1).map((part) => parseInt(part, 16) / 255);
  return 0.2126 * r + 0.7152 * g + 0.0722 * b > 0.5;
}

/** Applies colours, font and scale to the document. */
export function applyTheme(app: Record<string, any> | undefined, root: HTMLElement = document.documentElement): void {
  if (!app) return;
  for (const [name, value] of Object.entries(themeVariables(app))) root.style.setProperty(name, value);
  const font = String(app.ui_font ?? 'system');
  if (UI_FONT_FAMILIES[font]) loadFont(font);
  const scale = Number(app.ui_scale);
  root.style.setProperty('--ui-scale', String(Number.isFinite(scale) ? Math.min(3, Math.max(1, scale)) : 1));
  root.dataset.preset = String(app.ui_theme_preset ?? 'classic');
  root.style.colorScheme = isLightColour(String(app.ui_color ?? '')) ? 'light' : 'dark';
}
