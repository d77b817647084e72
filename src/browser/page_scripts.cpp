/*
 * Turns two fixed page scripts into runnable text by filling in one marker each. The picker draws
 * an overlay, follows the pointer and, on a trusted click or a text match, stores the element and
 * the page address in window.__briselSelected before it reports. The replacement script reads that
 * same variable, so it works only after a pick in the same document and script world. It shows an
 * alert instead of writing if the element has left the document, the address has changed or the
 * field cannot be edited.
 */
#include "src/browser/page_scripts.h"

#include <fmt/format.h>

namespace q0rv::browser {

namespace {

// "__NONCE__" is replaced by the picker's nonce.
constexpr std::string_view kPicker = R"JS((() => {
  window.__briselPicker?.abort();
  const controller = new AbortController();
  window.__briselPicker = controller;
  const nonce = "__NONCE__";
  const report = (host, pairs) => {
    const query = new URLSearchParams(pairs || []);
    query.append('nonce', nonce);
    location.href = 'brisel-note://' + host + '?' + query.toString();
  };
  const overlay = document.createElement('div');
  overlay.setAttribute('aria-hidden', 'true');
  overlay.style.cssText = 'all:initial;position:fixed;inset:0;z-index:2147483647;pointer-events:none';
  const shadow = overlay.attachShadow({ mode: 'closed' });
  shadow.innerHTML = '<style>[hidden]{display:none!important}' +
    '.box{position:fixed;box-sizing:border-box;pointer-events:none}' +
    '.outline{border:2px solid #339cff;background:#339cff12;border-radius:3px}' +
    '.marker{width:16px;height:16px;border-radius:2px 50% 50% 50%;background:#339cff;' +
    'border:2px solid white;box-shadow:0 1px 4px #1118}</style>' +
    '<div class="box outline" hidden></div><div class="box marker"></div>';
  const outline = shadow.querySelector('.outline');
  const marker = shadow.querySelector('.marker');
  document.documentElement.appendChild(overlay);
  let picked = false;
  const moveMarker = (x, y) => { marker.style.left = x + 'px'; marker.style.top = y + 'px'; };
  const frame = (element) => {
    if (!element) { outline.hidden = true; return; }
    const r = element.getBoundingClientRect();
    outline.style.left = r.left + 'px'; outline.style.top = r.top + 'px';
    outline.style.width = r.width + 'px'; outline.style.height = r.height + 'px';
    outline.hidden = false;
  };
  moveMarker(innerWidth / 2, innerHeight / 2);
  const cut = (text, n) => (text || '').trim().slice(0, n);
  const pick = (element, x, y) => {
    if (picked || controller.signal.aborted || !element) return;
    picked = true;
    moveMarker(x, y);
    frame(element);
    window.__briselSelected = { node: element, url: location.href };
    const label = [element.getAttribute('aria-label'), element.getAttribute('alt'), element.innerText,
      element.textContent].find((text) => text && text.trim()) || '';
    const heading = document.querySelector('h1');
    const target = [element.localName, cut(label, 100), cut(heading && heading.innerText, 80)]
      .filter((part) => part).join(' · ');
    report('selection', [['target', target], ['x', String(x / innerWidth)], ['y', String(y / innerHeight)]]);
  };
  const options = { capture: true, signal: controller.signal };
  addEventListener('pointermove', (event) => {
    if (picked) return;
    moveMarker(event.clientX, event.clientY);
    frame(document.elementFromPoint(event.clientX, event.clientY));
  }, options);
  addEventListener('click', (event) => {
    if (!event.isTrusted) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    pick(document.elementFromPoint(event.clientX, event.clientY), event.clientX, event.clientY);
  }, options);
  addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    report('cancel');
  }, options);
  controller.signal.addEventListener('abort', () => overlay.remove());
  controller.pointToText = (text) => {
    if (controller.signal.aborted) return;
    const wanted = String(text).trim();
    const walker = document.createTreeWalker(document.body || document.documentElement, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const parent = node.parentElement;
      if (!parent || node.textContent.trim() !== wanted) continue;
      if (!parent.getClientRects().length || getComputedStyle(parent).visibility !== 'visible') continue;
      parent.scrollIntoView({ block: 'center', inline: 'center', behavior: 'instant' });
      const r = parent.getBoundingClientRect();
      const x = Math.min(Math.max(r.left + r.width / 2, 0), innerWidth - 1);
      const y = Math.min(Math.max(r.top + r.height / 2, 0), innerHeight - 1);
      const hit = document.elementFromPoint(x, y);
      if (hit && parent.contains(hit)) pick(parent, x, y);
      return;
    }
    report('missing');
  };
})())JS";

// "__TEXT__" is replaced by the replacement text as a string literal.
constexpr std::string_view kReplace = R"JS((() => {
  const selected = window.__briselSelected;
  const node = selected && selected.node;
  const editable = node && (node.localName === 'textarea' ||
    (node.localName === 'input' && (!node.hasAttribute('type') || node.getAttribute('type').toLowerCase() === 'text')) ||
    node.isContentEditable);
  if (!node || !node.isConnected || selected.url !== location.href || !editable || node.disabled || node.readOnly) {
    alert('Select an editable text field first.');
    return;
  }
  node.focus();
  if (typeof node.select === 'function') {
    node.select();
  } else {
    const range = document.createRange();
    range.selectNodeContents(node);
    const selection = getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
  }
  document.execCommand('insertText', false, __TEXT__);
})())JS";

// Returns a copy of the script with the first occurrence of the marker replaced; the constant
// itself stays unchanged. The replacement goes in without escaping, so each caller has to pass
// text that is valid JavaScript at that spot.
std::string substitute(std::string_view script, std::string_view marker, std::string_view replacement) {
    std::string text(script);
    auto at = text.find(marker);
    // The marker has to be present: find() gives npos when it is not, and replace() then throws
    // std::out_of_range. Whoever edits a script must keep its marker, and keep it to one place,
    // because a second occurrence would stay in the text.
    text.replace(at, marker.size(), replacement);
    return text;
}

} // namespace

// The marker stands inside double quotes, so the nonce is passed bare; a quote or backslash in it
// would break the script. Running the result again in the same document first aborts the earlier
// picker, which removes its listeners and its overlay. Positions are reported as fractions of the
// viewport, so a click at x = 320 in a window 1280 wide is sent as 0.25.
std::string picker_script(std::string_view nonce) {
    return substitute(kPicker, "__NONCE__", nonce);
}

// Here the marker stands bare as an argument of execCommand, so the literal must bring its own
// quotes: "abc" with the quotes inserts abc, while abc without them would be read as a variable
// name. The script selects the whole content first, with select() for inputs and text areas and
// with a range for other editable elements, so the inserted text takes the place of what was
// there.
std::string replace_script(std::string_view text_literal) {
    return substitute(kReplace, "__TEXT__", text_literal);
}

} // namespace q0rv::browser
