// Types `text` into the element with number `ref`: chooses an option of a
// select, sets the value of a field through its prototype's setter (so pages
// that track values by their own setter see the change), or replaces the text
// of an editable element; then the input and change events, and Enter when
// `submit` is true. Given `ref` (a number), `text` (a string) and `submit`
// (a boolean) by the program.
//
// It never types into a password field, nor into an element the page has
// hidden since it was read. The password test is made after the focus, just
// before the value is set: what the page turns the field into when it gets
// the focus is what counts, whatever the step's review was told.

var dom = vantoDom;
var el = vantoFind(ref);
if (!el) return vantoMissing(ref);
if (!vantoShownNow(el)) return vantoNotShown(ref);
var label = vantoName(el).slice(0, 80);

dom.scrollIntoView(el, { block: 'center' });
try { dom.focus(el, { preventScroll: true }); } catch (e) {}

var tag = vantoTag(el);
if (vantoIsSecret(el, vantoRole(el))) {
  return { error: '[' + ref + "] is a password field: Vanto AI's browser doesn't type into password fields." };
}
if (tag === 'SELECT') {
  // The text a person sees first, then the value sent, then a part of the
  // text in any letter case.
  var options = dom.selectOptions(el);
  var count = dom.collectionLength(options);
  var chosen = null;
  var i;
  for (i = 0; i < count && !chosen; i++) {
    if (vantoOptionText(dom.collectionItem(options, i)) === text) chosen = dom.collectionItem(options, i);
  }
  for (i = 0; i < count && !chosen; i++) {
    if (dom.optionValue(dom.collectionItem(options, i)) === text) chosen = dom.collectionItem(options, i);
  }
  var wanted = text.toLowerCase();
  for (i = 0; i < count && !chosen; i++) {
    if (String(dom.optionText(dom.collectionItem(options, i))).toLowerCase().indexOf(wanted) !== -1) {
      chosen = dom.collectionItem(options, i);
    }
  }
  if (!chosen) return { error: '[' + ref + '] has no option \u201c' + text + '\u201d.' };
  dom.setSelectValue(el, dom.optionValue(chosen));
} else if (tag === 'INPUT') {
  dom.setInputValue(el, text);
} else if (tag === 'TEXTAREA') {
  dom.setTextAreaValue(el, text);
} else if (tag && dom.isContentEditable(el)) {
  dom.setTextContent(el, text);
} else {
  return { error: '[' + ref + "] isn't something that can be typed into." };
}

var input;
try {
  input = new InputEvent('input', { bubbles: true, data: text, inputType: 'insertText' });
} catch (e) {
  input = new Event('input', { bubbles: true });
}
dom.dispatchEvent(el, input);
dom.dispatchEvent(el, new Event('change', { bubbles: true }));

if (submit) {
  var enter = { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true };
  var handled = !dom.dispatchEvent(el, new KeyboardEvent('keydown', enter));
  dom.dispatchEvent(el, new KeyboardEvent('keypress', enter));
  dom.dispatchEvent(el, new KeyboardEvent('keyup', enter));
  var form = dom.form[tag] ? dom.form[tag](el) : null;
  if (!handled && form) {
    if (dom.requestSubmit) dom.requestSubmit(form);
    else dom.submit(form);
  }
}

return { ok: true, label: label };
