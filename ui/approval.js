// The approval page. It learns what waits only by asking the program
// (approval_current, again 400 ms after each answer) and answers with
// approval_decide. Everything it shows is written as text, never as markup,
// and a newly shown step accepts no answer for its first 900 ms, so a click
// or key press meant for something else cannot approve it.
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

  function setEnabled(enabled) {
    buttons.approve.disabled = !enabled;
    buttons.deny.disabled = !enabled;
    buttons.stop.disabled = !enabled;
  }

  function fill(request) {
    heading.textContent = text(request.heading);

    var title = text(request.vanto_title);
    vanto.textContent = title ? "In \u201C" + title + "\u201D" : "";
    vanto.hidden = !title;

    detail.textContent = text(request.detail);
    detail.hidden = detail.textContent === "";
    detail.scrollTop = 0;

    facts.textContent = "";
    var pairs = Array.isArray(request.facts) ? request.facts : [];
    pairs.forEach(function (pair) {
      var term = document.createElement("dt");
      var value = document.createElement("dd");
      term.textContent = text(pair && pair[0]);
      value.textContent = text(pair && pair[1]);
      facts.appendChild(term);
      facts.appendChild(value);
    });
    facts.hidden = pairs.length === 0;

    warnings.textContent = "";
    var list = Array.isArray(request.warnings) ? request.warnings : [];
    list.forEach(function (warning) {
      var item = document.createElement("li");
      item.textContent = text(warning);
      warnings.appendChild(item);
    });
    warnings.hidden = list.length === 0;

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

  view.hidden = true;
  idle.hidden = false;
  poll();
})();
