// Clicks the element with number `ref` as a person's pointer would: pointer and
// mouse events at the centre of its box, focus, then the element's own click.
// Given `ref` (a number) by the program.

var el = vantoFind(ref);
if (!el) return { error: 'There is no element [' + ref + '] on the page now. Read the page again with browser_read.' };
var label = vantoName(el).slice(0, 80);

el.scrollIntoView({ block: 'center', inline: 'center' });
var box = el.getBoundingClientRect();
var pointer = {
  bubbles: true,
  cancelable: true,
  view: window,
  clientX: box.left + box.width / 2,
  clientY: box.top + box.height / 2,
  button: 0
};

try { el.dispatchEvent(new PointerEvent('pointerdown', pointer)); } catch (e) {}
el.dispatchEvent(new MouseEvent('mousedown', pointer));
try { el.focus({ preventScroll: true }); } catch (e) {}
try { el.dispatchEvent(new PointerEvent('pointerup', pointer)); } catch (e) {}
el.dispatchEvent(new MouseEvent('mouseup', pointer));
el.click();

return { ok: true, label: label };
