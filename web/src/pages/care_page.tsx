import { helpSession, networkWatchView, type CareArea } from "../areas/care";
import { AreaFailure, Card, Confirmed, Row, SourceView, stateWords, useArea, type T } from "./common";

// Whether the system lets window sharing view or use windows, and whether the owner lets agents
// do it: a permission the system gave is not an allowance while the owner's setting is off.
function sharingWords(granted: boolean, ownerAllows: boolean | undefined, t: T): string {
  if (!granted) return t("care.not_allowed");
  return ownerAllows === false ? t("care.allowed_settings_off") : t("care.allowed");
}

export function CarePage({ area: a, t, onSignIn }: { area: CareArea; t: T; onSignIn: () => void }) {
  const area = useArea(a);
  const busy = area.busy !== null;
  return (
    <div data-screen="care">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="care" title={t("care.heading")}>
        <SourceView source={area.data?.controls} t={t} label={t("care.heading")}>
          {() => {
            const care = area.care;
            if (!care) return <p class="muted" data-testid="care-none">{t("care.none")}</p>;
            return (
              <>
                <dl class="facts">
                  <Row label={t("care.ownership")} testid="care-ownership">{stateWords(care.ownership ? `ownership_${care.ownership}` : null, null, t)}</Row>
                </dl>
                <div class="setting">
                  <input id="care-fix" type="checkbox" checked={care.fixHelperOn === true} disabled={busy}
                    onChange={(e) => void area.setFixHelper((e.target as HTMLInputElement).checked)} />
                  <label for="care-fix">{t("care.fix_helper")}</label>
                </div>
                <div class="setting">
                  <input id="care-watch" type="checkbox" checked={care.networkWatchOn === true} disabled={busy}
                    onChange={(e) => void area.setNetworkWatch((e.target as HTMLInputElement).checked)} />
                  <label for="care-watch">{t("care.network_watch")}</label>
                </div>
                {(() => {
                  const watch = networkWatchView(care);
                  if (!watch) return null;
                  return (
                    <div class="notice" role="status" data-testid="care-watch-state" data-state={watch.state}>
                      <span>{t(`care.watch_${watch.state}`, { network: watch.network || t("care.watch_this_network") })}</span>
                      {watch.state === "watching" && watch.internetUp === false && <span> {t("care.watch_internet_down")}</span>}
                      {watch.state === "watching" && watch.routerUp === false && <span> {t("care.watch_router_down")}</span>}
                      {watch.state === "needs_confirm" && (
                        <button type="button" disabled={busy} onClick={() => void area.confirmNetwork()}>{t("care.watch_confirm")}</button>
                      )}
                    </div>
                  );
                })()}
              </>
            );
          }}
        </SourceView>
        <SourceView source={area.data?.activity} t={t} label={t("care.session")}>
          {(activity) => helpSession(activity) ? (
            <div class="notice" role="status" data-testid="help-session">
              <span>{t(helpSession(activity)!.control ? "care.session_control" : "care.session_active", { agent: helpSession(activity)!.agent })}</span>
              <Confirmed label={t("care.session_end")} confirm={t("care.session_end_confirm")} disabled={busy} t={t}
                onConfirm={() => void area.stopHelp()} />
            </div>
          ) : <p class="muted">{t("care.session_none")}</p>}
        </SourceView>
      </Card>
      <Card id="it-helper" title={t("care.helper")}>
        <SourceView source={area.data?.helper} t={t} label={t("care.helper")}>
          {(helper) => (
            <>
              <dl class="facts">
                <Row label={t("care.helper_state")} testid="helper-state">
                  {helper.installed ? t("care.helper_installed", { version: helper.installedVersion ?? "" }) : t("state.not_installed")}
                </Row>
              </dl>
              {!helper.installed && <button type="button" disabled={busy} onClick={() => void area.installHelper()}>{t("care.helper_install")}</button>}
              {helper.installed && (
                <Confirmed label={t("care.helper_remove")} confirm={t("care.helper_remove_confirm")} disabled={busy} t={t}
                  onConfirm={() => void area.uninstallHelper()} />
              )}
            </>
          )}
        </SourceView>
      </Card>
      <Card id="copilot" title={t("care.copilot")}>
        <SourceView source={area.data?.procedure} t={t} label={t("care.copilot")}>
          {(run) => run ? (
            <>
              <p data-testid="copilot-step">{String(run.step ?? run.title ?? run.state ?? "")}</p>
              <div class="actions">
                <button type="button" class="primary" disabled={busy} onClick={() => void area.answerProcedure("approve")}>{t("care.copilot_approve")}</button>
                <button type="button" disabled={busy} onClick={() => void area.answerProcedure("skip")}>{t("care.copilot_skip")}</button>
                <button type="button" disabled={busy} onClick={() => void area.answerProcedure("stop")}>{t("care.copilot_stop")}</button>
              </div>
            </>
          ) : <p class="muted">{t("care.copilot_none")}</p>}
        </SourceView>
      </Card>
      <Card id="sharing" title={t("care.sharing")}>
        <SourceView source={area.data?.sharing} t={t} label={t("care.sharing")}>
          {(sharing) => (
            <>
              <dl class="facts">
                <Row label={t("care.sharing_view")} testid="sharing-view">
                  {sharingWords(sharing.granted, area.data?.controls.value?.remoteViewEnabled, t)}
                </Row>
                <Row label={t("care.sharing_control")} testid="sharing-control">
                  {sharingWords(sharing.inputGranted, area.data?.controls.value?.remoteControlEnabled, t)}
                </Row>
              </dl>
              {sharing.detail && <p>{sharing.detail}</p>}
              <div class="actions">
                {!sharing.granted && <button type="button" disabled={busy || !sharing.helperPresent} onClick={() => void area.requestSharing("permission")}>{t("care.sharing_allow_view")}</button>}
                {!sharing.inputGranted && <button type="button" disabled={busy || !sharing.helperPresent} onClick={() => void area.requestSharing("input_permission")}>{t("care.sharing_allow_control")}</button>}
              </div>
            </>
          )}
        </SourceView>
      </Card>
    </div>
  );
}
