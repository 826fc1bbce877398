import { expect, test, type Page } from "@playwright/test";
import { openApp } from "./fake_host";
import { bundle } from "./texts";

const RLO = "\u202E";
const PDF = "\u202C";

// Where each character of `word` is drawn (left edges, in the word's reading order), found in the
// text of the element; and the same for the whole text of `within`.
async function wordLefts(page: Page, selector: string, word: string | null): Promise<number[]> {
  return page.evaluate(({ sel, word }) => {
    const element = document.querySelector(sel)!;
    const lefts: number[] = [];
    const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent ?? "";
      const from = word === null ? 0 : text.indexOf(word);
      if (from < 0) continue;
      const to = word === null ? text.length : from + word.length;
      for (let i = from; i < to; i++) {
        if (/[\s\u2068\u2069\u202A-\u202E]/.test(text[i])) continue;
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        lefts.push(range.getBoundingClientRect().left);
      }
      if (word !== null) break;
    }
    return lefts;
  }, { sel: selector, word });
}

const increasing = (xs: number[]) => xs.every((x, i) => i === 0 || x > xs[i - 1]);
const decreasing = (xs: number[]) => xs.every((x, i) => i === 0 || x < xs[i - 1]);

for (const lang of ["en", "he"] as const) {
  const texts = { ...bundle("en"), ...bundle(lang) };
  const rtl = lang === "he";

  test(`a name from the daemon cannot turn the words beside it around (${lang})`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await page.evaluate(({ rlo, pdf }) => {
      const area = (window as unknown as { __area: { vms: Array<Record<string, unknown>> } }).__area;
      area.vms[0] = { ...area.vms[0], agent_display_name: `Helper ${rlo}deppots`, vm_state: "running" };
      area.vms[1] = { ...area.vms[1], name: `${rlo}ten-emoh ${pdf}keep` };
    }, { rlo: RLO, pdf: PDF });
    await page.locator("[data-tab=computers]").click();
    const row = page.locator("[data-vm=agent-1]");
    await expect(row).toContainText(texts["state.running"]);
    // The state word is drawn in its own reading order, after the name in the page's direction.
    const stateLefts = await wordLefts(page, "[data-vm=agent-1] > span", texts["state.running"]);
    expect(stateLefts.length).toBe(texts["state.running"].length);
    expect(rtl ? decreasing(stateLefts) : increasing(stateLefts)).toBe(true);
    // The name lost its override: it reads as sent, letter by letter, and nothing of it reorders the state.
    const nameLefts = await wordLefts(page, "[data-vm=agent-1] strong", null);
    expect(increasing(nameLefts)).toBe(true);
    expect(rtl ? Math.max(...stateLefts) < Math.min(...nameLefts) : Math.min(...stateLefts) > Math.max(...nameLefts)).toBe(true);
    expect(await row.locator("strong").textContent()).toBe("Helper deppots");

    // The confirmation names the computer without letting its name reverse the words around it.
    const leftover = page.locator("[data-screen=computers] .list > li").nth(1);
    await leftover.getByRole("button", { name: texts["computers.remove"], exact: true }).click();
    const confirm = leftover.locator(".actions button").first();
    const label = (await confirm.textContent()) ?? "";
    expect(label).not.toContain(RLO);
    expect(label).not.toContain(PDF);
    expect(label.replace(/[\u2068\u2069]/g, "")).toBe(texts["computers.remove_confirm"].replace("{name}", "ten-emoh keep"));
    await page.screenshot({ path: test.info().outputPath(`bidi-name-${lang}.png`), fullPage: true });
  });
}

test("a Hebrew sentence that begins with a Latin word reads right to left", async ({ page }) => {
  const sentence = "Hyper-V כבוי. הפעל אותו בתכונות של Windows ואז הפעל מחדש את המחשב.";
  await openApp(page, { signedIn: true, language: "he" });
  await page.evaluate((detail) => {
    const area = (window as unknown as { __area: { preflight: { checks: Array<Record<string, unknown>> } } }).__area;
    area.preflight.checks[0] = { ...area.preflight.checks[0], detail };
  }, sentence);
  await page.locator("[data-tab=computers]").click();
  const blocker = page.locator("[data-blocker=vmms] > span");
  await expect(blocker).toHaveText(sentence);
  const order = await page.evaluate(() => {
    const span = document.querySelector("[data-blocker=vmms] > span")!;
    const text = span.firstChild!;
    const box = (start: number, end: number) => {
      const range = document.createRange();
      range.setStart(text, start);
      range.setEnd(text, end);
      return range.getBoundingClientRect();
    };
    const content = text.textContent!;
    const latin = box(0, "Hyper-V".length);
    const firstHebrew = content.indexOf("כבוי");
    return { latinRight: latin.right, latinLeft: latin.left, hebrewRight: box(firstHebrew, firstHebrew + 4).right, lineRight: span.getBoundingClientRect().right };
  });
  // The sentence starts at the right edge: the Latin word first, the Hebrew that follows to its left.
  expect(Math.abs(order.lineRight - order.latinRight)).toBeLessThan(2);
  expect(order.hebrewRight).toBeLessThanOrEqual(order.latinLeft + 1);
  await page.screenshot({ path: test.info().outputPath("bidi-latin-first-he.png"), fullPage: true });
});

test("switching the language redraws the open area at once, the host's words included", async ({ page }) => {
  await openApp(page, { signedIn: true, language: "he" });
  await page.evaluate(() => {
    const area = (window as unknown as { __area: Record<string, unknown> }).__area;
    const preflight = area.preflight as { checks: Array<Record<string, unknown>> };
    const details: Record<string, string> = {
      he: "שירות Hyper-V אינו פועל.",
      de: "Der Hyper-V-Dienst läuft nicht.",
    };
    area.preflight = (language: string) => ({
      ...preflight,
      checks: [{ ...preflight.checks[0], detail: details[language] ?? "The Hyper-V service is not running." }],
    });
  });
  await page.locator("[data-tab=computers]").click();
  const he = { ...bundle("en"), ...bundle("he") };
  const de = { ...bundle("en"), ...bundle("de") };
  await expect(page.locator("[data-card=blockers] h2")).toHaveText(he["computers.blockers"]);
  await expect(page.locator("[data-blocker=vmms] > span")).toHaveText("שירות Hyper-V אינו פועל.");
  await page.getByLabel(he["app.language"]).selectOption("de");
  await expect(page.locator("[data-screen=computers]")).toBeVisible();
  await expect(page.locator("[data-card=blockers] h2")).toHaveText(de["computers.blockers"]);
  await expect(page.locator("[data-blocker=vmms] > span")).toHaveText("Der Hyper-V-Dienst läuft nicht.");
  await expect(page.locator("[data-vm=agent-1] [data-testid=vm-state]")).toHaveText(de["state.running"]);
  await page.screenshot({ path: test.info().outputPath("language-switch-de.png"), fullPage: true });
});

test("a refusal the host wrote in one language does not stay in the window after a switch", async ({ page }) => {
  const refusal = "Sprache kann nur auf dem Computer installiert werden, der Ihren Arbeitsbereich bereithält.";
  await openApp(page, { signedIn: true, language: "de", failures: { install_voice: refusal } });
  const de = { ...bundle("en"), ...bundle("de") };
  await page.locator("[data-tab=packs]").click();
  await page.getByRole("button", { name: de["voice.install"], exact: true }).click();
  await expect(page.getByTestId("area-failure")).toContainText(refusal);
  await page.screenshot({ path: test.info().outputPath("refusal-de.png"), fullPage: true });
  for (const lang of ["en", "he"]) {
    const texts = { ...bundle("en"), ...bundle(lang) };
    await page.locator("label.language select").selectOption(lang);
    await expect(page.locator("html")).toHaveAttribute("lang", lang);
    await expect(page.locator("[data-card] h2").first()).toBeVisible();
    await expect(page.getByTestId("area-failure")).toHaveCount(0);
    await expect(page.getByRole("button", { name: texts["voice.install"], exact: true })).toBeVisible();
    await page.screenshot({ path: test.info().outputPath(`refusal-after-switch-${lang}.png`), fullPage: true });
  }
});
