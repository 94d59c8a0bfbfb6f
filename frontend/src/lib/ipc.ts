// The bridge between the page and the native side.
//
// Page → native: JSON strings posted to the script-message handler `ipc`:
//   {"kind":"invoke","id":N,"cmd":"<name>","args":{...}}
//   {"kind":"emit","event":"<name>","payload":<json>}
//   {"kind":"window","op":"start_drag"|"minimize"|"toggle_maximize"|"close"}
// Native → page: the native side evaluates `window.__qvxNative(<message>)` with
//   {"kind":"reply","id":N,"ok":true|false,"value":<json>}
//   {"kind":"event","event":"<name>","payload":<json>}
//   {"kind":"drop","paths":["/abs/path", ...]}
// A user script injected at document start defines `__qvxNative` as a queue and `__qvxSetReceiver(fn)`, which
// drains the queue into fn and forwards later messages to it, so nothing sent before this module runs is lost.
// Without that script (tests, a plain browser) this module installs the same pair itself.

/** An error as the native side reports it: a text, or a text with a kind. */
export type IpcError = string | { message: string; kind?: string };

export type EventHandler = (payload: any) => void;
export type DropHandler = (paths: string[]) => void;
export type Unlisten = () => void;
export type WindowOp = 'start_drag' | 'minimize' | 'toggle_maximize' | 'close';

type NativeMessage =
  | { kind: 'reply'; id: number; ok: boolean; value?: unknown }
  | { kind: 'event'; event: string; payload?: unknown }
  | { kind: 'drop'; paths: string[] };

type Receiver = (message: unknown) => void;

export interface QvxBridge {
  invoke(command: string, args?: object): Promise<any>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  emit(event: string, payload?: unknown): void;
  startDrag(): void;
  minimize(): void;
  toggleMaximize(): void;
  close(): void;
  onFilesDropped(handler: DropHandler): Unlisten;
}

declare global {
  interface Window {
    qvx: QvxBridge;
    __qvxNative?: (message: unknown) => void;
    __qvxSetReceiver?: (receiver: Receiver) => void;
    webkit?: { messageHandlers?: { ipc?: { postMessage(message: string): void } } };
  }
}

const BASE64_KEY = '__qvx_base64';

interface Pending {
  resolve: (value: any) => void;
  reject: (error: IpcError) => void;
}

const pending = new Map<number, Pending>();
const listeners = new Map<string, Set<EventHandler>>();
const dropHandlers = new Set<DropHandler>();
let lastId = 0;

// Events that arrive before the page has listened to their name at all (a show event sent while the page
// still loads) wait here for the first listener of that name, which receives them in order. An event name
// that has had a listener is never held again: later events without a listener are simply not delivered.
const MAX_HELD_PER_EVENT = 16;
const heldEvents = new Map<string, unknown[]>();
const listenedEvents = new Set<string>();

function holdEvent(event: string, payload: unknown): void {
  let held = heldEvents.get(event);
  if (!held) {
    held = [];
    heldEvents.set(event, held);
  }
  held.push(payload);
  if (held.length > MAX_HELD_PER_EVENT) held.shift();
}

// Delivers the held events of a name once the listeners registered in the same turn are in place.
function releaseHeldEvents(event: string): void {
  const held = heldEvents.get(event);
  heldEvents.delete(event);
  if (!held) return;
  queueMicrotask(() => {
    for (const payload of held) {
      const handlers = listeners.get(event);
      if (handlers) callEach(handlers, () => payload);
    }
  });
}

/** Decodes standard base64 into bytes. */
export function base64ToBytes(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** A reply value {"__qvx_base64": "<b64>"} becomes its bytes; any other value is returned unchanged. */
export function decodeBinaryValue(value: unknown): unknown {
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const keys = Object.keys(value);
    const encoded = (value as Record<string, unknown>)[BASE64_KEY];
    if (keys.length === 1 && keys[0] === BASE64_KEY && typeof encoded === 'string') {
      return base64ToBytes(encoded);
    }
  }
  return value;
}

/** The text of an error from invoke (a string, an {message, kind} object or a thrown Error). */
export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

function post(message: object): void {
  const handler = window.webkit?.messageHandlers?.ipc;
  if (!handler) throw new Error('ipc handler not available');
  handler.postMessage(JSON.stringify(message));
}

function postQuietly(message: object): void {
  try {
    post(message);
  } catch (error) {
    console.error('qvx:', errorMessage(error));
  }
}

export function invoke(command: string, args?: object | null): Promise<any> {
  const id = ++lastId;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    try {
      post({ kind: 'invoke', id, cmd: command, args: args ?? {} });
    } catch (error) {
      pending.delete(id);
      reject(errorMessage(error));
    }
  });
}

export function listen(event: string, handler: EventHandler): Promise<Unlisten> {
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Set();
    listeners.set(event, handlers);
  }
  // Each registration is its own: the same function listened twice is called twice and unlistened separately.
  const entry: EventHandler = (payload) => handler(payload);
  handlers.add(entry);
  if (!listenedEvents.has(event)) {
    listenedEvents.add(event);
    releaseHeldEvents(event);
  }
  const unlisten = () => {
    const set = listeners.get(event);
    if (!set) return;
    set.delete(entry);
    if (set.size === 0) listeners.delete(event);
  };
  return Promise.resolve(unlisten);
}

export function emit(event: string, payload: unknown = null): void {
  postQuietly({ kind: 'emit', event, payload });
}

function windowOp(op: WindowOp): void {
  postQuietly({ kind: 'window', op });
}

export const startDrag = (): void => windowOp('start_drag');
export const minimize = (): void => windowOp('minimize');
export const toggleMaximize = (): void => windowOp('toggle_maximize');
export const close = (): void => windowOp('close');

export function onFilesDropped(handler: DropHandler): Unlisten {
  const entry: DropHandler = (paths) => handler(paths);
  dropHandlers.add(entry);
  return () => {
    dropHandlers.delete(entry);
  };
}

function callEach<T>(handlers: Iterable<(value: T) => void>, value: () => T): void {
  // A copy, so a handler may unlisten (itself or others) while the message is being delivered.
  for (const handler of [...handlers]) {
    try {
      handler(value());
    } catch (error) {
      console.error('qvx: handler failed:', error);
    }
  }
}

/** Handles one message from the native side. */
export function receive(raw: unknown): void {
  let message = raw;
  if (typeof message === 'string') {
    try {
      message = JSON.parse(message);
    } catch {
      console.error('qvx: unreadable message from the native side');
      return;
    }
  }
  if (message === null || typeof message !== 'object') return;
  const msg = message as NativeMessage;
  switch (msg.kind) {
    case 'reply': {
      const call = pending.get(msg.id);
      if (!call) return;
      pending.delete(msg.id);
      if (msg.ok) {
        let value: unknown;
        try {
          value = decodeBinaryValue(msg.value);
        } catch {
          call.reject('invalid binary reply');
          return;
        }
        call.resolve(value);
      } else {
        call.reject((msg.value ?? 'unknown error') as IpcError);
      }
      return;
    }
    case 'event': {
      const handlers = listeners.get(msg.event);
      if (handlers) callEach(handlers, () => msg.payload ?? null);
      else if (typeof msg.event === 'string' && !listenedEvents.has(msg.event)) holdEvent(msg.event, msg.payload ?? null);
      return;
    }
    case 'drop': {
      const paths = Array.isArray(msg.paths) ? msg.paths.filter((p): p is string => typeof p === 'string') : [];
      callEach(dropHandlers, () => [...paths]);
      return;
    }
  }
}

/**
 * Installs the native message queue on `target`: `__qvxNative(message)` queues messages until
 * `__qvxSetReceiver(fn)` is called, which delivers the queued ones in order and every later one directly.
 */
export function installNativeQueue(target: Pick<Window, '__qvxNative' | '__qvxSetReceiver'>): void {
  let queue: unknown[] = [];
  let receiver: Receiver | null = null;
  target.__qvxNative = (message: unknown) => {
    if (receiver) receiver(message);
    else queue.push(message);
  };
  target.__qvxSetReceiver = (fn: Receiver) => {
    receiver = fn;
    const queued = queue;
    queue = [];
    for (const message of queued) fn(message);
  };
}

export const qvx: QvxBridge = {
  invoke,
  listen,
  emit,
  startDrag,
  minimize,
  toggleMaximize,
  close,
  onFilesDropped,
};

if (typeof window.__qvxSetReceiver !== 'function') installNativeQueue(window);
window.__qvxSetReceiver!(receive);
window.qvx = qvx;
