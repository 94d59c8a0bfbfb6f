#pragma once
// The check of a page for texts the user cannot read whole, run in the page by WebDriver.
#include <array>
#include <cstdio>
#include <memory>
#include <string>

namespace qvx::desktop_test {

// The font families fontconfig has for a language ("ja", "ar", ...), as fc-list names them; "" when
// there is none. Without a font for its script a page draws every character as a box of one width, and
// the check below would measure boxes rather than the text the user reads.
inline std::string fonts_for_language(const std::string& language) {
    const std::string command = "fc-list :lang=" + language + " family 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return {};
    std::string out;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe.get())) out += chunk.data();
    return out;
}

// Texts the user cannot read whole (arguments[0]: a selector of elements whose text is meant to stay on
// one line, or ""):
// - cut by a box that hides its overflow, unless the element is meant to keep to one line (marked
//   data-truncates);
// - a one-line text cut at its beginning: its first letters run the other way than its box (English in a
//   right-to-left page), so its ellipsis eats the start instead of the end;
// - a choice wider than its select;
// - a text meant to stay on one line that is cut, even where marked data-truncates, or lies, whole or in
//   part, outside the window or outside the visible part of the box that scrolls it;
// - a short label of a button or a hint (unless it sits in a tile that gives it a second line, marked
//   data-wraps), or a text meant to stay on one line, broken over two lines.
inline constexpr const char* kCutTextScript = R"JS(
const out = [];
const oneLine = arguments.length > 0 ? arguments[0] : '';
const shown = (e) => { const r = e.getBoundingClientRect(); return r.width > 0 && r.height > 0; };
const ownText = (e) => [...e.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
const firstStrong = (text) => {
  for (const c of text) {
    if (/[\u0590-\u08FF\uFB1D-\uFDFF\uFE70-\uFEFF]/.test(c)) return 'rtl';
    if (/\p{L}/u.test(c)) return 'ltr';
  }
  return null;
};
const range = document.createRange();
// How wide the element's content is laid out: a button's scrollWidth stays its own width even where its
// label runs past its edge, so the text's own box counts as well.
const contentWidth = (e, s) => {
  range.selectNodeContents(e);
  return Math.max(e.scrollWidth, range.getBoundingClientRect().width + parseFloat(s.paddingLeft) + parseFloat(s.paddingRight));
};
for (const e of document.querySelectorAll('body *')) {
  if (!shown(e) || !ownText(e)) continue;
  const s = getComputedStyle(e);
  const hides = s.overflowX === 'hidden' || s.overflowX === 'clip' || s.textOverflow === 'ellipsis';
  if (!hides || contentWidth(e, s) <= e.clientWidth + 1) continue;
  if (!e.closest('[data-truncates]')) { out.push('cut: ' + e.textContent.trim().slice(0, 60)); continue; }
  const own = firstStrong(e.textContent);
  if (own && own !== s.direction && s.unicodeBidi !== 'plaintext')
    out.push('cut at its beginning: ' + e.textContent.trim().slice(0, 60));
}
const pen = document.createElement('canvas').getContext('2d');
for (const e of document.querySelectorAll('select')) {
  if (!shown(e) || e.selectedIndex < 0) continue;
  const s = getComputedStyle(e);
  pen.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
  const text = e.options[e.selectedIndex].text;
  const room = e.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  const wide = pen.measureText(text).width;
  if (wide > room + 2) out.push('select: ' + text + ' (' + Math.round(wide) + ' > ' + Math.round(room) + ')');
}
// Lines a node's text takes: boxes whose tops lie more than half a line apart.
const lines = (node) => {
  range.selectNodeContents(node);
  const boxes = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
  if (boxes.length === 0) return 0;
  const half = Math.min(...boxes.map((r) => r.height)) / 2;
  const tops = boxes.map((r) => r.top).sort((a, b) => a - b);
  let count = 1;
  for (let i = 1; i < tops.length; ++i) if (tops[i] - tops[i - 1] > half) ++count;
  return count;
};
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
while (walker.nextNode()) {
  const node = walker.currentNode;
  const text = node.textContent.trim();
  if (text.length === 0 || text.length > 16 || !text.includes(' ') || !shown(node.parentElement)) continue;
  if (!node.parentElement.closest('button, [role="button"], [role="tab"], .hint')) continue;
  if (node.parentElement.closest('[data-wraps]')) continue;
  if (lines(node) > 1) out.push('wrapped: ' + text);
}
const scroller = (e) => {
  for (let p = e.parentElement; p; p = p.parentElement) {
    const o = getComputedStyle(p);
    if (/(auto|scroll|hidden|clip)/.test(o.overflowX + ' ' + o.overflowY)) return p;
  }
  return null;
};
const outside = (r, box) => r.top < box.top - 1 || r.bottom > box.bottom + 1 || r.left < box.left - 1 || r.right > box.right + 1;
if (oneLine)
  for (const e of document.querySelectorAll(oneLine)) {
    if (!shown(e)) continue;
    if (lines(e) > 1) out.push('wrapped: ' + e.textContent.trim().slice(0, 60));
    if (e.scrollWidth > e.clientWidth + 1) out.push('cut: ' + e.textContent.trim().slice(0, 60));
    const r = e.getBoundingClientRect();
    const box = scroller(e);
    if (outside(r, { top: 0, left: 0, bottom: innerHeight, right: innerWidth }) || (box && outside(r, box.getBoundingClientRect())))
      out.push('out of sight: ' + e.textContent.trim().slice(0, 60));
  }
return out;)JS";

}  // namespace qvx::desktop_test
