// For component tests: a native side behind window.webkit's `ipc` handler that records what the page posts
// and answers each command with what `answer` gives (null by default), as the program would.

export interface FakeReply {
  ok: boolean;
  value: unknown;
  /** No answer now: the test answers later with a "reply" message of the call's id. */
  pending?: boolean;
}

/** Installs the fake handler; `posted` fills with the parsed messages. */
export function installFakeNative(answer: (command: string, args: any) => FakeReply | undefined = () => undefined): any[] {
  const posted: any[] = [];
  window.webkit = {
    messageHandlers: {
      ipc: {
        postMessage: (text: string) => {
          const message = JSON.parse(text);
          posted.push(message);
          if (message.kind !== 'invoke') return;
          const reply = answer(message.cmd, message.args) ?? { ok: true, value: null };
          if (reply.pending) return;
          queueMicrotask(() => window.__qvxNative!({ kind: 'reply', id: message.id, ...reply }));
        },
      },
    },
  };
  return posted;
}
