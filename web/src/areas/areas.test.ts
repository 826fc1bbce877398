import { describe, expect, it } from "vitest";
import { FakeBridge } from "../fake_bridge";
import { enrolledStatus } from "../fixtures";
import { progressPercent } from "./area";
import { AgentsArea } from "./agents";
import { backupStatus, hostingStatus, imageProgress, uninstallPreview, vm } from "./area_fixtures";
import { CareArea, helpSession, networkWatchView } from "./care";
import { backupSize, CellArea, discardOffered, replaceOffered } from "./cell";
import { blockerAction, ComputersArea } from "./computers";
import { DiagnosticsArea, REPORT_REASON, REPORT_STEP } from "./diagnostics";
import { UninstallArea } from "./uninstall";
import { UpdatesArea } from "./updates";
import { PacksArea } from "./voice";

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

// A promise the test settles by hand, to hold a long action open.
function held<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => ((resolve = a), (reject = b)));
  return { promise, resolve, reject };
}

// Waits for what the area does on its own timers, bounded generously: a loaded machine runs them late.
async function until(check: () => boolean, ms = 60_000) {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error("condition not reached");
    await tick(5);
  }
}

describe("progress", () => {
  it("turns the host's counts into a bounded percentage, or none", () => {
    const cases: Array<[Parameters<typeof progressPercent>[0], number | null]> = [
      [null, null], [{ done: 5, total: null }, null], [{ done: 5, total: 0 }, null], [{ done: 1, total: 3 }, 33],
      [{ done: 9, total: 3 }, 100], [{ done: Number("x"), total: 3 }, null], [{ done: 0, total: null, percent: 140 }, 100],
      [{ done: 0, total: null, percent: -3 }, 0],
    ];
    for (const [progress, want] of cases) expect(progressPercent(progress)).toBe(want);
  });
});

describe("updates", () => {
  function updates(extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
    let schedule: unknown = null;
    const bridge = new FakeBridge({
      auto_update_status: () => ({ enabled: false, supported: true, perAccount: true }),
      scheduled_update: () => schedule,
      update_tonight_available: () => true,
      check_for_update: () => ({ available: true, currentVersion: "0.2.557", latestVersion: "0.2.600", notes: "Faster start", macosRequired: null }),
      schedule_update_tonight: (a) => (schedule = { version: a.version, scheduledAt: 1, installAt: 2, windowEndAt: 3, windowStart: "02:00", windowEnd: "05:00", tz: null, retryAt: 0 }),
      cancel_scheduled_update: () => ((schedule = null), null),
      set_auto_update: (a) => ({ enabled: a.enabled, supported: true, perAccount: true }),
      ...extra,
    });
    return { bridge, area: new UpdatesArea(bridge, 0) };
  }

  it("reads what is installed and offered, books tonight and cancels the booking", async () => {
    const { bridge, area } = updates();
    await area.open();
    expect(area.check?.latestVersion).toBe("0.2.600");
    expect(area.data?.auto.value?.enabled).toBe(false);
    expect(area.data?.tonightAvailable).toBe(true);
    await area.bookTonight("0.2.600");
    expect(bridge.calls[bridge.calls.length - 4]?.args).toEqual({ version: "0.2.600" });
    expect(area.data?.schedule.value?.version).toBe("0.2.600");
    await area.cancelBooking();
    expect(area.data?.schedule.value).toBeNull();
    await area.setAutomatic(true);
    expect(bridge.calls.find((c) => c.command === "set_auto_update")?.args).toEqual({ enabled: true });
  });

  it("draws download progress and stages while installing, then says a restart is due", async () => {
    const install = held();
    const { bridge, area } = updates({ install_update: () => install.promise });
    await area.open();
    const running = area.installNow();
    // Payloads of the wrong form are read as empty, never thrown on.
    for (const event of ["update://progress", "update://stage", "update://waiting"]) bridge.emit(event, null);
    bridge.emit("update://waiting", { agent: "ada" });
    expect(area.waitingFor).toBe("ada");
    bridge.emit("update://progress", { downloaded: 50, total: 200 });
    expect(area.waitingFor).toBeNull();
    expect(progressPercent(area.progress)).toBe(25);
    bridge.emit("update://stage", { stage: "verify", downloaded: 200, total: 200 });
    expect(area.progress?.stage).toBe("verify");
    expect(area.busy).toBe("install");
    install.resolve(null);
    await running;
    expect(area.restartDue).toBe(true);
    expect(area.progress).toBeNull();
  });

  it("a cancelled install shows the host's text without its tag, and a given-up booking its reason", async () => {
    const { bridge, area } = updates({
      install_update: () => Promise.reject("The update was cancelled. [host_error:update_cancelled]"),
    });
    await area.open();
    await area.installNow();
    expect(area.failure?.message).toBe("The update was cancelled.");
    expect(area.failure?.code).toBe("update_cancelled");
    expect(area.restartDue).toBe(false);
    bridge.emit("update://scheduled-failed", "Your Agents were busy every night this week.");
    expect(area.lastResult).toBe("Your Agents were busy every night this week.");
  });

  it("an unreachable source is reported, not filled in", async () => {
    const { area } = updates({ auto_update_status: () => Promise.reject("update settings unreadable") });
    await area.open();
    expect(area.data?.auto.value).toBeNull();
    expect(area.data?.auto.failure?.message).toBe("update settings unreadable");
  });
});

describe("cell hosting and backups", () => {
  it("has no backup size to draw until a backup exists, also when the host writes it as null", async () => {
    let backup = backupStatus();
    const bridge = new FakeBridge({ cell_hosting_status: () => hostingStatus(), cell_backup_status: () => backup });
    const area = new CellArea(bridge, 5);
    await area.open();
    expect(backupSize(area.data?.backup.value ?? null)).toBeNull();
    expect(backupSize(null)).toBeNull();
    backup = backupStatus({ configured: true, state: "verified", backupId: "b1", sizeBytes: 0, verifiedAt: 5 });
    await area.load();
    expect(backupSize(area.data?.backup.value ?? null)).toBe(0);
    area.close();
  });

  it("follows the election's phases while it runs, then shows the result", async () => {
    let hosting = hostingStatus();
    const election = held();
    const bridge = new FakeBridge({
      cell_hosting_status: () => hosting,
      cell_backup_status: () => backupStatus(),
      cell_hosting_start: () => election.promise,
    });
    const area = new CellArea(bridge, 5);
    await area.open();
    const running = area.startHosting();
    hosting = hostingStatus({ configured: true, phase: "electing", detail: "Choosing this computer" });
    await until(() => area.data?.hosting.value?.phase === "electing");
    hosting = hostingStatus({ configured: true, phase: "transferring", detail: "Moving your workspace" });
    await until(() => area.data?.hosting.value?.phase === "transferring");
    hosting = hostingStatus({ configured: true, phase: "active", ready: true, detail: "Hosted here" });
    election.resolve(hosting);
    await running;
    expect(area.data?.hosting.value?.phase).toBe("active");
    expect(area.busy).toBeNull();
    area.close();
  });

  it("shows the recovery code once and forgets it when confirmed or when the area is left", async () => {
    const code = "QUELBY1-abcdefghijklmnopqrstuvwxyz0123456789ABCDEFG";
    const bridge = new FakeBridge({
      cell_hosting_status: () => hostingStatus({ configured: true, phase: "active" }),
      cell_backup_status: () => backupStatus(),
      cell_backup_recovery_code: () => code,
    });
    const area = new CellArea(bridge, 0);
    await area.open();
    await area.showRecoveryCode();
    expect(area.recoveryCode).toBe(code);
    for (const wrong of ["", "DEFG", "XXXXXX"]) expect(area.confirmRecoveryCode(wrong)).toBe(false);
    expect(area.recoveryCode).toBe(code);
    expect(area.confirmRecoveryCode(" BCDEFG ")).toBe(true);
    expect(area.recoveryCode).toBeNull();
    await area.showRecoveryCode();
    area.close();
    expect(area.recoveryCode).toBeNull();
  });

  it("a backup is followed until it is verified, also after the area is reopened", async () => {
    let backup = backupStatus();
    const bridge = new FakeBridge({
      cell_hosting_status: () => hostingStatus({ configured: true, phase: "active" }),
      cell_backup_status: () => backup,
      cell_backup_create_hosted: () => (backup = backupStatus({ configured: true, state: "uploading", detail: "Uploading" })),
      cell_backup_list_hosted: () => [{ backupId: "b1", cellId: "c1", generation: 3, state: "verified", sizeBytes: 10, ciphertextDigest: "sha256:00", createdAt: 1 }],
    });
    const area = new CellArea(bridge, 5);
    await area.open();
    await area.createBackup();
    expect(area.data?.backup.value?.state).toBe("uploading");
    area.close();
    const again = new CellArea(bridge, 5);
    await again.open();
    const reads = bridge.count("cell_backup_status");
    await until(() => bridge.count("cell_backup_status") > reads + 1);
    backup = backupStatus({ configured: true, state: "verified", backupId: "b2", detail: "Backed up" });
    await until(() => again.data?.backup.value?.state === "verified");
    const settled = bridge.count("cell_backup_status");
    await tick(30);
    expect(bridge.count("cell_backup_status")).toBe(settled);
    await again.listBackups();
    expect(again.backups?.[0].backupId).toBe("b1");
    again.close();
  });

  it("a restore over the workspace here is asked for in so many words", async () => {
    const bridge = new FakeBridge({
      cell_hosting_status: () => hostingStatus({ configured: true, phase: "recovery_hold" }),
      cell_backup_status: () => backupStatus(),
      cell_backup_restore_hosted: () => hostingStatus({ configured: true, phase: "recovery_hold" }),
    });
    const area = new CellArea(bridge, 0);
    await area.open();
    expect(replaceOffered(area.data?.hosting.value ?? null)).toBe(true);
    await area.restore("b1", "QUELBY1-x", true);
    expect(bridge.calls.find((c) => c.command === "cell_backup_restore_hosted")?.args).toEqual({
      backupId: "b1", recoveryCode: "QUELBY1-x", replaceServedCell: true,
    });
    for (const phase of ["not_configured", "managed"]) expect(replaceOffered(hostingStatus({ phase }))).toBe(false);
    expect(replaceOffered(null)).toBe(false);
    area.close();
  });

  it("a restore that has not reached its hold can be discarded, and only that", async () => {
    const bridge = new FakeBridge({
      cell_hosting_status: () => hostingStatus({ configured: true, phase: "backup_restored" }),
      cell_backup_status: () => backupStatus(),
      cell_backup_restore_discard: () => hostingStatus({ configured: true, phase: "recovery_hold" }),
    });
    const area = new CellArea(bridge, 0);
    await area.open();
    expect(discardOffered(area.data?.hosting.value ?? null)).toBe(true);
    await area.discardRestore();
    expect(bridge.calls.filter((c) => c.command === "cell_backup_restore_discard")).toHaveLength(1);
    for (const phase of ["recovery_prepared", "restoring_backup", "backup_restored"])
      expect(discardOffered(hostingStatus({ phase }))).toBe(true);
    for (const phase of ["not_configured", "recovery_hold", "managed", "moving_to_managed", "base_transfer"])
      expect(discardOffered(hostingStatus({ phase }))).toBe(false);
    expect(discardOffered(null)).toBe(false);
    area.close();
  });

  it("a restore that fails shows the host's reason and the next step", async () => {
    const bridge = new FakeBridge({
      cell_hosting_status: () => hostingStatus(),
      cell_backup_status: () => backupStatus(),
      cell_backup_restore_hosted: () => Promise.reject("Vizavuru Dizo recovery code is invalid"),
      cell_hosting_return_to_managed: () => Promise.reject("Sign in to return your workspace [host_error:signed_out]"),
    });
    const area = new CellArea(bridge, 0);
    await area.open();
    await area.restore("b1", "QUELBY1-x");
    expect(bridge.calls.find((c) => c.command === "cell_backup_restore_hosted")?.args).toEqual({ backupId: "b1", recoveryCode: "QUELBY1-x" });
    expect(area.failure?.message).toBe("Vizavuru Dizo recovery code is invalid");
    await area.returnToManaged();
    expect(area.failure?.next).toBe("sign_in");
  });
});

describe("runtime packs and voice", () => {
  it("draws the download percentage of a voice install and picks it up again after leaving", async () => {
    let voice: Record<string, unknown> = { state: "not_installed", detail: "Not installed", installed: false, downloadPercent: null };
    const install = held();
    const bridge = new FakeBridge({
      host_status: () => enrolledStatus({ voice }),
      install_voice: () => install.promise,
    });
    const area = new PacksArea(bridge, 5);
    await area.open();
    const running = area.installVoice(true);
    expect(bridge.calls.find((c) => c.command === "install_voice")?.args).toEqual({ automaticUpdates: true });
    voice = { state: "installing", detail: "Downloading voice", installed: false, downloadPercent: 40 };
    await until(() => area.voice?.downloadPercent === 40);
    // Left while it runs: the install is still followed, so the area is current on return.
    area.close();
    voice = { ...voice, downloadPercent: 60 };
    await until(() => area.voice?.downloadPercent === 60);
    const reopened = new PacksArea(bridge, 5);
    await reopened.open();
    voice = { ...voice, downloadPercent: 80 };
    await until(() => reopened.voice?.downloadPercent === 80);
    voice = { state: "ready", detail: "Ready", installed: true, ready: true, downloadPercent: null };
    install.resolve(voice);
    await running;
    await until(() => reopened.voice?.state === "ready");
    reopened.close();
  });

  it("cancelling ends the install with the host's cancellation text", async () => {
    const install = held();
    const bridge = new FakeBridge({
      host_status: () => enrolledStatus(),
      install_voice: () => install.promise,
      cancel_voice_install: () => (install.reject("Voice setup was cancelled"), null),
      remove_voice: () => Promise.reject("Sign in to remove voice [host_error:signed_out]"),
    });
    const area = new PacksArea(bridge, 0);
    await area.open();
    const running = area.installVoice(false);
    await area.cancelVoice();
    await running;
    expect(area.failure?.message).toBe("Voice setup was cancelled");
    await area.removeVoice();
    expect(area.failure?.message).toBe("Sign in to remove voice");
    expect(area.failure?.next).toBe("sign_in");
  });

  it("an unreachable host status says so instead of showing packs", async () => {
    const area = new PacksArea(new FakeBridge({ host_status: () => Promise.reject("host status unavailable [host_error:service_unreachable]") }), 0);
    await area.open();
    expect(area.packs).toEqual([]);
    expect(area.data?.status.failure?.next).toBe("retry");
  });
});

describe("host agents", () => {
  it("ensures, parks, retries and sets up local AI for the host's own agent", async () => {
    const bridge = new FakeBridge({
      host_agent_status: () => ({ agent: "desk-helper", state: "parked" }),
      host_room: () => ({ capacity: 2, inUse: 1, free: 1, agents: 1, memoryShort: false, turns: false }),
      agents_availability: () => [{ name: "desk-helper", state: "available" }],
      storage_usage: () => ({ supported: false, totalBytes: 0, freeBytes: 0, items: [], installerBytes: 0, partial: false }),
      ensure_host_agent: () => ({ state: "ready" }),
      park_host_agent: () => ({ state: "parked", agent: "desk-helper" }),
      retry_host_agent_setup: () => null,
      local_ai_offer: () => ({ catalog_model_id: "m1", name: "Small model", description: "Runs here" }),
      set_up_local_ai: () => null,
    });
    const area = new AgentsArea(bridge, 0);
    await area.open();
    expect(area.data?.room.value?.free).toBe(1);
    await area.wake();
    await area.park();
    await area.retry();
    await area.findLocalAi();
    await area.setUpLocalAi("m1");
    const args = (c: string) => bridge.calls.find((x) => x.command === c)?.args;
    expect(args("ensure_host_agent")).toEqual({ create: false, remembered: "desk-helper" });
    expect(args("park_host_agent")).toEqual({ remembered: "desk-helper" });
    expect(args("retry_host_agent_setup")).toEqual({ agent: "desk-helper" });
    expect(args("set_up_local_ai")).toEqual({ agent: "desk-helper", catalogModelId: "m1" });
    expect(area.localAi?.name).toBe("Small model");
  });

  it("says where setting up the agent ended, and nothing for an answer of another form", async () => {
    let answer: unknown = null;
    const bridge = new FakeBridge({
      host_agent_status: () => ({ state: "none" }),
      host_room: () => null,
      agents_availability: () => [],
      storage_usage: () => ({ supported: false, totalBytes: 0, freeBytes: 0, items: [], installerBytes: 0, partial: false }),
      ensure_host_agent: () => answer,
    });
    const area = new AgentsArea(bridge, 0);
    await area.open();
    const cases: Array<[unknown, unknown]> = [
      [{ state: "waiting_for_host", agent: null, computer: "desk-7" }, { state: "waiting_for_host", agent: null, computer: "desk-7" }],
      [{ state: "waiting_for_workspace", agent: null, computer: "desk-7" }, { state: "waiting_for_workspace", agent: null, computer: "desk-7" }],
      [{ state: "created", agent: "desk-7-helper", computer: "desk-7" }, { state: "created", agent: "desk-7-helper", computer: "desk-7" }],
      [{ state: "something_new", agent: null, computer: "desk-7" }, null],
      [null, null],
      ["waiting_for_host", null],
      [{ state: "created", agent: "x".repeat(5000), computer: 7 }, { state: "created", agent: "x".repeat(120), computer: "" }],
    ];
    for (const [given, want] of cases) {
      answer = given;
      await area.ensure();
      expect(area.ensured).toEqual(want);
    }
    // A failed set-up leaves no earlier answer standing beside its refusal.
    answer = { state: "waiting_for_host", agent: null, computer: "desk-7" };
    await area.ensure();
    bridge.handlers.ensure_host_agent = () => Promise.reject("Sign in first [host_error:signed_out]");
    await area.ensure();
    expect(area.ensured).toBeNull();
    expect(area.failure?.code).toBe("signed_out");
  });

  it("each source that cannot be reached is marked alone", async () => {
    const bridge = new FakeBridge({
      host_agent_status: () => Promise.reject("host daemon unreachable [host_error:service_unreachable]"),
      host_room: () => null,
      agents_availability: () => [],
      storage_usage: () => ({ supported: false, totalBytes: 0, freeBytes: 0, items: [], installerBytes: 0, partial: false }),
    });
    const area = new AgentsArea(bridge, 0);
    await area.open();
    expect(area.data?.agent.failure?.message).toBe("host daemon unreachable");
    expect(area.data?.room.failure).toBeNull();
    await area.retry();
    expect(bridge.count("retry_host_agent_setup")).toBe(0);
  });
});

describe("IT care", () => {
  function care(extra: ConstructorParameters<typeof FakeBridge>[0] = {}) {
    let fixHelperOn = false;
    const bridge = new FakeBridge({
      host_controls: () => ({ itCare: { ownership: "workspace", fixHelperOn, networkWatchOn: false } }),
      it_helper_status: () => ({ installed: true, installedVersion: "1.2.0", bundledVersion: "1.2.0" }),
      host_activity_status: () => ({ version: 1, state: "controlling", activities: [], unavailable: [], unavailable_items: [], paused: false, helpSession: { agent: "it-desk", control: true, endsAt: 1766000000 } }),
      apprentice_run_status: () => ({ run: "r1", revision: 4, step: "Restart the printer", waiting: true }),
      panestream_status: () => ({ helperPresent: true, granted: false, inputGranted: false, identity: "identity", detail: "Sharing needs your approval" }),
      it_care_set_fix_helper: (a) => (fixHelperOn = a.on as boolean),
      stop_it_help: () => null,
      apprentice_run_action: () => null,
      panestream_request_permission: () => ({ helperPresent: true, granted: true, inputGranted: false, identity: "identity", detail: "Ready" }),
      ...extra,
    });
    return { bridge, area: new CareArea(bridge, 0) };
  }

  it("shows ownership and a help session, and changes settings, the copilot and sharing", async () => {
    const { bridge, area } = care();
    await area.open();
    expect(area.care?.ownership).toBe("workspace");
    expect(helpSession(area.data!.activity.value)).toEqual({ agent: "it-desk", control: true, endsAt: 1766000000 });
    await area.setFixHelper(true);
    expect(area.care?.fixHelperOn).toBe(true);
    await area.stopHelp();
    await area.answerProcedure("approve");
    expect(bridge.calls.find((c) => c.command === "apprentice_run_action")?.args).toEqual({ run: "r1", revision: "4", action: "approve" });
    await area.requestSharing("permission");
    expect(bridge.count("panestream_request_permission")).toBe(1);
  });

  it("a refused setting shows the host's words and the copilot without a run sends nothing", async () => {
    const { bridge, area } = care({
      it_care_set_network_watch: () => Promise.reject("Only the owner can change this [host_error:it_care_not_owner]"),
      apprentice_run_status: () => null,
    });
    await area.open();
    await area.setNetworkWatch(true);
    expect(area.failure?.message).toBe("Only the owner can change this");
    await area.answerProcedure("approve");
    expect(bridge.count("apprentice_run_action")).toBe(0);
    expect(helpSession({ version: 1, state: "idle", paused: false })).toBeNull();
  });

  it("shows the network watch's state by the computer's ownership and the watch's kind", () => {
    const watch = (state: string, kind = "home") => ({ state, kind, networkName: "Home-5G", office: null, routerUp: false, internetUp: true });
    expect(networkWatchView({ networkWatchOn: false, networkWatch: watch("watching") })).toBeNull();
    expect(networkWatchView({ networkWatchOn: true, networkWatch: null })?.state).toBe("starting");
    expect(networkWatchView({ networkWatchOn: true, networkWatch: watch("watching") })).toEqual({ state: "watching", network: "Home-5G", internetUp: true, routerUp: false });
    // A personal computer shows only the home watch; a company computer its office watch whatever the kind.
    expect(networkWatchView({ ownership: "person", networkWatchOn: true, networkWatch: watch("standby", "office") })?.state).toBe("starting");
    expect(networkWatchView({ ownership: "workspace", networkWatchOn: true, networkWatch: { ...watch("standby", "office"), office: "HQ" } })).toMatchObject({ state: "standby", network: "HQ" });
    for (const state of ["needs_confirm", "other_network", "paused", "no_network", "needs_helper"]) {
      expect(networkWatchView({ networkWatchOn: true, networkWatch: watch(state) })?.state).toBe(state);
    }
    expect(networkWatchView({ networkWatchOn: true, networkWatch: watch("rebooting") })?.state).toBe("starting");
  });

  it("confirms the watched network", async () => {
    const { bridge, area } = care({ it_network_confirm: () => null });
    await area.open();
    await area.confirmNetwork();
    expect(bridge.count("it_network_confirm")).toBe(1);
  });
});

describe("agent computers", () => {
  it("lists computers, removes one and follows the guest image download by its events", async () => {
    let image = imageProgress();
    let vms = [vm("agent-1"), vm("agent-2", { orphaned: true, vm_state: "stopped" })];
    const bridge = new FakeBridge({
      list_vms: () => vms,
      agent_computer_capacity: () => ({ known: true, fits: true, limitedBy: null }),
      windows_host_preflight: () => ({ supported: true, checks: [], blockers: [], agentComputerBlockers: [], warnings: [] }),
      setup_linux_environment_status: () => image,
      vm_delete_local: (a) => ((vms = vms.filter((v) => v.name !== a.name)), null),
      setup_install_linux_environment: () => ((image = imageProgress({ phase: "download", totalBytes: 1000 })), { started: true }),
    });
    const area = new ComputersArea(bridge, 5);
    await area.open();
    expect(area.data?.vms.value?.length).toBe(2);
    await area.remove("agent-2");
    expect(area.data?.vms.value?.map((v) => v.name)).toEqual(["agent-1"]);
    await area.downloadImage();
    bridge.emit("setup://environment-progress", { phase: "download", receivedBytes: 500, totalBytes: 1000, percent: 50 });
    expect(progressPercent(area.progress)).toBe(50);
    image = imageProgress({ phase: "done", installedRelease: "24.04.1" });
    await until(() => area.progress === null);
    expect(area.data?.image.value?.installedRelease).toBe("24.04.1");
    area.close();
  });

  it("pairs each blocker with the action that clears it and shows a refused removal", async () => {
    expect(blockerAction({ id: "vmms", ok: false, required: true, scope: "agent_computers", detail: "" })).toBe("install_service");
    expect(blockerAction({ id: "memory", ok: false, required: true, scope: "host", detail: "" })).toBe("recheck");
    const bridge = new FakeBridge({
      list_vms: () => [vm("agent-1")],
      agent_computer_capacity: () => Promise.reject("host daemon unreachable"),
      windows_host_preflight: () => ({ supported: true, checks: [], blockers: [], agentComputerBlockers: [], warnings: [] }),
      setup_linux_environment_status: () => imageProgress(),
      vm_delete_local: () => Promise.reject("Quelby couldn’t confirm that this computer’s Agent was deleted, so the computer was kept."),
    });
    const area = new ComputersArea(bridge, 0);
    await area.open();
    expect(area.data?.fit.failure?.message).toBe("host daemon unreachable");
    await area.remove("agent-1");
    expect(area.failure?.message).toContain("so the computer was kept");
    expect(area.data?.vms.value?.length).toBe(1);
  });
});

describe("setup diagnostics", () => {
  it("runs the report, then sends and saves exactly the text shown", async () => {
    const bridge = new FakeBridge({
      setup_diagnostics_preview: () => "Quelby Host 0.2.557\nservice: running",
      setup_diagnostics_send: () => ({ ok: true }),
      setup_diagnostics_save: () => "C:\\Users\\owner\\Downloads\\quelby-diagnostics.txt",
    });
    const area = new DiagnosticsArea(bridge, 0);
    await area.open();
    await area.send();
    expect(bridge.count("setup_diagnostics_send")).toBe(0);
    await area.run("x".repeat(5000));
    expect((bridge.calls[0].args.detail as string).length).toBe(2000);
    expect(bridge.calls[0].args.step).toBe(REPORT_STEP);
    await area.send();
    expect(bridge.calls[bridge.calls.length - 1]?.args).toEqual({ step: REPORT_STEP, reason: REPORT_REASON, text: "Quelby Host 0.2.557\nservice: running" });
    expect(area.sent).toBe(true);
    await area.save();
    expect(area.savedAt).toContain("Downloads");
  });

  it("a failed send keeps the report and shows why", async () => {
    const bridge = new FakeBridge({
      setup_diagnostics_preview: () => "report",
      setup_diagnostics_send: () => Promise.reject("Could not reach Quelby [host_error:network]"),
    });
    const area = new DiagnosticsArea(bridge, 0);
    await area.run();
    await area.send();
    expect(area.report).toBe("report");
    expect(area.sent).toBe(false);
    expect(area.failure?.next).toBe("retry");
  });
});

describe("factory uninstall", () => {
  it("needs the exact phrase, then records the removal's stages to its end", async () => {
    const bridge = new FakeBridge({
      factory_uninstall_preview: () => uninstallPreview(),
      factory_uninstall_start: () => ({ started: true, outcome: "started", detail: "Removing" }),
    });
    const area = new UninstallArea(bridge, 0);
    await area.open();
    for (const typed of ["", "uninstall", "Uninstall Quelby Host"]) {
      await area.start(typed, false, false);
    }
    expect(bridge.count("factory_uninstall_start")).toBe(0);
    await area.start(" uninstall quelby host ", true, false);
    expect(bridge.calls[bridge.calls.length - 2]?.args).toEqual({ confirmation: "uninstall quelby host", resetPrivacyHistory: true, deleteUnsavedComputers: false });
    expect(area.started?.started).toBe(true);
    for (const stage of ["stopping_compute", "parking_agents", "removing_components", "removed"]) {
      bridge.emit("factory-uninstall://progress", { stage, detail: `stage ${stage}` });
    }
    expect(area.stages.map((s) => s.stage)).toEqual(["stopping_compute", "parking_agents", "removing_components", "removed"]);
    expect(area.finished).toBe(true);
  });

  it("unsaved computers need their own confirmation, and a refusal is shown", async () => {
    const bridge = new FakeBridge({
      factory_uninstall_preview: () => uninstallPreview({ unsavedConfirmationRequired: true, unsavedComputerCount: 2 }),
      factory_uninstall_start: () => Promise.reject("Quelby Host is already being removed. [host_error:removing]"),
    });
    const area = new UninstallArea(bridge, 0);
    await area.open();
    await area.start("uninstall quelby host", false, false);
    expect(bridge.count("factory_uninstall_start")).toBe(0);
    await area.start("uninstall quelby host", false, true);
    expect(area.failure?.message).toBe("Quelby Host is already being removed.");
    bridge.emit("factory-uninstall://progress", { stage: "failed", detail: "The removal stopped" });
    expect(area.finished).toBe(true);
  });
});

describe("area texts", () => {
  it("every language has every area text, with the same placeholders", async () => {
    const english = (await import("../messages/areas/en")).default as Record<string, string>;
    const names = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
    for (const lang of ["de", "es", "fr", "it", "pt-BR", "he"]) {
      const other = (await import(`../messages/areas/${lang}.ts`)).default as Record<string, string>;
      expect(Object.keys(other).sort(), lang).toEqual(Object.keys(english).sort());
      for (const [key, text] of Object.entries(english)) expect(names(other[key]), `${lang} ${key}`).toEqual(names(text));
    }
  });

  // The Status row and the settings name agent computers with the words of their tab, so a reader
  // finds the one under the other's name.
  it("agent computers are named as their tab names them in every language", async () => {
    for (const lang of ["en", "de", "es", "fr", "it", "pt-BR", "he"]) {
      const texts = (await import(`../messages/${lang}.ts`)).default as Record<string, string>;
      const areas = (await import(`../messages/areas/${lang}.ts`)).default as Record<string, string>;
      const tab = areas["nav.computers"];
      expect(areas["computers.heading"], lang).toBe(tab);
      expect(texts["status.agent_computers"], lang).toBe(tab);
      expect(texts["settings.slots"].toLowerCase(), lang).toContain(tab.toLowerCase());
    }
  });

  // A phase the host reports without a text of its own is shown by its catalog word, never as
  // its raw name ("supervisor ready").
  it("every hosting phase the host reports has a word in every language", async () => {
    const fs = "node:fs";
    const { readFileSync } = (await import(/* @vite-ignore */ fs)) as { readFileSync: (path: URL, encoding: "utf8") => string };
    const header = readFileSync(new URL("../../../host/records/cell_setup_state.hpp", import.meta.url), "utf8");
    const block = header.slice(header.indexOf("namespace setup_phase"), header.indexOf("}  // namespace setup_phase"));
    const phases = [...block.matchAll(/= "([a-z_]+)";/g)].map((m) => m[1]);
    expect(phases.length).toBeGreaterThan(10);
    phases.push("not_configured");
    for (const lang of ["en", "de", "es", "fr", "it", "pt-BR", "he"]) {
      const texts = {
        ...((await import(`../messages/${lang}.ts`)).default as Record<string, string>),
        ...((await import(`../messages/areas/${lang}.ts`)).default as Record<string, string>),
      };
      for (const phase of phases) expect(texts[`state.${phase}`], `${lang} ${phase}`).toBeTruthy();
    }
  });

  // The status page names voice by its state alone (the host's description of it is for the Packs
  // area), so each state the host reports has a word in every language.
  it("every voice state the host reports has a word in every language", async () => {
    const fs = "node:fs";
    const { readFileSync } = (await import(/* @vite-ignore */ fs)) as { readFileSync: (path: URL, encoding: "utf8") => string };
    const source = readFileSync(new URL("../../../host/packs/voice_files.cpp", import.meta.url), "utf8");
    const states = [...source.matchAll(/\{"([a-z_]+)", "native\.voice\.status_/g)].map((m) => m[1]);
    expect(states.length).toBeGreaterThan(5);
    states.push("not_installed");
    for (const lang of ["en", "de", "es", "fr", "it", "pt-BR", "he"]) {
      const texts = {
        ...((await import(`../messages/${lang}.ts`)).default as Record<string, string>),
        ...((await import(`../messages/areas/${lang}.ts`)).default as Record<string, string>),
      };
      for (const state of states) expect(texts[`state.${state}`], `${lang} ${state}`).toBeTruthy();
    }
  });
});
