// The page's first contact with the host: ask the shell for the running version, then the backend
// for the host status, and show both.
(function () {
  "use strict";

  function showStatus(state, text) {
    var status = document.getElementById("status");
    status.dataset.state = state;
    status.textContent = text;
  }

  function describe(status) {
    var account = status.signedIn
      ? "Signed in" + (status.email ? " as " + status.email : "") + "."
      : status.sessionExpired
        ? "Your session has expired; sign in again."
        : "Not signed in.";
    var service = status.daemonRunning ? "The host service is running." : "The host service is not running.";
    return account + " " + service;
  }

  function showHostStatus(host) {
    var line = document.getElementById("host-status");
    host
      .invoke("host_status", {})
      .then(function (status) {
        document.documentElement.dataset.hostStatus = JSON.stringify(status);
        line.dataset.state = "ready";
        line.textContent = describe(status);
      })
      .catch(function (error) {
        line.dataset.state = "error";
        line.textContent = String(error);
      });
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
        showHostStatus(host);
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
