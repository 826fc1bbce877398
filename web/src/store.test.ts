import { describe, expect, it } from "vitest";
import { applyControlRules, proposeControls } from "./controls";
import { readHostFailure } from "./errors";
import { FakeBridge } from "./fake_bridge";
import { defaultControls, enrolledStatus, signedOutStatus } from "./fixtures";
import { LANGUAGES, matchLanguage } from "./i18n";
import { HostStore } from "./store";

function hostWith(extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
  let status = signedOutStatus();
  let controls = defaultControls();
  const bridge = new FakeBridge({
    "plugin:app|version": () => "0.2.557",
    host_status: () => status,
    host_controls: () => controls,
    login_item_status: () => ({ supported: true, enabled: false, iconPlace: "taskbar" }),
    take_connect_goal: () => null,
    set_native_copy: () => null,
    coordinator_sign_in: () => (status = enrolledStatus()),
    sign_out: () => (status = signedOutStatus()),
    update_host_controls: (args) => (controls = args.controls as typeof controls),
    ...extra,
  });
  return { bridge, setStatus: (s: typeof status) => (status = s), setControls: (c: typeof controls) => (controls = c) };
}

describe("host store", () => {
  it("starts signed out, signs in and shows the enrolled status", async () => {
    const { bridge } = hostWith();
    const store = new HostStore(bridge);
    await store.start(0);
    expect(store.state.status?.signedIn).toBe(false);
    expect(store.state.version).toBe("0.2.557");
    await store.signIn("email");
    expect(bridge.calls.find((c) => c.command === "coordinator_sign_in")?.args).toEqual({ provider: "email" });
    expect(store.state.status?.enrollment).toBe("mine");
    expect(store.state.busy).toBeNull();
    await store.signOut();
    expect(store.state.status?.signedIn).toBe(false);
    store.stop();
  });

  // The page subscribes in an effect that can run after the first answers came (a hidden window
  // draws late): what it missed must reach it, or it stays on an empty page.
  it("gives a late subscriber the store's and every area's current state at once", async () => {
    const { bridge } = hostWith();
    const store = new HostStore(bridge);
    await store.start(0);
    const seen: (typeof store.state)[] = [];
    const off = store.subscribe((state) => seen.push(state));
    expect(seen).toHaveLength(1);
    expect(seen[0].version).toBe("0.2.557");
    expect(seen[0].messages).not.toBeNull();
    off();
    for (const [name, area] of Object.entries(store.areas)) {
      let calls = 0;
      const offArea = area.subscribe(() => (calls += 1));
      expect({ name, calls }).toEqual({ name, calls: 1 });
      offArea();
    }
    store.stop();
  });

  it("redraws on host events and joins overlapping polls", async () => {
    const { bridge, setStatus } = hostWith();
    const store = new HostStore(bridge);
    await store.start(0);
    const before = bridge.count("host_status");
    await Promise.all([store.refresh(), store.refresh()]);
    expect(bridge.count("host_status")).toBe(before + 1);
    setStatus(enrolledStatus());
    bridge.emit("runtime-pack://changed", []);
    await store.refresh();
    expect(store.state.status?.signedIn).toBe(true);
    bridge.handlers.take_connect_goal = () => "remote_access";
    bridge.emit("host://connect-goal", null);
    await new Promise((r) => setTimeout(r, 0));
    expect(store.state.goal).toBe("remote_access");
    store.stop();
  });

  it("reads tagged failures and keeps the tag out of the shown text", async () => {
    const { bridge } = hostWith({
      coordinator_sign_in: () => {
        throw "sign-in code exchange returned 401 [host_error:signed_out:401]";
      },
    });
    const store = new HostStore(bridge);
    await store.start(0);
    await store.signIn("google");
    expect(store.state.failure).toEqual({
      message: "sign-in code exchange returned 401", detail: null, code: "signed_out", status: 401, next: "sign_in",
    });
    expect(store.state.busy).toBeNull();
  });

  it("refuses a change to a locked setting without asking the host", async () => {
    const { bridge, setControls } = hostWith();
    setControls(defaultControls({ managed: true, lockedKeys: ["localTrainingEnabled"] }));
    const store = new HostStore(bridge);
    await store.start(0);
    await store.changeControls({ localTrainingEnabled: false });
    expect(store.state.lockedRefusal).toBe("localTrainingEnabled");
    expect(bridge.count("update_host_controls")).toBe(0);
    await store.changeControls({ slotCapacity: 1 });
    const sent = bridge.calls.find((c) => c.command === "update_host_controls")!.args;
    expect((sent.controls as { slotCapacity: number }).slotCapacity).toBe(1);
    expect((sent.expectedControls as { slotCapacity: number }).slotCapacity).toBe(2);
    expect(store.state.controls?.slotCapacity).toBe(1);
  });

  it("tells the host the chosen language with the tray texts", async () => {
    const saved = new Map<string, string>();
    const { bridge } = hostWith();
    const store = new HostStore(bridge, { get: (k) => saved.get(k) ?? null, set: (k, v) => void saved.set(k, v) });
    await store.start(0);
    await store.setLanguage("he");
    const last = bridge.calls.filter((c) => c.command === "set_native_copy").pop()!.args;
    expect(last.language).toBe("he");
    expect((last.labels as Record<string, string>)["tray.quit"]).toBe("צא מ-Quelby Host");
    expect(Object.keys(last.labels as object)).toHaveLength(12);
    expect(saved.get("quelby-language")).toBe("he");
    expect(store.state.messages?.["app.title"]).toBe("Quelby Host");
    expect(store.state.messages?.["status.agents"]).toBe("סוכנים מתארחים");
  });
});

describe("a language switch", () => {
  it("shows the host's error when it could not store the choice", async () => {
    let refuse = false;
    const { bridge } = hostWith({
      set_native_copy: () => (refuse ? Promise.reject("The request could not be performed because of an I/O device error. [host_error:disk_full]") : null),
    });
    const store = new HostStore(bridge);
    await store.start(0);
    refuse = true;
    await store.setLanguage("he");
    expect(store.state.language).toBe("he");
    expect(store.state.failure?.message).toBe("The request could not be performed because of an I/O device error.");
    expect(store.state.failure?.next).toBe("free_disk");
    refuse = false;
    await store.setLanguage("de");
    expect(store.state.failure).toBeNull();
    store.stop();
  });

  it("leaves no refusal the host wrote in the earlier language, in the areas or the store", async () => {
    const { bridge } = hostWith({
      install_voice: () => Promise.reject("Sprache kann nur auf dem Computer installiert werden, der Ihren Arbeitsbereich bereithält. [host_error:voice_unavailable]"),
      enroll_host: () => Promise.reject("Der Datenträger ist voll. [host_error:disk_full]"),
    });
    const store = new HostStore(bridge);
    await store.start(0);
    await store.setLanguage("de");
    const packs = store.areas.packs;
    const off = packs.subscribe(() => undefined);
    await packs.open();
    await packs.installVoice(false);
    await store.enroll();
    store.areas.updates.lastResult = "Ihre Agenten waren jede Nacht beschäftigt.";
    expect(packs.failure?.code).toBe("voice_unavailable");
    expect(store.state.failure?.code).toBe("disk_full");
    const reads = bridge.count("host_status");
    await store.setLanguage("en");
    expect(packs.failure).toBeNull();
    expect(store.state.failure).toBeNull();
    expect(store.areas.updates.lastResult).toBeNull();
    // The shown area and the status are asked for again, now in English.
    await new Promise((r) => setTimeout(r, 0));
    expect(bridge.count("host_status")).toBeGreaterThanOrEqual(reads + 2);
    off();
    packs.close();
    store.stop();
  });
});

describe("control rules", () => {
  it.each([
    [{ hostAgentEnabled: true, remoteViewEnabled: false, remoteControlEnabled: true }, { remoteControlEnabled: false }],
    [{ hostAgentEnabled: false, remoteViewEnabled: true, oversightEnabled: true, apprenticeMode: "always" }, { remoteViewEnabled: false, oversightEnabled: false, apprenticeMode: "off" }],
    [{ hostAgentEnabled: true, hostAgentAccess: "coding", remoteViewEnabled: true }, { remoteViewEnabled: false }],
    [{ slotCapacity: 9 }, { slotCapacity: 2 }],
    [{ slotCapacity: 9, hostProfile: "dedicated", takeTurns: { enabled: true } }, { slotCapacity: 9 }],
    [{ slotCapacity: 2, managed: true, managedSlotCapacity: 1 }, { slotCapacity: 1 }],
  ])("applies %j", (change, expected) => {
    expect(applyControlRules(defaultControls(change))).toMatchObject(expected);
  });

  it("never proposes the members the host reports", () => {
    const current = defaultControls({ managed: true, lockedKeys: ["oversightEnabled"] });
    const result = proposeControls(current, { managed: false, lockedKeys: [], slotCapacity: 1 });
    expect(result.ok && result.controls.managed).toBe(true);
    expect(result.ok && result.controls.lockedKeys).toEqual(["oversightEnabled"]);
  });
});

describe("failures and languages", () => {
  it.each([
    ["No space left [host_error:disk_full]", "No space left", "free_disk"],
    ["could not reach the coordinator [host_error:network]", "could not reach the coordinator", "retry"],
    ["answered 503 [host_error:server_error:503]", "answered 503", "retry"],
    ["plain text without a tag", "plain text without a tag", "none"],
    ["Removal in progress [host_error:removing]", "Removal in progress", "none"],
  ])("%s", (text, message, next) => {
    const failure = readHostFailure(text);
    expect(failure.message).toBe(message);
    expect(failure.next).toBe(next);
    expect(failure.detail).toBeNull();
  });

  // What the host adds for a report after its marker stands apart, and the tag before it still
  // picks the next step; the marker is never part of what is shown.
  it.each([
    ["Host not found. [host_error:server_refused:401] [host_diagnostics] host detail returned 401: {}",
      "Host not found.", "host detail returned 401: {}", "sign_in"],
    ["This window closes in 20 seconds. [host_diagnostics] the scheduled task T is still there: ERROR: Access is denied.",
      "This window closes in 20 seconds.", "the scheduled task T is still there: ERROR: Access is denied.", "none"],
    ["the copy is kept [host_diagnostics]  ", "the copy is kept", null, "none"],
  ])("%s", (text, message, detail, next) => {
    const failure = readHostFailure(text);
    expect(failure.message).toBe(message);
    expect(failure.detail).toBe(detail);
    expect(failure.next).toBe(next);
    expect(failure.message).not.toContain("[host_");
  });

  it.each([
    ["pt", "pt-BR"], ["de-AT", "de"], ["iw", "he"], ["HE", "he"], ["xx", null], [null, null],
  ])("matches %s", (tag, expected) => {
    expect(matchLanguage(tag)).toBe(expected);
  });
});

describe("message bundles", () => {
  it.each(LANGUAGES.filter((l) => l !== "en"))("%s has every interface text", async (language) => {
    const english = (await import("./messages/en")).default;
    const own = (await import(`./messages/${language}.ts`)).default as Record<string, string>;
    const missing = Object.keys(english).filter(
      (key) => !(key in own) && !["app.title", "state.none", "status.cell"].includes(key),
    );
    expect(missing).toEqual([]);
    // The company's reasons come from the host's catalog in the same language.
    expect(own["native.managed.remote_view_off"]).toBeTruthy();
  });
});

describe("polling", () => {
  it("shows a failed poll until the next one succeeds, and keeps an action's failure", async () => {
    let down = true;
    const { bridge } = hostWith({
      host_status: () => {
        if (down) throw "host daemon unreachable [host_error:service_unreachable]";
        return signedOutStatus();
      },
      enroll_host: () => {
        throw "No space left on device [host_error:disk_full]";
      },
    });
    const store = new HostStore(bridge);
    await store.start(0);
    expect(store.state.failure?.next).toBe("retry");
    down = false;
    await store.refresh();
    expect(store.state.failure).toBeNull();
    await store.enroll();
    expect(store.state.failure?.next).toBe("free_disk");
    await store.refresh();
    expect(store.state.failure?.code).toBe("disk_full");
  });
});
