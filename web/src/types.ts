// The records the host answers with, as far as the interface reads them.
import type { CellHostingStatus } from "./areas/cell";
export interface AuthProviders {
  google: boolean;
  apple: boolean;
  email: boolean;
}

export interface CompanyEnrollment {
  state?: string;
  workspaceName?: string | null;
  [key: string]: unknown;
}

export interface RuntimePackStatus {
  name: string;
  state: string;
  release: string;
  detail: string;
  updatedAt: number;
}

export interface HostStatus {
  baseUrl: string;
  email: string | null;
  role: string | null;
  uiLanguage?: string | null;
  signedIn: boolean;
  sessionExpired: boolean;
  providers: AuthProviders;
  daemonRunning: boolean;
  serviceInstalled: boolean;
  hostId: string | null;
  platform: string;
  vmProviderReady?: boolean | null;
  vmProviderDetail?: string | null;
  hostProfile: string;
  enrollment: "unenrolled" | "enrolled" | "mine" | "foreign" | "unknown" | string;
  workspaceMember: boolean;
  sharingScope: string | null;
  canChangeSharing: boolean;
  takeTurns: { enabled?: boolean; runningAtOnce?: number; [key: string]: unknown } | null;
  ownership: string | null;
  companyEnrollment: CompanyEnrollment | null;
  computerName: string;
  networkConfigured: boolean;
  networkDeferred: boolean;
  networkState: string | null;
  authState: string | null;
  updateNeeded: string | null;
  hostedAgents: number;
  daemonUpdateFailure: { [key: string]: unknown } | null;
  daemonUpdateRetrying: boolean;
  cleanupWarning: string | null;
  runtimePacks: RuntimePackStatus[];
  voice: { state?: string; detail?: string; [key: string]: unknown } | null;
  // The Cell's hosting as the Cell area reads it (cell_hosting_status).
  cellHosting: CellHostingStatus | null;
  // Whether the service lets this computer host the workspace, and why not.
  cellEligibility: { canElect?: boolean; can_elect?: boolean; reason?: string; [key: string]: unknown } | null;
  cellEligibilityError: string | null;
  cellBackup: { configured: boolean; state: string; detail?: string; [key: string]: unknown } | null;
  [key: string]: unknown;
}

export interface HostControls {
  hostProfile: string;
  slotCapacity: number;
  remoteViewEnabled: boolean;
  remoteControlEnabled: boolean;
  remoteSemanticAccessUntil: number;
  secureHostAccessEnabled: boolean;
  oversightEnabled: boolean;
  oversightUntil: number;
  localTrainingEnabled: boolean;
  privateInferenceEnabled: boolean;
  hostAgentEnabled: boolean;
  hostAgentAccess: string;
  apprenticeMode: string;
  apprenticeUntil: number;
  apprenticePausedUntil: number;
  managed: boolean;
  lockedKeys: string[];
  managedTurnedOff: string[];
  managedSlotCapacity: number | null;
  takeTurns?: { enabled?: boolean; [key: string]: unknown };
  runningAtOnce?: number;
  hostAgentAllowed?: boolean;
  hostAgentRefusal?: string;
  [key: string]: unknown;
}

export interface LoginItemStatus {
  enabled: boolean;
  [key: string]: unknown;
}
