import type { UpdatesArea } from "../areas/updates";
import { AreaFailure, Card, dateText, ProgressBar, Row, SourceView, useArea, type T } from "./common";

function clock(seconds: number): string {
  return dateText(seconds);
}

export function UpdatesPage({ area: a, t, onSignIn, version }: { area: UpdatesArea; t: T; onSignIn: () => void; version: string | null }) {
  const area = useArea(a);
  const busy = area.busy !== null;
  const check = area.check;
  const offered = check?.available ? check.latestVersion : null;
  return (
    <div data-screen="updates">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="updates" title={t("updates.heading")}>
        <dl class="facts">
          <Row label={t("updates.installed")} testid="update-installed">{check?.currentVersion ?? version ?? t("state.none")}</Row>
          <Row label={t("updates.offered")} testid="update-offered">
            {area.busy === "check" ? t("updates.checking") : offered ?? (check ? t("state.up_to_date") : t("state.none"))}
          </Row>
        </dl>
        {check?.notes && <p class="notes">{check.notes}</p>}
        {area.lastResult && <p data-testid="update-last-result">{t("updates.last_result", { text: area.lastResult })}</p>}
        {area.busy === "install" && (
          <>
            {area.waitingFor !== null ? (
              <p role="status">{area.waitingFor ? t("updates.waiting_for", { agent: area.waitingFor }) : t("updates.waiting")}</p>
            ) : (
              <ProgressBar progress={area.progress} label={t("updates.downloading")} t={t} />
            )}
            {area.waitingFor !== null && (
              <button type="button" onClick={() => void area.cancelWaiting()}>{t("action.cancel")}</button>
            )}
          </>
        )}
        {area.restartDue && <p role="status" data-testid="restart-due">{t("updates.restart_due")}</p>}
        <div class="actions">
          <button type="button" disabled={busy} onClick={() => void area.checkNow()}>{t("updates.check_now")}</button>
          {offered && (
            <button type="button" class="primary" disabled={busy} onClick={() => void area.installNow()}>
              {t("updates.install_now", { version: offered })}
            </button>
          )}
        </div>
      </Card>
      <Card id="update-schedule" title={t("updates.schedule_heading")}>
        <SourceView source={area.data?.schedule} t={t} label={t("updates.schedule_heading")}>
          {(schedule) =>
            schedule ? (
              <>
                <p data-testid="update-booked">{t("updates.booked", {
                  version: schedule.version, start: schedule.windowStart, end: schedule.windowEnd, date: clock(schedule.installAt),
                })}</p>
                {schedule.busy && <p>{schedule.busy}</p>}
                {schedule.moved && <p data-testid="update-moved">{schedule.moved}</p>}
                {schedule.heldUp && <p data-testid="update-held-up">{schedule.heldUp}</p>}
                <button type="button" disabled={busy} onClick={() => void area.cancelBooking()}>{t("updates.cancel_booking")}</button>
              </>
            ) : (
              <>
                <p class="muted">{t("updates.nothing_booked")}</p>
                {offered && area.data?.tonightAvailable && (
                  <button type="button" disabled={busy} onClick={() => void area.bookTonight(offered)}>
                    {t("updates.book_tonight")}
                  </button>
                )}
              </>
            )
          }
        </SourceView>
        <SourceView source={area.data?.auto} t={t} label={t("updates.automatic")}>
          {(auto) => (
            <div class="setting">
              <input id="auto-update" type="checkbox" checked={auto.enabled} disabled={busy || !auto.supported}
                onChange={(e) => void area.setAutomatic((e.target as HTMLInputElement).checked)} />
              <label for="auto-update">{t("updates.automatic")}</label>
            </div>
          )}
        </SourceView>
      </Card>
    </div>
  );
}
