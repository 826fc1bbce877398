import type { HostControls, HostStatus } from "./types";

export function signedOutStatus(change: Partial<HostStatus> = {}): HostStatus {
  return {
    baseUrl: "https://api.quelby.example", email: null, role: null, signedIn: false,
    sessionExpired: false, providers: { google: true, apple: false, email: true },
    daemonRunning: true, serviceInstalled: true, lumeVersion: null, lumeReady: false,
    hostId: null, platform: "windows-x86_64", vmBackend: "hyperv", vmProviderReady: null,
    vmProviderDetail: null, hostProfile: "personal", enrollment: "unenrolled",
    workspaceMember: false, sharingScope: null, canChangeSharing: false, takeTurns: null,
    ownership: null, companyEnrollment: null, companySetup: "none", computerName: "desk-7",
    networkConfigured: false, networkDeferred: false, networkState: null,
    companyNetworkNeeded: false, authState: null, updateNeeded: null, hostedAgents: 0,
    daemonUpdateFailure: null, daemonUpdateRetrying: false, cleanupWarning: null,
    runtimePacks: [{ name: "Vizavuru Dizo runtime", state: "waiting_for_sign_in", release: "", detail: "Waiting for sign-in", updatedAt: 0 }],
    voice: { state: "not_installed", detail: "Not installed" }, cellHosting: null,
    cellEligibility: null, cellEligibilityError: null,
    cellBackup: { configured: false, state: "not_configured", detail: "" },
    ...change,
  };
}

export function enrolledStatus(change: Partial<HostStatus> = {}): HostStatus {
  return signedOutStatus({
    email: "owner@example.com", role: "owner", uiLanguage: null, signedIn: true,
    hostId: "host_1", enrollment: "mine", sharingScope: "me", canChangeSharing: true,
    networkConfigured: true, hostedAgents: 1, ...change,
  });
}

export function defaultControls(change: Partial<HostControls> = {}): HostControls {
  return {
    hostProfile: "personal", slotCapacity: 2, remoteViewEnabled: false, remoteControlEnabled: false,
    remoteSemanticAccessUntil: 0, secureHostAccessEnabled: false, secureHostAccessGeneration: 0,
    oversightEnabled: false, oversightGeneration: 0, oversightUntil: 0, observationActivity: [],
    localTrainingEnabled: true, privateInferenceEnabled: true, trainingMemoryLimitBytes: 0,
    trainingDiskLimitBytes: 0, modelCacheLimitBytes: 0, modelCacheMinFreeBytes: 10737418240,
    trainingWindow: "", hostAgentEnabled: false, hostAgentAccess: "desktop", apprenticeMode: "off",
    apprenticeUntil: 0, apprenticeGeneration: 0, apprenticePausedUntil: 0, apprenticeExcludedApps: [],
    apprenticeKeepThumbnails: false, managed: false, lockedKeys: [], dedicatedAgentComputer: null,
    managedProblems: [], managedTurnedOff: [], managedSlotCapacity: null, uninstallAllowed: true,
    enrollment: null, ...change,
  };
}
