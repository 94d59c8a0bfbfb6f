import { describe, expect, it, vi } from 'vitest';
import { isLinkable, renderMarkdown } from './markdown';

function html(text: string): string {
  const div = document.createElement('div');
  div.appendChild(renderMarkdown(text));
  // Links carry rel and title; the tables below compare the structure without them.
  div.querySelectorAll('a').forEach((a) => {
    a.removeAttribute('rel');
    a.removeAttribute('title');
  });
  return div.innerHTML;
}

describe('renderMarkdown', () => {
  it.each([
    ['paragraphs keep single line breaks', 'one\ntwo\n\nthree', '<p>one<br>two</p><p>three</p>'],
    ['headings', '# Title\n### Sub ###', '<h1>Title</h1><h3>Sub</h3>'],
    ['inline styles', '**bold** *em* ***both*** ~~gone~~ `a*b*`', '<p><strong>bold</strong> <em>em</em> <strong><em>both</em></strong> <del>gone</del> <code>a*b*</code></p>'],
    ['underscores inside words stay', 'snake_case_name and _em_', '<p>snake_case_name and <em>em</em></p>'],
    ['unclosed markers stay as text', '2 * 3 = 6 and **open', '<p>2 * 3 = 6 and **open</p>'],
    ['escapes', '\\*not em\\* \\[x\\]', '<p>*not em* [x]</p>'],
    ['fenced code keeps its text', '```js\nif (a < b) {\n  **x**\n}\n```', '<pre><code data-language="js">if (a &lt; b) {\n  **x**\n}</code></pre>'],
    ['nested lists', '- a\n  - b\n- c\n\n1. one\n2. two', '<ul><li>a<ul><li>b</li></ul></li><li>c</li></ul><ol><li>one</li><li>two</li></ol>'],
    ['numbered list start', '3. three\n4. four', '<ol start="3"><li>three</li><li>four</li></ol>'],
    ['quote and rule', '> quoted **text**\n\n---', '<blockquote><p>quoted <strong>text</strong></p></blockquote><hr>'],
    [
      'table',
      '| a | b |\n|:--|--:|\n| 1 | 2 |',
      '<div class="md-table"><table><thead><tr><th style="text-align: left;">a</th><th style="text-align: right;">b</th></tr></thead><tbody><tr><td style="text-align: left;">1</td><td style="text-align: right;">2</td></tr></tbody></table></div>',
    ],
    ['links', '[site](https://example.com/a_(b)) <mailto:x@y.z> see https://example.com/x.', '<p><a href="https://example.com/a_(b)">site</a> <a href="mailto:x@y.z">mailto:x@y.z</a> see <a href="https://example.com/x">https://example.com/x</a>.</p>'],
    ['links to other schemes are only their label', '[click](javascript:alert(1)) [f](file:///etc/passwd)', '<p><span>click</span> <span>f</span></p>'],
  ])('%s', (_name, text, expected) => {
    expect(html(text)).toBe(expected);
  });

  it('shows markup from the answer as text and runs nothing', async () => {
    const w = window as unknown as { __pwned?: number };
    delete w.__pwned;
    const answer =
      'Here: <img src=x onerror="window.__pwned=1"> and\n<script>window.__pwned=2</script>\n' +
      '<a href="javascript:window.__pwned=3">x</a> [y](javascript:window.__pwned=4)';
    const div = document.createElement('div');
    document.body.appendChild(div);
    div.appendChild(renderMarkdown(answer));
    await new Promise((resolve) => setTimeout(resolve, 20));

    expect(div.querySelectorAll('img, script, iframe, [onerror], [onclick], [href^="javascript"]')).toHaveLength(0);
    expect(div.textContent).toContain('<img src=x onerror="window.__pwned=1">');
    expect(div.textContent).toContain('<script>window.__pwned=2</script>');
    div.querySelectorAll('a, span').forEach((el) => (el as HTMLElement).click());
    expect(w.__pwned).toBeUndefined();
    div.remove();
  });

  it('opens a link only through the handler, without navigating', () => {
    const onLink = vi.fn();
    const div = document.createElement('div');
    div.appendChild(renderMarkdown('go to [docs](https://example.com/docs)', { onLink }));
    const event = new MouseEvent('click', { bubbles: true, cancelable: true });
    div.querySelector('a')!.dispatchEvent(event);
    expect(onLink).toHaveBeenCalledWith('https://example.com/docs');
    expect(event.defaultPrevented).toBe(true);
  });

  it('bounds deep nesting instead of overflowing the stack', () => {
    const deep = '> '.repeat(5000) + 'bottom\n' + '['.repeat(5000) + '*'.repeat(5000);
    const div = document.createElement('div');
    expect(() => div.appendChild(renderMarkdown(deep))).not.toThrow();
    expect(div.textContent).toContain('bottom');
  });
});

it.each([
  ['https://example.com', true],
  ['HTTP://example.com', true],
  ['mailto:a@b.c', true],
  ['javascript:alert(1)', false],
  ['data:text/html,x', false],
  ['qvx://localhost/index.html', false],
  ['https://exa mple.com', false],
])('isLinkable(%s) is %s', (url, expected) => {
  expect(isLinkable(url)).toBe(expected);
});
