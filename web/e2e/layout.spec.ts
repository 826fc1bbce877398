import { expect, test, type Page } from "@playwright/test";
import { openApp } from "./fake_host";
import { bundle } from "./texts";

// Where each tab button is drawn, in the order of the bar.
async function tabBoxes(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll("nav.tabs button")].map((b) => {
      const r = b.getBoundingClientRect();
      return `${b.getAttribute("data-tab")} ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
    }));
}

// Left edges of the characters of `text` inside the element, in reading order.
async function charLefts(page: Page, selector: string, text: string): Promise<number[]> {
  return page.evaluate(({ selector, text }) => {
    const element = document.querySelector(selector)!;
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const content = node.textContent ?? "";
      const from = content.indexOf(text);
      if (from < 0) continue;
      const lefts: number[] = [];
      for (let i = from; i < from + text.length; i++) {
        if (content[i] === " ") continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        lefts.push(range.getBoundingClientRect().left);
      }
      return lefts;
    }
    return [];
  }, { selector, text });
}

for (const lang of ["en", "de", "he"] as const) {
  const texts = { ...bundle("en"), ...bundle(lang) };
  const l = (key: string) => texts[key] ?? key;
  const shot = (name: string) => ({ path: test.info().outputPath(`${name}-${lang}.png`), fullPage: true });

  // The open tab is drawn in bold; the bar wraps the same whichever tab that is, so no button
  // moves under the pointer when one is clicked.
  test(`the tab bar stays where it is whichever tab is open (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await expect(page.locator("[data-screen=status]")).toBeVisible();
    await page.evaluate(() => document.fonts.ready.then(() => true));
    const first = await tabBoxes(page);
    expect(first.length).toBeGreaterThan(8);
    const names = await page.evaluate(() => [...document.querySelectorAll("nav.tabs button")].map((b) => b.getAttribute("data-tab")!));
    for (const name of names) {
      await page.locator(`[data-tab=${name}]`).click();
      await expect(page.locator(`[data-tab=${name}]`)).toHaveAttribute("aria-current", "page");
      expect(await tabBoxes(page), name).toEqual(first);
    }
    // Each tab is named once, by its label alone.
    await expect(page.getByRole("button", { name: l("nav.updates"), exact: true })).toHaveCount(1);
    await page.screenshot(shot("tabs"));
  });

  test(`the status page names each state and the Cell's list keeps its choices apart (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await page.evaluate(() => {
      const area = (window as unknown as { __area: Record<string, Record<string, unknown>> }).__area;
      // As the host sends them: voice with its long description, the Cell in the middle of a move.
      area.voice = { ...area.voice, state: "not_installed", detail: "Set up English voice models on this computer. No API key is needed." };
      area.hosting = { ...area.hosting, configured: true, phase: "supervisor_ready", cellId: "cell_demo" };
      area.backups = [{ ...(area.backups as unknown as Array<Record<string, unknown>>)[0], sizeBytes: 1_600_000 }] as unknown as Record<string, unknown>;
      (area as Record<string, unknown>).eligibility = { can_elect: false, reason: "", role: "owner" };
    });
    await page.locator("[data-tab=cell]").click();
    await expect(page.getByTestId("cell-phase")).toHaveText(l("state.supervisor_ready"));
    await page.locator("[data-tab=status]").click();
    await expect(page.getByTestId("summary-voice")).toHaveText(l("state.not_installed"));
    await expect(page.getByTestId("summary-cell")).toHaveText(l("state.supervisor_ready"));
    await page.screenshot(shot("status-rows"));

    // The service says this computer may not host the workspace: the move is not offered.
    await page.locator("[data-tab=cell]").click();
    await expect(page.getByTestId("cell-not-eligible")).toHaveText(l("cell.not_eligible"));
    await expect(page.getByRole("button", { name: l("cell.resume"), exact: true })).toHaveCount(0);

    await page.getByRole("button", { name: l("cell.list_backups"), exact: true }).click();
    const radio = page.locator("[data-screen=cell] input[name=backup]");
    await expect(radio).toHaveCount(1);
    // The size reads as a number and its unit, left to right, in every direction of the page.
    const size = lang === "de" ? "1,6 MB" : "1.6 MB";
    await expect(page.locator("[data-screen=cell] ul.list")).toContainText(size);
    const lefts = await charLefts(page, "[data-screen=cell] ul.list label", size);
    expect(lefts.length).toBe(size.replace(/ /g, "").length);
    expect(lefts.every((x, i) => i === 0 || x > lefts[i - 1]), lefts.join(" ")).toBe(true);
    // The radio button keeps room between itself and its words, on the side the words are.
    const gap = await page.evaluate((rtl) => {
      const input = document.querySelector("[data-screen=cell] input[name=backup]")!;
      const label = input.closest("label")!;
      const range = document.createRange();
      range.selectNodeContents(label);
      range.setStartAfter(input);
      const words = range.getBoundingClientRect();
      const box = input.getBoundingClientRect();
      return rtl ? box.left - words.right : words.left - box.right;
    }, lang === "he");
    expect(gap).toBeGreaterThanOrEqual(6);
    await radio.check();
    await page.screenshot(shot("cell-backups"));
  });
}

// The service's reason for refusing the move is its own text: shown as written, in the page's
// direction, without characters that would turn the words around, and no longer than a paragraph.
test("the service's reason for refusing a move is shown plainly and kept short", async ({ page }) => {
  await openApp(page, { signedIn: true, language: "en" });
  const reason = "This computer \u202Eelpmaxe\u202C is not allowed to host the workspace. " + "More. ".repeat(100);
  await page.evaluate((reason) => {
    const area = (window as unknown as { __area: Record<string, unknown> }).__area;
    area.hosting = { ...(area.hosting as Record<string, unknown>), configured: true, phase: "supervisor_ready" };
    area.eligibility = { can_elect: false, reason };
  }, reason);
  await page.locator("[data-tab=cell]").click();
  const shown = (await page.getByTestId("cell-not-eligible").textContent()) ?? "";
  expect(shown.startsWith("This computer elpmaxe is not allowed to host the workspace.")).toBe(true);
  expect(shown).not.toMatch(/[\u202A-\u202E\u2066-\u2069]/);
  expect([...shown].length).toBe(301);
  await expect(page.getByRole("button", { name: "Continue setting up", exact: true })).toHaveCount(0);
  // Allowed again: the move is offered, with no reason beside it.
  await page.evaluate(() => {
    (window as unknown as { __area: Record<string, unknown> }).__area.eligibility = { can_elect: true, reason: "ok" };
  });
  await page.locator("[data-tab=status]").click();
  await page.locator("[data-tab=cell]").click();
  await expect(page.getByRole("button", { name: "Continue setting up", exact: true })).toBeVisible();
  await expect(page.getByTestId("cell-not-eligible")).toHaveCount(0);
});
