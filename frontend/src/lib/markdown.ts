// Markdown of a model's answer as DOM nodes. Every piece of the answer becomes a text node or one of a fixed
// set of elements made here; nothing from the answer is ever parsed as HTML, so markup in it (tags, scripts,
// event attributes) is shown as the text it is. Links are made only for web and mail addresses and are opened
// through the caller's handler, never by the page navigating.
//
// Blocks: paragraphs (a single line break is kept), ATX headings, fenced and indented code, block quotes,
// bullet and numbered lists (nested by indentation), pipe tables and thematic breaks.
// Inline: code spans, **strong**, *emphasis*, ~~strike~~, [links](url), <autolinks>, bare URLs, backslash escapes.

export interface MarkdownOptions {
  /** Called with the address when the user activates a link. */
  onLink?: (url: string) => void;
}

const LINKABLE = /^(?:https?:\/\/[^\s<>"]+|mailto:[^\s<>"]+)$/i;
const MAX_DEPTH = 16;

/** Whether an address may become a link: http, https and mailto only. */
export function isLinkable(url: string): boolean {
  return LINKABLE.test(url);
}

/** The answer's Markdown as a fragment of elements and text nodes. */
export function renderMarkdown(text: string, options: MarkdownOptions = {}, doc: Document = document): DocumentFragment {
  const fragment = doc.createDocumentFragment();
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  new BlockRenderer(doc, options).render(lines, fragment, 0);
  return fragment;
}

/** Replaces the children of `target` with the rendered answer. */
export function renderMarkdownInto(target: Element, text: string, options: MarkdownOptions = {}): void {
  target.replaceChildren(renderMarkdown(text, options, target.ownerDocument));
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const HEADING = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$/;
const RULE = /^ {0,3}([-*_])(?:[ \t]*\1){2,}[ \t]*$/;
const QUOTE = /^ {0,3}> ?(.*)$/;
const ITEM = /^( *)([-*+]|\d{1,9}[.)])([ \t]+(.*))?$/;
const TABLE_RULE = /^ *\|? *:?-+:? *(\| *:?-+:? *)*\|? *$/;
const INDENTED_CODE = /^(?: {4}|\t)(.*)$/;

function isBlank(line: string): boolean {
  return line.trim() === '';
}

function splitRow(line: string): string[] {
  let row = line.trim();
  if (row.startsWith('|')) row = row.slice(1);
  if (row.endsWith('|') && !row.endsWith('\\|')) row = row.slice(0, -1);
  const cells: string[] = [];
  let cell = '';
  for (let i = 0; i < row.length; i++) {
    if (row[i] === '\\' && row[i + 1] === '|') {
      cell += '|';
      i++;
    } else if (row[i] === '|') {
      cells.push(cell.trim());
      cell = '';
    } else {
      cell += row[i];
    }
  }
  cells.push(cell.trim());
  return cells;
}

function startsBlock(line: string, next: string | undefined): boolean {
  return (
    FENCE.test(line) ||
    HEADING.test(line) ||
    RULE.test(line) ||
    QUOTE.test(line) ||
    ITEM.test(line) ||
    (line.includes('|') && next !== undefined && TABLE_RULE.test(next) && next.includes('-'))
  );
}

class BlockRenderer {
  constructor(
    private readonly doc: Document,
    private readonly options: MarkdownOptions,
  ) {}

  render(lines: string[], parent: Node, depth: number): void {
    if (depth > MAX_DEPTH) {
      parent.appendChild(this.element('p', [this.doc.createTextNode(lines.join('\n'))]));
      return;
    }
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (isBlank(line)) {
        i++;
        continue;
      }
      let match: RegExpMatchArray | null;
      if ((match = line.match(FENCE))) {
        i = this.fenced(lines, i, match, parent);
      } else if ((match = line.match(HEADING))) {
        const heading = this.doc.createElement(`h${match[1].length}`);
        this.inline(match[2] ?? '', heading, depth);
        parent.appendChild(heading);
        i++;
      } else if (RULE.test(line)) {
        parent.appendChild(this.doc.createElement('hr'));
        i++;
      } else if (QUOTE.test(line)) {
        const inner: string[] = [];
        while (i < lines.length && (match = lines[i].match(QUOTE))) {
          inner.push(match[1]);
          i++;
        }
        const quote = this.doc.createElement('blockquote');
        this.render(inner, quote, depth + 1);
        parent.appendChild(quote);
      } else if (ITEM.test(line)) {
        i = this.list(lines, i, parent, depth);
      } else if (line.includes('|') && i + 1 < lines.length && TABLE_RULE.test(lines[i + 1]) && lines[i + 1].includes('-')) {
        i = this.table(lines, i, parent, depth);
      } else if (INDENTED_CODE.test(line)) {
        const code: string[] = [];
        while (i < lines.length && (INDENTED_CODE.test(lines[i]) || (isBlank(lines[i]) && INDENTED_CODE.test(lines[i + 1] ?? '')))) {
          code.push(lines[i].replace(INDENTED_CODE, '$1'));
          i++;
        }
        parent.appendChild(this.codeBlock(code.join('\n'), ''));
      } else {
        const para: string[] = [];
        while (i < lines.length && !isBlank(lines[i]) && (para.length === 0 || !startsBlock(lines[i], lines[i + 1]))) {
          para.push(lines[i].trim());
          i++;
        }
        const p = this.doc.createElement('p');
        para.forEach((text, n) => {
          if (n > 0) p.appendChild(this.doc.createElement('br'));
          this.inline(text, p, depth);
        });
        parent.appendChild(p);
      }
    }
  }

  private fenced(lines: string[], start: number, match: RegExpMatchArray, parent: Node): number {
    const fence = match[1];
    const language = match[2].trim().split(/\s+/)[0] ?? '';
    const code: string[] = [];
    let i = start + 1;
    while (i < lines.length) {
      const close = lines[i].match(/^ {0,3}(`{3,}|~{3,})[ \t]*$/);
      if (close && close[1][0] === fence[0] && close[1].length >= fence.length) {
        i++;
        break;
      }
      code.push(lines[i]);
      i++;
    }
    parent.appendChild(this.codeBlock(code.join('\n'), language));
    return i;
  }

  private codeBlock(text: string, language: string): HTMLElement {
    const pre = this.doc.createElement('pre');
    const code = this.doc.createElement('code');
    if (/^[\w+#.-]{1,32}$/.test(language)) code.dataset.language = language;
    code.textContent = text;
    pre.appendChild(code);
    return pre;
  }

  private list(lines: string[], start: number, parent: Node, depth: number): number {
    const first = lines[start].match(ITEM)!;
    const indent = first[1].length;
    const ordered = /\d/.test(first[2]);
    const list = this.doc.createElement(ordered ? 'ol' : 'ul');
    if (ordered) {
      const number = parseInt(first[2], 10);
      if (number !== 1) list.setAttribute('start', String(number));
    }
    let i = start;
    while (i < lines.length) {
      const match = lines[i].match(ITEM);
      if (!match || match[1].length !== indent || /\d/.test(match[2]) !== ordered) break;
      const contentIndent = indent + match[2].length + 1;
      const body: string[] = [match[4] ?? ''];
      i++;
      // The item's own lines: deeper-indented ones (nested blocks), and plain lines that continue its text.
      while (i < lines.length) {
        const line = lines[i];
        if (isBlank(line)) {
          const next = lines[i + 1];
          if (next !== undefined && !isBlank(next) && next.length - next.trimStart().length >= contentIndent) {
            body.push('');
            i++;
            continue;
          }
          break;
        }
        const lead = line.length - line.trimStart().length;
        if (lead >= contentIndent || (lead > indent && ITEM.test(line))) {
          body.push(line.slice(Math.min(lead, contentIndent)));
        } else if (!ITEM.test(line) && !startsBlock(line, lines[i + 1]) && lead > indent - 1 && !isBlank(body[body.length - 1])) {
          body.push(line.trim());
        } else {
          break;
        }
        i++;
      }
      const item = this.doc.createElement('li');
      this.render(body, item, depth + 1);
      // A tight item with one paragraph shows its text without the paragraph's margins.
      if (item.firstChild?.nodeName === 'P') {
        const p = item.firstChild as HTMLElement;
        while (p.firstChild) item.insertBefore(p.firstChild, p);
        p.remove();
      }
      list.appendChild(item);
      while (i < lines.length && isBlank(lines[i]) && ITEM.test(lines[i + 1] ?? '')) i++;
    }
    parent.appendChild(list);
    return i;
  }

  private table(lines: string[], start: number, parent: Node, depth: number): number {
    const head = splitRow(lines[start]);
    const aligns = splitRow(lines[start + 1]).map((cell) =>
      cell.startsWith(':') && cell.endsWith(':') ? 'center' : cell.endsWith(':') ? 'right' : cell.startsWith(':') ? 'left' : '',
    );
    const table = this.doc.createElement('table');
    const thead = this.doc.createElement('thead');
    const tbody = this.doc.createElement('tbody');
    const row = (cells: string[], tag: 'th' | 'td') => {
      const tr = this.doc.createElement('tr');
      for (let c = 0; c < head.length; c++) {
        const cell = this.doc.createElement(tag);
        if (aligns[c]) cell.style.textAlign = aligns[c];
        this.inline(cells[c] ?? '', cell, depth);
        tr.appendChild(cell);
      }
      return tr;
    };
    thead.appendChild(row(head, 'th'));
    let i = start + 2;
    while (i < lines.length && !isBlank(lines[i]) && lines[i].includes('|')) {
      tbody.appendChild(row(splitRow(lines[i]), 'td'));
      i++;
    }
    table.append(thead, tbody);
    const wrap = this.doc.createElement('div');
    wrap.className = 'md-table';
    wrap.appendChild(table);
    parent.appendChild(wrap);
    return i;
  }

  private element(tag: string, children: Node[]): HTMLElement {
    const el = this.doc.createElement(tag);
    el.append(...children);
    return el;
  }

  makeLink(url: string, label: (a: HTMLElement) => void): HTMLElement {
    const a = this.doc.createElement('a');
    a.setAttribute('href', url);
    a.setAttribute('rel', 'noopener noreferrer');
    a.title = url;
    a.addEventListener('click', (event) => {
      event.preventDefault();
      event.stopPropagation();
      this.options.onLink?.(url);
    });
    label(a);
    return a;
  }

  inline(text: string, parent: Node, depth: number): void {
    new InlineParser(this, text, depth).parseInto(parent);
  }

  make(tag: string): HTMLElement {
    return this.doc.createElement(tag);
  }

  text(value: string): Text {
    return this.doc.createTextNode(value);
  }
}

const PUNCTUATION = /[!"#$%&'()*+,\-./:;<=>?@[\\\]^_`{|}~]/;
const BARE_URL = /(?:https?:\/\/|mailto:)[^\s<>"]+/iy;
const AUTOLINK = /<((?:https?:\/\/|mailto:)[^\s<>"]+)>/iy;
const LINK_TARGET = /[ \t]*(?:<([^<>\n]*)>|([^\s()]*(?:\([^\s()]*\)[^\s()]*)*))(?:[ \t]+(?:"[^"]*"|'[^']*'))?[ \t]*\)/y;
const WORD = /[\p{L}\p{N}]/u;

// The match of a sticky pattern at position `at`, without copying the rest of the text.
function matchAt(pattern: RegExp, text: string, at: number): RegExpExecArray | null {
  pattern.lastIndex = at;
  return pattern.exec(text);
}

// The length of the run of the character at `at`.
function runLength(text: string, at: number, to: number): number {
  let end = at;
  while (end < to && text[end] === text[at]) end++;
  return end - at;
}

type Emphasis = { tag: 'strong' | 'em' | 'del' | 'strong-em'; innerStart: number; innerEnd: number; end: number };

// What one pass over a range finds, so that the parse itself never scans ahead more than once:
// the code spans, the bracket that closes each "[", and the places each emphasis marker may close.
class InlineIndex {
  readonly codeEnd = new Map<number, number>(); // opening backtick run → end of the span
  readonly bracketClose = new Map<number, number>(); // "[" → its "]"
  private readonly closers = new Map<string, number[]>();

  constructor(
    private readonly s: string,
    private readonly from: number,
    private readonly to: number,
  ) {
    // Backtick runs, each closed by the next run of the same length.
    const runs: Array<[number, number]> = [];
    for (let i = from; i < to; ) {
      if (s[i] === '\\') i += 2;
      else if (s[i] === '`') {
        const n = runLength(s, i, to);
        runs.push([i, n]);
        i += n;
      } else i++;
    }
    const byLength = new Map<number, number[]>();
    runs.forEach(([, n], k) => {
      const same = byLength.get(n);
      if (same) same.push(k);
      else byLength.set(n, [k]);
    });
    const cursor = new Map<number, number>();
    for (let k = 0; k < runs.length; k++) {
      const [at, n] = runs[k];
      const same = byLength.get(n)!;
      let c = cursor.get(n) ?? 0;
      while (c < same.length && same[c] <= k) c++;
      cursor.set(n, c);
      if (c < same.length) {
        const closing = same[c];
        this.codeEnd.set(at, runs[closing][0] + n);
        k = closing;
      }
    }
    const stack: number[] = [];
    this.walk((i) => {
      if (s[i] === '[') stack.push(i);
      else if (s[i] === ']' && stack.length > 0) this.bracketClose.set(stack.pop()!, i);
    });
  }

  // Calls `visit` for every position outside escapes and code spans.
  private walk(visit: (i: number) => void): void {
    for (let i = this.from; i < this.to; ) {
      if (this.s[i] === '\\') {
        i += 2;
        continue;
      }
      const code = this.codeEnd.get(i);
      if (code !== undefined) {
        i = code;
        continue;
      }
      visit(i);
      i++;
    }
  }

  // Where `marker` may close an emphasis: after a non-space, not inside a longer run, not before a word for "_".
  closersOf(marker: string): number[] {
    let list = this.closers.get(marker);
    if (list) return list;
    list = [];
    const s = this.s;
    const ch = marker[0];
    const size = marker.length;
    this.walk((i) => {
      if (i + size > this.to || !s.startsWith(marker, i) || i === 0 || /\s/.test(s[i - 1])) return;
      const next = s[i + size];
      if (next === ch && size !== 3) return;
      if (ch === '_' && next !== undefined && WORD.test(next)) return;
      list!.push(i);
    });
    this.closers.set(marker, list);
    return list;
  }
}

class InlineParser {
  private buffer = '';
  private readonly index: InlineIndex;

  constructor(
    private readonly blocks: BlockRenderer,
    private readonly src: string,
    private readonly depth: number,
    private readonly from = 0,
    private readonly to = src.length,
    index?: InlineIndex,
  ) {
    this.index = index ?? new InlineIndex(src, from, to);
  }

  parseInto(parent: Node): void {
    for (const node of this.parse()) parent.appendChild(node);
  }

  private parse(): Node[] {
    const out: Node[] = [];
    const flush = () => {
      if (this.buffer) out.push(this.blocks.text(this.buffer));
      this.buffer = '';
    };
    const s = this.src;
    const to = this.to;
    let i = this.from;
    while (i < to) {
      const ch = s[i];
      if (ch === '\\' && i + 1 < to && PUNCTUATION.test(s[i + 1])) {
        this.buffer += s[i + 1];
        i += 2;
        continue;
      }
      if (ch === '`') {
        const end = this.index.codeEnd.get(i);
        const n = runLength(s, i, to);
        if (end !== undefined && end <= to) {
          flush();
          const code = this.blocks.make('code');
          let body = s.slice(i + n, end - n);
          if (body.length > 2 && body.startsWith(' ') && body.endsWith(' ') && body.trim()) body = body.slice(1, -1);
          code.textContent = body;
          out.push(code);
          i = end;
          continue;
        }
        this.buffer += s.slice(i, i + n);
        i += n;
        continue;
      }
      if (ch === '[' && this.depth < MAX_DEPTH) {
        const link = this.linkAt(i);
        if (link) {
          flush();
          const children = this.sub(i + 1, link.labelEnd);
          out.push(isLinkable(link.url) ? this.blocks.makeLink(link.url, (a) => a.append(...children)) : this.span(children));
          i = link.end;
          continue;
        }
      }
      if (ch === '<') {
        const auto = matchAt(AUTOLINK, s, i);
        if (auto && i + auto[0].length <= to) {
          flush();
          out.push(this.blocks.makeLink(auto[1], (a) => a.append(this.blocks.text(auto[1]))));
          i += auto[0].length;
          continue;
        }
      }
      if ((ch === 'h' || ch === 'H' || ch === 'm' || ch === 'M') && (i === 0 || !/[\w/]/.test(s[i - 1]))) {
        const bare = matchAt(BARE_URL, s, i);
        if (bare) {
          let url = bare[0].slice(0, to - i).replace(/[.,;:!?'*_~]+$/, '');
          // A closing parenthesis belongs to the address only when it opens one as well.
          while (url.endsWith(')') && (url.match(/\(/g)?.length ?? 0) < (url.match(/\)/g)?.length ?? 0)) url = url.slice(0, -1);
          if (isLinkable(url)) {
            flush();
            out.push(this.blocks.makeLink(url, (a) => a.append(this.blocks.text(url))));
            i += url.length;
            continue;
          }
        }
      }
      if (ch === '*' || ch === '_' || ch === '~') {
        const span = this.depth < MAX_DEPTH ? this.emphasisAt(i) : null;
        if (span) {
          flush();
          const children = this.sub(span.innerStart, span.innerEnd);
          let node: HTMLElement;
          if (span.tag === 'strong-em') {
            const em = this.blocks.make('em');
            em.append(...children);
            node = this.blocks.make('strong');
            node.appendChild(em);
          } else {
            node = this.blocks.make(span.tag);
            node.append(...children);
          }
          out.push(node);
          i = span.end;
          continue;
        }
        const n = runLength(s, i, to);
        this.buffer += s.slice(i, i + n);
        i += n;
        continue;
      }
      this.buffer += ch;
      i++;
    }
    flush();
    return out;
  }

  // The inner range shares this range's index: its code spans and brackets are the same.
  private sub(from: number, to: number): Node[] {
    return new InlineParser(this.blocks, this.src, this.depth + 1, from, to, this.index).parse();
  }

  private span(children: Node[]): HTMLElement {
    const span = this.blocks.make('span');
    span.append(...children);
    return span;
  }

  // [label](url "title"): where the label ends, the address and where the whole link ends.
  private linkAt(start: number): { labelEnd: number; url: string; end: number } | null {
    const close = this.index.bracketClose.get(start);
    if (close === undefined || close >= this.to || this.src[close + 1] !== '(') return null;
    const target = matchAt(LINK_TARGET, this.src, close + 2);
    if (!target || close + 2 + target[0].length > this.to) return null;
    return { labelEnd: close, url: (target[1] ?? target[2] ?? '').trim(), end: close + 2 + target[0].length };
  }

  private emphasisAt(start: number): Emphasis | null {
    const s = this.src;
    const ch = s[start];
    const run = runLength(s, start, this.to);
    if (ch === '~' && run !== 2) return null;
    const size = ch === '~' ? 2 : Math.min(run, 3);
    const after = s[start + size];
    if (after === undefined || /\s/.test(after)) return null;
    // Underscores inside a word stay as they are (snake_case names).
    if (ch === '_' && start > 0 && WORD.test(s[start - 1])) return null;
    const closers = this.index.closersOf(ch.repeat(size));
    // The first closer after a non-empty inner text (closers are in ascending order).
    let lo = 0;
    let hi = closers.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (closers[mid] <= start + size) lo = mid + 1;
      else hi = mid;
    }
    const close = closers[lo];
    if (close === undefined || close + size > this.to) return null;
    const tag = ch === '~' ? 'del' : size === 3 ? 'strong-em' : size === 2 ? 'strong' : 'em';
    return { tag, innerStart: start + size, innerEnd: close, end: close + size };
  }
}
