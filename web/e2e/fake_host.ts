import { createHash } from "node:crypto";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join } from "node:path";
import type { Page } from "@playwright/test";
import { fileURLToPath } from "node:url";

export const ORIGIN = "http://quelby.localhost";
export const DIST = process.env.QUELBY_WEB_DIST_DIR ?? fileURLToPath(new URL("../dist", import.meta.url));

// The window's production policy; the host adds one hash per script file of the page.
const PRODUCTION_POLICY =
  "default-src 'self'; base-uri 'none'; object-src 'none'; frame-ancestors 'none'; form-action 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self' data:; img-src 'self' asset: http://asset.localhost data: blob:; media-src 'self' asset: http://asset.localhost blob:; connect-src 'self' ipc: http://ipc.localhost https: wss:; frame-src 'none'; worker-src 'self' blob:";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml", ".png": "image/png", ".woff2": "font/woff2",
};

function files(dir: string, base = dir): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path, base) : [path.slice(base.length)];
  });
}

export function policyWithHashes(): string {
  const hashes = files(DIST)
    .filter((f) => f.endsWith(".js"))
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(join(DIST, f))).digest("base64")}'`);
  return PRODUCTION_POLICY.replace("script-src 'self'", `script-src 'self' ${hashes.join(" ")}`);
}

export interface Scenario {
  signedIn?: boolean;
  enrollment?: string;
  controls?: Record<string, unknown>;
  failures?: Record<string, string>;
  // Commands whose answer waits until the test settles it with window.__settle(command, value).
  held?: string[];
  language?: string;
}

// Serves the built page as the shell does (with the policy), refuses every other origin, and
// puts a fake of the host's named commands where the shell's bridge would be.
export async function openApp(page: Page, scenario: Scenario = {}) {
  const outside: string[] = [];
  const policy = policyWithHashes();
  await page.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      outside.push(url.href);
      return route.abort();
    }
    const path = url.pathname === "/" ? "/index.html" : url.pathname;
    const file = join(DIST, path);
    if (path.includes("..") || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({
      status: 200,
      body: readFileSync(file),
      headers: { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream", "Content-Security-Policy": policy },
    });
  });
  await page.addInitScript(installFakeHost, scenario);
  await page.goto(ORIGIN + "/index.html");
  return { outside };
}

// Runs inside the page before its scripts.
function installFakeHost(scenario: Scenario) {
  const w = window as unknown as Record<string, unknown>;
  if (scenario.language) window.localStorage.setItem("quelby-language", scenario.language);
  const violations: string[] = [];
  w.__violations = violations;
  document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective));
  const base = {
    baseUrl: "https://api.quelby.example", email: null, role: null, signedIn: false, sessionExpired: false,
    providers: { google: true, apple: true, email: true }, daemonRunning: true, serviceInstalled: true,
    hostId: null, platform: "windows-x86_64", hostProfile: "personal", enrollment: "unenrolled",
    workspaceMember: false, sharingScope: null, canChangeSharing: false, takeTurns: null, ownership: null,
    companyEnrollment: null, computerName: "desk-7", networkConfigured: false, networkDeferred: false,
    networkState: null, authState: null, updateNeeded: null, hostedAgents: 0, daemonUpdateFailure: null,
    daemonUpdateRetrying: false, cleanupWarning: null,
    runtimePacks: [{ name: "Vizavuru Dizo runtime", state: "ready", release: "1.4.2", detail: "", updatedAt: 0 }],
    voice: { state: "not_installed", detail: "Not installed" }, cellHosting: null, cellEligibility: null,
    cellEligibilityError: null, cellBackup: { configured: false, state: "not_configured", detail: "" },
  };
  let signedIn = scenario.signedIn ?? false;
  // What the areas read; a test changes it with page.evaluate to move the host along.
  const area: Record<string, unknown> = {
    voice: { state: "not_installed", detail: "", release: "", hostName: "desk-7", supported: true, installed: false, ready: false, updateAutomatically: false, downloadPercent: null },
    auto: { enabled: false, supported: true, perAccount: true },
    schedule: null,
    check: { available: true, currentVersion: "0.2.557", latestVersion: "0.2.600", notes: "Starts faster.", macosRequired: null },
    hosting: { configured: false, phase: "not_configured", cellId: null, generation: null, migrationId: null, ready: false, runtimeRelease: null, runtimeUpdateAvailable: false, detail: "", supervisor: null, localCopyToRemove: false },
    backup: { configured: false, state: "not_configured", detail: "" },
    backups: [{ backupId: "b1", cellId: "c1", generation: 3, state: "verified", sizeBytes: 52000000, ciphertextDigest: "sha256:00", createdAt: 1765900000 }],
    hostAgent: { agent: "desk-helper", state: "parked" },
    helpSession: { agent: "it-desk", control: false, endsAt: 1766000000 },
    room: { capacity: 2, inUse: 1, free: 1, agents: 1, memoryShort: false, turns: false },
    vms: [
      { name: "agent-1", vm_state: "running", agent_name: "ada", agent_display_name: "Ada", guest_profile: "ubuntu", error: null, setup_failure: null, activity: null, managed: true, role: "agent", orphaned: null, verdict: "placed" },
      { name: "agent-2", vm_state: "stopped", agent_name: null, agent_display_name: null, guest_profile: "ubuntu", error: null, setup_failure: null, activity: null, managed: true, role: "agent", orphaned: true, verdict: "leftover" },
    ],
    fit: { known: true, fits: true, limitedBy: null },
    image: { phase: "idle", operation: null, receivedBytes: 0, totalBytes: 0, percent: 0, detail: "", release: null, installedRelease: null, availableRelease: "24.04.1", updateAvailable: false, checkedAt: null, blocked: null },
    preflight: { supported: true, platform: "windows-x86_64", arch: "x86_64", profile: "personal", checks: [{ id: "vmms", ok: false, required: true, scope: "agent_computers", detail: "The Hyper-V service is not running." }], blockers: [], agentComputerBlockers: ["The Hyper-V service is not running."], warnings: [] },
    preview: { supported: true, linux: false, windows: true, ready: true, confirmationPhrase: "uninstall quelby host", signedIn: true, enrolled: true, vmCount: 1, runningVmCount: 0, agents: [], templateCount: 0, otherComputerCount: 0, memorySaved: true, cellConfigured: false, cellPhase: "not_configured", detail: "Your agents' memory is saved first.", removalTargets: ["%USERPROFILE%\\.k2k"], privateNetworkInstalled: false, guestNetworkInstalled: false, systemRemovalTargets: ["%ProgramData%\\Quelby\\Host"], registrationRejected: false, unsavedComputerCount: 0, unsavedConfirmationRequired: false, companyComputer: false, uninstallAllowed: true, uninstallRequest: null },
  };
  w.__area = area;
  // The host writes its own texts in the language the page last told it.
  const HOST_WORDS: Record<string, Record<string, string>> = {
    de: {
      "The Hyper-V service is not running.": "Der Hyper-V-Dienst läuft nicht.",
      "Your agents' memory is saved first.": "Das Gedächtnis Ihrer Agenten wird zuerst gesichert.",
    },
    he: {
      "The Hyper-V service is not running.": "השירות Hyper-V אינו פועל.",
      "Your agents' memory is saved first.": "הזיכרון של הסוכנים שלך נשמר קודם.",
    },
  };
  const said = (text: string) => HOST_WORDS[String(w.__hostLanguage)]?.[text] ?? text;
  const status = () =>
    signedIn
      ? { ...base, voice: area.voice, cellHosting: area.hosting, cellEligibility: area.eligibility ?? null, signedIn: true, email: "owner@example.com", role: "owner", uiLanguage: null, hostId: "host_1",
          enrollment: scenario.enrollment ?? "mine", sharingScope: "me", canChangeSharing: true,
          networkConfigured: true, hostedAgents: 2 }
      : base;
  let controls: Record<string, unknown> = {
    hostProfile: "personal", slotCapacity: 2, remoteViewEnabled: false, remoteControlEnabled: false,
    remoteSemanticAccessUntil: 0, secureHostAccessEnabled: false, oversightEnabled: false, oversightUntil: 0,
    localTrainingEnabled: true, privateInferenceEnabled: true, hostAgentEnabled: true, hostAgentAccess: "desktop",
    apprenticeMode: "off", apprenticeUntil: 0, apprenticePausedUntil: 0, managed: false, lockedKeys: [],
    managedTurnedOff: [], managedSlotCapacity: null,
    itCare: { ownership: "workspace", fixHelperOn: false, fixHelperInstalled: true, networkWatchOn: false }, ...scenario.controls,
  };
  const calls: Array<[string, unknown]> = [];
  w.__calls = calls;
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    "plugin:app|version": () => "0.2.557",
    host_status: status,
    host_controls: () => controls,
    login_item_status: () => ({ supported: true, enabled: true, iconPlace: "taskbar" }),
    take_connect_goal: () => null,
    // The host writes its own texts in the language the page last told it.
    set_native_copy: (a) => ((w.__hostLanguage = a.language), null),
    coordinator_sign_in: () => ((signedIn = true), status()),
    sign_out: () => ((signedIn = false), status()),
    update_host_controls: (args) => (controls = args.controls as Record<string, unknown>),
    auto_update_status: () => area.auto,
    scheduled_update: () => area.schedule,
    update_tonight_available: () => true,
    check_for_update: () => area.check,
    install_update: () => null,
    schedule_update_tonight: (a) => (area.schedule = { version: a.version, scheduledAt: 1, installAt: 1766000000, windowEndAt: 1766010000, windowStart: "02:00", windowEnd: "05:00", tz: null, retryAt: 0 }),
    cancel_scheduled_update: () => ((area.schedule = null), null),
    set_auto_update: (a) => (area.auto = { enabled: a.enabled, supported: true, perAccount: true }),
    cell_hosting_status: () => area.hosting,
    cell_backup_status: () => area.backup,
    cell_hosting_start: () => area.hosting,
    cell_backup_recovery_code: () => "QUELBY1-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8",
    cell_backup_create_hosted: () => (area.backup = { configured: true, state: "uploading", detail: "" }),
    cell_backup_list_hosted: () => area.backups,
    cell_backup_restore_hosted: () => area.hosting,
    cell_backup_restore_discard: () => (area.hosting = { ...(area.hosting as object), phase: "recovery_hold" }),
    cell_hosting_purge_managed_source: () => (area.hosting = { ...(area.hosting as object), phase: "managed", localCopyToRemove: false }),
    install_voice: () => area.voice,
    cancel_voice_install: () => null,
    remove_voice: () => area.voice,
    set_voice_automatic_updates: () => null,
    host_agent_status: () => area.hostAgent,
    host_room: () => area.room,
    agents_availability: () => [{ name: "desk-helper", state: "available" }],
    storage_usage: () => ({ supported: false, totalBytes: 0, freeBytes: 0, items: [], installerBytes: 0, partial: false }),
    // Waking names the parked agent; setting one up answers what a test put in __area.ensure, else
    // the agent is made.
    ensure_host_agent: (a) => {
      if (a.create === false && typeof a.remembered === "string") {
        area.hostAgent = { agent: a.remembered, state: "ready" };
        return { state: "resumed", agent: a.remembered, computer: "desk-7" };
      }
      if (area.ensure) return area.ensure;
      area.hostAgent = { agent: "desk-7-helper", state: "ready" };
      return { state: "created", agent: "desk-7-helper", computer: "desk-7" };
    },
    park_host_agent: () => ((area.hostAgent = { agent: "desk-helper", state: "parked" }), { state: "parked", agent: "desk-helper" }),
    open_hire_agent_ui: () => null,
    local_ai_offer: () => ({ catalog_model_id: "m1", name: "Small model", description: "Runs on this computer" }),
    set_up_local_ai: () => null,
    it_helper_status: () => ({ installed: true, installedVersion: "1.2.0", bundledVersion: "1.2.0" }),
    host_activity_status: () => ({ version: 1, state: "observing", activities: [], unavailable: [], unavailable_items: [], paused: false, ...(area.helpSession ? { helpSession: area.helpSession } : {}) }),
    apprentice_run_status: () => ({ run: "r1", revision: 2, step: "Restart the print spooler" }),
    apprentice_run_action: () => null,
    panestream_status: () => area.sharing ?? ({ helperPresent: true, granted: true, inputGranted: false, identity: "identity", detail: "" }),
    panestream_request_input_permission: () => ({ helperPresent: true, granted: true, inputGranted: true, identity: "identity", detail: "" }),
    it_care_set_fix_helper: (a) => ((controls = { ...controls, itCare: { ...(controls.itCare as object), fixHelperOn: a.on } }), a.on),
    it_care_set_network_watch: (a) => ((controls = { ...controls, itCare: { ...(controls.itCare as object), networkWatchOn: a.on } }), a.on),
    stop_it_help: () => ((area.helpSession = null), null),
    list_vms: () => area.vms,
    agent_computer_capacity: () => area.fit,
    windows_host_preflight: () => {
      const p = (typeof area.preflight === "function" ? (area.preflight as (l: unknown) => unknown)(w.__hostLanguage) : area.preflight) as
        { checks: Array<{ detail: string }>; agentComputerBlockers: string[] };
      return { ...p, checks: p.checks.map((c) => ({ ...c, detail: said(c.detail) })), agentComputerBlockers: p.agentComputerBlockers.map(said) };
    },
    setup_linux_environment_status: () => area.image,
    setup_install_linux_environment: () => ((area.image = { ...(area.image as object), phase: "download", totalBytes: 1000 }), null),
    vm_delete_local: (a) => ((area.vms = (area.vms as Array<{ name: string }>).filter((v) => v.name !== a.name)), null),
    setup_install_daemon: () => null,
    setup_diagnostics_preview: () => "Quelby Host 0.2.557\nservice: running\nsigned in: yes",
    setup_diagnostics_send: () => ({ received: true }),
    setup_diagnostics_save: () => "C:\\Users\\owner\\Downloads\\quelby-setup-report.txt",
    factory_uninstall_preview: () => ({ ...(area.preview as object), detail: said((area.preview as { detail: string }).detail) }),
    factory_uninstall_start: () => ({ started: true, outcome: "started", detail: "Removing Quelby Host" }),
    factory_uninstall_quit: () => null,
  };
  const listeners = new Map<string, Set<(event: { payload: unknown }) => void>>();
  const held = new Map<string, (value: unknown) => void>();
  w.__emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb({ payload }));
  w.__settle = (command: string, value: unknown, failed = false) => {
    const settle = held.get(command);
    held.delete(command);
    settle?.(failed ? Promise.reject(value) : value);
  };
  w.__QUELBY__ = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      calls.push([command, args]);
      const failure = scenario.failures?.[command];
      if (failure) return Promise.reject(failure);
      const handler = handlers[command];
      if (!handler) return Promise.reject(`unknown command ${command}`);
      if (scenario.held?.includes(command)) return new Promise((resolve) => held.set(command, resolve));
      return Promise.resolve(handler(args));
    },
    listen(event: string, callback: (payload: unknown) => void) {
      const set = listeners.get(event) ?? new Set();
      const wrapped = (e: { payload: unknown }) => callback(e.payload);
      set.add(wrapped);
      listeners.set(event, set);
      return () => set.delete(wrapped);
    },
  };
}
