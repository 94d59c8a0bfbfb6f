// Commands that a build may not have yet: a page that finds one missing shows nothing in its place.
import { errorMessage, invoke } from './ipc';

/** Whether a rejection says that the native side has no command of this name. */
export function isMissingCommand(error: unknown, command: string): boolean {
  return errorMessage(error) === `command ${command} not found`;
}

/**
 * Calls a command that may not exist. Resolves `{ available: false }` when the native side has no such command;
 * any other failure rejects as usual.
 */
export async function invokeIfAvailable<T = unknown>(
  command: string,
  args?: Record<string, unknown>,
): Promise<{ available: true; value: T } | { available: false }> {
  try {
    return { available: true, value: (await invoke(command, args)) as T };
  } catch (error) {
    if (isMissingCommand(error, command)) return { available: false };
    throw error;
  }
}

/**
 * Whether the native side has a command, asked by calling it without its required arguments: the argument
 * check refuses the call before the command does anything. Only for commands that take a required argument.
 */
export async function commandExists(command: string): Promise<boolean> {
  try {
    await invoke(command, {});
    return true;
  } catch (error) {
    return !isMissingCommand(error, command);
  }
}
