import { blockerAction, imageBusy, LINUX_GUEST_PROFILE, preflightBlocked, roomKey, type ComputersArea, type PreflightCheck } from "../areas/computers";
import { AreaFailure, Card, Confirmed, Outside, ProgressBar, Row, SourceView, stateWords, useArea, type T } from "./common";

function Blocker({ check, area, t, busy }: { check: PreflightCheck; area: ComputersArea; t: T; busy: boolean }) {
  const action = blockerAction(check);
  return (
    <li data-blocker={check.id}>
      <span>{check.detail}</span>
      {action === "install_service" && <button type="button" disabled={busy} onClick={() => void area.installService()}>{t("computers.install_service")}</button>}
      {action === "download_image" && <button type="button" disabled={busy} onClick={() => void area.downloadImage()}>{t("computers.download_image")}</button>}
      {action === "recheck" && <button type="button" disabled={busy} onClick={() => void area.load()}>{t("computers.recheck")}</button>}
    </li>
  );
}

export function ComputersPage({ area: a, t, onSignIn }: { area: ComputersArea; t: T; onSignIn: () => void }) {
  const area = useArea(a);
  const busy = area.busy !== null;
  // No other agent computer fits: creating one is not offered beside the reason.
  const fit = area.data?.fit.value;
  const noRoom = !!fit && fit.known && !fit.fits;
  return (
    <div data-screen="computers">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="computers" title={t("computers.heading")}>
        <SourceView source={area.data?.vms} t={t} label={t("computers.heading")}>
          {(vms) => (
            <>
              {vms.length === 0 && <p class="muted">{t("computers.none")}</p>}
              <ul class="list attention" aria-label={t("computers.heading")}>
                {vms.map((vm) => (
                  <li data-vm={vm.name}>
                    <span>
                      <strong data-testid="vm-name"><Outside value={vm.agent_display_name ?? vm.agent_name ?? vm.name} /></strong> · <span data-testid="vm-state">{stateWords(vm.vm_state, null, t)}</span>
                      {vm.setup_failure && <> · <Outside value={vm.setup_failure.message} /></>}
                      {vm.orphaned && <> · {t("computers.leftover")}</>}
                    </span>
                    {vm.orphaned && (
                      <Confirmed label={t("computers.remove")} confirm={t("computers.remove_confirm", { name: vm.name })} disabled={busy} t={t}
                        onConfirm={() => void area.remove(vm.name)} />
                    )}
                  </li>
                ))}
              </ul>
            </>
          )}
        </SourceView>
        <SourceView source={area.data?.fit} t={t} label={t("computers.room")}>
          {(fit) => <p data-testid="vm-fit">{t(roomKey(fit))}</p>}
        </SourceView>
        {!noRoom && <button type="button" class="primary" disabled={busy} onClick={() => void area.create()}>{t("computers.create")}</button>}
      </Card>
      <Card id="blockers" title={t("computers.blockers")}>
        <SourceView source={area.data?.preflight} t={t} label={t("computers.blockers")}>
          {(preflight) => {
            const failing = preflight.checks.filter((c) => !c.ok && c.required);
            return !preflightBlocked(preflight) ? (
              <p class="muted">{t("computers.no_blockers")}</p>
            ) : (
              <ul class="attention">
                {failing.map((c) => <Blocker check={c} area={area} t={t} busy={busy} />)}
                {failing.length === 0 && [...preflight.blockers, ...preflight.agentComputerBlockers].map((text) => <li>{text}</li>)}
              </ul>
            );
          }}
        </SourceView>
      </Card>
      <Card id="image" title={t("computers.image")}>
        <SourceView source={area.data?.image} t={t} label={t("computers.image")}>
          {(image) => (
            <>
              <dl class="facts">
                <Row label={t("computers.image_state")} testid="image-state">{stateWords(image.phase, image.detail, t)}</Row>
                {image.installedRelease && <Row label={t("computers.image_release")}>{image.installedRelease}</Row>}
              </dl>
              {image.phase === "error" && image.blocked === "disk_space" && <p data-testid="image-disk">{t("error.free_disk")}</p>}
              {(imageBusy(image) || area.busy === "image") && <ProgressBar progress={area.progress} label={t("computers.image_downloading")} t={t} />}
              <div class="actions">
                {!image.installedRelease && !imageBusy(image) && (
                  <button type="button" class="primary" disabled={busy} onClick={() => void area.downloadImage()}>{t("computers.download_image")}</button>
                )}
                {image.installedRelease && image.updateAvailable && !imageBusy(image) && (
                  <button type="button" disabled={busy} onClick={() => void area.refreshImage()}>{t("computers.refresh_image")}</button>
                )}
                {image.installedRelease && !imageBusy(image) && (
                  <Confirmed label={t("computers.remove_image")} confirm={t("computers.remove_image_confirm")} disabled={busy} t={t}
                    onConfirm={() => void area.removeImage(LINUX_GUEST_PROFILE)} />
                )}
              </div>
            </>
          )}
        </SourceView>
      </Card>
    </div>
  );
}
