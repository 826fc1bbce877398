import { makeAreas, type Areas } from "./areas";
import type { Bridge } from "./bridge";
import { proposeControls } from "./controls";
import { attempt, failureOf, type HostFailure } from "./errors";
import { loadMessages, matchLanguage, TRAY_LABEL_KEYS, type Language, type Messages } from "./i18n";
import type { HostControls, HostStatus, LoginItemStatus } from "./types";

export const POLL_INTERVAL_MS = 5000;
const LANGUAGE_KEY = "quelby-language";
const MAX_GOAL = 64;

export interface State {
  status: HostStatus | null;
  controls: HostControls | null;
  loginItem: LoginItemStatus | null;
  version: string | null;
  busy: string | null;
  failure: HostFailure | null;
  lockedRefusal: string | null;
  goal: string | null;
  language: Language;
  messages: Messages | null;
}

export interface Storage {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

const memoryStorage = (): Storage => {
  const map = new Map<string, string>();
  return { get: (k) => map.get(k) ?? null, set: (k, v) => void map.set(k, v) };
};

// The interface's state, drawn from the host's answers; the view only reads it and calls actions.
export class HostStore {
  state: State;
  private listeners = new Set<(state: State) => void>();
  private unlisten: Array<() => void> = [];
  private timer: ReturnType<typeof setInterval> | null = null;
  private refreshing: Promise<void> | null = null;
  private pollFailed = false;
  readonly areas: Areas;

  constructor(
    private bridge: Bridge,
    private storage: Storage = memoryStorage(),
  ) {
    this.areas = makeAreas(bridge);
    const saved = matchLanguage(storage.get(LANGUAGE_KEY));
    this.state = {
      status: null, controls: null, loginItem: null, version: null, busy: null, failure: null,
      lockedRefusal: null, goal: null, language: saved ?? "en", messages: null,
    };
  }

  // A listener is given the state at once: a page that subscribes after the store has moved on
  // (its first draw can come after the first answers) would otherwise wait for the next change.
  subscribe(listener: (state: State) => void): () => void {
    this.listeners.add(listener);
    listener(this.state);
    return () => this.listeners.delete(listener);
  }

  private set(change: Partial<State>) {
    this.state = { ...this.state, ...change };
    this.listeners.forEach((l) => l(this.state));
  }

  async start(pollMs = POLL_INTERVAL_MS): Promise<void> {
    const on = (event: string, fn: (payload: unknown) => void) =>
      this.unlisten.push(this.bridge.listen(event, fn));
    on("host-window://shown", (shown) => {
      if (typeof document !== "undefined") document.documentElement.dataset.windowShown = String(shown);
      if (shown) void this.refresh();
    });
    on("login-item://changed", () => void this.refreshLoginItem());
    on("runtime-pack://changed", () => void this.refresh());
    on("runtime-pack://failed", () => void this.refresh());
    on("daemon-update://failed", () => void this.refresh());
    on("host-poll://stopped", () => void this.refresh());
    on("host://connect-goal", () => void this.takeGoal());
    await this.setLanguage(this.state.language, false);
    this.bridge.invoke<string>("plugin:app|version").then(
      (version) => {
        if (typeof document !== "undefined") document.documentElement.dataset.hostVersion = version;
        this.set({ version });
      },
      () => undefined,
    );
    await Promise.all([this.refresh(), this.refreshControls(), this.refreshLoginItem(), this.takeGoal()]);
    if (pollMs > 0) this.timer = setInterval(() => void this.refresh(), pollMs);
  }

  stop() {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    this.unlisten.splice(0).forEach((u) => u());
  }

  // One status request at a time; a poll that comes during one joins it.
  refresh(): Promise<void> {
    if (this.refreshing) return this.refreshing;
    this.refreshing = this.bridge
      .invoke<HostStatus>("host_status")
      .then((status) => {
        // A failed poll is shown until the next poll succeeds; an action's failure stays.
        if (this.pollFailed) this.set({ failure: null });
        this.pollFailed = false;
        this.acceptStatus(status);
      })
      .catch((error) => {
        if (this.state.failure && !this.pollFailed) return;
        this.pollFailed = true;
        this.fail(error);
      })
      .finally(() => {
        this.refreshing = null;
      });
    return this.refreshing;
  }

  private acceptStatus(status: HostStatus) {
    const hadAccount = this.state.status?.signedIn;
    this.set({ status });
    // The account's language applies when the owner has not chosen one on this computer.
    if (!hadAccount && status.signedIn && !this.storage.get(LANGUAGE_KEY)) {
      const account = matchLanguage(status.uiLanguage ?? null);
      if (account && account !== this.state.language) void this.setLanguage(account, false);
    }
  }

  async refreshControls(): Promise<void> {
    try {
      this.set({ controls: await this.bridge.invoke<HostControls>("host_controls") });
    } catch {
      // Without the host daemon the settings are simply not shown.
    }
  }

  async refreshLoginItem(): Promise<void> {
    try {
      this.set({ loginItem: await this.bridge.invoke<LoginItemStatus>("login_item_status") });
    } catch {
      this.set({ loginItem: null });
    }
  }

  async takeGoal(): Promise<void> {
    try {
      const goal = await this.bridge.invoke<string | null>("take_connect_goal");
      if (typeof goal === "string" && goal) this.set({ goal: goal.slice(0, MAX_GOAL) });
    } catch {
      // No pending goal to show.
    }
  }

  dismissGoal() {
    this.set({ goal: null });
  }

  dismissFailure() {
    this.set({ failure: null, lockedRefusal: null });
  }

  private fail(error: unknown) {
    this.set({ failure: failureOf(error) });
  }

  // Runs one owner action: one at a time, its failure shown, the status read afresh after it.
  private async act<T>(name: string, body: () => Promise<T>): Promise<T | undefined> {
    if (this.state.busy) return undefined;
    this.pollFailed = false;
    this.set({ busy: name, failure: null, lockedRefusal: null });
    try {
      return await attempt(body, (failure) => this.set({ failure }));
    } finally {
      this.set({ busy: null });
    }
  }

  signIn(provider: "google" | "apple" | "email") {
    return this.act("sign_in", async () => {
      this.acceptStatus(await this.bridge.invoke<HostStatus>("coordinator_sign_in", { provider }));
      await this.refreshControls();
    });
  }

  signOut() {
    return this.act("sign_out", async () => {
      this.acceptStatus(await this.bridge.invoke<HostStatus>("sign_out"));
    });
  }

  private commandThenRefresh(name: string, command: string, args: Record<string, unknown> = {}) {
    return this.act(name, async () => {
      await this.bridge.invoke(command, args);
      await this.refresh();
    });
  }

  enroll() {
    return this.commandThenRefresh("enroll", "enroll_host", { attachNetwork: true });
  }
  joinNetwork() {
    return this.commandThenRefresh("join_network", "enroll_host", { attachNetwork: true });
  }
  retryPacks() {
    return this.commandThenRefresh("retry_packs", "retry_runtime_packs");
  }
  retryDaemonUpdate() {
    return this.commandThenRefresh("retry_daemon", "setup_retry_daemon_update");
  }
  askRelease() {
    return this.commandThenRefresh("ask_release", "ask_other_workspace_to_release");
  }
  decommission() {
    return this.commandThenRefresh("decommission", "decommission_start", { deleteVms: false });
  }

  setSharing(scope: "workspace" | "me") {
    return this.act("sharing", async () => {
      this.acceptStatus(await this.bridge.invoke<HostStatus>("set_host_sharing", { scope }));
    });
  }

  setTakeTurns(enabled: boolean) {
    return this.act("take_turns", async () => {
      this.set({ controls: await this.bridge.invoke<HostControls>("set_take_turns", { enabled }) });
    });
  }

  setLoginItem(enabled: boolean) {
    return this.act("login_item", async () => {
      this.set({ loginItem: await this.bridge.invoke<LoginItemStatus>("set_login_item", { enabled }) });
    });
  }

  changeControls(change: Partial<HostControls>) {
    const current = this.state.controls;
    if (!current) return Promise.resolve(undefined);
    const proposal = proposeControls(current, change);
    if (!proposal.ok) {
      this.set({ lockedRefusal: proposal.lockedKey });
      return Promise.resolve(undefined);
    }
    return this.act("controls", async () => {
      const answer = await this.bridge.invoke<HostControls>("update_host_controls", {
        controls: proposal.controls,
        expectedControls: current,
      });
      this.set({ controls: answer });
    });
  }

  // Switches the interface language and tells the host, whose tray shows the same texts.
  async setLanguage(language: Language, remember = true): Promise<void> {
    const switched = this.state.messages !== null && language !== this.state.language;
    const messages = await loadMessages(language);
    if (remember) this.storage.set(LANGUAGE_KEY, language);
    this.set({ language, messages });
    const labels: Record<string, string> = {};
    for (const key of TRAY_LABEL_KEYS) labels[key] = messages[key];
    let refused: HostFailure | null = null;
    try {
      await this.bridge.invoke("set_native_copy", { labels, language });
    } catch (error) {
      // The page itself has switched; the host could not store the choice (or give the tray the
      // texts), and says why: that is shown, not taken for saved.
      refused = failureOf(error);
    }
    // What the host wrote in the earlier language (the status, the open area's details) is asked
    // for again once the host knows the new one.
    // An action's refusal is the host's text in the earlier language: it is dropped with the areas'
    // own (a failed poll is asked again by the refresh).
    if (switched) {
      if (this.state.failure && !this.pollFailed) this.set({ failure: null });
      void this.refresh();
      for (const area of Object.values(this.areas)) void area.languageChanged().catch(() => undefined);
    }
    if (refused) {
      this.pollFailed = false;
      this.set({ failure: refused });
    }
  }
}
