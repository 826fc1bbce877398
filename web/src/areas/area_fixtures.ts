import type { CellHostingStatus, HostedBackupStatus } from "./cell";
import type { SetupProgress, Vm } from "./computers";
import type { UninstallPreview } from "./uninstall";

// Answers as the host writes them, for the areas' tests.
export function hostingStatus(change: Partial<CellHostingStatus> = {}): CellHostingStatus {
  return {
    configured: false, phase: "not_configured", cellId: null, generation: null, migrationId: null,
    ready: false, runtimeRelease: null, runtimeUpdateAvailable: false, detail: "Hosted by Quelby", supervisor: null,
    localCopyToRemove: false,
    ...change,
  };
}

export function backupStatus(change: Partial<HostedBackupStatus> = {}): HostedBackupStatus {
  // As the host writes it: the members a backup does not have yet are null.
  return {
    configured: false, state: "not_configured", backupId: null, sizeBytes: null, ciphertextDigest: null,
    verifiedAt: null, detail: "", ...change,
  };
}

export function vm(name: string, change: Partial<Vm> = {}): Vm {
  return {
    name, vm_state: "running", agent_name: "ada", agent_display_name: "Ada", guest_profile: "ubuntu",
    vnc_url: null, error: null, assigned_agent_name: null, setup_failure: null, activity: null, managed: true,
    owner_host_id: "host_1", role: "agent", orphaned: null, verdict: "placed", assigned_to_you: true,
    assigned_people: null, ...change,
  };
}

export function imageProgress(change: Partial<SetupProgress> = {}): SetupProgress {
  return {
    phase: "idle", operation: null, receivedBytes: 0, totalBytes: 0, percent: 0, detail: "", release: null,
    installedRelease: null, availableRelease: "24.04.1", updateAvailable: false, checkedAt: null, blocked: null,
    ...change,
  };
}

export function uninstallPreview(change: Partial<UninstallPreview> = {}): UninstallPreview {
  return {
    supported: true, linux: false, windows: true, ready: true, confirmationPhrase: "uninstall quelby host",
    signedIn: true, enrolled: true, vmCount: 1, runningVmCount: 0, agents: [{ name: "Ada", running: false }],
    templateCount: 0, otherComputerCount: 0, memorySaved: true, cellConfigured: false, cellPhase: "not_configured",
    detail: "Your agents' memory is saved before Quelby Host is removed.",
    removalTargets: ["%USERPROFILE%\\.k2k"], privateNetworkInstalled: true, guestNetworkInstalled: false,
    systemRemovalTargets: ["%ProgramData%\\Quelby\\Host"], registrationRejected: false, unsavedComputerCount: 0,
    unsavedConfirmationRequired: false, companyComputer: false, uninstallAllowed: true, uninstallRequest: null,
    ...change,
  };
}
