import { hostAgentName, hostAgentState, type AgentsArea } from "../areas/agents";
import { AreaFailure, bytesText, Card, Confirmed, Outside, Row, SourceView, stateWords, useArea, type T } from "./common";

export function AgentsPage({ area: a, t, onSignIn }: { area: AgentsArea; t: T; onSignIn: () => void }) {
  const area = useArea(a);
  const busy = area.busy !== null;
  return (
    <div data-screen="agents">
      <AreaFailure area={area} t={t} onSignIn={onSignIn} />
      <Card id="host-agent" title={t("agents.heading")}>
        <SourceView source={area.data?.agent} t={t} label={t("agents.heading")}>
          {(agent) => {
            const name = hostAgentName(agent);
            const state = hostAgentState(agent);
            return (
              <>
                <dl class="facts">
                  <Row label={t("agents.name")} testid="host-agent-name">{name ?? t("agents.no_agent")}</Row>
                  <Row label={t("agents.state")} testid="host-agent-state">{stateWords(state, null, t)}</Row>
                </dl>
                {area.ensured && (
                  <p role="status" data-testid="host-agent-ensured" data-state={area.ensured.state}>
                    {t(`agents.ensured.${area.ensured.state}`, {
                      agent: area.ensured.agent ?? name ?? "",
                      computer: area.ensured.computer,
                    })}
                  </p>
                )}
                {area.busy === "ensure" || area.busy === "wake" ? <p class="muted" role="status">{t("progress.working")}</p> : null}
                <div class="actions">
                  {!name && <button type="button" class="primary" disabled={busy} onClick={() => void area.ensure()}>{t("agents.ensure")}</button>}
                  {name && state === "parked" && <button type="button" class="primary" disabled={busy} onClick={() => void area.wake()}>{t("agents.wake")}</button>}
                  {name && state !== "parked" && (
                    <Confirmed label={t("agents.park")} confirm={t("agents.park_confirm")} disabled={busy} t={t} onConfirm={() => void area.park()} />
                  )}
                  {name && state === "failed" && <button type="button" disabled={busy} onClick={() => void area.retry()}>{t("action.retry")}</button>}
                  <button type="button" disabled={busy} onClick={() => void area.hire()}>{t("agents.hire")}</button>
                </div>
                {name && (
                  <div class="local-ai">
                    <h3>{t("agents.local_ai")}</h3>
                    {area.localAi === undefined && (
                      <button type="button" disabled={busy} onClick={() => void area.findLocalAi()}>{t("agents.local_ai_find")}</button>
                    )}
                    {area.localAi === null && <p class="muted">{t("agents.local_ai_none")}</p>}
                    {area.localAi && (
                      <>
                        <p>{String(area.localAi.name)} — {String(area.localAi.description ?? "")}</p>
                        <button type="button" disabled={busy}
                          onClick={() => void area.setUpLocalAi(String(area.localAi!.catalog_model_id))}>
                          {t("agents.local_ai_set_up")}
                        </button>
                        {area.busy === "set_up_local_ai" && <p role="status">{t("progress.working")}</p>}
                      </>
                    )}
                  </div>
                )}
              </>
            );
          }}
        </SourceView>
      </Card>
      <Card id="room" title={t("agents.room")}>
        <SourceView source={area.data?.room} t={t} label={t("agents.room")}>
          {(room) => room ? (
            <dl class="facts">
              <Row label={t("agents.room_free")} testid="room-free">{t("agents.room_value", { free: room.free, capacity: room.capacity })}</Row>
              {room.memoryShort && <Row label={t("agents.room_memory")}>{t("agents.room_memory_short")}</Row>}
            </dl>
          ) : <p class="muted">{t("agents.room_unknown")}</p>}
        </SourceView>
        <SourceView source={area.data?.availability} t={t} label={t("agents.availability")}>
          {(list) => list.length === 0 ? <p class="muted">{t("agents.availability_none")}</p> : (
            <ul class="list" aria-label={t("agents.availability")}>
              {list.map((item) => <li><Outside value={item.name} />: {stateWords(item.state, null, t)}</li>)}
            </ul>
          )}
        </SourceView>
      </Card>
      <Card id="storage" title={t("agents.storage")}>
        <SourceView source={area.data?.storage} t={t} label={t("agents.storage")}>
          {(storage) => storage.supported ? (
            <dl class="facts">
              <Row label={t("agents.storage_used")}>{bytesText(storage.totalBytes, t)}</Row>
              <Row label={t("agents.storage_free")}>{bytesText(storage.freeBytes, t)}</Row>
              {storage.items.map((item) => <Row label={item.name ?? item.group}>{bytesText(item.bytes, t)}</Row>)}
            </dl>
          ) : <p class="muted" data-testid="storage-unsupported">{t("agents.storage_unsupported")}</p>}
        </SourceView>
      </Card>
    </div>
  );
}
