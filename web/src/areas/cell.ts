import { readSource, Area, type Source } from "./area";

export interface CellHostingStatus {
  configured: boolean;
  phase: string;
  cellId: string | null;
  generation: number | null;
  migrationId: string | null;
  ready: boolean;
  runtimeRelease: string | null;
  runtimeUpdateAvailable: boolean;
  detail: string;
  supervisor: Record<string, unknown> | null;
  // Back with managed hosting, the drained copy here is still to go: a removal stopped short.
  localCopyToRemove: boolean;
}

// The host writes the members a backup does not have yet as null.
export interface HostedBackupStatus {
  configured: boolean;
  state: string;
  backupId?: string | null;
  sizeBytes?: number | null;
  ciphertextDigest?: string | null;
  verifiedAt?: number | null;
  detail: string;
}

export interface HostedBackup {
  backupId: string;
  cellId: string;
  generation: number;
  state: string;
  sizeBytes: number;
  ciphertextDigest: string;
  createdAt: number;
  verifiedAt?: number;
}

export interface CellData {
  hosting: Source<CellHostingStatus>;
  backup: Source<HostedBackupStatus>;
}

// Backup states during which the export and upload still run in the background.
const BACKUP_RUNNING = new Set(["starting", "exporting", "encrypting", "uploading", "verifying", "running", "in_progress"]);

// The size of the last backup, or null while there is none (no row is drawn for it then).
export function backupSize(status: HostedBackupStatus | null): number | null {
  return typeof status?.sizeBytes === "number" ? status.sizeBytes : null;
}

export function backupRunning(status: HostedBackupStatus | null): boolean {
  return !!status && BACKUP_RUNNING.has(status.state);
}

// Phases in which the Cell lives on this computer and can go back to the hosted service.
const HOSTING_PHASES = new Set(["active", "hosting", "recovery_hold", "ready"]);

export function hostingHere(status: CellHostingStatus | null): boolean {
  return !!status && status.configured && HOSTING_PHASES.has(status.phase);
}

// Whether a Cell is set up here at all: a restore over it then replaces what it holds, which the
// host does only when the owner asks for that in so many words.
export function replaceOffered(status: CellHostingStatus | null): boolean {
  return !!status && status.phase !== "not_configured" && status.phase !== "managed";
}

// The phases of a restore from a backup that has not reached its hold: it can be discarded, and a
// workspace it was replacing comes back.
const UNFINISHED_RESTORE = new Set([
  "recovery_prepared", "recovery_installing_runtime", "recovery_runtime_installed", "recovery_elected",
  "restoring_backup", "backup_restored",
]);
export function discardOffered(status: CellHostingStatus | null): boolean {
  return !!status && UNFINISHED_RESTORE.has(status.phase);
}

// Setting up or joining the hosting, its election and transfer as they happen, the recovery code
// shown once, and the hosted backups.
export class CellArea extends Area<CellData> {
  backups: HostedBackup[] | null = null;
  // The recovery code stays only in this object, until the owner confirms it is saved or leaves.
  recoveryCode: string | null = null;

  protected async read(): Promise<CellData> {
    const [hosting, backup] = await Promise.all([
      readSource<CellHostingStatus>(this.bridge, "cell_hosting_status"),
      readSource<HostedBackupStatus>(this.bridge, "cell_backup_status"),
    ]);
    // A backup still uploading is followed until it ends, also when the page was reopened.
    if (backupRunning(backup.value) && !this.busy) this.startFollowing();
    else if (!this.busy) this.stopFollowing();
    return { hosting, backup };
  }

  override close() {
    super.close();
    this.recoveryCode = null;
  }

  startHosting() {
    return this.act("hosting", () => this.bridge.invoke("cell_hosting_start"), true);
  }

  returnToManaged() {
    return this.act("return", () => this.bridge.invoke("cell_hosting_return_to_managed"), true);
  }

  purgeManagedSource() {
    return this.act("purge", () => this.bridge.invoke("cell_hosting_purge_managed_source"));
  }

  showRecoveryCode() {
    return this.act("code", async () => {
      this.recoveryCode = await this.bridge.invoke<string>("cell_backup_recovery_code");
    });
  }

  // The owner proves the code is kept by typing its last characters back.
  confirmRecoveryCode(tail: string): boolean {
    const code = this.recoveryCode;
    if (!code || tail.trim().length < RECOVERY_TAIL || !code.endsWith(tail.trim())) return false;
    this.recoveryCode = null;
    this.changed();
    return true;
  }

  createBackup() {
    // The command answers once the backup is uploaded and checked; until then the page shows it
    // running and keeps reading the host's backup state.
    return this.act("backup", () => this.bridge.invoke("cell_backup_create_hosted"), true);
  }

  listBackups() {
    return this.act("list", async () => {
      this.backups = await this.bridge.invoke<HostedBackup[]>("cell_backup_list_hosted");
    });
  }

  // The restore that is not finished goes; a workspace it was replacing comes back.
  discardRestore() {
    return this.act("discard", () => this.bridge.invoke("cell_backup_restore_discard"), true);
  }

  // `replaceServedCell`: the owner chose to replace the workspace that runs here with the backup.
  restore(backupId: string, recoveryCode: string, replaceServedCell = false) {
    const args = replaceServedCell ? { backupId, recoveryCode, replaceServedCell: true } : { backupId, recoveryCode };
    return this.act("restore", () => this.bridge.invoke("cell_backup_restore_hosted", args), true);
  }
}

export const RECOVERY_TAIL = 6;
