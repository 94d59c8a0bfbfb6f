// For component tests: a native side that records what the page posts, and the mounted page's clean-up.
import { flushSync, mount, unmount, type Component, type MountOptions } from 'svelte';

/** Installs a bridge that records every message the page posts; returns the list it fills. */
export function recordPostedMessages(): any[] {
  const posted: any[] = [];
  window.webkit = { messageHandlers: { ipc: { postMessage: (text: string) => posted.push(JSON.parse(text)) } } };
  return posted;
}

/** Mounts components and unmounts them all at once, leaving an empty body. */
export class MountedPages {
  private pages: Record<string, any>[] = [];

  mount<Props extends Record<string, any>>(component: Component<Props>, options: MountOptions<Props>) {
    const page = mount(component, options);
    this.pages.push(page);
    return page;
  }

  unmount(page: Record<string, any>): void {
    this.pages = this.pages.filter((p) => p !== page);
    unmount(page);
  }

  clear(): void {
    for (const page of this.pages.reverse()) unmount(page);
    this.pages = [];
    document.body.innerHTML = '';
  }
}

/** Lets the page's promises and effects run: the pending effects flushed, then one microtask turn, `rounds`
 * times over, and a last flush. */
export async function settle(rounds = 30): Promise<void> {
  for (let i = 0; i < rounds; ++i) {
    flushSync();
    await Promise.resolve();
  }
  flushSync();
}
