// Normalising what the native side answers.
import { errorMessage } from './ipc';

/** An error of a command as the pages use it. */
export interface CommandFailure {
  message: string;
  kind?: string;
}

/** A reply value; a JSON text (some commands answer with their JSON as a string) is parsed. */
export function normaliseReply<T = unknown>(value: unknown): T {
  if (typeof value === 'string') {
    const text = value.trim();
    if (text.startsWith('{') || text.startsWith('[')) {
      try {
        return JSON.parse(text) as T;
      } catch {
        // Not JSON after all: the text itself.
      }
    }
  }
  return value as T;
}

/** A rejected call as {message, kind}: from a string, an {message, kind} object or a thrown Error. */
export function normaliseError(error: unknown): CommandFailure {
  if (error !== null && typeof error === 'object' && !(error instanceof Error)) {
    const { message, kind } = error as { message?: unknown; kind?: unknown };
    if (typeof message === 'string') return typeof kind === 'string' ? { message, kind } : { message };
  }
  return { message: errorMessage(error) };
}
