// The approval page. It learns what waits only by asking the program
// (approval_current, again 400 ms after each answer) and answers with
// approval_decide. Everything it shows is written as text, never as markup,
// and a newly shown step accepts no answer for its first 900 ms, so a click
// or key press meant for something else cannot approve it.
//
// What it shows can be written by an attacker, so nothing may hide or reorder
// it: control and format characters (line breaks, tabs, bidirectional
// overrides, zero-width characters) are shown as signs of their own, a
// command of several lines says how many, and a box that must scroll says
// that there is more below.
(function () {
  "use strict";

  var ARM_AFTER = 900;
  var POLL_AFTER = 400;

  var shell = window.__VANTO_SHELL__;
  var invoke = shell && shell.invoke;

  function byId(id) {
    return document.getElementById(id);
  }

  var view = byId("request");
  var idle = byId("idle");
  var heading = byId("heading");
  var vanto = byId("vanto");
  var detail = byId("detail");
  var facts = byId("facts");
  var warnings = byId("warnings");
  var buttons = { approve: byId("approve"), deny: byId("deny"), stop: byId("stop") };
  var detailSign = byId("detail-sign");
  var detailLines = byId("detail-lines");
  // Each box that may have to scroll, with the sign that says there is more.
  var scrollers = [
    { box: detail, more: byId("detail-more") },
    { box: facts, more: byId("facts-more") },
    { box: warnings, more: byId("warnings-more") }
  ];

  var NAMES = { 0x00: "NUL", 0x09: "TAB", 0x0d: "CR", 0x1b: "ESC" };

  var current = null;   // id of the shown request
  var shown = 0;        // counts showings, so a timer or answer of an earlier one changes nothing
  var armedAt = 0;
  var answering = false;

  // Always a promise, even when the bridge is missing or throws at once.
  function call(command, args) {
    return new Promise(function (resolve) {
      resolve(invoke(command, args));
    });
  }

  function text(value) {
    return value === undefined || value === null ? "" : String(value);
  }

  // Controls, format characters (which hold the bidirectional overrides and
  // isolates and the zero-width characters) and the line and paragraph
  // separators: a fresh pattern each time, since a global one keeps its place.
  function hiddenCharacters() {
    return /[\p{Cc}\p{Cf}\p{Zl}\p{Zp}]/gu;
  }

  // The sign that stands for a hidden character: ⏎ for a line break, else its
  // name or code point in angle brackets.
  function signFor(character) {
    var code = character.codePointAt(0);
    if (code === 0x0a) return "\u23CE";
    var name = NAMES[code] || "U+" + code.toString(16).toUpperCase().padStart(4, "0");
    return "\u27E8" + name + "\u27E9";
  }

  // The value as one line of plain text, for a tooltip.
  function plain(value) {
    return text(value).replace(hiddenCharacters(), signFor);
  }

  // Appends the value as text, each hidden character replaced by a sign of
  // its own; with breaks, a line break still ends its line after its sign.
  function append(element, value, breaks) {
    var s = text(value);
    var pattern = hiddenCharacters();
    var at = 0;
    var found;
    while ((found = pattern.exec(s)) !== null) {
      if (found.index > at) element.appendChild(document.createTextNode(s.slice(at, found.index)));
      var sign = document.createElement("span");
      sign.className = "approval__control";
      sign.textContent = signFor(found[0]);
      element.appendChild(sign);
      if (breaks && found[0] === "\n") element.appendChild(document.createTextNode("\n"));
      at = pattern.lastIndex;
    }
    if (at < s.length) element.appendChild(document.createTextNode(s.slice(at)));
  }

  function show(element, value, breaks) {
    element.textContent = "";
    append(element, value, breaks);
  }

  // Shows each "more below" sign while its box has more than it shows.
  function updateSigns() {
    scrollers.forEach(function (s) {
      var below = s.box.scrollHeight - s.box.scrollTop - s.box.clientHeight > 1;
      s.more.hidden = s.box.hidden || !below;
    });
    detailSign.hidden = detail.hidden || (detailLines.hidden && scrollers[0].more.hidden);
  }

  function setEnabled(enabled) {
    buttons.approve.disabled = !enabled;
    buttons.deny.disabled = !enabled;
    buttons.stop.disabled = !enabled;
  }

  function fill(request) {
    show(heading, request.heading, false);
    heading.title = plain(request.heading);

    var title = text(request.vanto_title);
    vanto.textContent = "";
    if (title) {
      vanto.appendChild(document.createTextNode("In \u201C"));
      append(vanto, title, false);
      vanto.appendChild(document.createTextNode("\u201D"));
    }
    vanto.title = title ? plain(title) : "";
    vanto.hidden = !title;

    var detailText = text(request.detail);
    show(detail, detailText, true);
    detail.hidden = detailText === "";
    var lines = detailText.split("\n").length;
    detailLines.textContent = lines + " lines";
    detailLines.hidden = detail.hidden || lines < 2;

    facts.textContent = "";
    var pairs = Array.isArray(request.facts) ? request.facts : [];
    pairs.forEach(function (pair) {
      var term = document.createElement("dt");
      var value = document.createElement("dd");
      show(term, pair && pair[0], false);
      show(value, pair && pair[1], true);
      facts.appendChild(term);
      facts.appendChild(value);
    });
    facts.hidden = pairs.length === 0;

    warnings.textContent = "";
    var list = Array.isArray(request.warnings) ? request.warnings : [];
    list.forEach(function (warning) {
      var item = document.createElement("li");
      show(item, warning, false);
      warnings.appendChild(item);
    });
    warnings.hidden = list.length === 0;

    scrollers.forEach(function (s) {
      s.box.scrollTop = 0;
    });
    buttons.approve.textContent = request.kind === "command" ? "Run" : "Allow";
  }

  function render(answer) {
    if (answer === null || answer === undefined) {
      current = null;
      answering = false;
      view.hidden = true;
      idle.hidden = false;
      return;
    }
    if (typeof answer !== "object") throw new TypeError("not a request");
    if (current !== null && answer.id === current) return;

    var showing = ++shown;
    current = answer.id;
    answering = false;
    fill(answer);
    idle.hidden = true;
    view.hidden = false;
    updateSigns();
    setEnabled(false);
    armedAt = Date.now() + ARM_AFTER;
    setTimeout(function () {
      if (showing === shown) setEnabled(true);
    }, ARM_AFTER);
  }

  function poll() {
    call("approval_current")
      .then(render)
      .catch(function () {})
      .then(function () {
        setTimeout(poll, POLL_AFTER);
      });
  }

  function decide(decision) {
    if (current === null || answering || Date.now() < armedAt) return;
    var showing = shown;
    answering = true;
    setEnabled(false);
    call("approval_decide", { id: current, decision: decision }).catch(function () {
      if (showing !== shown) return;
      answering = false;
      setEnabled(true);
    });
  }

  buttons.approve.addEventListener("click", function () {
    decide("approve");
  });
  buttons.deny.addEventListener("click", function () {
    decide("deny");
  });
  buttons.stop.addEventListener("click", function () {
    decide("stop");
  });

  document.addEventListener("keydown", function (event) {
    // A held key repeats; only a fresh press counts as an answer.
    if (event.repeat) return;
    if (event.key === "Escape") {
      event.preventDefault();
      decide("deny");
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      decide("approve");
    }
  });

  scrollers.forEach(function (s) {
    s.box.addEventListener("scroll", updateSigns);
  });
  // A box's room changes with the window and with what the others show.
  if (window.ResizeObserver) {
    var resized = new ResizeObserver(updateSigns);
    scrollers.forEach(function (s) {
      resized.observe(s.box);
    });
  }
  window.addEventListener("resize", updateSigns);

  view.hidden = true;
  idle.hidden = false;
  poll();
})();
