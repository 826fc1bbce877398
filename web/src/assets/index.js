// The page's first contact with the host: ask the shell for the running version and show it.
(function () {
  "use strict";

  function showStatus(state, text) {
    var status = document.getElementById("status");
    status.dataset.state = state;
    status.textContent = text;
  }

  function start() {
    var host = window.__QUELBY__;
    if (!host) {
      showStatus("error", "This page must be opened inside Quelby Host.");
      return;
    }
    host
      .invoke("plugin:app|version", {})
      .then(function (version) {
        document.documentElement.dataset.hostVersion = version;
        showStatus("ready", "Version " + version + " is running.");
      })
      .catch(function (error) {
        showStatus("error", String(error));
      });
    host.listen("host-window://shown", function (shown) {
      document.documentElement.dataset.windowShown = String(shown);
    });
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
