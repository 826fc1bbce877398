import type { HostControls } from "./types";

// Members the host daemon or the company policy sets; a proposal never changes them.
const REPORTED = [
  "managed", "lockedKeys", "dedicatedAgentComputer", "managedProblems", "managedTurnedOff",
  "managedSlotCapacity", "uninstallAllowed", "enrollment", "managedAgentsTakeTurns", "takeTurns",
  "runningAtOnce", "hosting", "hostAgentConsent", "hostAgentAllowed", "hostAgentRefusal",
] as const;

export const MAX_SLOTS = 2;
export const MAX_SLOTS_TAKING_TURNS = 64;

export function isLocked(controls: HostControls, key: string): boolean {
  return controls.managed && controls.lockedKeys.includes(key);
}

// Keys of the catalog's reasons for the settings a company can lock or turn off.
const LOCK_REASON_KEYS: Record<string, string> = {
  slotCapacity: "native.managed.slot_capacity_locked",
  remoteViewEnabled: "native.managed.remote_view_off",
  remoteControlEnabled: "native.managed.remote_control_off",
  secureHostAccessEnabled: "native.managed.secure_host_access_off",
  oversightEnabled: "native.managed.oversight_off",
  localTrainingEnabled: "native.managed.local_training_off",
  hostAgentEnabled: "native.managed.host_agent_off",
  apprenticeMode: "native.managed.apprentice_off",
  trainingWindow: "native.managed.training_window_locked",
  trainingMemoryLimitBytes: "native.managed.training_memory_locked",
  trainingDiskLimitBytes: "native.managed.training_disk_locked",
  modelCacheLimitBytes: "native.managed.model_cache_locked",
  modelCacheMinFreeBytes: "native.managed.model_cache_free_locked",
};

export function lockReasonKey(key: string): string {
  return LOCK_REASON_KEYS[key] ?? "native.managed.setting_locked";
}

export function slotLimit(controls: HostControls): number {
  const takingTurns = controls.hostProfile === "dedicated" && controls.takeTurns?.enabled === true;
  let limit = takingTurns ? MAX_SLOTS_TAKING_TURNS : MAX_SLOTS;
  if (controls.managed && controls.managedSlotCapacity !== null) {
    limit = Math.min(limit, controls.managedSlotCapacity);
  }
  return limit;
}

// The host keeps these rules between members; the interface applies them before it proposes,
// so a proposal never asks for a combination the host would refuse or silently undo.
export function applyControlRules(controls: HostControls): HostControls {
  const next = { ...controls };
  if (!next.remoteViewEnabled) {
    next.remoteControlEnabled = false;
    next.remoteSemanticAccessUntil = 0;
  }
  if (!next.hostAgentEnabled || next.hostAgentAccess === "coding") {
    next.remoteViewEnabled = false;
    next.remoteControlEnabled = false;
    next.secureHostAccessEnabled = false;
    next.oversightEnabled = false;
    next.remoteSemanticAccessUntil = 0;
    next.oversightUntil = 0;
    next.apprenticeUntil = 0;
    next.apprenticePausedUntil = 0;
    next.apprenticeMode = "off";
  }
  next.slotCapacity = Math.max(0, Math.min(Math.trunc(next.slotCapacity), slotLimit(next)));
  return next;
}

export type ProposalResult =
  | { ok: true; controls: HostControls }
  | { ok: false; lockedKey: string };

// Builds the record to propose from the current one and the owner's change. A change to a locked
// member is refused here, before anything reaches the host.
export function proposeControls(
  current: HostControls,
  change: Partial<HostControls>,
): ProposalResult {
  for (const [key, value] of Object.entries(change)) {
    if ((REPORTED as readonly string[]).includes(key)) continue;
    if (isLocked(current, key) && current[key] !== value) return { ok: false, lockedKey: key };
  }
  const merged = { ...current };
  for (const [key, value] of Object.entries(change)) {
    if (!(REPORTED as readonly string[]).includes(key)) merged[key] = value;
  }
  return { ok: true, controls: applyControlRules(merged) };
}
