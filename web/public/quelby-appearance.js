// Runs before the first paint so the page never flashes in the wrong theme: the owner's saved
// choice wins, otherwise the system's preference.
(function () {
  var choice = null;
  try {
    choice = window.localStorage.getItem("quelby-appearance");
  } catch (e) {
    choice = null;
  }
  if (choice !== "light" && choice !== "dark") {
    var dark = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches;
    choice = dark ? "dark" : "light";
  }
  document.documentElement.dataset.appearance = choice;
})();
