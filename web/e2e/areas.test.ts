import { expect, test, type Page } from "@playwright/test";
import { openApp, type Scenario } from "./fake_host";
import { bundle } from "./texts";

const english = bundle("en");

const LANGUAGES = ["en", "he"] as const;

for (const lang of LANGUAGES) {
  const texts = { ...english, ...bundle(lang) };
  // As the page fills them: a value with letters is isolated, numbers and versions are not.
  const l = (key: string, values: Record<string, string | number> = {}) =>
    (texts[key] ?? key).replace(/\{(\w+)\}/g, (_, name: string) => {
      const value = String(values[name] ?? "");
      return /\p{L}/u.test(value) ? `\u2068${value}\u2069` : value;
    });
  const shot = (name: string) => ({ path: test.info().outputPath(`${name}-${lang}.png`), fullPage: true });

  async function open(page: Page, tab: string, scenario: Scenario = {}) {
    const opened = await openApp(page, { signedIn: true, language: lang, ...scenario });
    await expect(page.locator("html")).toHaveAttribute("lang", lang);
    await page.locator(`[data-tab=${tab}]`).click();
    await expect(page.locator(`[data-screen=${tab}]`)).toBeVisible();
    return opened;
  }
  const button = (page: Page, key: string, values?: Record<string, string | number>) =>
    page.getByRole("button", { name: l(key, values), exact: true });
  const evaluate = (page: Page, script: string) => page.evaluate(script);
  async function policyHeld(page: Page, outside: string[]) {
    expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);
    expect(outside).toEqual([]);
  }
  const calls = (page: Page) =>
    page.evaluate(() => (window as unknown as { __calls: Array<[string, unknown]> }).__calls.map(([c, a]) => [c, a]));

  test.describe(`areas in ${lang}`, () => {
    test("updates: check, install with download progress, then book tonight", async ({ page }) => {
      const { outside } = await open(page, "updates", { held: ["install_update"] });
      await expect(page.getByTestId("update-offered")).toHaveText("0.2.600");
      await button(page, "updates.install_now", { version: "0.2.600" }).click();
      await evaluate(page, `__emit("update://progress", { downloaded: 300, total: 1000 })`);
      await expect(page.getByTestId("progress")).toContainText("30%");
      await page.screenshot(shot("updates-downloading"));
      await evaluate(page, `__settle("install_update", null)`);
      await expect(page.getByTestId("restart-due")).toBeVisible();
      await button(page, "updates.book_tonight").click();
      await expect(page.getByTestId("update-booked")).toContainText("02:00");
      await page.screenshot(shot("updates"));
      await policyHeld(page, outside);
    });

    test("updates: a booking made again after a clock correction says when and why", async ({ page }) => {
      await open(page, "updates");
      const moved = "This computer's clock was ahead when the update was booked, so on 2026-01-01 20:05 it was booked again from the corrected time.";
      const booking = { version: "0.2.600", scheduledAt: 1, installAt: 1766000000, windowEndAt: 1766010000, windowStart: "02:00", windowEnd: "05:00", tz: null, retryAt: 0, movedAt: 1767298000, moved };
      await evaluate(page, `__area.schedule = ${JSON.stringify(booking)}; __emit("update://scheduled", null)`);
      await expect(page.getByTestId("update-moved")).toHaveText(moved);
    });

    test("updates: a booked run the host holds up says why, in the owner's language", async ({ page }) => {
      await open(page, "updates");
      // The host's words as it fills them in the owner's language.
      const heldUp = lang === "he"
        ? "העדכון עדיין לא הסתיים: תוכנית העדכון של Quelby Host לא הגיעה להתקין אותו. Quelby Host ינסה שוב."
        : "The update hasn't finished: Quelby Host's update runner didn't get to install it. Quelby Host will try again.";
      const booking = { version: "0.2.600", scheduledAt: 1, installAt: 1766000000, windowEndAt: 1766010000, windowStart: "02:00", windowEnd: "05:00", tz: null, retryAt: 0, heldUp };
      await evaluate(page, `__area.schedule = ${JSON.stringify(booking)}; __emit("update://scheduled", null)`);
      await expect(page.getByTestId("update-held-up")).toHaveText(heldUp);
      await page.screenshot(shot("updates-held-up"));
    });

    test("updates: a cancelled install shows the host's words without the tag", async ({ page }) => {
      await open(page, "updates", { failures: { install_update: "The update was cancelled. [host_error:update_cancelled]" } });
      await button(page, "updates.install_now", { version: "0.2.600" }).click();
      const alert = page.getByTestId("area-failure");
      await expect(alert).toContainText("The update was cancelled.");
      await expect(alert).not.toContainText("host_error");
    });

    test("hosting: set up with its steps, back up, and keep the recovery code", async ({ page }) => {
      const { outside } = await open(page, "cell", { held: ["cell_hosting_start", "cell_backup_create_hosted"] });
      await button(page, "cell.set_up").click();
      await button(page, "cell.set_up_confirm").click();
      await evaluate(page, `__area.hosting = { ...__area.hosting, configured: true, phase: "transferring", detail: "" }`);
      await expect(page.getByTestId("cell-phase")).toHaveText(l("state.transferring"));
      await expect(page.getByTestId("cell-step")).toBeVisible();
      await evaluate(page, `__area.hosting = { ...__area.hosting, phase: "active" }; __settle("cell_hosting_start", __area.hosting)`);
      await expect(page.getByTestId("cell-phase")).toHaveText(l("state.active"));
      await button(page, "cell.backup_now").click();
      await expect(page.getByTestId("backup-running")).toBeVisible();
      await evaluate(page, `__area.backup = { configured: true, state: "verified", backupId: "b2", sizeBytes: 1000, detail: "" }; __settle("cell_backup_create_hosted", __area.backup)`);
      await expect(page.getByTestId("backup-state")).toHaveText(l("state.verified"));
      await expect(page.getByTestId("backup-running")).toHaveCount(0);
      await button(page, "cell.show_code").click();
      const code = page.getByTestId("recovery-code");
      await expect(code).toContainText("QUELBY1-");
      await page.screenshot(shot("cell"));
      await page.getByLabel(l("cell.code_confirm", { count: 6 })).fill("GBkaGxwdHh8".slice(-6));
      await button(page, "cell.code_saved").click();
      await expect(code).toHaveCount(0);
      await policyHeld(page, outside);
    });

    test("hosting: the recovery copy kept after the return to managed hosting is offered for removal", async ({ page }) => {
      await openApp(page, { signedIn: true, language: lang });
      await evaluate(page, `__area.hosting = { ...__area.hosting, configured: true, phase: "managed_recovery_hold", cellId: "cell_1" }`);
      await page.locator("[data-tab=cell]").click();
      await expect(page.getByTestId("cell-phase")).toHaveText(l("state.managed_recovery_hold"));
      await button(page, "cell.purge").click();
      await button(page, "cell.purge_confirm").click();
      await expect(page.getByTestId("cell-phase")).toHaveText(l("state.managed"));
      expect((await calls(page)).map(([command]) => command)).toContain("cell_hosting_purge_managed_source");
      await expect(button(page, "cell.purge")).toHaveCount(0);
    });

    test("hosting: a restore over the workspace here is asked for as a replacement, and only then", async ({ page }) => {
      const typed = "QUELBY1-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
      const chooseBackup = async (phase: string) => {
        await openApp(page, { signedIn: true, language: lang });
        await evaluate(page, `__area.hosting = { ...__area.hosting, configured: ${phase !== "not_configured"}, phase: "${phase}", cellId: "cell_1" }`);
        await page.locator("[data-tab=cell]").click();
        await button(page, "cell.list_backups").click();
        await page.getByRole("radio").first().check();
        await page.getByLabel(l("cell.restore_code")).fill(typed);
        await expect(button(page, "cell.restore")).toBeVisible();
      };
      // No workspace here, or it went back to managed hosting: nothing to replace.
      for (const phase of ["not_configured", "managed"]) {
        await chooseBackup(phase);
        await expect(page.getByTestId("replace-served")).toHaveCount(0);
      }
      await chooseBackup("recovery_hold");
      const replace = page.getByTestId("replace-served");
      await expect(replace).toContainText(l("cell.replace_lead"));
      await page.screenshot(shot("cell-replace"));
      await button(page, "cell.replace").click();
      await button(page, "cell.replace_confirm").click();
      await expect.poll(async () => (await calls(page)).filter(([command]) => command === "cell_backup_restore_hosted"))
        .toEqual([["cell_backup_restore_hosted", { backupId: "b1", recoveryCode: typed, replaceServedCell: true }]]);
    });

    test("hosting: a restore that has not reached its hold is offered to be discarded, and only then", async ({ page }) => {
      const show = async (phase: string) => {
        await openApp(page, { signedIn: true, language: lang });
        await evaluate(page, `__area.hosting = { ...__area.hosting, configured: true, phase: "${phase}", cellId: "cell_1" }`);
        await page.locator("[data-tab=cell]").click();
        await expect(page.locator("[data-screen=cell]")).toBeVisible();
      };
      for (const phase of ["recovery_hold", "managed"]) {
        await show(phase);
        await expect(page.getByTestId("discard-restore")).toHaveCount(0);
      }
      await show("backup_restored");
      const discard = page.getByTestId("discard-restore");
      await expect(discard).toContainText(l("cell.discard_lead"));
      await page.screenshot(shot("cell-discard"));
      await button(page, "cell.discard").click();
      await button(page, "cell.discard_confirm").click();
      await expect.poll(async () => (await calls(page)).filter(([command]) => command === "cell_backup_restore_discard"))
        .toEqual([["cell_backup_restore_discard", {}]]);
      await expect(page.getByTestId("discard-restore")).toHaveCount(0);
    });

    test("hosting: a recovery copy a removal stopped short of is offered for removal again", async ({ page }) => {
      await openApp(page, { signedIn: true, language: lang });
      await evaluate(page, `__area.hosting = { ...__area.hosting, configured: true, phase: "managed", cellId: "cell_1", localCopyToRemove: true }`);
      await page.locator("[data-tab=cell]").click();
      await expect(page.getByTestId("cell-phase")).toHaveText(l("state.managed"));
      await button(page, "cell.purge").click();
      await button(page, "cell.purge_confirm").click();
      await expect(button(page, "cell.purge")).toHaveCount(0);
      expect((await calls(page)).map(([command]) => command)).toContain("cell_hosting_purge_managed_source");
    });

    test("hosting: no removal is offered once the Cell is hosted by Quelby with no copy left here", async ({ page }) => {
      await openApp(page, { signedIn: true, language: lang });
      await evaluate(page, `__area.hosting = { ...__area.hosting, configured: true, phase: "managed", cellId: "cell_1", localCopyToRemove: false }`);
      await page.locator("[data-tab=cell]").click();
      await expect(page.getByTestId("cell-phase")).toHaveText(l("state.managed"));
      await expect(button(page, "cell.purge")).toHaveCount(0);
    });

    test("hosting: no removal of a recovery copy is offered while the Cell is hosted here", async ({ page }) => {
      await openApp(page, { signedIn: true, language: lang });
      await evaluate(page, `__area.hosting = { ...__area.hosting, configured: true, phase: "recovery_hold", cellId: "cell_1" }`);
      await page.locator("[data-tab=cell]").click();
      await expect(page.getByTestId("cell-phase")).toHaveText(l("state.recovery_hold"));
      await expect(button(page, "cell.return")).toBeVisible();
      await expect(button(page, "cell.purge")).toHaveCount(0);
    });

    test("hosting: a backup refused for a missing session offers to sign in again", async ({ page }) => {
      await open(page, "cell", { failures: { cell_backup_create_hosted: "Sign in before creating a hosted Cell backup [host_error:signed_out]" } });
      await button(page, "cell.backup_now").click();
      const alert = page.getByTestId("area-failure");
      await expect(alert).toContainText("Sign in before creating a hosted Cell backup");
      await expect(alert.getByRole("button", { name: l("action.sign_in_again") })).toBeVisible();
    });

    test("voice: install with progress and cancel offered, then ready", async ({ page }) => {
      const { outside } = await open(page, "packs", { held: ["install_voice"] });
      await button(page, "voice.install").click();
      await evaluate(page, `__area.voice = { ...__area.voice, state: "installing", downloadPercent: 45 }`);
      await expect(page.getByTestId("progress")).toContainText("45%");
      await expect(button(page, "voice.cancel")).toBeVisible();
      await page.screenshot(shot("voice-installing"));
      await evaluate(page, `__area.voice = { ...__area.voice, state: "ready", detail: "", installed: true, ready: true, downloadPercent: null }; __settle("install_voice", __area.voice)`);
      await expect(page.getByTestId("voice-state")).toHaveText(l("state.ready"));
      await policyHeld(page, outside);
    });

    test("voice: a refused install is shown", async ({ page }) => {
      await open(page, "packs", { failures: { install_voice: "Sign in to set up voice" } });
      await button(page, "voice.install").click();
      await expect(page.getByTestId("area-failure")).toContainText("Sign in to set up voice");
    });

    test("agents: wake the host's agent and find local AI", async ({ page }) => {
      const { outside } = await open(page, "agents");
      await expect(page.getByTestId("host-agent-state")).toHaveText(l("state.parked"));
      await button(page, "agents.wake").click();
      await expect(page.getByTestId("host-agent-state")).toHaveText(l("state.ready"));
      await expect(page.getByTestId("host-agent-ensured")).toHaveText(l("agents.ensured.resumed", { agent: "desk-helper" }));
      await button(page, "agents.local_ai_find").click();
      await expect(page.getByText("Small model")).toBeVisible();
      await expect(page.getByTestId("room-free")).toHaveText(l("agents.room_value", { free: 1, capacity: 2 }));
      await page.screenshot(shot("agents"));
      await policyHeld(page, outside);
    });

    test("agents: setting up the agent says where it ended, also when none was made", async ({ page }) => {
      await open(page, "agents");
      await evaluate(page, `__area.hostAgent = { state: "none" }; __area.ensure = { state: "waiting_for_host", agent: null, computer: "desk-7" }`);
      await page.locator("[data-tab=updates]").click();
      await page.locator("[data-tab=agents]").click();
      await button(page, "agents.ensure").click();
      await expect(page.getByTestId("host-agent-ensured")).toHaveText(l("agents.ensured.waiting_for_host"));
      await page.screenshot(shot("agents-waiting-for-host"));
      await evaluate(page, `__area.ensure = null`);
      await button(page, "agents.ensure").click();
      await expect(page.getByTestId("host-agent-ensured")).toHaveText(l("agents.ensured.created", { agent: "desk-7-helper" }));
      await expect(page.getByTestId("host-agent-name")).toHaveText("desk-7-helper");
    });

    test("agents: an unreachable daemon is said, not filled in", async ({ page }) => {
      await open(page, "agents", { failures: { host_agent_status: "The background service is not answering [host_error:service_unreachable]" } });
      await expect(page.locator("[data-card=host-agent] [data-unreachable]")).toContainText("The background service is not answering");
      await expect(page.getByTestId("host-agent-name")).toHaveCount(0);
    });

    test("IT care: settings, the help session and the copilot", async ({ page }) => {
      const { outside } = await open(page, "care");
      await expect(page.getByTestId("care-ownership")).toHaveText(l("state.ownership_workspace"));
      await page.getByLabel(l("care.fix_helper")).check();
      await expect(page.getByLabel(l("care.fix_helper"))).toBeChecked();
      await page.getByLabel(l("care.network_watch")).check();
      await expect(page.getByTestId("care-watch-state")).toHaveText(l("care.watch_starting"));
      await expect(page.getByTestId("help-session")).toContainText(l("care.session_active", { agent: "it-desk" }));
      await page.screenshot(shot("care"));
      await button(page, "care.session_end").click();
      await button(page, "care.session_end_confirm").click();
      await expect(page.getByTestId("help-session")).toHaveCount(0);
      await button(page, "care.copilot_approve").click();
      await button(page, "care.sharing_allow_control").click();
      await expect.poll(async () => (await calls(page)).map(([c]) => c)).toEqual(
        expect.arrayContaining(["stop_it_help", "apprentice_run_action", "panestream_request_input_permission"]),
      );
      await policyHeld(page, outside);
    });

    test("IT care: a refused setting shows the host's words", async ({ page }) => {
      await open(page, "care", { failures: { it_care_set_network_watch: "Only this computer's owner can change IT care. [host_error:it_care_not_owner]" } });
      await page.getByLabel(l("care.network_watch")).click();
      await expect(page.getByTestId("area-failure")).toContainText("Only this computer's owner can change IT care.");
      await expect(page.getByLabel(l("care.network_watch"))).not.toBeChecked();
    });

    test("agent computers: remove a leftover and download the guest image", async ({ page }) => {
      const { outside } = await open(page, "computers");
      await expect(page.locator("[data-vm=agent-1]")).toContainText("Ada");
      await expect(page.locator("[data-blocker=vmms]")).toContainText("Hyper-V");
      await page.locator("[data-vm=agent-2]").getByRole("button", { name: l("computers.remove") }).click();
      await button(page, "computers.remove_confirm", { name: "agent-2" }).click();
      await expect(page.locator("[data-vm=agent-2]")).toHaveCount(0);
      await page.locator("[data-card=image]").getByRole("button", { name: l("computers.download_image") }).click();
      await evaluate(page, `__emit("setup://environment-progress", { phase: "download", receivedBytes: 500, totalBytes: 1000, percent: 50 })`);
      await expect(page.locator("[data-card=image] [data-testid=progress]")).toContainText("50%");
      await page.screenshot(shot("computers"));
      await policyHeld(page, outside);
    });

    test("agent computers: a removal the host refuses keeps the computer", async ({ page }) => {
      await open(page, "computers", { failures: { vm_delete_local: "Quelby couldn’t confirm that this computer’s Agent was deleted, so the computer was kept." } });
      await page.locator("[data-vm=agent-2]").getByRole("button", { name: l("computers.remove") }).click();
      await button(page, "computers.remove_confirm", { name: "agent-2" }).click();
      await expect(page.getByTestId("area-failure")).toContainText("so the computer was kept");
      await expect(page.locator("[data-vm=agent-2]")).toHaveCount(1);
    });

    test("diagnostics: run, read, send and save the report", async ({ page }) => {
      const { outside } = await open(page, "diagnostics");
      await button(page, "diagnostics.run").click();
      await expect(page.getByTestId("report")).toContainText("service: running");
      await button(page, "diagnostics.send").click();
      await expect(page.getByTestId("report-sent")).toBeVisible();
      await button(page, "diagnostics.save").click();
      await expect(page.getByTestId("report-saved")).toContainText("Downloads");
      await page.screenshot(shot("diagnostics"));
      await policyHeld(page, outside);
    });

    test("diagnostics: a send that cannot reach Quelby offers another try", async ({ page }) => {
      await open(page, "diagnostics", { failures: { setup_diagnostics_send: "Quelby could not be reached. [host_error:network]" } });
      await button(page, "diagnostics.run").click();
      await button(page, "diagnostics.send").click();
      const alert = page.getByTestId("area-failure");
      await expect(alert).toContainText("Quelby could not be reached.");
      await expect(alert.getByRole("button", { name: l("action.retry") })).toBeVisible();
      await expect(page.getByTestId("report")).toBeVisible();
    });

    test("uninstall: the phrase, the removal's stages and its end", async ({ page }) => {
      const { outside } = await open(page, "uninstall");
      const start = page.getByTestId("uninstall-start");
      await expect(start).toBeDisabled();
      await page.locator("#uninstall-phrase").fill("uninstall quelby");
      await expect(start).toBeDisabled();
      await page.locator("#uninstall-phrase").fill("uninstall quelby host");
      await start.click();
      // The end names what was left after the host's marker: shown under the stage, the marker never.
      const left = "the scheduled task T is still there: ERROR: Access is denied.";
      for (const stage of ["stopping_compute", "parking_agents", "removing_components", "removed"]) {
        const detail = stage === "removed" ? `step ${stage} [host_diagnostics] ${left}` : `step ${stage}`;
        await evaluate(page, `__emit("factory-uninstall://progress", { stage: "${stage}", detail: ${JSON.stringify(detail)} })`);
      }
      await expect(page.getByTestId("uninstall-end")).toHaveAttribute("data-end", "removed");
      await expect(page.locator("[data-stage]")).toHaveCount(4);
      await expect(page.locator("[data-stage=removed] [data-testid=host-detail]")).toHaveText(left);
      await expect(page.getByTestId("uninstall-progress")).not.toContainText("[host_");
      await page.screenshot(shot("uninstall"));
      await policyHeld(page, outside);
    });

    test("uninstall: a preview that cannot be read says so", async ({ page }) => {
      await open(page, "uninstall", { failures: { factory_uninstall_preview: "The removal check could not run." } });
      await expect(page.locator("[data-unreachable]")).toContainText("The removal check could not run.");
      await expect(page.getByTestId("uninstall-start")).toHaveCount(0);
    });
  });
}

test("the keyboard alone reaches an area, starts its long action and hears its progress", async ({ page }) => {
  await openApp(page, { signedIn: true, held: ["install_update"] });
  const tab = page.locator("[data-tab=updates]");
  await tab.focus();
  await page.keyboard.press("Enter");
  await expect(tab).toHaveAttribute("aria-current", "page");
  const install = page.getByRole("button", { name: "Install 0.2.600 now" });
  await install.focus();
  await page.keyboard.press("Enter");
  await page.evaluate(`__emit("update://progress", { downloaded: 1, total: 4 })`);
  // The bar is named for screen readers and its percentage is announced politely.
  await expect(page.getByRole("progressbar", { name: "Downloading the update" })).toBeVisible();
  await expect(page.locator("[data-testid=progress] [aria-live=polite]")).toHaveText("25% · Downloading");
  await page.evaluate(`__settle("install_update", null)`);
  await expect(page.getByTestId("restart-due")).toBeVisible();
});

test("signed out, the owner can still run diagnostics and reach the removal", async ({ page }) => {
  await openApp(page);
  await expect(page.locator("[data-screen=signed-out]")).toBeVisible();
  await page.locator("[data-tab=diagnostics]").click();
  await page.getByRole("button", { name: "Make the report", exact: true }).click();
  await expect(page.getByTestId("report")).toContainText("service: running");
  await page.locator("[data-tab=uninstall]").click();
  await expect(page.getByTestId("uninstall-detail")).toBeVisible();
  await page.locator("[data-tab=status]").click();
  await expect(page.locator("[data-screen=signed-out]")).toBeVisible();
});
