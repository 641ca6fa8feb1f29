// Shared by every page script: the DOM as this script world found it, whether
// an element is shown, what an element is, what it is called, the one line
// that describes it, and the element behind a number. Defined afresh at the
// top of each script; only the element numbers and the DOM below outlive one run.
//
// The scripts run in a script world of their own: the page shares the
// document with them but not its globals or prototypes. What it does share
// are its nodes, whose own names can shadow properties: "<img name=contains>"
// is document.contains, "<form name=body>" is document.body, an input named
// "tagName" is its form's tagName. So every property and method the scripts
// use on a node is taken from the prototypes, once, when this world first
// runs a script, and called on the node with Reflect.apply; nothing is read
// from the node itself.

var vantoDom = (function () {
  var kept = Object.getOwnPropertyDescriptor(window, '__vantoDom');
  if (kept && kept.value && kept.value.ready === true) return kept.value;

  var apply = Reflect.apply;
  var describe = Object.getOwnPropertyDescriptor;
  function find(proto, name) {
    for (var at = proto; at; at = Object.getPrototypeOf(at)) {
      var found = describe(at, name);
      if (found) return found;
    }
    return null;
  }
  function getter(proto, name) {
    var get = find(proto, name).get;
    return function (node) { return apply(get, node, []); };
  }
  function setter(proto, name) {
    var set = find(proto, name).set;
    return function (node, value) { apply(set, node, [value]); };
  }
  function method(proto, name) {
    var found = find(proto, name);
    if (!found || typeof found.value !== 'function') return null;
    var f = found.value;
    return function (node) {
      var args = [];
      for (var i = 1; i < arguments.length; i++) args.push(arguments[i]);
      return apply(f, node, args);
    };
  }

  var N = Node.prototype, E = Element.prototype, H = HTMLElement.prototype, D = Document.prototype;
  var input = HTMLInputElement.prototype, area = HTMLTextAreaElement.prototype, select = HTMLSelectElement.prototype;
  var button = HTMLButtonElement.prototype;
  var dom = {
    ready: true,
    nodeType: getter(N, 'nodeType'),
    nodeValue: getter(N, 'nodeValue'),
    firstChild: getter(N, 'firstChild'),
    nextSibling: getter(N, 'nextSibling'),
    parentNode: getter(N, 'parentNode'),
    isConnected: getter(N, 'isConnected'),
    ownerDocument: getter(N, 'ownerDocument'),
    textContent: getter(N, 'textContent'),
    setTextContent: setter(N, 'textContent'),
    tagName: getter(E, 'tagName'),
    namespaceURI: getter(E, 'namespaceURI'),
    id: getter(E, 'id'),
    clientTop: getter(E, 'clientTop'),
    getAttribute: method(E, 'getAttribute'),
    matches: method(E, 'matches'),
    closest: method(E, 'closest'),
    querySelector: method(E, 'querySelector'),
    getBoundingClientRect: method(E, 'getBoundingClientRect'),
    getClientRects: method(E, 'getClientRects'),
    scrollIntoView: method(E, 'scrollIntoView'),
    shadowRoot: getter(E, 'shadowRoot'),
    assignedSlot: getter(E, 'assignedSlot'),
    // The engine's own test of what is drawn; null where it has none.
    checkVisibility: method(E, 'checkVisibility'),
    innerText: getter(H, 'innerText'),
    isContentEditable: getter(H, 'isContentEditable'),
    focus: method(H, 'focus'),
    click: method(H, 'click'),
    body: getter(D, 'body'),
    title: getter(D, 'title'),
    readyState: getter(D, 'readyState'),
    defaultView: getter(D, 'defaultView'),
    documentGetElementById: method(D, 'getElementById'),
    documentQuerySelectorAll: method(D, 'querySelectorAll'),
    createRange: method(D, 'createRange'),
    fragmentGetElementById: method(DocumentFragment.prototype, 'getElementById'),
    host: getter(ShadowRoot.prototype, 'host'),
    dispatchEvent: method(EventTarget.prototype, 'dispatchEvent'),
    inputType: getter(input, 'type'),
    inputValue: getter(input, 'value'),
    setInputValue: setter(input, 'value'),
    inputChecked: getter(input, 'checked'),
    textAreaValue: getter(area, 'value'),
    setTextAreaValue: setter(area, 'value'),
    selectValue: getter(select, 'value'),
    setSelectValue: setter(select, 'value'),
    selectOptions: getter(select, 'options'),
    selectedIndex: getter(select, 'selectedIndex'),
    optionText: getter(HTMLOptionElement.prototype, 'text'),
    optionValue: getter(HTMLOptionElement.prototype, 'value'),
    collectionLength: getter(HTMLCollection.prototype, 'length'),
    collectionItem: method(HTMLCollection.prototype, 'item'),
    listLength: getter(NodeList.prototype, 'length'),
    listItem: method(NodeList.prototype, 'item'),
    labelFor: getter(HTMLLabelElement.prototype, 'htmlFor'),
    frameDocument: getter(HTMLIFrameElement.prototype, 'contentDocument'),
    detailsOpen: getter(HTMLDetailsElement.prototype, 'open'),
    assignedNodes: method(HTMLSlotElement.prototype, 'assignedNodes'),
    selectRange: method(Range.prototype, 'selectNodeContents'),
    rangeRects: method(Range.prototype, 'getClientRects'),
    rectsLength: getter(DOMRectList.prototype, 'length'),
    styleValue: method(CSSStyleDeclaration.prototype, 'getPropertyValue'),
    computedStyle: (function (f) { return function (el) { return apply(f, window, [el]); }; })(window.getComputedStyle),
    requestSubmit: method(HTMLFormElement.prototype, 'requestSubmit'),
    submit: method(HTMLFormElement.prototype, 'submit'),
    // Per tag: the getters of the form controls, which other elements don't have.
    disabled: { INPUT: getter(input, 'disabled'), TEXTAREA: getter(area, 'disabled'), SELECT: getter(select, 'disabled'),
                BUTTON: getter(button, 'disabled') },
    labels: { INPUT: getter(input, 'labels'), TEXTAREA: getter(area, 'labels'), SELECT: getter(select, 'labels'),
              BUTTON: getter(button, 'labels') },
    form: { INPUT: getter(input, 'form'), TEXTAREA: getter(area, 'form'), SELECT: getter(select, 'form'),
            BUTTON: getter(button, 'form') }
  };
  Object.defineProperty(window, '__vantoDom', { value: dom, configurable: true, writable: false });
  return dom;
})();

var VANTO_HTML = 'http://www.w3.org/1999/xhtml';

function vantoClean(value) {
  return String(value == null ? '' : value).replace(/\s+/g, ' ').trim();
}

function vantoAttr(el, name) { return vantoDom.getAttribute(el, name); }

// The upper-cased tag name of an element of HTML, or '' for any other (SVG
// and the like), whose form-control getters don't apply.
function vantoTag(el) {
  return vantoDom.namespaceURI(el) === VANTO_HTML ? String(vantoDom.tagName(el)).toUpperCase() : '';
}

// The rendered text of an element; elements without one (SVG and the like)
// give their text content.
function vantoText(el) {
  if (vantoDom.namespaceURI(el) === VANTO_HTML) {
    var text = vantoDom.innerText(el);
    if (text != null) return text;
  }
  return vantoDom.textContent(el);
}

function vantoValue(el) {
  var tag = vantoTag(el);
  if (tag === 'INPUT') return vantoDom.inputValue(el);
  if (tag === 'TEXTAREA') return vantoDom.textAreaValue(el);
  if (tag === 'SELECT') return vantoDom.selectValue(el);
  return undefined;
}

function vantoStyle(el) { return vantoDom.computedStyle(el); }

// A password field is never shown with its value, and never typed into,
// whatever role the page gives it: one of type password, one drawn as dots
// (-webkit-text-security) and one the page marks for a password (autocomplete).
function vantoIsSecret(el, role) {
  if (role === 'password') return true;
  var tag = vantoTag(el);
  if (tag === 'INPUT' && String(vantoDom.inputType(el)).toLowerCase() === 'password') return true;
  var autocomplete = vantoAttr(el, 'autocomplete');
  if (autocomplete && /(^|\s)(current|new)-password(\s|$)/i.test(autocomplete)) return true;
  var dots = vantoDom.styleValue(vantoStyle(el), '-webkit-text-security');
  return !!dots && dots !== 'none';
}

// The role text, or null for an element that is not to be listed.
function vantoRole(el) {
  var role = vantoAttr(el, 'role');
  if (role) return role;
  var tag = vantoTag(el);
  if (tag === 'A') return 'link';
  if (tag === 'BUTTON' || tag === 'SUMMARY') return 'button';
  if (tag === 'SELECT') return 'select';
  if (tag === 'TEXTAREA') return 'textbox';
  if (tag === 'INPUT') {
    var type = (vantoAttr(el, 'type') || 'text').toLowerCase();
    if (type === 'button' || type === 'submit' || type === 'reset' || type === 'image') return 'button';
    if (type === 'checkbox' || type === 'radio') return type;
    if (type === 'hidden') return null;
    if (type === 'password') return 'password';
    if (type === 'search') return 'searchbox';
    if (type === 'text') return 'textbox';
    return type + ' field';
  }
  if (tag && vantoDom.isContentEditable(el)) return 'textbox';
  return 'button';
}

// The ids that labels name in their for attribute, gathered once per run.
var vantoLabelTargets = null;

// Whether the element's labels are worth asking for: the engine looks through
// the whole document the first time an element's labels are asked for, which
// makes a reading of a page full of buttons quadratic. Only an element inside
// a label, or one whose id a label names, can have any.
function vantoMayHaveLabels(el, tag) {
  if (!vantoDom.labels[tag]) return false;
  if (vantoDom.closest(el, 'label')) return true;
  var id = vantoDom.id(el);
  if (!id) return false;
  if (vantoLabelTargets === null) {
    vantoLabelTargets = new Set();
    var named = vantoDom.documentQuerySelectorAll(document, 'label[for]');
    for (var i = 0, n = vantoDom.listLength(named); i < n; i++) {
      vantoLabelTargets.add(vantoDom.labelFor(vantoDom.listItem(named, i)));
    }
  }
  return vantoLabelTargets.has(id);
}

// The element with that id in the element's own tree (its document, or the
// shadow root it is in), or null.
function vantoById(el, id) {
  var root = el;
  for (var up = vantoDom.parentNode(root); up; up = vantoDom.parentNode(root)) root = up;
  var type = vantoDom.nodeType(root);
  if (type === 9) return vantoDom.documentGetElementById(root, id);
  if (type === 11) return vantoDom.fragmentGetElementById(root, id);
  return null;
}

// The text a person sees on the element itself, cleaned and cut to 120
// characters; empty for fields, whose text is what is typed.
function vantoVisibleText(el, tag) {
  if (tag === 'INPUT') {
    var type = String(vantoDom.inputType(el)).toLowerCase();
    if (type === 'button' || type === 'submit' || type === 'reset') return vantoClean(vantoDom.inputValue(el));
    return '';
  }
  if (tag === 'TEXTAREA' || tag === 'SELECT') return '';
  return vantoClean(vantoText(el)).slice(0, 120);
}

// The accessible name, cleaned; may be empty.
function vantoName(el) {
  var name = vantoClean(vantoAttr(el, 'aria-label'));
  if (name) return name;

  var labelledBy = vantoAttr(el, 'aria-labelledby');
  if (labelledBy) {
    var parts = labelledBy.split(/\s+/).map(function (id) {
      var target = id ? vantoById(el, id) : null;
      return target ? vantoText(target) : '';
    });
    name = vantoClean(parts.join(' '));
    if (name) return name;
  }

  var tag = vantoTag(el);
  if (vantoMayHaveLabels(el, tag)) {
    var labels = vantoDom.labels[tag](el);
    var count = labels ? vantoDom.listLength(labels) : 0;
    if (count) {
      var texts = [];
      for (var i = 0; i < count; i++) texts.push(vantoText(vantoDom.listItem(labels, i)));
      name = vantoClean(texts.join(' '));
      if (name) return name;
    }
  }

  name = vantoVisibleText(el, tag);
  if (name) return name;

  var picture = vantoDom.querySelector(el, 'img[alt], svg[aria-label]');
  if (picture) {
    name = vantoClean(vantoAttr(picture, 'alt') || vantoAttr(picture, 'aria-label'));
    if (name) return name;
  }

  return vantoClean(vantoAttr(el, 'placeholder') || vantoAttr(el, 'title') || vantoAttr(el, 'alt') ||
                    vantoAttr(el, 'name') || '');
}

function vantoQuoted(text, length) {
  return '"' + text.slice(0, length).replace(/"/g, "'") + '"';
}

// The texts of a select's first options, and the text of the one chosen.
function vantoOptionText(option) { return String(vantoDom.optionText(option)).trim(); }

// One line describing the element, or null.
function vantoDescribe(el) {
  var role = vantoRole(el);
  if (role === null) return null;
  var tag = vantoTag(el);
  var name = vantoName(el);
  var line = role + ' ' + vantoQuoted(name, 120);

  // A name the page gave (aria-label, aria-labelledby) that isn't what the
  // element shows: both, so that neither the review nor the person is misled.
  var visible = vantoVisibleText(el, tag);
  if (visible && visible !== name.slice(0, 120)) line += ' (shown as ' + vantoQuoted(visible, 120) + ')';

  if (tag === 'A') {
    var href = vantoAttr(el, 'href');
    if (href && href.indexOf('javascript:') !== 0) line += ' -> ' + href.slice(0, 160);
  }

  var options = tag === 'SELECT' ? vantoDom.selectOptions(el) : null;
  if (vantoIsSecret(el, role)) {
    line += vantoValue(el) ? ' (filled in)' : ' (empty)';
  } else if (role === 'textbox' || role === 'searchbox' || role === 'select' || / field$/.test(role)) {
    // A select shows the text of its chosen option, not the value it sends.
    var value = vantoValue(el);
    if (options && value) {
      var chosen = vantoDom.selectedIndex(el);
      if (chosen >= 0) value = vantoOptionText(vantoDom.collectionItem(options, chosen));
    }
    if (value) line += ' value=' + vantoQuoted(String(value), 80);
  }

  if (role === 'checkbox' || role === 'radio') {
    line += tag === 'INPUT' && vantoDom.inputChecked(el) ? ' (checked)' : ' (not checked)';
  }
  if (vantoDom.disabled[tag] && vantoDom.disabled[tag](el)) line += ' (disabled)';

  if (role === 'select' && options) {
    var texts = [];
    for (var i = 0, n = vantoDom.collectionLength(options); i < n && i < 12; i++) {
      var text = vantoOptionText(vantoDom.collectionItem(options, i));
      if (text) texts.push(text);
    }
    if (texts.length) line += ' options: ' + texts.join(' | ');
  }
  return line;
}

// What is drawn. An element is left out, with all it holds, when it or the
// engine says it isn't drawn (display, visibility, opacity, content-visibility
// of an ancestor), when aria-hidden, when it has no layout box, or when it is
// cut away: no area inside a box that clips what overflows it, a clip of no
// area, or a clip-path that cuts it all away. `alpha` is the opacity its
// ancestors leave it; an element at 5 % or less counts as not drawn.
var VANTO_FAINT = 0.05;
var VANTO_VISIBILITY = { checkOpacity: true, checkVisibilityCSS: true, opacityProperty: true, visibilityProperty: true };

function vantoClipsAway(el, style, box) {
  // The root's and the body's overflow is the view's: they cut nothing away.
  var tag = vantoTag(el);
  if (tag === 'BODY' || tag === 'HTML') return false;
  if ((box.width < 1 || box.height < 1) &&
      (style.overflowX !== 'visible' || style.overflowY !== 'visible')) return true;
  if (style.position === 'absolute' || style.position === 'fixed') {
    var clip = /^rect\(\s*([-\d.]+)px,?\s*([-\d.]+)px,?\s*([-\d.]+)px,?\s*([-\d.]+)px\s*\)$/.exec(style.clip || '');
    if (clip && (Number(clip[3]) <= Number(clip[1]) || Number(clip[2]) <= Number(clip[4]))) return true;
  }
  var path = /^inset\(\s*([\d.]+)%/.exec(vantoDom.styleValue(style, 'clip-path') || '');
  return !!path && Number(path[1]) >= 50;
}

// The element's own part of the shown test (its ancestors are the caller's):
// the opacity it leaves its children, or -1 when it isn't drawn.
function vantoDrawnAlpha(el, style, alpha) {
  if (style.display === 'none' || style.visibility === 'hidden' || style.visibility === 'collapse' ||
      vantoAttr(el, 'aria-hidden') === 'true') return -1;
  var own = Number(style.opacity);
  if (own === own) alpha *= own;
  if (alpha <= VANTO_FAINT) return -1;
  if (style.display === 'contents') return alpha;
  if (vantoDom.rectsLength(vantoDom.getClientRects(el)) === 0) return -1;
  if (vantoDom.checkVisibility && !vantoDom.checkVisibility(el, VANTO_VISIBILITY)) return -1;
  if (vantoClipsAway(el, style, vantoDom.getBoundingClientRect(el))) return -1;
  return alpha;
}

// Whether what an element holds is left undrawn by the element itself.
function vantoHidesContent(el, tag, style) {
  if (vantoDom.styleValue(style, 'content-visibility') === 'hidden') return true;
  return tag === 'DETAILS' && !vantoDom.detailsOpen(el);
}

// The parent in the drawn tree: the slot a node is drawn in, the host of a
// shadow root, the frame element of a frame's document; null at the top.
function vantoDrawnParent(node) {
  if (vantoDom.nodeType(node) === 1) {
    var slot = vantoDom.assignedSlot(node);
    if (slot) return slot;
  }
  var parent = vantoDom.parentNode(node);
  if (!parent) return null;
  var type = vantoDom.nodeType(parent);
  if (type === 11) return vantoDom.host(parent);
  if (type === 9) {
    var view = vantoDom.defaultView(parent);
    return view && view !== window ? view.frameElement : null;
  }
  return parent;
}

// Whether the element is drawn now, by the reader's test applied to it and
// every element it is drawn inside: click and type act only on such a one.
function vantoShownNow(el) {
  var chain = [];
  for (var at = el; at; at = vantoDrawnParent(at)) if (vantoDom.nodeType(at) === 1) chain.push(at);
  var alpha = 1;
  for (var i = chain.length - 1; i >= 0; i--) {
    var node = chain[i];
    var style = vantoStyle(node);
    alpha = vantoDrawnAlpha(node, style, alpha);
    if (alpha < 0) return false;
    if (i > 0 && vantoHidesContent(node, vantoTag(node), style)) {
      // A closed details shows its own summary only.
      var child = chain[i - 1];
      if (!(vantoTag(node) === 'DETAILS' && vantoTag(child) === 'SUMMARY' && vantoDom.parentNode(child) === node &&
            vantoDom.styleValue(style, 'content-visibility') !== 'hidden')) return false;
    }
  }
  return true;
}

// The element numbers of this document, kept in this script world's own
// global where the page can neither read nor forge them (an attribute on the
// element could be both). A new document starts again at 1.
function vantoRefs() {
  var kept = Object.getOwnPropertyDescriptor(window, '__vantoRefs');
  var refs = kept && kept.value;
  if (!refs || refs.document !== document || !(refs.numbers instanceof Map)) {
    refs = { document: document, last: 0, elements: new Map(), numbers: new Map() };
    Object.defineProperty(window, '__vantoRefs', { value: refs, configurable: true, writable: true });
  }
  return refs;
}

// The element's number: the one it was given, or the next one.
function vantoNumber(el) {
  var refs = vantoRefs();
  var number = refs.numbers.get(el);
  if (number === undefined) {
    number = ++refs.last;
    refs.numbers.set(el, number);
    refs.elements.set(number, el);
  }
  return number;
}

// Whether the node is still in this page: in its tree, and that tree in this
// document or in a frame of it that is still there.
function vantoAttached(node) {
  for (var at = node; at;) {
    if (!vantoDom.isConnected(at)) return false;
    var doc = vantoDom.ownerDocument(at);
    if (doc === document) return true;
    var view = doc && vantoDom.defaultView(doc);
    at = view ? view.frameElement : null;
  }
  return false;
}

// The element the reader gave this number while it is in the page, or null.
function vantoFind(ref) {
  var el = vantoRefs().elements.get(ref);
  return el && vantoAttached(el) ? el : null;
}

function vantoMissing(ref) {
  return { error: 'There is no element [' + ref + '] on the page now. Read the page again with browser_read.' };
}

function vantoNotShown(ref) {
  return { error: '[' + ref + "] isn't shown on the page now. Read the page again with browser_read." };
}
