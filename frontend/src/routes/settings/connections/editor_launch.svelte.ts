// Opens the connection editor of Settings › Connections from elsewhere in the window: the set-up
// wizard's "Show all options" hands over what the user typed there, so nothing typed is lost.
import type { ConnectionRecord } from './connection_model';

/** A new connection prefilled (with the key typed so far), or a stored one to edit. */
export type EditorLaunch = { kind: 'new'; record: ConnectionRecord; apiKey: string } | { kind: 'stored'; connectionId: string };

const request = $state<{ launch: EditorLaunch | null; serial: number }>({ launch: null, serial: 0 });

export function openConnectionEditor(launch: EditorLaunch): void {
  request.launch = launch;
  request.serial += 1;
}

/** The latest request; `serial` changes with every call of openConnectionEditor. */
export function connectionEditorRequest(): { launch: EditorLaunch | null; serial: number } {
  return request;
}

/** Taken by the connection page that opened the editor; a page mounted later does not open it again. */
export function takeConnectionEditorLaunch(): EditorLaunch | null {
  const launch = request.launch;
  request.launch = null;
  return launch;
}
