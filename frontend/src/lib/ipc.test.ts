import { beforeEach, describe, expect, it, vi } from 'vitest';

type Ipc = typeof import('./ipc');

// Records what the page posts to the `ipc` script-message handler, parsed back from JSON.
function fakeHandler(): any[] {
  const posted: any[] = [];
  window.webkit = { messageHandlers: { ipc: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
  return posted;
}

// A fresh copy of the module, as a newly loaded page gets.
async function load(): Promise<Ipc> {
  vi.resetModules();
  return import('./ipc');
}

const native = (message: unknown) => window.__qvxNative!(message);
const reply = (id: number, ok: boolean, value?: unknown) => native({ kind: 'reply', id, ok, value });

beforeEach(() => {
  delete window.webkit;
  delete window.__qvxNative;
  delete window.__qvxSetReceiver;
  delete (window as Partial<Window>).qvx;
});

describe('invoke', () => {
  it('posts the command and settles each call by its own reply', async () => {
    const posted = fakeHandler();
    const ipc = await load();

    const health = ipc.invoke('get_health');
    const save = ipc.invoke('save_settings', { settings: { theme: 'dark' } });
    expect(posted).toEqual([
      { kind: 'invoke', id: 1, cmd: 'get_health', args: {} },
      { kind: 'invoke', id: 2, cmd: 'save_settings', args: { settings: { theme: 'dark' } } },
    ]);

    reply(2, false, { message: 'disk full', kind: 'io' });
    reply(1, true, { status: 'ok', version: '1.0.5' });
    await expect(health).resolves.toEqual({ status: 'ok', version: '1.0.5' });
    await expect(save).rejects.toEqual({ message: 'disk full', kind: 'io' });
  });

  it.each([
    ['a text', 'command nope not found', 'command nope not found'],
    ['an object with a kind', { message: 'no key', kind: 'auth' }, { message: 'no key', kind: 'auth' }],
    ['nothing', undefined, 'unknown error'],
  ])('rejects with the error value as sent: %s', async (_name, value, expected) => {
    fakeHandler();
    const ipc = await load();
    const call = ipc.invoke('nope');
    reply(1, false, value);
    await expect(call).rejects.toEqual(expected);
  });

  it('ignores replies for unknown or already settled ids', async () => {
    fakeHandler();
    const ipc = await load();
    const first = ipc.invoke('a');
    const second = ipc.invoke('b');

    reply(99, true, 'stray');
    reply(1, true, 'one');
    reply(1, false, 'late duplicate');
    reply(2, true, 'two');

    await expect(first).resolves.toBe('one');
    await expect(second).resolves.toBe('two');
  });

  it('rejects at once when the message cannot be posted', async () => {
    const ipc = await load(); // no handler: a plain browser
    await expect(ipc.invoke('get_health')).rejects.toBe('ipc handler not available');

    window.webkit = {
      messageHandlers: {
        ipc: {
          postMessage: () => {
            throw new Error('window closed');
          },
        },
      },
    };
    const call = ipc.invoke('get_health');
    await expect(call).rejects.toBe('window closed');
    reply(2, true, 'after the fact'); // that id is no longer pending
  });

  it('decodes a binary reply to bytes', async () => {
    fakeHandler();
    const ipc = await load();
    const call = ipc.invoke('get_audio');
    reply(1, true, { __qvx_base64: 'AAEC/w==' });
    const bytes = await call;
    expect(bytes).toBeInstanceOf(Uint8Array);
    expect([...bytes]).toEqual([0, 1, 2, 255]);
  });
});

describe('decodeBinaryValue', () => {
  it.each([
    ['a base64 wrapper', { __qvx_base64: 'aGk=' }, new Uint8Array([104, 105])],
    ['an empty wrapper', { __qvx_base64: '' }, new Uint8Array([])],
    ['an object with other keys', { __qvx_base64: 'aGk=', mime: 'audio/wav' }, null],
    ['a non-string payload', { __qvx_base64: 5 }, null],
    ['an array', ['aGk='], null],
    ['null', null, null],
    ['a string', 'aGk=', null],
  ])('handles %s', async (_name, value, expected) => {
    const { decodeBinaryValue } = await load();
    expect(decodeBinaryValue(value)).toEqual(expected ?? value);
  });
});

describe('events', () => {
  it('delivers payloads to the listeners of that event until they unlisten', async () => {
    fakeHandler();
    const ipc = await load();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const other: unknown[] = [];
    const unlistenA = await ipc.listen('settings-changed', (p) => a.push(p));
    await ipc.listen('settings-changed', (p) => b.push(p));
    await ipc.listen('history-changed', (p) => other.push(p));

    native({ kind: 'event', event: 'settings-changed', payload: { theme: 'dark' } });
    unlistenA();
    unlistenA();
    native({ kind: 'event', event: 'settings-changed', payload: 2 });
    native({ kind: 'event', event: 'settings-changed' });

    expect(a).toEqual([{ theme: 'dark' }]);
    expect(b).toEqual([{ theme: 'dark' }, 2, null]);
    expect(other).toEqual([]);
  });

  it('keeps delivering when a handler throws or unlistens during delivery', async () => {
    fakeHandler();
    const ipc = await load();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    const unlistenFirst = await ipc.listen('tick', () => {
      seen.push('first');
      unlistenFirst();
    });
    await ipc.listen('tick', () => {
      throw new Error('broken handler');
    });
    await ipc.listen('tick', () => seen.push('last'));

    native({ kind: 'event', event: 'tick', payload: null });
    native({ kind: 'event', event: 'tick', payload: null });
    expect(seen).toEqual(['first', 'last', 'last']);
  });

  it('the same function listened twice is unlistened one registration at a time', async () => {
    fakeHandler();
    const ipc = await load();
    const seen: unknown[] = [];
    const handler = (p: unknown) => seen.push(p);
    const first = await ipc.listen('e', handler);
    await ipc.listen('e', handler);
    first();
    native({ kind: 'event', event: 'e', payload: 1 });
    expect(seen).toEqual([1]);
  });

  it('holds events sent before their first listener and hands them to the listeners of that turn', async () => {
    fakeHandler();
    // A show event queued while the page loaded, drained into the bridge before any page listens.
    installQueueLikeNative();
    window.__qvxNative!({ kind: 'event', event: 'result-overlay-show', payload: { text: 'early' } });
    const ipc = await load();
    native({ kind: 'event', event: 'result-overlay-show', payload: { text: 'second' } });

    const a: unknown[] = [];
    const b: unknown[] = [];
    // A page registers its listeners in one go (without waiting in between).
    await Promise.all([
      ipc.listen('result-overlay-show', (p) => a.push(p)),
      ipc.listen('result-overlay-show', (p) => b.push(p)),
    ]);
    expect(a).toEqual([{ text: 'early' }, { text: 'second' }]);
    expect(b).toEqual(a);

    // Once the name has had listeners, nothing is held for a later one.
    const unlisten = await ipc.listen('refresh', () => {});
    unlisten();
    native({ kind: 'event', event: 'refresh', payload: 1 });
    const late: unknown[] = [];
    await ipc.listen('refresh', (p) => late.push(p));
    await Promise.resolve();
    expect(late).toEqual([]);
  });

  it('emit posts the event with its payload', async () => {
    const posted = fakeHandler();
    const ipc = await load();
    ipc.emit('overlay-ready');
    ipc.emit('action-error', { message: 'no provider' });
    expect(posted).toEqual([
      { kind: 'emit', event: 'overlay-ready', payload: null },
      { kind: 'emit', event: 'action-error', payload: { message: 'no provider' } },
    ]);
  });
});

describe('native message queue', () => {
  it('holds messages until a receiver is set, then delivers them in order and forwards later ones', async () => {
    const { installNativeQueue } = await load();
    const target: Pick<Window, '__qvxNative' | '__qvxSetReceiver'> = {};
    installNativeQueue(target);
    target.__qvxNative!('one');
    target.__qvxNative!('two');

    const got: unknown[] = [];
    target.__qvxSetReceiver!((m) => got.push(m));
    expect(got).toEqual(['one', 'two']);
    target.__qvxNative!('three');
    expect(got).toEqual(['one', 'two', 'three']);
  });

  it('hands its receiver to a queue the native side injected, which drains what arrived before load', async () => {
    fakeHandler();
    // What the document-start user script sets up.
    installQueueLikeNative();
    const injected = window.__qvxNative;
    const dropped: string[][] = [];
    window.__qvxNative!({ kind: 'reply', id: 7, ok: true, value: 'for a previous page' });

    const ipc = await load();
    expect(window.__qvxNative).toBe(injected);
    ipc.onFilesDropped((paths) => dropped.push(paths));
    const call = ipc.invoke('get_health');
    window.__qvxNative!({ kind: 'drop', paths: ['/tmp/a.txt', '/tmp/b c.pdf'] });
    window.__qvxNative!(JSON.stringify({ kind: 'reply', id: 1, ok: true, value: 'ok' }));

    await expect(call).resolves.toBe('ok');
    expect(dropped).toEqual([['/tmp/a.txt', '/tmp/b c.pdf']]);
  });
});

// An independent copy of the injected script's queue, so the test does not lean on the module's own.
function installQueueLikeNative() {
  const queue: unknown[] = [];
  let receiver: ((m: unknown) => void) | null = null;
  window.__qvxNative = (m) => (receiver ? receiver(m) : queue.push(m));
  window.__qvxSetReceiver = (fn) => {
    receiver = fn;
    queue.splice(0).forEach(fn);
  };
}

describe('window controls', () => {
  it.each([
    ['startDrag', 'start_drag'],
    ['minimize', 'minimize'],
    ['toggleMaximize', 'toggle_maximize'],
    ['close', 'close'],
  ] as const)('%s posts the %s window op', async (method, op) => {
    const posted = fakeHandler();
    const ipc = await load();
    ipc[method]();
    expect(posted).toEqual([{ kind: 'window', op }]);
  });

  it('passes dropped paths to each handler until it unsubscribes', async () => {
    fakeHandler();
    const ipc = await load();
    const a: string[][] = [];
    const b: string[][] = [];
    const offA = ipc.onFilesDropped((p) => a.push(p));
    ipc.onFilesDropped((p) => b.push(p));

    native({ kind: 'drop', paths: ['/home/u/notes.md'] });
    offA();
    native({ kind: 'drop', paths: ['/home/u/x.png', '/home/u/y.png'] });

    expect(a).toEqual([['/home/u/notes.md']]);
    expect(b).toEqual([['/home/u/notes.md'], ['/home/u/x.png', '/home/u/y.png']]);
  });
});

it('exposes the bridge as window.qvx', async () => {
  const posted = fakeHandler();
  const ipc = await load();
  expect(window.qvx).toBe(ipc.qvx);
  const call = window.qvx.invoke('get_health');
  reply(1, true, { status: 'ok' });
  await expect(call).resolves.toEqual({ status: 'ok' });
  expect(posted[0].cmd).toBe('get_health');
});
