import { readSource, Area, type Source } from "./area";

export interface UpdateCheckResult {
  available: boolean;
  currentVersion: string;
  latestVersion: string;
  notes: string | null;
  macosRequired: string | null;
}

export interface AutoUpdateStatus {
  enabled: boolean;
  supported: boolean;
  perAccount: boolean;
}

export interface Schedule {
  version: string;
  scheduledAt: number;
  installAt: number;
  windowEndAt: number;
  windowStart: string;
  windowEnd: string;
  tz: string | null;
  retryAt: number;
  busy?: string;
  auto?: boolean;
  immediate?: boolean;
  failedNights?: number;
  busyNights?: number;
  busyAgent?: string;
  // When and why the booking was made again after the computer's clock was corrected.
  movedAt?: number;
  moved?: string;
  heldUp?: string;
}

export interface UpdatesData {
  auto: Source<AutoUpdateStatus>;
  schedule: Source<Schedule | null>;
  tonightAvailable: boolean;
}

// What is installed and offered, the owner's schedule and automatic choice, and an installation
// in progress with its download and stages.
export class UpdatesArea extends Area<UpdatesData> {
  check: UpdateCheckResult | null = null;
  // The last result the host told the owner about, in its own words.
  lastResult: string | null = null;
  waitingFor: string | null = null;
  restartDue = false;

  protected async read(): Promise<UpdatesData> {
    const [auto, schedule, tonight] = await Promise.all([
      readSource<AutoUpdateStatus>(this.bridge, "auto_update_status"),
      readSource<Schedule | null>(this.bridge, "scheduled_update"),
      readSource<boolean>(this.bridge, "update_tonight_available"),
    ]);
    return { auto, schedule, tonightAvailable: tonight.value === true };
  }

  protected events() {
    return {
      "update://progress": (p: unknown) => {
        const d = (p ?? {}) as { downloaded?: number; total?: number | null };
        this.waitingFor = null;
        this.progress = { done: Number(d.downloaded ?? 0), total: typeof d.total === "number" ? d.total : null, stage: "download" };
      },
      "update://stage": (p: unknown) => {
        const d = (p ?? {}) as { stage?: string; downloaded?: number; total?: number | null };
        this.waitingFor = null;
        this.progress = { done: Number(d.downloaded ?? 0), total: typeof d.total === "number" ? d.total : null, stage: typeof d.stage === "string" ? d.stage : null };
      },
      "update://waiting": (p: unknown) => {
        const agent = (p as { agent?: unknown } | null)?.agent;
        this.waitingFor = typeof agent === "string" ? agent : "";
      },
      "update://scheduled": () => void this.load(),
      "auto-update://changed": () => void this.load(),
      "update://scheduled-failed": (p: unknown) => {
        if (typeof p === "string" && p.trim()) this.lastResult = p;
        void this.load();
      },
    };
  }

  protected override forgetHostWords() {
    super.forgetHostWords();
    this.lastResult = null;
  }

  override async open() {
    await super.open();
    if (!this.check && !this.busy) await this.checkNow();
  }

  checkNow() {
    return this.act("check", async () => {
      try {
        this.check = await this.bridge.invoke<UpdateCheckResult>("check_for_update");
      } catch (error) {
        this.check = null;
        throw error;
      }
    });
  }

  installNow() {
    return this.act("install", async () => {
      this.restartDue = false;
      await this.bridge.invoke("install_update");
      this.restartDue = true;
      this.waitingFor = null;
    });
  }

  cancelWaiting() {
    return this.bridge.invoke("cancel_update_wait").catch(() => undefined);
  }

  bookTonight(version: string) {
    return this.act("book", () => this.bridge.invoke("schedule_update_tonight", { version }));
  }

  cancelBooking() {
    return this.act("cancel_booking", () => this.bridge.invoke("cancel_scheduled_update"));
  }

  setAutomatic(enabled: boolean) {
    return this.act("automatic", () => this.bridge.invoke("set_auto_update", { enabled }));
  }
}
