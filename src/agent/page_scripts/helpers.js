// Shared by every page script: what an element is, what it is called, the one
// line that describes it, and the element behind a number. Defined afresh at
// the top of each script; only the element numbers outlive one run.
//
// The scripts run in a script world of their own: the page shares the
// document with them but not its globals or prototypes, so nothing the page
// defines changes what they read or which element they act on.

function vantoClean(value) {
  return String(value == null ? '' : value).replace(/\s+/g, ' ').trim();
}

// The rendered text of an element; elements without one (SVG and the like)
// give their text content.
function vantoText(el) {
  var text = el.innerText;
  return text == null ? el.textContent : text;
}

// A password field is never shown with its value, whatever role the page gives it.
function vantoIsSecret(el, role) {
  return role === 'password' || (el.tagName.toUpperCase() === 'INPUT' && String(el.type).toLowerCase() === 'password');
}

// The role text, or null for an element that is not to be listed.
function vantoRole(el) {
  var role = el.getAttribute('role');
  if (role) return role;
  var tag = el.tagName.toUpperCase();
  if (tag === 'A') return 'link';
  if (tag === 'BUTTON' || tag === 'SUMMARY') return 'button';
  if (tag === 'SELECT') return 'select';
  if (tag === 'TEXTAREA') return 'textbox';
  if (tag === 'INPUT') {
    var type = (el.getAttribute('type') || 'text').toLowerCase();
    if (type === 'button' || type === 'submit' || type === 'reset' || type === 'image') return 'button';
    if (type === 'checkbox' || type === 'radio') return type;
    if (type === 'hidden') return null;
    if (type === 'password') return 'password';
    if (type === 'search') return 'searchbox';
    if (type === 'text') return 'textbox';
    return type + ' field';
  }
  if (el.isContentEditable) return 'textbox';
  return 'button';
}

// The ids that labels name in their for attribute, gathered once per run.
var vantoLabelTargets = null;

// Whether el.labels is worth asking: the engine looks through the whole
// document the first time an element's labels are asked for, which makes a
// reading of a page full of buttons quadratic. Only an element inside a label,
// or one whose id a label names, can have any.
function vantoMayHaveLabels(el) {
  if (!('labels' in el)) return false;
  if (el.closest('label')) return true;
  if (!el.id) return false;
  if (vantoLabelTargets === null) {
    vantoLabelTargets = new Set();
    var named = document.querySelectorAll('label[for]');
    for (var i = 0; i < named.length; i++) vantoLabelTargets.add(named[i].htmlFor);
  }
  return vantoLabelTargets.has(el.id);
}

// The accessible name, cleaned; may be empty.
function vantoName(el) {
  var name = vantoClean(el.getAttribute('aria-label'));
  if (name) return name;

  var labelledBy = el.getAttribute('aria-labelledby');
  if (labelledBy) {
    var parts = labelledBy.split(/\s+/).map(function (id) {
      var target = id ? document.getElementById(id) : null;
      return target ? vantoText(target) : '';
    });
    name = vantoClean(parts.join(' '));
    if (name) return name;
  }

  if (vantoMayHaveLabels(el) && el.labels && el.labels.length) {
    name = vantoClean(Array.prototype.map.call(el.labels, vantoText).join(' '));
    if (name) return name;
  }

  var tag = el.tagName.toUpperCase();
  if (tag !== 'INPUT' && tag !== 'TEXTAREA' && tag !== 'SELECT') {
    name = vantoClean(vantoText(el)).slice(0, 120);
    if (name) return name;
  } else if (tag === 'INPUT') {
    var type = String(el.type).toLowerCase();
    if ((type === 'button' || type === 'submit' || type === 'reset') && el.value) {
      name = vantoClean(el.value);
      if (name) return name;
    }
  }

  var picture = el.querySelector('img[alt], svg[aria-label]');
  if (picture) {
    name = vantoClean(picture.getAttribute('alt') || picture.getAttribute('aria-label'));
    if (name) return name;
  }

  return vantoClean(el.getAttribute('placeholder') || el.getAttribute('title') || el.getAttribute('alt') ||
                    el.getAttribute('name') || '');
}

// One line describing the element, or null.
function vantoDescribe(el) {
  var role = vantoRole(el);
  if (role === null) return null;
  var line = role + ' "' + vantoName(el).slice(0, 120).replace(/"/g, "'") + '"';

  if (el.tagName.toUpperCase() === 'A') {
    var href = el.getAttribute('href');
    if (href && href.indexOf('javascript:') !== 0) line += ' -> ' + href.slice(0, 160);
  }

  if (vantoIsSecret(el, role)) {
    line += el.value ? ' (filled in)' : ' (empty)';
  } else if (role === 'textbox' || role === 'searchbox' || role === 'select' || / field$/.test(role)) {
    var value = el.value;
    if (value) line += ' value="' + String(value).slice(0, 80).replace(/"/g, "'") + '"';
  }

  if (role === 'checkbox' || role === 'radio') line += el.checked ? ' (checked)' : ' (not checked)';
  if (el.disabled) line += ' (disabled)';

  if (role === 'select' && el.options) {
    var texts = [];
    for (var i = 0; i < el.options.length && i < 12; i++) {
      var text = el.options[i].text.trim();
      if (text) texts.push(text);
    }
    if (texts.length) line += ' options: ' + texts.join(' | ');
  }
  return line;
}

// The element numbers of this document, kept in this script world's own
// global where the page can neither read nor forge them (an attribute on the
// element could be both). A new document starts again at 1.
function vantoRefs() {
  var refs = window.__vantoRefs;
  if (!refs || refs.document !== document) {
    refs = { document: document, last: 0, elements: new Map(), numbers: new Map() };
    window.__vantoRefs = refs;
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

// The element the reader gave this number while it is in the document, or null.
function vantoFind(ref) {
  var el = vantoRefs().elements.get(ref);
  return el && document.contains(el) ? el : null;
}
