import { useState } from "preact/hooks";
import type { DiagnosticsArea } from "../areas/diagnostics";
import { AreaFailure, Card, useArea, type T } from "./common";

export function DiagnosticsPage({ area: a, t, onSignIn }: { area: DiagnosticsArea; t: T; onSignIn: () => void }) {
  const area = useArea(a);
  const busy = area.busy !== null;
  const [detail, setDetail] = useState("");
  return (
    <div data-screen="diagnostics">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="diagnostics" title={t("diagnostics.heading")}>
        <p>{t("diagnostics.lead")}</p>
        <label for="diagnostics-detail">{t("diagnostics.detail")}</label>
        <textarea id="diagnostics-detail" rows={3} maxLength={2000} value={detail}
          onInput={(e) => setDetail((e.target as HTMLTextAreaElement).value)} />
        <div class="actions">
          <button type="button" class="primary" disabled={busy} onClick={() => void area.run(detail)}>{t("diagnostics.run")}</button>
        </div>
        {area.busy === "run" && <p role="status">{t("progress.working")}</p>}
        {area.report !== null && (
          <>
            <h3 id="report-heading">{t("diagnostics.report")}</h3>
            <pre class="report" tabIndex={0} aria-labelledby="report-heading" data-testid="report" dir="ltr">{area.report}</pre>
            <div class="actions">
              <button type="button" disabled={busy || area.sent} onClick={() => void area.send()}>{t("diagnostics.send")}</button>
              <button type="button" disabled={busy} onClick={() => void area.save()}>{t("diagnostics.save")}</button>
            </div>
            {area.sent && <p role="status" data-testid="report-sent">{t("diagnostics.sent")}</p>}
            {area.savedAt && <p role="status" data-testid="report-saved">{t("diagnostics.saved", { path: area.savedAt })}</p>}
          </>
        )}
      </Card>
    </div>
  );
}
