import { useState } from "preact/hooks";
import { voiceInstalling, type PacksArea } from "../areas/voice";
import { AreaFailure, Card, Confirmed, Outside, ProgressBar, Row, SourceView, stateWords, useArea, type T } from "./common";

export function PacksPage({ area: a, t, onSignIn }: { area: PacksArea; t: T; onSignIn: () => void }) {
  const area = useArea(a);
  const busy = area.busy !== null;
  const [automatic, setAutomatic] = useState(true);
  const voice = area.voice;
  const installing = area.busy === "install_voice" || voiceInstalling(voice);
  return (
    <div data-screen="packs">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="packs" title={t("packs.heading")}>
        <SourceView source={area.data?.status} t={t} label={t("packs.heading")}>
          {() => (
            <>
              <dl class="facts">
                {area.packs.map((p) => (
                  <Row label={p.name}>{stateWords(p.state, p.detail, t)}{p.release ? <> · <Outside value={p.release} /></> : ""}</Row>
                ))}
              </dl>
              {area.packs.length === 0 && <p class="muted">{t("packs.none")}</p>}
              {area.packs.some((p) => p.state === "failed") && (
                <button type="button" disabled={busy} onClick={() => void area.retryPacks()}>{t("action.retry")}</button>
              )}
            </>
          )}
        </SourceView>
      </Card>
      <Card id="voice" title={t("voice.heading")}>
        <SourceView source={area.data?.status} t={t} label={t("voice.heading")}>
          {() =>
            !voice ? (
              <p class="unreachable">{t("area.unreachable", { what: t("voice.heading") })}</p>
            ) : (
              <>
                <dl class="facts">
                  <Row label={t("voice.state")} testid="voice-state">{stateWords(voice.state, voice.detail, t)}</Row>
                  {voice.release && <Row label={t("voice.release")}>{voice.release}</Row>}
                </dl>
                {installing && (
                  <>
                    <ProgressBar t={t} label={t("voice.downloading")}
                      progress={typeof voice.downloadPercent === "number" ? { done: 0, total: null, percent: voice.downloadPercent } : null} />
                    <button type="button" onClick={() => void area.cancelVoice()}>{t("voice.cancel")}</button>
                  </>
                )}
                {!installing && !voice.installed && voice.supported !== false && (
                  <>
                    <div class="setting">
                      <input id="voice-auto" type="checkbox" checked={automatic}
                        onChange={(e) => setAutomatic((e.target as HTMLInputElement).checked)} />
                      <label for="voice-auto">{t("voice.automatic")}</label>
                    </div>
                    <button type="button" class="primary" disabled={busy} onClick={() => void area.installVoice(automatic)}>
                      {t("voice.install")}
                    </button>
                  </>
                )}
                {!installing && voice.installed && (
                  <>
                    <div class="setting">
                      <input id="voice-auto" type="checkbox" checked={voice.updateAutomatically === true} disabled={busy}
                        onChange={(e) => void area.setVoiceUpdates((e.target as HTMLInputElement).checked)} />
                      <label for="voice-auto">{t("voice.automatic")}</label>
                    </div>
                    <Confirmed label={t("voice.remove")} confirm={t("voice.remove_confirm")} disabled={busy} t={t}
                      onConfirm={() => void area.removeVoice()} />
                  </>
                )}
              </>
            )
          }
        </SourceView>
      </Card>
    </div>
  );
}
