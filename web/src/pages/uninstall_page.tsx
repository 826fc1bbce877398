import { useState } from "preact/hooks";
import { phraseMatches, type UninstallArea } from "../areas/uninstall";
import { splitHostText } from "../errors";
import { AreaFailure, Card, HostDetail, Outside, SourceView, stateWords, useArea, type T } from "./common";

export function UninstallPage({ area: a, t, onSignIn }: { area: UninstallArea; t: T; onSignIn: () => void }) {
  const area = useArea(a);
  const busy = area.busy !== null;
  const [typed, setTyped] = useState("");
  const [resetPrivacy, setResetPrivacy] = useState(false);
  const [deleteUnsaved, setDeleteUnsaved] = useState(false);
  const stage = area.stage;
  return (
    <div data-screen="uninstall">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="uninstall" title={t("uninstall.heading")}>
        {stage || area.started ? (
          <div data-testid="uninstall-progress">
            {area.started && !stage && <p role="status">{area.started.detail}</p>}
            <ol class="stages" aria-live="polite">
              {area.stages.map((s) => {
                const { said, detail } = splitHostText(s.detail);
                return <li data-stage={s.stage}>{stateWords(`stage_${s.stage}`, said, t)}<HostDetail detail={detail} /></li>;
              })}
            </ol>
            {stage?.stage === "waiting_for_admin" && (
              <button type="button" disabled={busy} onClick={() => void area.stopWaiting()}>{t("uninstall.stop_waiting")}</button>
            )}
            {area.finished && (
              <p data-testid="uninstall-end" data-end={stage!.stage}>
                {stage!.stage === "removed" ? t("uninstall.removed") : t("uninstall.stopped")}
              </p>
            )}
            {stage?.stage === "removed" && (
              <button type="button" class="primary" onClick={() => void area.quit()}>{t("uninstall.quit")}</button>
            )}
          </div>
        ) : (
          <SourceView source={area.data?.preview} t={t} label={t("uninstall.heading")}>
            {(preview) => (
              <>
                <p data-testid="uninstall-detail">{preview.detail}</p>
                <h3>{t("uninstall.targets")}</h3>
                <ul class="list" dir="ltr">
                  {[...preview.removalTargets, ...preview.systemRemovalTargets].map((x) => <li><Outside value={x} /></li>)}
                </ul>
                {preview.ready && (
                  <>
                    <label for="uninstall-phrase">{t("uninstall.type_phrase", { phrase: preview.confirmationPhrase })}</label>
                    <input id="uninstall-phrase" type="text" autocomplete="off" dir="ltr" value={typed}
                      onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
                    <div class="setting">
                      <input id="uninstall-privacy" type="checkbox" checked={resetPrivacy}
                        onChange={(e) => setResetPrivacy((e.target as HTMLInputElement).checked)} />
                      <label for="uninstall-privacy">{t("uninstall.reset_privacy")}</label>
                    </div>
                    {preview.unsavedConfirmationRequired && (
                      <div class="setting">
                        <input id="uninstall-unsaved" type="checkbox" checked={deleteUnsaved}
                          onChange={(e) => setDeleteUnsaved((e.target as HTMLInputElement).checked)} />
                        <label for="uninstall-unsaved">{t("uninstall.unsaved", { count: preview.unsavedComputerCount })}</label>
                      </div>
                    )}
                    <button type="button" class="danger" data-testid="uninstall-start"
                      disabled={busy || !phraseMatches(typed, preview.confirmationPhrase) || (preview.unsavedConfirmationRequired && !deleteUnsaved)}
                      onClick={() => void area.start(typed, resetPrivacy, deleteUnsaved)}>
                      {t("uninstall.start")}
                    </button>
                  </>
                )}
              </>
            )}
          </SourceView>
        )}
      </Card>
    </div>
  );
}
