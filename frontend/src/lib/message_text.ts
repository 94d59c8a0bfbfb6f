// Messages from the program and its providers mix the page's language with machine figures such as
// "(HTTP 401)". Those figures are set apart: they read left to right in every page and never break
// over two lines.

export interface MessagePart {
  text: string;
  /** A figure to keep whole and left to right. */
  figure: boolean;
}

const FIGURE = /\(HTTP \d{3}\)|HTTP \d{3}/g;

/** The message in its parts, in order; joined they give the message unchanged. */
export function messageParts(message: string): MessagePart[] {
  const parts: MessagePart[] = [];
  let at = 0;
  for (const match of message.matchAll(FIGURE)) {
    const start = match.index ?? 0;
    if (start > at) parts.push({ text: message.slice(at, start), figure: false });
    parts.push({ text: match[0], figure: true });
    at = start + match[0].length;
  }
  if (at < message.length || parts.length === 0) parts.push({ text: message.slice(at), figure: false });
  return parts;
}
