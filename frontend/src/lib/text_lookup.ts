// The front end's own text lookup over the text map that get_ui_text returns.

/** A language's text map: locale key → text. */
export type TextMap = Record<string, string>;

/**
 * The text of `key` in `texts`, or the key itself when the map has no text for it or an empty one.
 * Each placeholder "{name}" of `params` is filled at its first occurrence only.
 */
export function lookupText(texts: TextMap, key: string, params?: Record<string, string | number>): string {
  const found = Object.hasOwn(texts, key) ? texts[key] : undefined;
  let text = typeof found === 'string' && found !== '' ? found : key;
  if (params) {
    for (const [name, value] of Object.entries(params)) {
      const marker = `{${name}}`;
      const at = text.indexOf(marker);
      if (at < 0) continue;
      text = text.slice(0, at) + String(value) + text.slice(at + marker.length);
    }
  }
  return text;
}

/** Keeps only the members of a get_ui_text reply whose values are texts; anything else gives an empty map. */
export function normaliseTextMap(reply: unknown): TextMap {
  const map: TextMap = {};
  if (reply === null || typeof reply !== 'object' || Array.isArray(reply)) return map;
  for (const [key, value] of Object.entries(reply as Record<string, unknown>)) {
    if (typeof value === 'string') map[key] = value;
  }
  return map;
}
