import { expect, test } from "@playwright/test";
import { openApp } from "./fake_host";
import { bundle } from "./texts";

// What the window says beside what it says elsewhere: each pair of statements is true together.
for (const lang of ["en", "de", "he"]) {
  const texts = { ...bundle("en"), ...bundle(lang) };
  const shot = (name: string) => ({ path: test.info().outputPath(`${name}-${lang}.png`), fullPage: true });

  test(`before enrolment the Cell area offers no move and says why (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, enrollment: "unenrolled", language: lang });
    await page.evaluate(() => {
      const area = (window as unknown as { __area: Record<string, unknown> }).__area;
      area.hosting = { ...(area.hosting as object), configured: true, phase: "supervisor_ready" };
    });
    await page.locator("[data-tab=cell]").click();
    await expect(page.getByTestId("cell-not-eligible")).toHaveText(texts["cell.enrol_first"]);
    await expect(page.getByTestId("cell-phase")).toHaveText(texts["state.supervisor_ready"]);
    for (const key of ["cell.resume", "cell.set_up", "cell.set_up_confirm"]) {
      await expect(page.getByRole("button", { name: texts[key], exact: true })).toHaveCount(0);
    }
    await page.screenshot(shot("cell-unenrolled"));
  });

  test(`a Cell set up here and not yet chosen is never said to run here (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await page.evaluate(() => {
      const area = (window as unknown as { __area: Record<string, unknown> }).__area;
      area.hosting = { ...(area.hosting as object), configured: true, phase: "supervisor_ready", cellId: "cell_1" };
    });
    await page.locator("[data-tab=cell]").click();
    await expect(page.getByTestId("cell-phase")).toHaveText(texts["state.supervisor_ready"]);
    await page.getByRole("button", { name: texts["cell.list_backups"], exact: true }).click();
    await page.getByRole("radio").first().check();
    await page.getByLabel(texts["cell.restore_code"]).fill("QUELBY1-AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
    await expect(page.getByTestId("replace-served")).toContainText(texts["cell.replace_lead_set_up"]);
    await expect(page.locator("[data-screen=cell]")).not.toContainText(texts["cell.replace_lead"]);
    await page.screenshot(shot("cell-set-up-not-chosen"));
  });

  test(`a restore that stopped part-way is listed under Needs attention (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await page.evaluate(() => {
      const area = (window as unknown as { __area: Record<string, unknown> }).__area;
      area.hosting = { ...(area.hosting as object), configured: true, phase: "recovery_installing_runtime", cellId: "cell_1" };
    });
    await page.locator("[data-tab=cell]").click();
    await expect(page.getByTestId("discard-restore")).toBeVisible();
    await page.locator("[data-tab=status]").click();
    await expect(page.locator("[data-attention=restore]")).toHaveText(texts["attention.restore_unfinished"]);
    await expect(page.locator("[data-screen=status]")).not.toContainText(texts["attention.none"]);
    await page.screenshot(shot("status-restore-unfinished"));
  });

  test(`window sharing the system allows reads as off while Settings keeps it off (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang, controls: { remoteViewEnabled: false, remoteControlEnabled: false } });
    await page.evaluate(() => {
      const area = (window as unknown as { __area: Record<string, unknown> }).__area;
      area.sharing = { helperPresent: true, granted: true, inputGranted: true, identity: "identity", detail: "" };
    });
    await page.locator("[data-tab=care]").click();
    await expect(page.getByTestId("sharing-view")).toHaveText(texts["care.allowed_settings_off"]);
    await expect(page.getByTestId("sharing-control")).toHaveText(texts["care.allowed_settings_off"]);
    await page.screenshot(shot("care-sharing-settings-off"));
  });
}

test("window sharing reads as allowed once Settings lets agents view and use the screen", async ({ page }) => {
  const texts = bundle("en");
  await openApp(page, { signedIn: true, controls: { remoteViewEnabled: true, remoteControlEnabled: false } });
  await page.evaluate(() => {
    const area = (window as unknown as { __area: Record<string, unknown> }).__area;
    area.sharing = { helperPresent: true, granted: true, inputGranted: false, identity: "identity", detail: "" };
  });
  await page.locator("[data-tab=care]").click();
  await expect(page.getByTestId("sharing-view")).toHaveText(texts["care.allowed"]);
  await expect(page.getByTestId("sharing-control")).toHaveText(texts["care.not_allowed"]);
});
