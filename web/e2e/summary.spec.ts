import { expect, test, type Page } from "@playwright/test";
import { openApp } from "./fake_host";
import { bundle } from "./texts";

const english = bundle("en");

// The status page summarises each area from the facts that area shows, in every language.
for (const lang of ["en", "de", "he"] as const) {
  const texts = { ...english, ...bundle(lang) };
  const l = (key: string, values: Record<string, string | number> = {}) =>
    (texts[key] ?? key).replace(/\{(\w+)\}/g, (_, name: string) => String(values[name] ?? ""));
  const shot = (name: string) => ({ path: test.info().outputPath(`${name}-${lang}.png`), fullPage: true });
  const tab = async (page: Page, name: string) => {
    await page.locator(`[data-tab=${name}]`).click();
    await expect(page.locator(`[data-screen=${name}]`)).toBeVisible();
  };

  test(`status in ${lang}: the summary says what Updates and Agent computers show`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await expect(page.locator("html")).toHaveAttribute("lang", lang);
    // Updates offers 0.2.600 and a required check fails: neither is summarised as in order.
    await expect(page.getByTestId("summary-updates")).toHaveText(l("status.update_available", { version: "0.2.600" }));
    await expect(page.getByTestId("summary-computers")).toHaveText(l("state.not_ready"));
    await page.screenshot(shot("status-summary"));
    await tab(page, "updates");
    await expect(page.getByTestId("update-offered")).toHaveText("0.2.600");
    await tab(page, "computers");
    await expect(page.locator("[data-blocker=vmms]")).toBeVisible();

    // The blocker is cleared but the disk is full; the release is installed.
    await page.evaluate(`__area.preflight = { ...__area.preflight, checks: [], agentComputerBlockers: [] };
      __area.fit = { known: true, fits: false, limitedBy: "disk" };
      __area.check = { ...__area.check, available: false, currentVersion: "0.2.600" }`);
    await tab(page, "status");
    await tab(page, "computers");
    await expect(page.getByTestId("vm-fit")).toHaveText(l("computers.no_room_disk"));
    await expect(page.getByRole("button", { name: l("computers.create"), exact: true })).toHaveCount(0);
    await expect(page.getByText(l("computers.no_blockers"))).toBeVisible();
    await page.screenshot(shot("computers-no-room"));
    await tab(page, "updates");
    await page.getByRole("button", { name: l("updates.check_now"), exact: true }).click();
    await expect(page.getByTestId("update-offered")).toHaveText(l("state.up_to_date"));
    await tab(page, "status");
    await expect(page.getByTestId("summary-updates")).toHaveText(l("state.up_to_date"));
    await expect(page.getByTestId("summary-computers")).toHaveText(l("computers.no_room_plain"));
    await page.screenshot(shot("status-summary-after"));
  });
}
