import { Area, readSource, type Source } from "./area";

export interface Vm {
  name: string;
  vm_state: string | null;
  agent_name: string | null;
  agent_display_name: string | null;
  guest_profile: string | null;
  error: string | null;
  setup_failure: { message: string; code: string | null } | null;
  activity: string | null;
  managed: boolean;
  role: string;
  orphaned: boolean | null;
  verdict: string | null;
  [key: string]: unknown;
}

export interface VmFit {
  known: boolean;
  fits: boolean;
  limitedBy: string | null;
  [key: string]: unknown;
}

export interface PreflightCheck {
  id: string;
  ok: boolean;
  required: boolean;
  scope: string;
  detail: string;
}

export interface HostPreflight {
  supported: boolean;
  checks: PreflightCheck[];
  blockers: string[];
  agentComputerBlockers: string[];
  warnings: string[];
  [key: string]: unknown;
}

export interface SetupProgress {
  phase: string;
  operation: string | null;
  receivedBytes: number;
  totalBytes: number;
  percent: number;
  detail: string;
  release: string | null;
  installedRelease: string | null;
  availableRelease: string | null;
  updateAvailable: boolean;
  blocked: boolean | string | null;
  [key: string]: unknown;
}

export interface ComputersData {
  vms: Source<Vm[]>;
  fit: Source<VmFit>;
  preflight: Source<HostPreflight>;
  image: Source<SetupProgress>;
}

// The guest image's work is under way in every phase but these resting ones.
const IMAGE_AT_REST = new Set(["idle", "done", "error"]);

export function imageBusy(progress: SetupProgress | null): boolean {
  return !!progress && !IMAGE_AT_REST.has(progress.phase);
}

// The guest profile the Linux image is installed as.
export const LINUX_GUEST_PROFILE = "ubuntu-26.04-arm64";

// What clears a failed readiness check, by the check's identifier; a check without one is read
// again once the owner has dealt with it.
export type BlockerAction = "install_service" | "download_image" | "recheck";

export function blockerAction(check: PreflightCheck): BlockerAction {
  if (check.id === "vmms" || check.id === "service" || check.id === "daemon") return "install_service";
  if (check.id === "linux_image" || check.id === "image") return "download_image";
  return "recheck";
}

// Whether anything the readiness checks found stands in the way of agent computers.
export function preflightBlocked(preflight: HostPreflight): boolean {
  return preflight.checks.some((c) => !c.ok && c.required) || preflight.blockers.length > 0 ||
    preflight.agentComputerBlockers.length > 0;
}

// The room for another agent computer in the owner's words, by what limits it; the catalog key.
export function roomKey(fit: VmFit): string {
  if (!fit.known) return "computers.room_unknown";
  if (fit.fits) return "computers.fits";
  if (fit.limitedBy === "memory" || fit.limitedBy === "disk") return `computers.no_room_${fit.limitedBy}`;
  return "computers.no_room_plain";
}

// The area's own verdict in one state word, which the status page shows as its summary: not
// ready while anything stands in the way, no room when no other fits, ready otherwise; none
// until the checks were read.
export function computersReadiness(data: ComputersData | null): "ready" | "not_ready" | "no_room" | null {
  const preflight = data?.preflight.value;
  if (!preflight) return null;
  if (preflightBlocked(preflight)) return "not_ready";
  const fit = data?.fit.value;
  if (fit && fit.known && !fit.fits) return "no_room";
  return "ready";
}

// The agent computers of this host, creating and removing them, the guest image with its
// download, and what stands in their way.
export class ComputersArea extends Area<ComputersData> {
  protected async read(): Promise<ComputersData> {
    const [vms, fit, preflight, image] = await Promise.all([
      readSource<Vm[]>(this.bridge, "list_vms"),
      readSource<VmFit>(this.bridge, "agent_computer_capacity"),
      readSource<HostPreflight>(this.bridge, "windows_host_preflight"),
      readSource<SetupProgress>(this.bridge, "setup_linux_environment_status"),
    ]);
    if (imageBusy(image.value)) {
      this.progress = { done: image.value!.receivedBytes, total: image.value!.totalBytes || null, percent: image.value!.percent, stage: image.value!.phase };
      this.startFollowing();
    } else if (!this.busy) {
      this.progress = null;
      this.stopFollowing();
    }
    return { vms, fit, preflight, image };
  }

  protected events() {
    return {
      "setup://environment-progress": (p: unknown) => {
        const d = (p ?? {}) as { phase?: string; receivedBytes?: number; totalBytes?: number; percent?: number };
        this.progress = {
          done: Number(d.receivedBytes ?? 0), total: typeof d.totalBytes === "number" ? d.totalBytes : null,
          percent: typeof d.percent === "number" ? d.percent : null, stage: typeof d.phase === "string" ? d.phase : null,
        };
        this.startFollowing();
      },
      "host-poll://stopped": () => void this.load(),
    };
  }

  create() {
    return this.act("create", () => this.bridge.invoke("open_hire_agent_ui"));
  }

  remove(name: string) {
    return this.act("remove", () => this.bridge.invoke("vm_delete_local", { name }));
  }

  downloadImage() {
    return this.act("image", () => this.bridge.invoke("setup_install_linux_environment"));
  }

  refreshImage() {
    return this.act("image", () => this.bridge.invoke("setup_refresh_linux_environment"));
  }

  removeImage(guestProfile: string) {
    return this.act("remove_image", () => this.bridge.invoke("remove_guest_environment", { guestProfile }));
  }

  installService() {
    return this.act("install_service", () => this.bridge.invoke("setup_install_daemon"));
  }
}
