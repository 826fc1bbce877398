import { readFileSync } from "node:fs";
import { expect, test, type Page } from "@playwright/test";
import { openApp } from "./fake_host";
import { bundle } from "./texts";
import { AREA_NAMES } from "../src/areas";

// Every text of the window in one language: the page's own catalog and the host's.
function catalog(lang: string): Record<string, string> {
  const native = JSON.parse(readFileSync(new URL("../catalog/native-messages.json", import.meta.url), "utf8")) as {
    messages: Record<string, Record<string, string>>;
  };
  return { ...native.messages[lang], ...bundle(lang) };
}

// The English texts a window in `lang` must never show: those the language words otherwise. A
// text is found as a whole line of the window, or inside one when it has several words.
function englishOf(lang: string): { whole: Set<string>; inside: string[] } {
  const english = catalog("en");
  const other = catalog(lang);
  const whole = new Set<string>();
  const inside: string[] = [];
  for (const [key, text] of Object.entries(english)) {
    if (!other[key] || other[key] === text) continue;
    // The fixed parts of a text with values: each part of some length is English of its own.
    for (const part of text.split(/\{\w+\}/)) {
      const trimmed = part.trim().replace(/[.:,;]$/, "").trim();
      if (!/\p{L}{2}/u.test(trimmed)) continue;
      if (part === text) whole.add(trimmed);
      if (trimmed.split(/\s+/).length >= 3) inside.push(trimmed);
    }
  }
  return { whole, inside };
}

// Each line of text the owner sees, as drawn, without the values from outside (names, paths),
// which the page isolates.
async function lines(page: Page): Promise<string[]> {
  const text = await page.evaluate(() => document.body.innerText);
  return text.split("\n").map((l) => l.replace(/\u2068[^\u2069]*\u2069/g, "").replace(/[\u2066-\u2069]/g, "").trim()).filter(Boolean);
}

// Words no sentence of the other languages has, so a line with two of them is an English
// sentence even where no catalog has it (a stand-in's or a service's own words).
const ENGLISH_WORDS = new Set(["the", "is", "not", "of", "and", "your", "this", "from", "to", "can", "with", "be", "are", "was", "could", "it"]);
function englishSentence(line: string): boolean {
  const words = line.toLowerCase().match(/\p{L}+/gu) ?? [];
  return words.filter((w) => ENGLISH_WORDS.has(w)).length >= 2;
}

export function englishFound(seen: string[], lang: string): string[] {
  const { whole, inside } = englishOf(lang);
  const found = new Set<string>();
  for (const line of seen) {
    const bare = line.replace(/[.:]$/, "");
    if (whole.has(bare) || englishSentence(line)) found.add(line);
    for (const text of inside) if (line.includes(text)) found.add(`${line} ⟨${text}⟩`);
  }
  return [...found];
}

for (const lang of ["de", "he"] as const) {
  test(`no English in the ${lang} window, in any area`, async ({ page }) => {
    await openApp(page, { signedIn: true, language: lang });
    await expect(page.locator("html")).toHaveAttribute("lang", lang);
    const found: string[] = [];
    for (const tab of ["status", "settings", ...AREA_NAMES]) {
      await page.locator(`[data-tab=${tab}]`).click();
      await expect(page.locator(`[data-screen=${tab}]`)).toBeVisible();
      // The area's sources are read before its texts are looked at.
      await expect(page.locator("[aria-busy=true]")).toHaveCount(0);
      await page.waitForLoadState("networkidle");
      await page.screenshot({ path: test.info().outputPath(`${tab}-${lang}.png`), fullPage: true });
      found.push(...englishFound(await lines(page), lang).map((f) => `${tab}: ${f}`));
    }
    expect(found).toEqual([]);
  });
}

// Dates are written the owner's way, and follow a switch of the language at once.
test("a backup's date is written in the window's language", async ({ page }) => {
  await openApp(page, { signedIn: true, language: "de" });
  await page.locator("[data-tab=cell]").click();
  await page.getByRole("button", { name: bundle("de")["cell.list_backups"], exact: true }).click();
  const written = (lang: string) => page.evaluate((l) => new Date(1765900000 * 1000).toLocaleString(l), lang);
  await expect(page.locator("[data-screen=cell]")).toContainText(await written("de"));
  await page.locator("header select").selectOption("en");
  await expect(page.locator("[data-screen=cell]")).toContainText(await written("en"));
});

test("the check finds an English text in another language's window", () => {
  expect(englishFound(["Hintergrunddienst", "Ready"], "de")).toEqual(["Ready"]);
  expect(englishFound(["Kein Platz: No room for another agent computer"], "de")).toHaveLength(1);
  expect(englishFound(["Hintergrunddienst", "Läuft", "0.2.600"], "de")).toEqual([]);
  expect(englishFound(["The private network is not part of the local stand-in."], "de")).toHaveLength(1);
});
