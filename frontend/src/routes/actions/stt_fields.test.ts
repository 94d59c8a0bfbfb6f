import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import SttFields from './SttFields.svelte';
import ActionWizard from './ActionWizard.svelte';
import { installFakeNative } from '../../lib/testing/fake_native';
import { GLOBAL, microphoneOptions, sttLanguages, withSttOverride } from './stt_fields_model';
import { settle } from '../../lib/page_test_support';

const MICS = [
  { id: 'pulse:usb', name: 'USB Headset', is_default: true },
  { id: 'pulse:builtin', name: 'Built-in Audio', is_default: false },
];

let posted: any[];
let page: ReturnType<typeof mount> | undefined;
let replies: Record<string, unknown>;

beforeEach(() => {
  replies = { list_microphones: MICS };
  posted = installFakeNative((cmd) => ({ ok: true, value: Object.hasOwn(replies, cmd) ? replies[cmd] : null }));
});

afterEach(() => {
  if (page) unmount(page);
  page = undefined;
  document.body.innerHTML = '';
});

function choose(id: string, value: string) {
  const select = document.getElementById(id) as HTMLSelectElement;
  expect(select, id).not.toBeNull();
  select.value = value;
  select.dispatchEvent(new Event('change', { bubbles: true }));
}

const optionValues = (id: string) => Array.from((document.getElementById(id) as HTMLSelectElement).options).map((o) => o.value);

describe('the dictation fields', () => {
  it('offer the connected microphones and set or drop each override of the global audio settings', async () => {
    const changes: Record<string, unknown>[] = [];
    const modes: string[] = [];
    page = mount(SttFields, {
      target: document.body,
      props: {
        idPrefix: 'card',
        config: { noise_suppression: true, preferred_microphone_id: 'pulse:gone' },
        audioMode: 'transcribe',
        onchange: (c) => changes.push(c),
        onmode: (m) => modes.push(m),
      },
    });
    await settle();
    // Global, the OS default, the listed microphones, and the stored one that is not connected now.
    expect(optionValues('card-stt-microphone')).toEqual([GLOBAL, '', 'pulse:usb', 'pulse:builtin', 'pulse:gone']);
    expect((document.getElementById('card-stt-microphone') as HTMLSelectElement).value).toBe('pulse:gone');
    expect((document.getElementById('card-stt-noise') as HTMLSelectElement).value).toBe('on');
    expect((document.getElementById('card-stt-gain') as HTMLSelectElement).value).toBe(GLOBAL);

    choose('card-stt-microphone', 'pulse:builtin');
    choose('card-stt-noise', GLOBAL);
    choose('card-stt-gain', 'off');
    choose('card-stt-language', 'de');
    choose('card-stt-output-language', 'fr');
    choose('card-audio-mode', 'instruct');
    expect(changes).toEqual([
      { noise_suppression: true, preferred_microphone_id: 'pulse:builtin' },
      { preferred_microphone_id: 'pulse:gone' },
      { noise_suppression: true, preferred_microphone_id: 'pulse:gone', auto_gain_control: false },
      { noise_suppression: true, preferred_microphone_id: 'pulse:gone', selected_input_language: 'de' },
      { noise_suppression: true, preferred_microphone_id: 'pulse:gone', stt_output_language: 'fr' },
    ]);
    expect(modes).toEqual(['instruct']);
    // "All Languages" is a spoken choice, not a translation target.
    expect(optionValues('card-stt-language')).toContain('all');
    expect(optionValues('card-stt-output-language')).not.toContain('all');
  });

  it('keep false and the OS default as values of their own, and an empty language list empty', () => {
    expect(withSttOverride({}, 'preferred_microphone_id', '')).toEqual({ preferred_microphone_id: '' });
    expect(withSttOverride({}, 'auto_gain_control', false)).toEqual({ auto_gain_control: false });
    expect(sttLanguages({ stt_languages: [] })).toEqual([]);
    expect(sttLanguages({}).map((l) => l.code)).toEqual(['en', 'es', 'fr', 'de', 'pl', 'all']);
    expect(microphoneOptions(MICS, 'pulse:usb', () => 'missing')).toHaveLength(2);
  });
});

describe('the action wizard', () => {
  const CONNECTIONS = [
    { connection_id: 'llm-1', display_name: 'Chat', capabilities: ['llm'] },
    { connection_id: 'stt-1', display_name: 'Whisper', capabilities: ['stt'] },
    { connection_id: 'el-1', display_name: 'Voices', capabilities: ['tts', 'sts'] },
  ];

  function mountWizard(created: unknown[]) {
    page = mount(ActionWizard, {
      target: document.body,
      props: { open: true, catalog: [], connections: CONNECTIONS, defaultConnectionName: null, oncreated: (a) => created.push(a), onclose: () => {} },
    });
  }

  async function next() {
    (document.getElementById('wizard-next') as HTMLButtonElement).click();
    await settle();
  }

  function type(id: string, text: string) {
    const field = document.getElementById(id) as HTMLInputElement;
    field.value = text;
    field.dispatchEvent(new Event('input', { bubbles: true }));
  }

  const step = () => document.querySelector('.wizard')?.getAttribute('data-step');

  it('makes a dictation with its language, translation, microphone and connection', async () => {
    replies.create_action = { id: 'x' };
    const created: unknown[] = [];
    mountWizard(created);
    await settle();
    (document.getElementById('wizard-type-dictation') as HTMLButtonElement).click();
    await settle();
    await next();
    expect(step()).toBe('define');
    type('wizard-name', 'Dictate German');
    choose('wizard-stt-language', 'de');
    choose('wizard-stt-output-language', 'en');
    choose('wizard-stt-microphone', 'pulse:usb');
    choose('wizard-stt-connection', 'stt-1');
    await settle();
    // Only speech-to-text connections are offered here.
    expect(optionValues('wizard-stt-connection')).toEqual(['', 'stt-1']);
    const walked: string[] = [];
    while (step() !== 'summary') {
      await next();
      walked.push(step()!);
    }
    expect(walked).toEqual(['result', 'timing', 'advanced', 'overlay', 'summary']);
    await next();
    const sent = posted.filter((m) => m.kind === 'invoke' && m.cmd === 'create_action').map((m) => m.args.action);
    expect(sent).toHaveLength(1);
    expect(sent[0]).toMatchObject({
      name: 'Dictate German',
      mode: 'ai_transform',
      capability_requirements: [{ capability: 'stt', min_sequence: 0 }],
      stt_config: { selected_input_language: 'de', stt_output_language: 'en', preferred_microphone_id: 'pulse:usb' },
      stt_connection_id: 'stt-1',
      audio_mode: 'transcribe',
    });
    expect(created).toHaveLength(1);
  });

  it('makes a voice changer that records its input and needs a speech-to-speech connection', async () => {
    const created: unknown[] = [];
    mountWizard(created);
    await settle();
    (document.getElementById('wizard-type-audio') as HTMLButtonElement).click();
    await settle();
    await next();
    type('wizard-name', 'Robot voice');
    choose('card-audio-type', 'voice_changer');
    await settle();
    choose('wizard-audio-connection', 'el-1');
    choose('wizard-audio-input', 'file_picker');
    await settle();
    await next();
    expect(step()).toBe('advanced');
    // A recording is not the selection: nothing to copy first.
    expect(document.getElementById('wizard-auto-copy')).toBeNull();
    await next();
    expect(step()).toBe('summary');
    await next();
    const sent = posted.filter((m) => m.kind === 'invoke' && m.cmd === 'create_action').map((m) => m.args.action);
    expect(sent[0]).toMatchObject({
      name: 'Robot voice',
      mode: 'audio_generation',
      capability_requirements: [{ capability: 'sts', min_sequence: 0 }],
      audio_gen_config: { generation_type: 'voice_changer', audio_input_mode: 'file_picker' },
      audio_gen_connection_id: 'el-1',
      auto_copy_before: false,
    });
  });
});

describe('the card editor of a dictation', () => {
  it('saves the speech settings with the record and shows the prompt only for instructions', async () => {
    const action = {
      id: 'stt_paste',
      kind: 'custom',
      mode: 'ai_transform',
      name: 'Microphone to Text',
      description: '',
      enabled: true,
      sequence: 2,
      hidden: false,
      direct_hotkey_double_tap: false,
      hotkey_execution_mode: 'paste',
      auto_copy_before: false,
      auto_enter: false,
      capability_requirements: [{ capability: 'stt', min_sequence: 1 }],
      stt_config: { stt_languages: [{ code: 'en', name: 'English' }, { code: 'pt-BR', name: 'Portuguese' }], selected_input_language: '', stt_output_language: '' },
      overlay_position: 'cursor',
      overlay_duration_secs: 5,
    };
    replies.update_action = action;
    const { default: ActionCard } = await import('./ActionCard.svelte');
    page = mount(ActionCard, {
      target: document.body,
      props: { action: action as any, actions: [action as any], connections: [], onsaved: () => {}, oncancel: () => {} },
    });
    await settle();
    (document.getElementById('card-tab-content') as HTMLButtonElement).click();
    await settle();
    expect(document.getElementById('card-prompt')).toBeNull();
    // The action's own language list is what it offers.
    expect(optionValues('card-stt-language')).toEqual(['', 'en', 'pt-BR']);
    choose('card-stt-language', 'pt-BR');
    choose('card-stt-gain', 'off');
    choose('card-audio-mode', 'instruct');
    await settle();
    expect(document.getElementById('card-prompt')).not.toBeNull();
    (document.getElementById('card-save') as HTMLButtonElement).click();
    await settle();
    const saved = posted.filter((m) => m.kind === 'invoke' && m.cmd === 'update_action').map((m) => m.args.action);
    expect(saved).toHaveLength(1);
    expect(saved[0].audio_mode).toBe('instruct');
    expect(saved[0].stt_config).toEqual({ ...action.stt_config, selected_input_language: 'pt-BR', auto_gain_control: false });
  });
});
