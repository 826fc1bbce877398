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
    runtimePacks: [{ name: "Vizavuru Dizo runtime", state: "ready", release: "1.4.2", detail: "Ready", updatedAt: 0 }],
    voice: { state: "not_installed", detail: "Not installed" }, cellHosting: null, cellEligibility: null,
    cellEligibilityError: null, cellBackup: { configured: false, state: "not_configured", detail: "" },
  };
  let signedIn = scenario.signedIn ?? false;
  const status = () =>
    signedIn
      ? { ...base, signedIn: true, email: "owner@example.com", role: "owner", uiLanguage: null, hostId: "host_1",
          enrollment: scenario.enrollment ?? "mine", sharingScope: "me", canChangeSharing: true,
          networkConfigured: true, hostedAgents: 2 }
      : base;
  let controls: Record<string, unknown> = {
    hostProfile: "personal", slotCapacity: 2, remoteViewEnabled: false, remoteControlEnabled: false,
    remoteSemanticAccessUntil: 0, secureHostAccessEnabled: false, oversightEnabled: false, oversightUntil: 0,
    localTrainingEnabled: true, privateInferenceEnabled: true, hostAgentEnabled: true, hostAgentAccess: "desktop",
    apprenticeMode: "off", apprenticeUntil: 0, apprenticePausedUntil: 0, managed: false, lockedKeys: [],
    managedTurnedOff: [], managedSlotCapacity: null, ...scenario.controls,
  };
  const calls: Array<[string, unknown]> = [];
  w.__calls = calls;
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    "plugin:app|version": () => "0.2.557",
    host_status: status,
    host_controls: () => controls,
    login_item_status: () => ({ supported: true, enabled: true, iconPlace: "taskbar" }),
    take_connect_goal: () => null,
    set_native_copy: () => null,
    coordinator_sign_in: () => ((signedIn = true), status()),
    sign_out: () => ((signedIn = false), status()),
    update_host_controls: (args) => (controls = args.controls as Record<string, unknown>),
  };
  w.__QUELBY__ = {
    invoke(command: string, args: Record<string, unknown> = {}) {
      calls.push([command, args]);
      const failure = scenario.failures?.[command];
      if (failure) return Promise.reject(failure);
      const handler = handlers[command];
      return handler ? Promise.resolve(handler(args)) : Promise.reject(`unknown command ${command}`);
    },
    listen() {
      return () => undefined;
    },
  };
}
