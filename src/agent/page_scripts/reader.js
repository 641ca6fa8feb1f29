// The reader: the shown part of the page as lines of text, every interactive
// element numbered ("[12] button "Send""), headings marked with '#'. An
// element keeps its number between readings of one document (vantoNumber).

var MAX = 14000;
var INTERACTIVE = 'a[href], button, input, textarea, select, summary, [role=button], [role=link], ' +
    '[role=checkbox], [role=radio], [role=tab], [role=menuitem], [role=option], [role=switch], ' +
    '[role=textbox], [role=combobox], [role=searchbox], [contenteditable=""], [contenteditable=true]';
var SKIP = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1, SVG: 1, CANVAS: 1, IFRAME: 1, OBJECT: 1, HEAD: 1 };
var BLOCK = {
  P: 1, DIV: 1, SECTION: 1, ARTICLE: 1, MAIN: 1, HEADER: 1, FOOTER: 1, NAV: 1, ASIDE: 1, LI: 1, UL: 1, OL: 1,
  TR: 1, TABLE: 1, FORM: 1, FIELDSET: 1, BLOCKQUOTE: 1, PRE: 1, DL: 1, DT: 1, DD: 1, FIGURE: 1, FIGCAPTION: 1,
  BR: 1, HR: 1, LABEL: 1
};

if (!document.body) {
  return { title: document.title || '', url: location.href, text: '(The page is still loading.)' };
}

var scrollTop = window.scrollY || 0;
var topEdge = scrollTop - 40;
var lines = [];
var current = '';
var length = 0;
var cut = false;

function flush() {
  var text = current.replace(/\s+/g, ' ').trim();
  if (text) {
    lines.push(text);
    length += text.length + 1;
  }
  current = '';
}

function shown(el) {
  var style = getComputedStyle(el);
  if (style.display === 'none' || style.visibility === 'hidden' || style.opacity === '0' ||
      el.getAttribute('aria-hidden') === 'true') {
    return false;
  }
  return el.getClientRects().length > 0 || style.display === 'contents';
}

function walk(node) {
  if (cut) return;
  if (node.nodeType === 3) {
    current += node.nodeValue;
    return;
  }
  if (node.nodeType !== 1) return;

  var tag = node.tagName.toUpperCase();
  if (SKIP[tag] || !shown(node)) return;

  var box = node.getBoundingClientRect();
  if (box.height > 0 && box.bottom + scrollTop < topEdge) return;

  if (node.matches(INTERACTIVE)) {
    var line = vantoDescribe(node);
    if (line !== null) {
      flush();
      lines.push('[' + vantoNumber(node) + '] ' + line);
      length += line.length + 8;
    }
    if (length > MAX) cut = true;
    return;
  }

  var heading = /^H([1-6])$/.exec(tag);
  if (heading) {
    flush();
    var title = vantoText(node).replace(/\s+/g, ' ').trim();
    if (title) {
      lines.push('#'.repeat(Number(heading[1])) + ' ' + title);
      length += title.length + 4;
    }
    return;
  }

  if (tag === 'IMG') {
    var alt = (node.getAttribute('alt') || '').trim();
    if (alt) current += ' [image: ' + alt + '] ';
    return;
  }

  var block = BLOCK[tag] === 1;
  if (block) flush();
  for (var child = node.firstChild; child && !cut; child = child.nextSibling) walk(child);
  if (block) flush();
  if (length > MAX) cut = true;
}

walk(document.body);
flush();

var text = lines.join('\n');
if (text.length > MAX) {
  text = text.slice(0, MAX);
  cut = true;
}
var note = '';
if (scrollTop > 40) {
  note = '(Scrolled ' + Math.round(scrollTop) + ' px down: what is above is left out. browser_scroll up to see it.)\n';
}
if (cut) text += '\n(The page goes on: browser_scroll down for more.)';
if (!text.trim()) text = '(Nothing readable is shown on this page.)';

return { title: document.title || '', url: location.href, text: note + text };
