// The start page: checks that the web app's server answers, then replaces
// itself with the web app. It asks healthz/ rather than the root, because a
// signed-out visit to the root is sent on to a sign-in origin that the page's
// policy does not let it connect to. A "no-cors" request succeeds for any
// answer at all and fails only when nothing answers, which is all it needs.
(function () {
  "use strict";

  var BUILT_IN_HOME = "https://app.vanto.ai/";
  var GIVE_UP_AFTER = 15000;
  var CONNECTING = "Connecting\u2026";
  var UNREACHABLE =
    "Vanto AI can't be reached. Check your connection; it opens as soon as you're back online.";

  var given = window.__VANTO_AI__;
  var home = typeof given === "string" && given !== "" ? given : BUILT_IN_HOME;
  var probe = null;
  try {
    probe = new URL("healthz/", home).href;
  } catch (e) {
    probe = null;  // an unusable home: every try fails
  }

  var status = document.getElementById("status");
  var retry = document.getElementById("retry");
  var trying = false;

  function failed() {
    trying = false;
    status.textContent = UNREACHABLE;
    retry.hidden = false;
  }

  function attempt() {
    if (trying) return;
    trying = true;
    retry.hidden = true;
    status.textContent = CONNECTING;

    var controller = typeof AbortController === "function" ? new AbortController() : null;
    var timer = 0;
    var late = new Promise(function (resolve, reject) {
      timer = setTimeout(function () {
        reject(new Error("no answer in time"));
      }, GIVE_UP_AFTER);
    });
    var answer = new Promise(function (resolve) {
      if (probe === null) throw new Error("no address to ask");
      resolve(fetch(probe, {
        mode: "no-cors",
        cache: "no-store",
        credentials: "omit",
        signal: controller ? controller.signal : undefined
      }));
    });

    Promise.race([answer, late]).then(
      function () {
        clearTimeout(timer);
        location.replace(home);  // trying stays true: nothing starts after this
      },
      function () {
        clearTimeout(timer);
        if (controller) controller.abort();  // an answer after the time-out counts for nothing
        failed();
      }
    );
  }

  retry.addEventListener("click", attempt);
  window.addEventListener("online", attempt);
  attempt();
})();
