import { Component, type ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { lockReasonKey, isLocked, slotLimit } from "./controls";
import { AREA_NAMES, type AreaName } from "./areas";
import type { Area } from "./areas/area";
import { discardOffered } from "./areas/cell";
import { computersReadiness, type ComputersArea } from "./areas/computers";
import type { UpdatesArea } from "./areas/updates";
import { direction, LANGUAGE_NAMES, LANGUAGES, isLanguage } from "./i18n";
import { AgentsPage } from "./pages/agents_page";
import { CarePage } from "./pages/care_page";
import { CellPage } from "./pages/cell_page";
import { Outside, stateWords, translator, type T } from "./pages/common";
import { ComputersPage } from "./pages/computers_page";
import { DiagnosticsPage } from "./pages/diagnostics_page";
import { PacksPage } from "./pages/packs_page";
import { UninstallPage } from "./pages/uninstall_page";
import { UpdatesPage } from "./pages/updates_page";
import type { HostStore, State } from "./store";
import type { HostControls, HostStatus } from "./types";

type Tab = "status" | "settings" | AreaName;
const TABS: readonly Tab[] = ["status", "settings", ...AREA_NAMES];
// Without a session the owner can still check the setup and remove Quelby Host.
const SIGNED_OUT_TABS: readonly Tab[] = ["status", "diagnostics", "uninstall"];

const SETTING_LABELS: Record<string, string> = {
  hostProfile: "settings.profile", slotCapacity: "settings.slots", remoteViewEnabled: "settings.remote_view",
  remoteControlEnabled: "settings.remote_control", oversightEnabled: "settings.oversight",
  localTrainingEnabled: "settings.local_training", hostAgentEnabled: "settings.host_agent",
  apprenticeMode: "settings.apprentice",
};

function lockReason(field: string, t: T): string {
  return t(lockReasonKey(field), { setting: SETTING_LABELS[field] ? t(SETTING_LABELS[field]) : field });
}

export function App({ store }: { store: HostStore }) {
  const [state, setState] = useState<State>(store.state);
  const [tab, setTab] = useState<Tab>("status");
  useEffect(() => store.subscribe(setState), [store]);
  // Set as the page draws, before the areas do: what they format by the document's language
  // (dates) follows a switch at once.
  document.documentElement.lang = state.language;
  document.documentElement.dir = direction(state.language);
  const t = translator(state.messages);
  if (!state.messages) return null;
  const status = state.status;

  return (
    <div class="shell">
      <header class="top">
        <img class="mark" src="/quelby-mark.svg" alt="" width="32" height="32" />
        <h1>{t("app.title")}</h1>
        <label class="language">
          <span class="sr-only">{t("app.language")}</span>
          <select
            aria-label={t("app.language")}
            value={state.language}
            onChange={(e) => {
              const value = (e.target as HTMLSelectElement).value;
              if (isLanguage(value)) void store.setLanguage(value);
            }}
          >
            {LANGUAGES.map((l) => (
              <option value={l} lang={l}>{LANGUAGE_NAMES[l]}</option>
            ))}
          </select>
        </label>
      </header>
      {state.goal && (
        <div class="notice" role="status" data-testid="goal">
          <span>{t("goal.heading", { goal: state.goal })}</span>
          <button type="button" onClick={() => store.dismissGoal()}>{t("action.dismiss")}</button>
        </div>
      )}
      <Failure state={state} store={store} t={t} />
      <main>
        {!status && <p class="muted" role="status">{t("app.loading")}</p>}
        {status && !status.signedIn && (
          <>
            {SIGNED_OUT_TABS.includes(tab) && tab !== "status"
              ? <AreaView tab={tab} status={status} state={state} store={store} t={t} />
              : <SignIn status={status} state={state} store={store} t={t} />}
            <nav class="tabs" aria-label={t("nav.areas")} data-signed-out="">
              {SIGNED_OUT_TABS.map((name) => (
                <TabButton name={name} current={tab === name || (name === "status" && !SIGNED_OUT_TABS.includes(tab))}
                  label={name === "status" ? t("signin.heading") : t(`nav.${name}`)} onClick={() => setTab(name)} />
              ))}
            </nav>
          </>
        )}
        {status && status.signedIn && (
          <>
            <nav class="tabs" aria-label={t("nav.areas")}>
              {TABS.map((name) => (
                <TabButton name={name} current={tab === name} label={t(`nav.${name}`)} onClick={() => setTab(name)} />
              ))}
            </nav>
            <AreaView tab={tab} status={status} state={state} store={store} t={t} />
          </>
        )}
      </main>
      <footer class="muted">{state.version && t("app.version", { version: state.version })}</footer>
    </div>
  );
}

// A tab is as wide as its label in bold whether or not it is the open one, so the bar wraps the same
// way whichever tab is open and no button moves under the pointer.
function TabButton({ name, current, label, onClick }: { name: string; current: boolean; label: string; onClick: () => void }) {
  return (
    <button type="button" data-tab={name} aria-current={current ? "page" : undefined} onClick={onClick}>
      <span class="tab-label">{label}</span>
      <span class="tab-room" aria-hidden="true">{label}</span>
    </button>
  );
}

// A page that fails to draw says so in its place; the rest of the window keeps working.
class AreaBoundary extends Component<{ t: T; children: ComponentChildren }, { broken: boolean }> {
  state = { broken: false };
  componentDidCatch() {
    this.setState({ broken: true });
  }
  render() {
    if (!this.state.broken) return this.props.children;
    return <p class="unreachable" role="alert" data-unreachable="">{this.props.t("area.unreachable", { what: this.props.t("nav.areas") })}</p>;
  }
}

function AreaView(props: ViewProps & { tab: Tab; status: HostStatus }) {
  return <AreaBoundary key={props.tab} t={props.t}><AreaContent {...props} /></AreaBoundary>;
}

function AreaContent({ tab, status, state, store, t }: ViewProps & { tab: Tab; status: HostStatus }) {
  const areas = store.areas;
  const onSignIn = () => void store.signOut();
  switch (tab) {
    case "status": return <StatusView status={status} state={state} store={store} t={t} />;
    case "settings": return <SettingsView state={state} store={store} t={t} />;
    case "updates": return <UpdatesPage area={areas.updates} t={t} onSignIn={onSignIn} version={state.version} />;
    case "cell": return <CellPage area={areas.cell} t={t} onSignIn={onSignIn} eligibility={status.cellEligibility} enrollment={status.enrollment} />;
    case "packs": return <PacksPage area={areas.packs} t={t} onSignIn={onSignIn} />;
    case "agents": return <AgentsPage area={areas.agents} t={t} onSignIn={onSignIn} />;
    case "care": return <CarePage area={areas.care} t={t} onSignIn={onSignIn} />;
    case "computers": return <ComputersPage area={areas.computers} t={t} onSignIn={onSignIn} />;
    case "diagnostics": return <DiagnosticsPage area={areas.diagnostics} t={t} onSignIn={onSignIn} />;
    case "uninstall": return <UninstallPage area={areas.uninstall} t={t} onSignIn={onSignIn} />;
  }
}

interface ViewProps {
  state: State;
  store: HostStore;
  t: T;
}

function Failure({ state, store, t }: ViewProps) {
  if (state.lockedRefusal && state.controls) {
    return (
      <div class="failure" role="alert" data-testid="failure">
        <p>{lockReason(state.lockedRefusal, t)}</p>
        <button type="button" onClick={() => store.dismissFailure()}>{t("action.dismiss")}</button>
      </div>
    );
  }
  const failure = state.failure;
  if (!failure) return null;
  return (
    <div class="failure" role="alert" data-testid="failure" data-code={failure.code ?? ""}>
      <h2>{t("error.heading")}</h2>
      <p>{failure.message}</p>
      {failure.next === "free_disk" && <p>{t("error.free_disk")}</p>}
      {failure.next === "wait" && <p>{t("error.wait")}</p>}
      <div class="actions">
        {failure.next === "sign_in" && (
          <button type="button" onClick={() => { store.dismissFailure(); void store.signOut(); }}>
            {t("action.sign_in_again")}
          </button>
        )}
        {(failure.next === "retry" || failure.next === "free_disk" || failure.next === "wait") && (
          <button type="button" onClick={() => { store.dismissFailure(); void store.refresh(); }}>
            {t("action.retry")}
          </button>
        )}
        <button type="button" onClick={() => store.dismissFailure()}>{t("action.dismiss")}</button>
      </div>
    </div>
  );
}

function SignIn({ status, state, store, t }: ViewProps & { status: HostStatus }) {
  const providers = (["google", "apple", "email"] as const).filter((p) => status.providers[p]);
  return (
    <section class="card" aria-labelledby="signin-heading" data-screen="signed-out">
      <h2 id="signin-heading">{t("signin.heading")}</h2>
      <p>{status.sessionExpired ? t("signin.expired") : t("signin.lead")}</p>
      <div class="stack">
        {providers.map((p) => (
          <button type="button" class="primary" disabled={state.busy !== null} onClick={() => void store.signIn(p)}>
            {t(`signin.${p}`)}
          </button>
        ))}
      </div>
      {state.busy === "sign_in" && <p role="status" class="muted">{t("signin.waiting")}</p>}
      <ServiceRow status={status} t={t} />
    </section>
  );
}

function ServiceRow({ status, t }: { status: HostStatus; t: T }) {
  return (
    <div class="row">
      <dt>{t("status.service")}</dt>
      <dd data-state={status.daemonRunning ? "ok" : "bad"}>
        {status.daemonRunning ? t("status.service_running") : t("status.service_stopped")}
      </dd>
    </div>
  );
}

function networkText(status: HostStatus, t: T): string {
  if (status.networkConfigured) return t("status.network_connected");
  if (status.networkState) return t(`status.network_${status.networkState}`);
  return t("status.network_off");
}

function enrollmentText(status: HostStatus, t: T): string {
  if (status.enrollment === "foreign" && status.workspaceMember) return t("status.enrollment_foreign_member");
  return t(`status.enrollment_${status.enrollment}`);
}

// An area the status page summarises, followed while the page is shown; `start` reads what the
// summary needs unless the area holds it already.
function useSummarised<A extends Area<unknown>>(area: A, start: (area: A) => unknown): A {
  const [, setRevision] = useState(area.revision);
  useEffect(() => {
    const off = area.subscribe(() => setRevision(area.revision));
    void start(area);
    return off;
  }, [area]);
  return area;
}

// The Agent computers area's own verdict; the host's engine facts only while the area's checks
// cannot be read.
function computersSummary(status: HostStatus, computers: ComputersArea, t: T): string {
  const readiness = computersReadiness(computers.data);
  if (readiness === "no_room") return t("computers.no_room_plain");
  if (readiness) return t(`state.${readiness}`);
  if (!computers.data?.preflight.failure) return t("state.none");
  if (status.vmProviderReady === null || status.vmProviderReady === undefined) return stateWords(status.vmProviderDetail ?? null, null, t);
  return stateWords(status.vmProviderReady ? "ready" : "not_ready", status.vmProviderDetail ?? null, t);
}

// What the Updates area offers: a release offered there is never summarised as up to date.
function updatesSummary(status: HostStatus, updates: UpdatesArea, t: T): string {
  if (status.daemonUpdateRetrying) return t("state.retrying");
  const check = updates.check;
  if (check?.available) return t("status.update_available", { version: check.latestVersion });
  if (status.updateNeeded) return stateWords(status.updateNeeded, null, t);
  if (check) return t("state.up_to_date");
  if (updates.busy === "check") return t("updates.checking");
  return t("status.unknown");
}

function StatusView({ status, state, store, t }: ViewProps & { status: HostStatus }) {
  const computers = useSummarised(store.areas.computers, (a) => a.data ?? a.load());
  const updates = useSummarised(store.areas.updates, (a) => a.check ?? a.busy ?? a.checkNow());
  const busy = state.busy !== null;
  const pack = status.runtimePacks.find((p) => p.state === "failed");
  const items: Array<{ id: string; text: string; action?: [string, () => void] }> = [];
  if (!status.daemonRunning) items.push({ id: "service", text: t("attention.service") });
  if (status.enrollment === "unenrolled") {
    items.push({ id: "enroll", text: t("attention.enroll"), action: [t("action.enroll"), () => void store.enroll()] });
  }
  if (status.enrollment === "foreign" && !status.workspaceMember) {
    items.push({ id: "foreign", text: t("attention.foreign"), action: [t("action.ask_release"), () => void store.askRelease()] });
  }
  if (status.enrollment === "mine" && !status.networkConfigured && !status.networkDeferred) {
    items.push({ id: "network", text: t("attention.network"), action: [t("action.join_network"), () => void store.joinNetwork()] });
  }
  if (status.daemonUpdateFailure && !status.daemonUpdateRetrying) {
    items.push({ id: "daemon", text: t("attention.daemon_update"), action: [t("action.retry"), () => void store.retryDaemonUpdate()] });
  }
  if (pack) {
    items.push({ id: "pack", text: t("attention.pack", { detail: pack.detail }), action: [t("action.retry"), () => void store.retryPacks()] });
  }
  if (status.cleanupWarning) items.push({ id: "cleanup", text: t("attention.cleanup", { detail: status.cleanupWarning }) });
  // A restore that stopped part-way holds the workspace between two states until it is finished or
  // discarded: the owner is told here too, not only in its area.
  if (discardOffered(status.cellHosting ?? null)) items.push({ id: "restore", text: t("attention.restore_unfinished") });

  return (
    <section data-screen="status" aria-labelledby="status-heading">
      <div class="account">
        <span>{t("account.signed_in_as", { email: status.email ?? "" })}</span>
        <button type="button" disabled={busy} onClick={() => void store.signOut()}>{t("signout")}</button>
      </div>
      <h2 id="status-heading" class="sr-only">{t("nav.status")}</h2>
      <dl class="card facts">
        <ServiceRow status={status} t={t} />
        <div class="row">
          <dt>{t("status.enrollment")}</dt>
          <dd data-testid="enrollment"><Outside value={status.computerName} /> · {enrollmentText(status, t)}</dd>
        </div>
        <div class="row">
          <dt>{t("status.network")}</dt>
          <dd data-testid="network">{networkText(status, t)}</dd>
        </div>
        <div class="row">
          <dt>{t("status.agents")}</dt>
          <dd>{status.hostedAgents}</dd>
        </div>
        <div class="row">
          <dt>{t("status.agent_computers")}</dt>
          <dd data-testid="summary-computers">{computersSummary(status, computers, t)}</dd>
        </div>
        <div class="row">
          <dt>{t("status.updates")}</dt>
          <dd data-testid="summary-updates">{updatesSummary(status, updates, t)}</dd>
        </div>
        <div class="row">
          <dt>{t("status.cell")}</dt>
          <dd data-testid="summary-cell">{status.cellHosting
            ? stateWords(status.cellHosting.phase, status.cellHosting.detail, t)
            : stateWords(status.runtimePacks[0]?.state ?? null, status.runtimePacks[0]?.detail ?? null, t)}</dd>
        </div>
        <div class="row">
          <dt>{t("status.voice")}</dt>
          {/* The host's voice detail describes the state at length, for the Packs area; the
              summary names the state. */}
          <dd data-testid="summary-voice">{stateWords(status.voice?.state ?? null, null, t)}</dd>
        </div>
        <div class="row">
          <dt>{t("status.backup")}</dt>
          <dd>{stateWords(status.cellBackup?.state ?? null, status.cellBackup?.detail ?? null, t)}</dd>
        </div>
        {status.ownership && (
          <div class="row">
            <dt>{t("status.it_care")}</dt>
            <dd>{t(`status.ownership_${status.ownership}`)}</dd>
          </div>
        )}
        {status.companyEnrollment?.state && (
          <div class="row">
            <dt>{t("status.company")}</dt>
            <dd>{stateWords(status.companyEnrollment.state, (status.companyEnrollment.detail as string | undefined) ?? null, t)}</dd>
          </div>
        )}
      </dl>
      <section class="card" aria-labelledby="attention-heading">
        <h2 id="attention-heading">{t("attention.heading")}</h2>
        {items.length === 0 && <p class="muted">{t("attention.none")}</p>}
        <ul class="attention">
          {items.map((item) => (
            <li data-attention={item.id}>
              <span>{item.text}</span>
              {item.action && (
                <button type="button" disabled={busy} onClick={item.action[1]}>{item.action[0]}</button>
              )}
            </li>
          ))}
        </ul>
        {status.enrollment === "mine" && <Decommission busy={busy} store={store} t={t} />}
      </section>
    </section>
  );
}

function Lock({ controls, field, t }: { controls: HostControls; field: string; t: T }) {
  if (!isLocked(controls, field)) return null;
  const reason = lockReason(field, t);
  return (
    <span class="lock" data-locked={field}>
      <svg aria-hidden="true" width="12" height="12" viewBox="0 0 12 12">
        <rect x="2" y="5" width="8" height="6" rx="1" fill="currentColor" />
        <path d="M4 5V3.5a2 2 0 0 1 4 0V5" fill="none" stroke="currentColor" stroke-width="1.4" />
      </svg>{" "}
      {t("settings.locked")}: {reason}
    </span>
  );
}

function Toggle({ controls, field, label, store, t, disabled }: {
  controls: HostControls; field: keyof HostControls & string; label: string; store: HostStore; t: T; disabled: boolean;
}) {
  const locked = isLocked(controls, field);
  const id = `setting-${field}`;
  return (
    <div class="setting">
      <input
        id={id}
        type="checkbox"
        checked={Boolean(controls[field])}
        disabled={disabled || locked}
        aria-describedby={locked ? `${id}-lock` : undefined}
        onChange={(e) => void store.changeControls({ [field]: (e.target as HTMLInputElement).checked })}
      />
      <label for={id}>{label}</label>
      <span id={`${id}-lock`}><Lock controls={controls} field={field} t={t} /></span>
    </div>
  );
}

function SettingsView({ state, store, t }: ViewProps) {
  const c = state.controls;
  const status = state.status;
  if (!c) return <p class="muted" data-screen="settings">{t("settings.unavailable")}</p>;
  const busy = state.busy !== null;
  const limit = slotLimit(c);
  const desktop = c.hostAgentEnabled && c.hostAgentAccess !== "coding";
  return (
    <section class="card" data-screen="settings" aria-label={t("nav.settings")}>
      <div class="setting">
        <label for="setting-profile">{t("settings.profile")}</label>
        <select id="setting-profile" value={c.hostProfile} disabled={busy || isLocked(c, "hostProfile")}
          onChange={(e) => void store.changeControls({ hostProfile: (e.target as HTMLSelectElement).value })}>
          <option value="personal">{t("settings.profile_personal")}</option>
          <option value="dedicated">{t("settings.profile_dedicated")}</option>
        </select>
        <Lock controls={c} field="hostProfile" t={t} />
      </div>
      <div class="setting">
        <label for="setting-slots">{t("settings.slots")}</label>
        <input id="setting-slots" type="number" min={0} max={limit} value={c.slotCapacity}
          disabled={busy || isLocked(c, "slotCapacity")}
          onChange={(e) => void store.changeControls({ slotCapacity: Number((e.target as HTMLInputElement).value) })} />
        <Lock controls={c} field="slotCapacity" t={t} />
      </div>
      <Toggle controls={c} field="hostAgentEnabled" label={t("settings.host_agent")} store={store} t={t}
        disabled={busy || c.hostAgentAllowed === false} />
      {c.hostAgentAllowed === false && c.hostAgentRefusal && (
        <p class="lock" data-testid="host-agent-refusal">{c.hostAgentRefusal}</p>
      )}
      <Toggle controls={c} field="remoteViewEnabled" label={t("settings.remote_view")} store={store} t={t} disabled={busy || !desktop} />
      <Toggle controls={c} field="remoteControlEnabled" label={t("settings.remote_control")} store={store} t={t}
        disabled={busy || !desktop || !c.remoteViewEnabled} />
      <Toggle controls={c} field="oversightEnabled" label={t("settings.oversight")} store={store} t={t} disabled={busy || !desktop} />
      <Toggle controls={c} field="localTrainingEnabled" label={t("settings.local_training")} store={store} t={t} disabled={busy} />
      <div class="setting">
        <label for="setting-apprentice">{t("settings.apprentice")}</label>
        <select id="setting-apprentice" value={c.apprenticeMode} disabled={busy || !desktop || isLocked(c, "apprenticeMode")}
          onChange={(e) => void store.changeControls({ apprenticeMode: (e.target as HTMLSelectElement).value })}>
          <option value="off">{t("settings.apprentice_off")}</option>
          <option value="always">{t("settings.apprentice_always")}</option>
          <option value="lessons">{t("settings.apprentice_lessons")}</option>
        </select>
        <Lock controls={c} field="apprenticeMode" t={t} />
      </div>
      {status?.canChangeSharing && (
        <div class="setting">
          <label for="setting-sharing">{t("settings.sharing")}</label>
          <select id="setting-sharing" value={status.sharingScope ?? "me"} disabled={busy}
            onChange={(e) => void store.setSharing((e.target as HTMLSelectElement).value === "workspace" ? "workspace" : "me")}>
            <option value="workspace">{t("settings.sharing_workspace")}</option>
            <option value="me">{t("settings.sharing_me")}</option>
          </select>
        </div>
      )}
      <div class="setting">
        <input id="setting-take-turns" type="checkbox" checked={c.takeTurns?.enabled === true} disabled={busy}
          onChange={(e) => void store.setTakeTurns((e.target as HTMLInputElement).checked)} />
        <label for="setting-take-turns">{t("settings.take_turns")}</label>
      </div>
      {state.loginItem && (
        <div class="setting">
          <input id="setting-login" type="checkbox" checked={state.loginItem.enabled} disabled={busy}
            onChange={(e) => void store.setLoginItem((e.target as HTMLInputElement).checked)} />
          <label for="setting-login">{t("settings.open_at_login")}</label>
        </div>
      )}
    </section>
  );
}

// Decommissioning cannot be undone from here, so it takes a second, explicit press.
function Decommission({ busy, store, t }: { busy: boolean; store: HostStore; t: T }) {
  const [confirming, setConfirming] = useState(false);
  if (!confirming) {
    return (
      <button type="button" class="danger" disabled={busy} onClick={() => setConfirming(true)}>
        {t("action.decommission")}
      </button>
    );
  }
  return (
    <div class="actions" role="group" aria-label={t("action.decommission")}>
      <button type="button" class="danger" disabled={busy}
        onClick={() => { setConfirming(false); void store.decommission(); }}>
        {t("action.decommission_confirm")}
      </button>
      <button type="button" onClick={() => setConfirming(false)}>{t("action.cancel")}</button>
    </div>
  );
}
