import { describe, expect, it } from 'vitest';
import {
  actionCategory,
  actionsInCategory,
  buildWizardAction,
  cardTabs,
  categoriesWithActions,
  chainTargets,
  moveWithinCategory,
  nameFromText,
  newWizardState,
  stepComplete,
  wizardActionName,
  wizardSteps,
  type ActionRecord,
  type WizardState,
} from './action_model';

const t = (key: string) => `«${key}»`;

function action(id: string, over: Partial<ActionRecord> = {}): ActionRecord {
  return {
    id,
    kind: 'custom',
    mode: 'ai_transform',
    name: id,
    description: '',
    enabled: true,
    sequence: 0,
    hidden: false,
    direct_hotkey_double_tap: false,
    hotkey_execution_mode: 'paste',
    auto_copy_before: false,
    auto_enter: false,
    capability_requirements: [],
    overlay_position: 'cursor',
    overlay_duration_secs: 5,
    ...over,
  };
}

describe('categories', () => {
  it.each([
    [action('a'), 'ai'],
    [action('s', { capability_requirements: [{ capability: 'stt', min_sequence: 0 }] }), 'stt'],
    [action('g', { mode: 'audio_generation' }), 'stt'],
    [action('l', { mode: 'local_transform' }), 'transform'],
    [action('p', { mode: 'static_text_paste' }), 'text'],
    [action('f', { mode: 'save_to_file' }), 'save'],
  ])('%s is listed under %s', (a, category) => {
    expect(actionCategory(a)).toBe(category);
  });

  const list = [
    action('late', { sequence: 5 }),
    action('early', { sequence: -1 }),
    action('off', { sequence: 1, enabled: false }),
    action('hidden', { sequence: 2, hidden: true }),
    action('text', { mode: 'static_text_paste' }),
  ];

  it('lists a category in sequence order; the panel leaves out disabled and hidden actions', () => {
    expect(actionsInCategory(list, 'ai').map((a) => a.id)).toEqual(['early', 'off', 'hidden', 'late']);
    expect(actionsInCategory(list, 'ai', { panel: true }).map((a) => a.id)).toEqual(['early', 'late']);
    expect(categoriesWithActions(list)).toEqual(['ai', 'text']);
    expect(categoriesWithActions([action('x', { hidden: true })], { panel: true })).toEqual([]);
  });

  it('moves an action past its neighbour of the same category and stops at the ends', () => {
    const mixed = [action('a1', { sequence: 1 }), action('t', { sequence: 2, mode: 'static_text_paste' }), action('a2', { sequence: 3 })];
    expect(moveWithinCategory(mixed, 'a2', -1)).toEqual(['a2', 't', 'a1']);
    expect(moveWithinCategory(mixed, 'a1', -1)).toBeNull();
    expect(moveWithinCategory(mixed, 't', 1)).toBeNull();
  });
});

describe('the wizard', () => {
  const state = (over: Partial<WizardState>): WizardState => ({ ...newWizardState(), ...over });

  it('preselects the recommended choices', () => {
    const s = newWizardState();
    expect([s.executionMode, s.pasteTrigger, s.overlayMode]).toEqual(['paste', 'immediate', 'button']);
  });

  it('asks for the paste timing only when the result is pasted', () => {
    expect(wizardSteps(state({ executionMode: 'paste' }))).toContain('timing');
    expect(wizardSteps(state({ executionMode: 'paste_clipboard' }))).toContain('timing');
    expect(wizardSteps(state({ executionMode: 'clipboard' }))).not.toContain('timing');
    expect(wizardSteps(state({ executionMode: 'overlay' }))).toEqual([
      'type', 'define', 'result', 'advanced', 'overlay', 'chain', 'summary',
    ]);
  });

  it.each([
    ['no type', state({}), 'type', false],
    ['an AI action without a name', state({ type: 'ai', prompt: 'Fix it' }), 'define', false],
    ['an AI action without a prompt', state({ type: 'ai', name: 'Fix', prompt: '  ' }), 'define', false],
    ['an AI action with both', state({ type: 'ai', name: 'Fix', prompt: 'Fix it' }), 'define', true],
    ['a text paste without text', state({ type: 'text', name: 'Sig' }), 'define', false],
    ['a text paste with text only', state({ type: 'text', text: 'Best regards' }), 'define', true],
    ['a transform without a pattern', state({ type: 'transform' }), 'define', false],
    ['a negative overlay duration', state({ overlayDuration: -1 }), 'overlay', false],
  ] as const)('%s: step %s complete = %s', (_, s, step, complete) => {
    expect(stepComplete(s, step)).toBe(complete);
  });

  it('names an unnamed text or transform from its text, template or pattern, cut to 40 characters', () => {
    expect(nameFromText('\n   Dear colleagues,  \nPlease find')).toBe('Dear colleagues,');
    expect(Array.from(nameFromText('ü'.repeat(50)))).toHaveLength(40);
    expect(wizardActionName(state({ type: 'text', text: '  Kind regards\nMe' }), t)).toBe('Kind regards');
    expect(wizardActionName(state({ type: 'transform', templateKey: 'remove_urls', pattern: 'x' }), t)).toBe(
      '«aw.regex_template_remove_urls»',
    );
    expect(wizardActionName(state({ type: 'transform', pattern: '\\s+$' }), t)).toBe('\\s+$');
    expect(wizardActionName(state({ type: 'text', name: ' Mine ', text: 'x' }), t)).toBe('Mine');
  });

  it('builds an AI action with its hotkey and a paste timing only for paste modes', () => {
    const built = buildWizardAction(
      state({ type: 'ai', name: 'Fix', prompt: 'Fix it', hotkey: '<ctrl>+<alt>+j', pasteTrigger: 'wait_for_enter', connectionId: 'c1' }),
      t,
      'id-1',
      7,
    );
    expect(built).toMatchObject({
      id: 'id-1',
      kind: 'user',
      mode: 'ai_transform',
      name: 'Fix',
      enabled: true,
      sequence: 7,
      prompt_text: 'Fix it',
      direct_hotkey: '<ctrl>+<alt>+j',
      paste_trigger_mode: 'wait_for_enter',
      llm_connection_id: 'c1',
      capability_requirements: [{ capability: 'llm', min_sequence: 0 }],
    });
    const copy = buildWizardAction(
      state({ type: 'text', text: 'Hi', executionMode: 'clipboard', pasteTrigger: 'wait_for_enter', autoEnter: true }),
      t,
      'id-2',
      1,
    );
    expect(copy.paste_trigger_mode).toBeUndefined();
    expect(copy.auto_enter).toBe(false);
    expect(copy.direct_hotkey).toBeUndefined();
    expect(copy.description).toBe('«aw.text_paste_default_desc»');
  });

  it.each([
    ['dictation', 'paste', ['type', 'define', 'result', 'timing', 'advanced', 'overlay', 'summary']],
    ['dictation', 'clipboard', ['type', 'define', 'result', 'advanced', 'overlay', 'summary']],
    ['audio', 'paste', ['type', 'define', 'advanced', 'summary']],
  ] as const)('a %s action delivered by %s walks %j', (type, executionMode, steps) => {
    expect(wizardSteps(state({ type, executionMode }))).toEqual(steps);
  });

  it.each([
    ['a dictation without a name', state({ type: 'dictation' }), false],
    ['a transcribing dictation with a name', state({ type: 'dictation', name: 'Dictate' }), true],
    ['an instruction dictation without its prompt', state({ type: 'dictation', name: 'Ask', audioMode: 'instruct' }), false],
    ['an instruction dictation with its prompt', state({ type: 'dictation', name: 'Ask', audioMode: 'instruct', prompt: 'Answer' }), true],
    ['an audio action without a name', state({ type: 'audio' }), false],
    ['an audio action with a name', state({ type: 'audio', name: 'Speak' }), true],
  ] as const)('%s: definition complete = %s', (_, s, complete) => {
    expect(stepComplete(s, 'define')).toBe(complete);
  });

  it('builds a dictation that records through its speech settings and keeps a prompt only for instructions', () => {
    const stt = { selected_input_language: 'de', stt_output_language: 'en', noise_suppression: false };
    const built = buildWizardAction(
      state({ type: 'dictation', name: 'Diktat', stt, sttConnectionId: 'whisper', prompt: 'left over', hotkey: '<ctrl>+<alt>+d' }),
      t,
      'd-1',
      3,
    );
    expect(built).toMatchObject({
      mode: 'ai_transform',
      name: 'Diktat',
      capability_requirements: [{ capability: 'stt', min_sequence: 0 }],
      stt_config: stt,
      audio_mode: 'transcribe',
      stt_connection_id: 'whisper',
      direct_hotkey: '<ctrl>+<alt>+d',
    });
    expect(built.prompt_text).toBeUndefined();
    expect(built.llm_connection_id).toBeUndefined();
    // A dictation lists under Speech and is never offered as a chain target.
    expect(actionCategory(built)).toBe('stt');
    expect(chainTargets([built], null)).toEqual([]);

    const instruct = buildWizardAction(state({ type: 'dictation', name: 'Ask', audioMode: 'instruct', prompt: 'Answer briefly' }), t, 'd-2', 4);
    expect([instruct.audio_mode, instruct.prompt_text]).toEqual(['instruct', 'Answer briefly']);
  });

  it.each([
    ['text_to_speech', 'tts', true],
    ['sound_effects', 'tts', true],
    ['voice_changer', 'sts', false],
    ['audio_isolation', 'sts', false],
  ] as const)('builds a %s action needing %s (copies the selection first: %s)', (type, capability, copies) => {
    const built = buildWizardAction(
      state({ type: 'audio', name: 'Voice', audio: { generation_type: type, num_takes: 3 }, audioConnectionId: 'el', executionMode: 'paste' }),
      t,
      'a-1',
      9,
    );
    expect(built).toMatchObject({
      mode: 'audio_generation',
      capability_requirements: [{ capability, min_sequence: 0 }],
      audio_gen_config: { generation_type: type, num_takes: 3 },
      audio_gen_connection_id: 'el',
      hotkey_execution_mode: 'overlay',
      auto_copy_before: copies,
    });
    expect(actionCategory(built)).toBe('stt');
  });
});

describe('the card editor', () => {
  it.each([
    ['ai_transform', ['trigger', 'content', 'overlay', 'connections']],
    ['save_to_file', ['trigger', 'content', 'file_output']],
    ['audio_generation', ['trigger', 'content', 'overlay', 'file_output', 'connections']],
    ['static_text_paste', ['trigger', 'content', 'overlay']],
  ] as const)('%s shows %j', (mode, tabs) => {
    expect(cardTabs({ mode })).toEqual(tabs);
  });

  it('offers chain targets without itself, recording actions or actions another already follows', () => {
    const list = [
      action('me', { chained_action_id: 'b' }),
      action('a', { chained_action_id: 'c' }),
      action('b'),
      action('c'),
      action('rec', { capability_requirements: [{ capability: 'stt', min_sequence: 0 }] }),
    ];
    // "b" is followed by "me" itself, so it stays choosable; "c" is taken by "a".
    expect(chainTargets(list, 'me').map((x) => x.id)).toEqual(['a', 'b']);
  });
});
