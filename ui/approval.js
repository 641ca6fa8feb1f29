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
  var armTimer = null;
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

  // Characters that draw nothing or next to nothing, each shown as a sign:
  // controls, format characters (bidirectional overrides and isolates,
  // zero-width characters), line and paragraph separators, code points that
  // are unassigned, private or lone surrogates, Unicode's default-ignorable
  // set (fillers, variation selectors, invisible operators and the like),
  // every space but U+0020, and the Braille blank, which draws as a space.
  var HIDDEN = /^[\p{Cc}\p{Cf}\p{Zl}\p{Zp}\p{Cn}\p{Co}\p{Cs}\p{Zs}\p{Default_Ignorable_Code_Point}\u2800]$/u;
  var MARK = /^\p{M}$/u;

  function hidden(character) {
    return character !== " " && HIDDEN.test(character);
  }

  // The value cut into plain text and hidden characters, in order:
  // [{ text }, { hidden }, ...]. A combining mark counts as hidden when it
  // has no base to sit on: at the start, or after a space, a line break or
  // another hidden character (it would draw on nothing, or on the sign).
  function pieces(value) {
    var out = [];
    var plainText = "";
    var base = false;
    for (var character of text(value)) {
      var isHidden = hidden(character) || (MARK.test(character) && !base);
      if (isHidden) {
        if (plainText) out.push({ text: plainText });
        plainText = "";
        out.push({ hidden: character });
        base = false;
      } else {
        plainText += character;
        if (!MARK.test(character)) base = character !== " ";
      }
    }
    if (plainText) out.push({ text: plainText });
    return out;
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
    return pieces(value)
      .map(function (piece) {
        return piece.hidden === undefined ? piece.text : signFor(piece.hidden);
      })
      .join("");
  }

  // Appends the value as text, each hidden character replaced by a sign of
  // its own; with breaks, a line break still ends its line after its sign.
  function append(element, value, breaks) {
    pieces(value).forEach(function (piece) {
      if (piece.hidden === undefined) {
        element.appendChild(document.createTextNode(piece.text));
        return;
      }
      var sign = document.createElement("span");
      sign.className = "approval__control";
      sign.textContent = signFor(piece.hidden);
      element.appendChild(sign);
      if (breaks && piece.hidden === "\n") element.appendChild(document.createTextNode("\n"));
    });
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
      // The title sits in a box of its own, with the closing mark outside
      // it, so where the title ends is plain to see however it is cut and
      // whatever it says.
      var name = document.createElement("span");
      name.id = "vanto-name";
      name.className = "approval__vanto-name";
      append(name, title, false);
      var before = document.createElement("span");
      var after = document.createElement("span");
      before.className = "approval__vanto-mark";
      after.className = "approval__vanto-mark approval__vanto-mark--end";
      before.textContent = "In \u201C";
      after.textContent = "\u201D";
      vanto.appendChild(before);
      vanto.appendChild(name);
      vanto.appendChild(after);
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
    arm();
  }

  // Starts the 900 ms again: the buttons are enabled once that long has
  // passed with no click or key press in the page.
  function arm() {
    var showing = shown;
    armedAt = Date.now() + ARM_AFTER;
    clearTimeout(armTimer);
    armTimer = setTimeout(function () {
      if (showing === shown && !answering) setEnabled(true);
    }, ARM_AFTER);
  }

  function disarmed() {
    return current !== null && !answering && Date.now() < armedAt;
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

  // A click or key press while disarmed was meant for something else (or is
  // a stream aimed at where a button will be): the wait starts again. Seen
  // before anything else in the page; a disabled button lets the press fall
  // through to the page (approval.css), so one aimed at it counts too.
  function stray() {
    if (disarmed()) arm();
  }
  document.addEventListener("mousedown", stray, true);
  document.addEventListener("keydown", stray, true);

  document.addEventListener("keydown", function (event) {
    if (event.key === "Escape") {
      event.preventDefault();
      decide("deny");
    } else if (event.key === "Enter" && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      // A held key repeats: only a fresh press approves. Escape has no such
      // test: the engine can take a fresh press for a repeat when the
      // release of the last one came after the window was hidden, and a deny
      // must never be lost.
      if (!event.repeat) decide("approve");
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
