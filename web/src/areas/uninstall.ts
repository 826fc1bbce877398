import { Area, readSource, type Source } from "./area";

export interface UninstallPreview {
  supported: boolean;
  ready: boolean;
  confirmationPhrase: string;
  signedIn: boolean;
  enrolled: boolean;
  vmCount: number;
  runningVmCount: number;
  agents: Array<{ name: string | null; running: boolean }>;
  cellConfigured: boolean;
  cellPhase: string;
  detail: string;
  removalTargets: string[];
  systemRemovalTargets: string[];
  unsavedComputerCount: number;
  unsavedConfirmationRequired: boolean;
  companyComputer: boolean;
  uninstallAllowed: boolean;
  uninstallRequest: string | null;
  [key: string]: unknown;
}

export interface UninstallStartResult {
  started: boolean;
  outcome: string;
  detail: string;
}

export interface UninstallProgress {
  stage: string;
  detail: string;
}

export interface UninstallData {
  preview: Source<UninstallPreview>;
}

// Stages after which the removal goes no further.
export const FINAL_STAGES = new Set(["removed", "failed", "declined", "stalled"]);

// The phrase must be typed as shown; only surrounding spaces are forgiven.
export function phraseMatches(typed: string, phrase: string): boolean {
  return phrase.length > 0 && typed.trim() === phrase;
}

// The factory uninstall: what will go, the typed confirmation, the removal's stages as the host
// reports them, and where it ended.
export class UninstallArea extends Area<UninstallData> {
  started: UninstallStartResult | null = null;
  stages: UninstallProgress[] = [];

  protected async read(): Promise<UninstallData> {
    return { preview: await readSource<UninstallPreview>(this.bridge, "factory_uninstall_preview") };
  }

  protected events() {
    return {
      "factory-uninstall://progress": (p: unknown) => {
        const d = p as Partial<UninstallProgress>;
        if (typeof d?.stage !== "string") return;
        this.stages = [...this.stages, { stage: d.stage, detail: typeof d.detail === "string" ? d.detail : "" }].slice(-50);
      },
    };
  }

  get stage(): UninstallProgress | null {
    return this.stages.length ? this.stages[this.stages.length - 1] : null;
  }

  get finished(): boolean {
    return !!this.stage && FINAL_STAGES.has(this.stage.stage);
  }

  start(confirmation: string, resetPrivacyHistory: boolean, deleteUnsavedComputers: boolean) {
    const preview = this.data?.preview.value;
    if (!preview || !preview.ready || !phraseMatches(confirmation, preview.confirmationPhrase)) {
      return Promise.resolve(undefined);
    }
    if (preview.unsavedConfirmationRequired && !deleteUnsavedComputers) return Promise.resolve(undefined);
    return this.act("start", async () => {
      this.stages = [];
      this.started = await this.bridge.invoke<UninstallStartResult>("factory_uninstall_start", {
        confirmation: confirmation.trim(), resetPrivacyHistory, deleteUnsavedComputers,
      });
    });
  }

  stopWaiting() {
    return this.act("stop_waiting", () => this.bridge.invoke("factory_uninstall_stop_waiting"));
  }

  quit() {
    return this.act("quit", () => this.bridge.invoke("factory_uninstall_quit"));
  }
}
