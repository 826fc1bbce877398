import { expect, test } from "@playwright/test";
import { readFileSync } from "node:fs";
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

// The end of a removal the owner's account part of which left something (a saved credential the
// vault kept) says no more than the host's detail under it: the app goes, not everything else did.
const native = JSON.parse(readFileSync(new URL("../catalog/native-messages.json", import.meta.url), "utf8")) as {
  messages: Record<string, Record<string, string>>;
};
for (const lang of ["en", "de", "he"]) {
  const texts = { ...bundle("en"), ...bundle(lang) };
  const said = (key: string) => native.messages[lang]?.[key] ?? native.messages.en[key];
  const shot = (name: string) => ({ path: test.info().outputPath(`${name}-${lang}.png`), fullPage: true });

  test(`a removal that left something behind never says everything went (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await page.locator("[data-tab=uninstall]").click();
    await page.locator("#uninstall-phrase").fill("uninstall quelby host");
    await page.getByTestId("uninstall-start").click();
    const name = "quelby-session.com.tarnholt.k2k.host";
    const shownName = lang === "he" ? `\u2068${name}\u2069` : name;
    const left = said("native.removal_left.credential").replace("{name}", shownName);
    const detail = `${said("native.windows_uninstall.window_closes").replace("{seconds}", "20")} ${said("native.windows_uninstall.left_behind").replace("{left}", left)}`;
    await page.evaluate((d) => (window as unknown as { __emit: (e: string, p: unknown) => void }).__emit("factory-uninstall://progress", { stage: "removed", detail: d }), detail);
    const end = page.getByTestId("uninstall-end");
    await expect(end).toHaveAttribute("data-end", "removed");
    await expect(end).toHaveText(texts["uninstall.removed"]);
    await expect(page.locator("[data-stage=removed]")).toContainText(name);
    // The end line is about the removal's run, not a claim that the program and all it kept are gone.
    await expect(end).not.toContainText("Quelby Host");
    // The name the host isolated reads as written inside the right-to-left sentence.
    const lefts = await page.evaluate((word) => {
      const element = document.querySelector("[data-stage=removed]")!;
      const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const text = node.textContent ?? "";
        const from = text.indexOf(word);
        if (from < 0) continue;
        const out: Array<[number, number]> = [];
        for (let i = from; i < from + word.length; i++) {
          const range = document.createRange();
          range.setStart(node, i);
          range.setEnd(node, i + 1);
          const box = range.getBoundingClientRect();
          out.push([box.top, box.left]);
        }
        return out;
      }
      return [];
    }, name);
    expect(lefts.length).toBe(name.length);
    // Left to right on each line it takes (a long sentence may wrap it).
    expect(lefts.every(([top, x], i) => i === 0 || top !== lefts[i - 1][0] || x > lefts[i - 1][1])).toBe(true);
    await page.screenshot(shot("uninstall-left-behind"));
  });
}
