import { describe, expect, it } from 'vitest';
import {
  actionRequest,
  fillInstruction,
  isPaused,
  panelQuickPrompts,
  previewLine,
  quickPromptRequest,
  type QuickPrompt,
} from './panel_model';

function qp(id: string, over: Partial<QuickPrompt> = {}): QuickPrompt {
  return {
    id,
    label: id,
    description: '',
    prompt_text: `do ${id}`,
    is_default: true,
    enabled: true,
    for_content_type: 'text_general',
    left_action: 'fill',
    right_action: 'execute_copy',
    ...over,
  };
}

describe('quick prompts on the panel', () => {
  const prompts = [
    qp('general'),
    qp('language', { for_content_type: 'text_language' }),
    qp('image', { for_content_type: 'image' }),
    qp('off', { enabled: false }),
  ];

  it('offers the enabled prompts for the clipboard content, within the categories the settings show', () => {
    expect(panelQuickPrompts(prompts, {}, 'text').map((p) => p.id)).toEqual(['general', 'language']);
    expect(panelQuickPrompts(prompts, {}, 'image').map((p) => p.id)).toEqual(['image']);
    expect(panelQuickPrompts(prompts, { show_qp_text_language: false }, undefined).map((p) => p.id)).toEqual(['general']);
  });

  it('fills the instruction on a line of its own', () => {
    expect(fillInstruction('', 'Translate')).toBe('Translate');
    expect(fillInstruction('Be brief  \n', 'Translate')).toBe('Be brief\nTranslate');
  });
});

describe('panel runs', () => {
  it('sends a typed instruction as the prompt, and a quick prompt with the instruction as user text', () => {
    expect(quickPromptRequest({ instruction: ' Make it short ', executionMode: 'clipboard', clipboardMode: 'include' })).toEqual({
      prompt_text: 'Make it short',
      execution_mode: 'clipboard',
      clipboard_mode: 'include',
    });
    expect(
      quickPromptRequest({
        instruction: 'about cats',
        prompt: { label: 'Poem', prompt_text: 'Write a poem' },
        executionMode: 'overlay',
        clipboardMode: 'exclude',
        connectionId: 'c9',
      }),
    ).toEqual({
      prompt_text: 'Write a poem',
      label: 'Poem',
      user_text: 'about cats',
      execution_mode: 'overlay',
      clipboard_mode: 'exclude',
      connection_id: 'c9',
    });
    expect(quickPromptRequest({ instruction: '   ', executionMode: 'paste', clipboardMode: 'merge' })).toBeNull();
  });

  it('runs an action on the clipboard unless an instruction is typed', () => {
    expect(actionRequest('  ', 'clipboard')).toEqual({ execution_mode: 'clipboard' });
    expect(actionRequest('hello', 'overlay')).toEqual({ prompt: 'hello', execution_mode: 'overlay' });
  });

  it('tells a pause from the pause state', () => {
    expect(isPaused(null)).toBe(false);
    expect(isPaused({ manual: false, reason: null })).toBe(false);
    expect(isPaused({ manual: false, reason: 'app', app: 'game' })).toBe(true);
    expect(isPaused({ manual: true, reason: null })).toBe(true);
  });

  it('shows the clipboard on one line, cut on a character boundary', () => {
    expect(previewLine({ preview: ' a\n\tb ' })).toBe('a b');
    expect(previewLine({ preview: '😀'.repeat(5) }, 3)).toBe('😀😀😀…');
    expect(previewLine(null)).toBe('');
  });
});
