import { afterEach, beforeEach, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import AudioGenFields from './AudioGenFields.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { withAudioField } from './audio_gen_fields_model';
import { settle } from '../../lib/page_test_support';

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let changes: Record<string, unknown>[];

beforeEach(() => {
  changes = [];
  posted = installFakeNative((cmd) =>
    cmd === 'fetch_tts_voices'
      ? { ok: true, value: [{ voice_id: 'v-a', name: 'Anna', category: 'premade' }, { voice_id: 'v-b', name: 'Ben' }] }
      : undefined,
  );
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

it('lists the connection voices and keeps the take count between 1 and 10', async () => {
  page = mount(AudioGenFields, {
    target: document.body,
    props: { config: { generation_type: 'text_to_speech', num_takes: 2 }, connectionId: 'el', onchange: (c) => changes.push(c) },
  });
  await settle(8);
  (document.getElementById('card-load-voices') as HTMLButtonElement).click();
  await settle(8);
  expect(posted.filter((m) => m.kind === 'invoke' && m.cmd === 'fetch_tts_voices').map((m) => m.args)).toEqual([
    { connectionId: 'el' },
  ]);
  expect(document.getElementById('card-voice')).not.toBeNull();
  expect(document.body.textContent).toContain('Anna (premade)');

  const takes = document.querySelector('#card-num-takes') as HTMLInputElement;
  takes.value = '25';
  takes.dispatchEvent(new Event('change', { bubbles: true }));
  await settle(8);
  expect(changes.at(-1)?.num_takes).toBe(10);
});

it('drops an emptied voice instead of storing it empty', () => {
  expect(withAudioField({ voice_id: 'v' }, 'voice_id', '')).toEqual({});
  expect(withAudioField({}, 'num_takes', 3)).toEqual({ num_takes: 3 });
});
