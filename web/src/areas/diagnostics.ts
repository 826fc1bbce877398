import { Area } from "./area";

// The labels the host accepts for a report: lower-case words joined by underscores.
export const REPORT_STEP = "owner_request";
export const REPORT_REASON = "settings";
const MAX_DETAIL = 2000;

export interface DiagnosticsData {
  report: string | null;
}

// The setup diagnostics report: made on request, read by the owner, then sent or saved. The report
// is the host's redacted text; the page never changes it before it goes out.
export class DiagnosticsArea extends Area<DiagnosticsData> {
  report: string | null = null;
  sent = false;
  savedAt: string | null = null;

  protected async read(): Promise<DiagnosticsData> {
    return { report: this.report };
  }

  run(detail = "") {
    return this.act("run", async () => {
      this.sent = false;
      this.savedAt = null;
      this.report = await this.bridge.invoke<string>("setup_diagnostics_preview", {
        step: REPORT_STEP, reason: REPORT_REASON, detail: detail.slice(0, MAX_DETAIL),
      });
    });
  }

  send() {
    const text = this.report;
    if (!text) return Promise.resolve(undefined);
    return this.act("send", async () => {
      await this.bridge.invoke("setup_diagnostics_send", { step: REPORT_STEP, reason: REPORT_REASON, text });
      this.sent = true;
    });
  }

  save() {
    const text = this.report;
    if (!text) return Promise.resolve(undefined);
    return this.act("save", async () => {
      this.savedAt = await this.bridge.invoke<string>("setup_diagnostics_save", { text });
    });
  }
}
