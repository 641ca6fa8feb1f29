// The reader: the drawn part of the page as lines of text, every interactive
// element numbered ("[12] button "Send""), headings marked with '#'. An
// element keeps its number between readings of one document (vantoNumber).
// It reads the page as it is drawn: open shadow roots in place of what they
// replace, same-origin frames where they stand, nothing the page hides.

var MAX = 14000;
var INTERACTIVE = 'a[href], button, input, textarea, select, summary, [role=button], [role=link], ' +
    '[role=checkbox], [role=radio], [role=tab], [role=menuitem], [role=option], [role=switch], ' +
    '[role=textbox], [role=combobox], [role=searchbox], [contenteditable=""], [contenteditable=true]';
var SKIP = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1, SVG: 1, CANVAS: 1, OBJECT: 1, HEAD: 1 };
var BLOCK = {
  P: 1, DIV: 1, SECTION: 1, ARTICLE: 1, MAIN: 1, HEADER: 1, FOOTER: 1, NAV: 1, ASIDE: 1, LI: 1, UL: 1, OL: 1,
  TR: 1, TABLE: 1, FORM: 1, FIELDSET: 1, BLOCKQUOTE: 1, PRE: 1, DL: 1, DT: 1, DD: 1, FIGURE: 1, FIGCAPTION: 1,
  BR: 1, HR: 1, LABEL: 1
};
// Elements a page may give a shadow root: where one of them shows none of
// its own text, a closed root has taken its place.
var HOSTS = {
  ARTICLE: 1, ASIDE: 1, BLOCKQUOTE: 1, BODY: 1, DIV: 1, FOOTER: 1, H1: 1, H2: 1, H3: 1, H4: 1, H5: 1, H6: 1,
  HEADER: 1, MAIN: 1, NAV: 1, P: 1, SECTION: 1, SPAN: 1
};
var CLOSED_PART = "(A closed part of the page is shown here: it can't be read.)";
var FOREIGN_FRAME = "(A frame from another site is shown here: it can't be read.)";

var dom = vantoDom;
var body = dom.body(document);
var pageTitle = dom.title(document) || '';
if (!body) {
  return { title: pageTitle, url: location.href, text: '(The page is still loading.)' };
}

var scrollTop = window.scrollY || 0;
var lines = [];
var current = '';
var length = 0;
var cut = false;
var range = dom.createRange(document);

// Page text that begins like an element line ("[3] button ...") is marked
// with a backslash, so that only the reader's own lines begin that way.
function pageLine(text) {
  return /^\[\s*\d/.test(text) ? '\\' + text : text;
}

function flush() {
  var text = current.replace(/\s+/g, ' ').trim();
  if (text) {
    text = pageLine(text);
    lines.push(text);
    length += text.length + 1;
  }
  current = '';
}

function note(text) {
  flush();
  lines.push(text);
  length += text.length + 1;
}

function textDrawn(node) {
  dom.selectRange(range, node);
  return dom.rectsLength(dom.rangeRects(range)) > 0;
}

// Walks what the element draws inside itself: its open shadow root in place
// of its children, a slot's assigned nodes in place of its fallback, only the
// summary of a closed details, nothing of content-visibility: hidden.
// `offset` moves a frame's boxes into the top view.
function walkInside(el, tag, style, alpha, offset) {
  if (vantoHidesContent(el, tag, style)) {
    if (tag !== 'DETAILS' || dom.styleValue(style, 'content-visibility') === 'hidden') return;
    for (var child = dom.firstChild(el); child && !cut; child = dom.nextSibling(child)) {
      if (dom.nodeType(child) === 1 && vantoTag(child) === 'SUMMARY') {
        walk(child, alpha, offset);
        break;
      }
    }
    return;
  }
  var root = dom.shadowRoot(el);
  var first = root ? dom.firstChild(root) : dom.firstChild(el);
  if (!root && tag === 'SLOT') {
    var assigned = dom.assignedNodes(el);
    if (assigned.length) {
      for (var i = 0; i < assigned.length && !cut; i++) walk(assigned[i], alpha, offset);
      return;
    }
  }
  var hidden = false;
  var drawn = false;
  for (var node = first; node && !cut; node = dom.nextSibling(node)) {
    var result = walk(node, alpha, offset);
    if (result === 1) drawn = true;
    else if (result === -1) hidden = true;
  }
  // What a closed shadow root replaces is not drawn, and the root itself
  // can't be seen: its host shows none of its own text, or, for an element
  // of the page's own kind, nothing at all of what it holds.
  if (!root && !cut && (hidden && HOSTS[tag] === 1 ||
                        !drawn && tag.indexOf('-') > 0 && boxArea(el) > 0)) {
    note(CLOSED_PART);
  }
}

function boxArea(el) {
  var box = dom.getBoundingClientRect(el);
  return box.width * box.height;
}

function walkFrame(el, alpha, offset) {
  var inner = dom.frameDocument(el);
  var innerBody = inner ? dom.body(inner) : null;
  if (!innerBody) {
    if (!inner) note(FOREIGN_FRAME);
    return;
  }
  var box = dom.getBoundingClientRect(el);
  flush();
  walk(innerBody, alpha, offset + box.top + dom.clientTop(el));
  flush();
}

// Returns 1 for a node that is drawn, -1 for text that isn't, 0 otherwise.
function walk(node, alpha, offset) {
  if (cut) return 0;
  var type = dom.nodeType(node);
  if (type === 3) {
    var value = dom.nodeValue(node);
    if (!/\S/.test(value)) {
      current += value;
      return 0;
    }
    if (!textDrawn(node)) return -1;
    current += value;
    return 1;
  }
  if (type !== 1) return 0;

  var tag = vantoTag(node);
  if (!tag && String(dom.tagName(node)).toUpperCase() === 'SVG') return 0;
  if (SKIP[tag]) return 0;
  var style = vantoStyle(node);
  var inner = vantoDrawnAlpha(node, style, alpha);
  if (inner < 0) return 0;

  var box = dom.getBoundingClientRect(node);
  if (box.height > 0 && box.bottom + offset < -40) return 1;

  if (dom.matches(node, INTERACTIVE)) {
    var line = vantoDescribe(node);
    if (line !== null) {
      flush();
      lines.push('[' + vantoNumber(node) + '] ' + line);
      length += line.length + 8;
    }
    if (length > MAX) cut = true;
    return 1;
  }

  var heading = /^H([1-6])$/.exec(tag);
  if (heading) {
    flush();
    var title = vantoText(node).replace(/\s+/g, ' ').trim();
    if (title) {
      lines.push('#'.repeat(Number(heading[1])) + ' ' + title);
      length += title.length + 4;
    }
    return 1;
  }

  if (tag === 'IMG') {
    var alt = (vantoAttr(node, 'alt') || '').trim();
    if (alt) current += ' [image: ' + alt + '] ';
    return 1;
  }

  if (tag === 'IFRAME') {
    if (box.width * box.height > 1) walkFrame(node, inner, offset);
    return 1;
  }

  var block = BLOCK[tag] === 1;
  if (block) flush();
  walkInside(node, tag, style, inner, offset);
  if (block) flush();
  if (length > MAX) cut = true;
  return 1;
}

walk(body, 1, 0);
flush();

var text = lines.join('\n');
if (text.length > MAX) {
  text = text.slice(0, MAX);
  cut = true;
}
var scrolled = '';
if (scrollTop > 40) {
  scrolled = '(Scrolled ' + Math.round(scrollTop) + ' px down: what is above is left out. browser_scroll up to see it.)\n';
}
if (cut) text += '\n(The page goes on: browser_scroll down for more.)';
if (!text.trim()) text = '(Nothing readable is shown on this page.)';

return { title: pageTitle, url: location.href, text: scrolled + text };
