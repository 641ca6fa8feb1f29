// Types `text` into the element with number `ref`: chooses an option of a
// select, sets the value of a field through its prototype's setter (so pages
// that track values by their own setter see the change), or replaces the text
// of an editable element; then the input and change events, and Enter when
// `submit` is true. Given `ref` (a number), `text` (a string) and `submit`
// (a boolean) by the program.

var el = vantoFind(ref);
if (!el) return { error: 'There is no element [' + ref + '] on the page now. Read the page again with browser_read.' };
var label = vantoName(el).slice(0, 80);

el.scrollIntoView({ block: 'center' });
try { el.focus({ preventScroll: true }); } catch (e) {}

var tag = el.tagName.toUpperCase();
if (tag === 'SELECT') {
  // Exact text or value first; only then a part of the text, in any letter case.
  var options = Array.prototype.slice.call(el.options);
  var chosen = null;
  for (var i = 0; i < options.length && !chosen; i++) {
    if (options[i].text.trim() === text || options[i].value === text) chosen = options[i];
  }
  var wanted = text.toLowerCase();
  for (var j = 0; j < options.length && !chosen; j++) {
    if (options[j].text.toLowerCase().indexOf(wanted) !== -1) chosen = options[j];
  }
  if (!chosen) return { error: '[' + ref + '] has no option \u201c' + text + '\u201d.' };
  el.value = chosen.value;
} else if (tag === 'INPUT' || tag === 'TEXTAREA') {
  var prototype = tag === 'INPUT' ? HTMLInputElement.prototype : HTMLTextAreaElement.prototype;
  Object.getOwnPropertyDescriptor(prototype, 'value').set.call(el, text);
} else if (el.isContentEditable) {
  el.textContent = text;
} else {
  return { error: '[' + ref + "] isn't something that can be typed into." };
}

var input;
try {
  input = new InputEvent('input', { bubbles: true, data: text, inputType: 'insertText' });
} catch (e) {
  input = new Event('input', { bubbles: true });
}
el.dispatchEvent(input);
el.dispatchEvent(new Event('change', { bubbles: true }));

if (submit) {
  var enter = { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true, cancelable: true };
  var handled = !el.dispatchEvent(new KeyboardEvent('keydown', enter));
  el.dispatchEvent(new KeyboardEvent('keypress', enter));
  el.dispatchEvent(new KeyboardEvent('keyup', enter));
  if (!handled && el.form) {
    if (typeof el.form.requestSubmit === 'function') el.form.requestSubmit();
    else el.form.submit();
  }
}

return { ok: true, label: label };
