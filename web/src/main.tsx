import { render } from "preact";
import { App } from "./app";
import { windowBridge } from "./bridge";
import { HostStore, type Storage } from "./store";
import "./styles.css";

function pageStorage(): Storage {
  return {
    get: (key) => {
      try {
        return window.localStorage.getItem(key);
      } catch {
        return null;
      }
    },
    set: (key, value) => {
      try {
        window.localStorage.setItem(key, value);
      } catch {
        // A page without storage forgets the choice on reload.
      }
    },
  };
}

const root = document.getElementById("app")!;
const bridge = windowBridge();
if (!bridge) {
  root.textContent = "This page must be opened inside Quelby Host.";
} else {
  const store = new HostStore(bridge, pageStorage());
  render(<App store={store} />, root);
  void store.start();
}
