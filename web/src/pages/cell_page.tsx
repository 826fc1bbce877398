import { useState } from "preact/hooks";
import { backupRunning, backupSize, discardOffered, hostingHere, RECOVERY_TAIL, replaceOffered, type CellArea } from "../areas/cell";
import { plainText } from "../i18n";
import type { HostStatus } from "../types";
import { AreaFailure, bytesText, Card, dateText, Confirmed, Row, SourceView, stateWords, useArea, type T } from "./common";

function RecoveryCode({ area, t }: { area: CellArea; t: T }) {
  const [tail, setTail] = useState("");
  const [wrong, setWrong] = useState(false);
  const [copied, setCopied] = useState(false);
  const code = area.recoveryCode;
  if (!code) return null;
  return (
    <div class="notice recovery" role="group" aria-labelledby="recovery-heading" data-testid="recovery-code">
      <h3 id="recovery-heading">{t("cell.code_heading")}</h3>
      <p>{t("cell.code_lead")}</p>
      <code class="code" dir="ltr">{code}</code>
      <div class="actions">
        <button type="button" onClick={() => {
          navigator.clipboard?.writeText(code).then(() => setCopied(true), () => setCopied(false));
        }}>{copied ? t("cell.code_copied") : t("cell.code_copy")}</button>
      </div>
      <label for="recovery-tail">{t("cell.code_confirm", { count: RECOVERY_TAIL })}</label>
      <input id="recovery-tail" type="text" dir="ltr" autocomplete="off" value={tail}
        onInput={(e) => { setTail((e.target as HTMLInputElement).value); setWrong(false); }} />
      <button type="button" class="primary" onClick={() => setWrong(!area.confirmRecoveryCode(tail))}>
        {t("cell.code_saved")}
      </button>
      {wrong && <p role="alert">{t("cell.code_wrong")}</p>}
    </div>
  );
}

function Restore({ area, t, disabled }: { area: CellArea; t: T; disabled: boolean }) {
  const [chosen, setChosen] = useState<string | null>(null);
  const [code, setCode] = useState("");
  const backups = area.backups;
  if (!backups) {
    return <button type="button" disabled={disabled} onClick={() => void area.listBackups()}>{t("cell.list_backups")}</button>;
  }
  if (backups.length === 0) return <p class="muted">{t("cell.no_backups")}</p>;
  return (
    <div>
      <ul class="list">
        {backups.map((b) => (
          <li>
            <label>
              <input type="radio" name="backup" checked={chosen === b.backupId} onChange={() => setChosen(b.backupId)} />
              {dateText(b.createdAt)} · {bytesText(b.sizeBytes, t)}
            </label>
          </li>
        ))}
      </ul>
      {chosen && (
        <>
          <label for="restore-code">{t("cell.restore_code")}</label>
          <input id="restore-code" type="password" dir="ltr" autocomplete="off" value={code}
            onInput={(e) => setCode((e.target as HTMLInputElement).value)} />
          <Confirmed label={t("cell.restore")} confirm={t("cell.restore_confirm")} disabled={disabled || !code.trim()} t={t}
            onConfirm={() => { void area.restore(chosen, code.trim()); setCode(""); }} />
          {replaceOffered(area.data?.hosting.value ?? null) && (
            <div data-testid="replace-served">
              {/* Set up here is not yet running here: the lead says which of the two is true. */}
              <p class="muted">{hostingHere(area.data?.hosting.value ?? null) ? t("cell.replace_lead") : t("cell.replace_lead_set_up")}</p>
              <Confirmed label={t("cell.replace")} confirm={t("cell.replace_confirm")} disabled={disabled || !code.trim()} t={t}
                onConfirm={() => { void area.restore(chosen, code.trim(), true); setCode(""); }} />
            </div>
          )}
        </>
      )}
    </div>
  );
}

// A restore that stopped before its hold can be given up, whether or not the backups are listed.
function DiscardRestore({ area, t, disabled }: { area: CellArea; t: T; disabled: boolean }) {
  if (!discardOffered(area.data?.hosting.value ?? null)) return null;
  return (
    <div data-testid="discard-restore">
      <p class="muted">{t("cell.discard_lead")}</p>
      <Confirmed label={t("cell.discard")} confirm={t("cell.discard_confirm")} disabled={disabled} t={t}
        onConfirm={() => void area.discardRestore()} />
    </div>
  );
}

// The service's reason, as it wrote it but without characters that would reorder the words
// around them, and cut to one short paragraph; none when it gave none.
const REASON_MAX = 300;
function refusalReason(eligibility: HostStatus["cellEligibility"]): string | null {
  const reason = typeof eligibility?.reason === "string" ? plainText(eligibility.reason).trim() : "";
  if (!reason) return null;
  const scalars = [...reason];
  return scalars.length > REASON_MAX ? scalars.slice(0, REASON_MAX).join("") + "…" : reason;
}

export function CellPage({ area: a, t, onSignIn, eligibility = null, enrollment = null }: {
  area: CellArea; t: T; onSignIn: () => void; eligibility?: HostStatus["cellEligibility"];
  enrollment?: HostStatus["enrollment"] | null;
}) {
  const area = useArea(a);
  const busy = area.busy !== null;
  // Only an enrolled computer can be chosen: before enrolment the move is not offered at all (the
  // host would refuse it after its confirmation), and the reason is said in its place.
  const unenrolled = enrollment === "unenrolled";
  // The service's own word that this computer may not host the workspace: the move is not offered,
  // and the service's reason is shown in its place.
  const refused = unenrolled || (eligibility !== null && (eligibility.canElect ?? eligibility.can_elect) === false);
  return (
    <div data-screen="cell">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="cell" title={t("cell.heading")}>
        <SourceView source={area.data?.hosting} t={t} label={t("cell.heading")}>
          {(hosting) => (
            <>
              <dl class="facts">
                <Row label={t("cell.phase")} testid="cell-phase">{stateWords(hosting.phase, hosting.detail, t)}</Row>
                {hosting.runtimeRelease && <Row label={t("cell.release")}>{hosting.runtimeRelease}</Row>}
              </dl>
              {(area.busy === "hosting" || area.busy === "return") && (
                <p role="status" aria-live="polite" data-testid="cell-step">{t("cell.step", { phase: stateWords(hosting.phase, null, t) })}</p>
              )}
              <div class="actions">
                {!hostingHere(hosting) && !refused && (
                  <Confirmed label={hosting.configured ? t("cell.resume") : t("cell.set_up")} confirm={t("cell.set_up_confirm")}
                    danger={false} disabled={busy} t={t} onConfirm={() => void area.startHosting()} />
                )}
                {hostingHere(hosting) && (
                  <Confirmed label={t("cell.return")} confirm={t("cell.return_confirm")} disabled={busy} t={t}
                    onConfirm={() => void area.returnToManaged()} />
                )}
                {(hosting.phase === "managed_recovery_hold" || (hosting.phase === "managed" && hosting.localCopyToRemove)) && (
                  <Confirmed label={t("cell.purge")} confirm={t("cell.purge_confirm")} disabled={busy} t={t}
                    onConfirm={() => void area.purgeManagedSource()} />
                )}
              </div>
              {!hostingHere(hosting) && refused && (
                <p class="muted" data-testid="cell-not-eligible">
                  {unenrolled ? t("cell.enrol_first") : refusalReason(eligibility) ?? t("cell.not_eligible")}
                </p>
              )}
            </>
          )}
        </SourceView>
      </Card>
      <Card id="backup" title={t("cell.backup_heading")}>
        <SourceView source={area.data?.backup} t={t} label={t("cell.backup_heading")}>
          {(backup) => (
            <>
              <dl class="facts">
                <Row label={t("cell.last_backup")} testid="backup-state">{stateWords(backup.state, backup.detail, t)}</Row>
                {backup.verifiedAt && <Row label={t("cell.verified_at")}>{dateText(backup.verifiedAt)}</Row>}
                {backupSize(backup) !== null && <Row label={t("cell.size")}>{bytesText(backupSize(backup), t)}</Row>}
              </dl>
              {(backupRunning(backup) || area.busy === "backup") && (
                <p role="status" aria-live="polite" data-testid="backup-running">{t("cell.backup_running")}</p>
              )}
              <div class="actions">
                <button type="button" class="primary" disabled={busy || backupRunning(backup)} onClick={() => void area.createBackup()}>
                  {t("cell.backup_now")}
                </button>
                <button type="button" disabled={busy || !!area.recoveryCode} onClick={() => void area.showRecoveryCode()}>
                  {t("cell.show_code")}
                </button>
              </div>
            </>
          )}
        </SourceView>
        <RecoveryCode area={area} t={t} />
        <h3>{t("cell.restore_heading")}</h3>
        <DiscardRestore area={area} t={t} disabled={busy} />
        <Restore area={area} t={t} disabled={busy} />
      </Card>
    </div>
  );
}
