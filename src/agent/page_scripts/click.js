// Clicks the element with number `ref` as a person's pointer would: pointer and
// mouse events at the centre of its box, focus, then the element's own click.
// An element the page has hidden since it was read is not clicked. Given
// `ref` (a number) by the program.

var dom = vantoDom;
var el = vantoFind(ref);
if (!el) return vantoMissing(ref);
if (!vantoShownNow(el)) return vantoNotShown(ref);
var label = vantoName(el).slice(0, 80);

dom.scrollIntoView(el, { block: 'center', inline: 'center' });
var box = dom.getBoundingClientRect(el);
var pointer = {
  bubbles: true,
  cancelable: true,
  view: window,
  clientX: box.left + box.width / 2,
  clientY: box.top + box.height / 2,
  button: 0
};

try { dom.dispatchEvent(el, new PointerEvent('pointerdown', pointer)); } catch (e) {}
dom.dispatchEvent(el, new MouseEvent('mousedown', pointer));
try { dom.focus(el, { preventScroll: true }); } catch (e) {}
try { dom.dispatchEvent(el, new PointerEvent('pointerup', pointer)); } catch (e) {}
dom.dispatchEvent(el, new MouseEvent('mouseup', pointer));
if (vantoTag(el)) dom.click(el);
else dom.dispatchEvent(el, new MouseEvent('click', pointer));

return { ok: true, label: label };
