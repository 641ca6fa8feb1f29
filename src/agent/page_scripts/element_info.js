// Describes the element with number `ref` for the step's review, without
// touching the page. Given `ref` (a number) by the program.

var el = vantoFind(ref);
if (!el) return { found: false };
var role = vantoRole(el);
var line = vantoDescribe(el);
return { found: true, line: line === null ? '' : line, password: role !== null && vantoIsSecret(el, role) };
