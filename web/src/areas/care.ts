import type { HostControls } from "../types";
import { Area, readSource, type Source } from "./area";

export interface ItCareStatus {
  ownership?: string;
  healthReportActive?: boolean;
  healthReportSupported?: boolean;
  lastCheckedAt?: number | null;
  lastSentAt?: number | null;
  helpCanFix?: boolean | null;
  fixHelperOn?: boolean;
  fixHelperInstalled?: boolean;
  networkWatchOn?: boolean;
  networkWatch?: Record<string, unknown> | null;
  homeNetworkAvailable?: boolean | null;
}

export interface ItHelperStatus {
  installed: boolean;
  installedVersion: string | null;
  bundledVersion: string | null;
}

export interface PanestreamPermission {
  helperPresent: boolean;
  granted: boolean;
  inputGranted: boolean;
  identity: string | null;
  detail: string;
}

export interface CareData {
  controls: Source<HostControls>;
  helper: Source<ItHelperStatus>;
  activity: Source<Record<string, unknown>>;
  procedure: Source<Record<string, unknown> | null>;
  sharing: Source<PanestreamPermission>;
}

export interface HelpSession {
  agent: string;
  control: boolean;
  endsAt: number | null;
}

// The activity answer carries "helpSession" only while an IT help session runs.
export function helpSession(activity: Record<string, unknown> | null): HelpSession | null {
  const session = activity?.helpSession;
  if (!session || typeof session !== "object") return null;
  const s = session as Partial<HelpSession>;
  return { agent: typeof s.agent === "string" ? s.agent : "", control: s.control === true, endsAt: typeof s.endsAt === "number" ? s.endsAt : null };
}

export interface NetworkWatchView {
  // One of the states the host daemon names, or "starting" for any other text or no report.
  state: string;
  // The name under which the watched network is shown: the office, failing that the network.
  network: string;
  internetUp: boolean | null;
  routerUp: boolean | null;
}

const WATCH_STATES = new Set(["needs_confirm", "watching", "standby", "other_network", "paused", "no_network", "needs_helper"]);

function text(value: unknown): string {
  return typeof value === "string" ? value : "";
}

function flag(value: unknown): boolean | null {
  return typeof value === "boolean" ? value : null;
}

// What the network watch shows while it is on: a company computer's office watch whatever its
// kind, a personal computer's watch only for the home kind.
export function networkWatchView(care: ItCareStatus): NetworkWatchView | null {
  if (care.networkWatchOn !== true) return null;
  const watch = care.networkWatch && typeof care.networkWatch === "object" ? care.networkWatch : null;
  const shown = watch !== null && (care.ownership === "workspace" || watch.kind === "home");
  const state = shown && WATCH_STATES.has(text(watch.state)) ? text(watch.state) : "starting";
  return {
    state,
    network: shown ? text(watch.office) || text(watch.networkName) : "",
    internetUp: shown ? flag(watch.internetUp) : null,
    routerUp: shown ? flag(watch.routerUp) : null,
  };
}

// IT care ownership and settings, a help session and the IT helper, the procedure copilot and
// window sharing.
export class CareArea extends Area<CareData> {
  protected async read(): Promise<CareData> {
    const [controls, helper, activity, procedure, sharing] = await Promise.all([
      readSource<HostControls>(this.bridge, "host_controls"),
      readSource<ItHelperStatus>(this.bridge, "it_helper_status"),
      readSource<Record<string, unknown>>(this.bridge, "host_activity_status"),
      readSource<Record<string, unknown> | null>(this.bridge, "apprentice_run_status"),
      readSource<PanestreamPermission>(this.bridge, "panestream_status"),
    ]);
    return { controls, helper, activity, procedure, sharing };
  }

  get care(): ItCareStatus | null {
    return (this.data?.controls.value?.itCare as ItCareStatus | null | undefined) ?? null;
  }

  setFixHelper(on: boolean) {
    return this.act("fix_helper", () => this.bridge.invoke("it_care_set_fix_helper", { on }));
  }

  setNetworkWatch(on: boolean) {
    return this.act("network_watch", () => this.bridge.invoke("it_care_set_network_watch", { on }));
  }

  confirmNetwork() {
    return this.act("network_confirm", () => this.bridge.invoke("it_network_confirm"));
  }

  stopHelp() {
    return this.act("stop_help", () => this.bridge.invoke("stop_it_help"));
  }

  installHelper() {
    return this.act("install_helper", () => this.bridge.invoke("it_helper_install"));
  }

  uninstallHelper() {
    return this.act("uninstall_helper", () => this.bridge.invoke("it_helper_uninstall"));
  }

  // The copilot's waiting step is answered with the run and revision it was shown for, so an
  // answer never lands on a step that has moved on.
  answerProcedure(action: string) {
    const run = this.data?.procedure.value;
    const id = run?.run ?? run?.id;
    const revision = run?.revision;
    if (typeof id !== "string" || (typeof revision !== "string" && typeof revision !== "number")) {
      return Promise.resolve(undefined);
    }
    return this.act("procedure", () =>
      this.bridge.invoke("apprentice_run_action", { run: id, revision: String(revision), action }),
    );
  }

  requestSharing(which: "permission" | "input_permission" | "watch_permission" | "all_permissions") {
    return this.act("sharing", () => this.bridge.invoke(`panestream_request_${which}`));
  }
}
