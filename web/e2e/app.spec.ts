import { expect, test } from "@playwright/test";
import { openApp } from "./fake_host";

const shot = (name: string) => ({ path: test.info().outputPath(`${name}.png`), fullPage: true });

test("signed out, sign in, then the enrolled status", async ({ page }) => {
  const { outside } = await openApp(page);
  await expect(page.locator("[data-screen=signed-out]")).toBeVisible();
  await page.screenshot(shot("signed-out"));
  await page.getByRole("button", { name: "Continue with email" }).click();
  await expect(page.locator("[data-screen=status]")).toBeVisible();
  await expect(page.getByTestId("enrollment")).toContainText("Enrolled in your workspace");
  await expect(page.getByTestId("network")).toHaveText("Connected");
  await expect(page.locator("html")).toHaveAttribute("data-host-version", "0.2.557");
  await page.screenshot(shot("status"));
  expect(await page.evaluate(() => (window as unknown as { __violations: string[] }).__violations)).toEqual([]);
  expect(outside).toEqual([]);
});

test("a setting the company locks shows its reason and cannot change", async ({ page }) => {
  await openApp(page, { signedIn: true, controls: { managed: true, lockedKeys: ["remoteViewEnabled"] } });
  await page.getByRole("button", { name: "Settings" }).click();
  const view = page.getByLabel("Let agents view the screen");
  await expect(view).toBeDisabled();
  await expect(page.locator("[data-locked=remoteViewEnabled]")).toContainText(
    "Your company turned off viewing this computer's screen.",
  );
  await page.getByLabel("Train models on this computer").uncheck();
  await expect(page.getByLabel("Train models on this computer")).not.toBeChecked();
  await page.screenshot(shot("settings-locked"));
});

test("a tagged failure shows the text and the next step, not the tag", async ({ page }) => {
  await openApp(page, { failures: { coordinator_sign_in: "sign-in code exchange returned 401 [host_error:signed_out:401]" } });
  await page.getByRole("button", { name: "Continue with Google" }).click();
  const alert = page.getByRole("alert");
  await expect(alert).toContainText("sign-in code exchange returned 401");
  await expect(alert).not.toContainText("host_error");
  await expect(alert.getByRole("button", { name: "Sign in again" })).toBeVisible();
  await page.screenshot(shot("failure-signed-out"));
});

test("switching to Hebrew turns the page right to left and tells the host", async ({ page }) => {
  await page.setViewportSize({ width: 460, height: 640 });
  await openApp(page, { signedIn: true });
  await page.getByLabel("Language").selectOption("he");
  await expect(page.locator("html")).toHaveAttribute("dir", "rtl");
  await expect(page.locator("html")).toHaveAttribute("lang", "he");
  await expect(page.getByRole("button", { name: "התנתקות" })).toBeVisible();
  const copy = await page.evaluate(() =>
    (window as unknown as { __calls: Array<[string, { language?: string }]> }).__calls
      .filter(([c]) => c === "set_native_copy").map(([, a]) => a.language),
  );
  expect(copy).toContain("he");
  // Nothing spills past the window's smallest width.
  expect(await page.evaluate(() => document.documentElement.scrollWidth)).toBeLessThanOrEqual(460);
  await page.screenshot(shot("hebrew-rtl"));
  await page.getByLabel("שפה").selectOption("de");
  await expect(page.locator("html")).toHaveAttribute("dir", "ltr");
  await expect(page.getByRole("button", { name: "Abmelden" })).toBeVisible();
});

test("decommissioning asks for a second press", async ({ page }) => {
  await openApp(page, { signedIn: true });
  await page.getByRole("button", { name: "Decommission" }).click();
  const calls = () =>
    page.evaluate(() => (window as unknown as { __calls: Array<[string]> }).__calls.map(([c]) => c));
  expect(await calls()).not.toContain("decommission_start");
  await page.getByRole("button", { name: "Cancel" }).click();
  await page.getByRole("button", { name: "Decommission" }).click();
  await page.getByRole("button", { name: "Yes, decommission this computer" }).click();
  await expect.poll(calls).toContain("decommission_start");
});

test("the keyboard alone signs in and reaches the settings", async ({ page }) => {
  await openApp(page);
  await expect(page.locator("[data-screen=signed-out]")).toBeVisible();
  // First the language menu, then the first sign-in method.
  await page.keyboard.press("Tab");
  await expect(page.getByLabel("Language")).toBeFocused();
  await page.keyboard.press("Tab");
  await expect(page.getByRole("button", { name: "Continue with Google" })).toBeFocused();
  await page.keyboard.press("Enter");
  await expect(page.locator("[data-screen=status]")).toBeVisible();
  await page.getByRole("button", { name: "Settings" }).focus();
  await page.keyboard.press("Enter");
  await expect(page.locator("[data-screen=settings]")).toBeVisible();
  await page.getByLabel("Unattended observation").focus();
  await page.keyboard.press("Space");
  await expect(page.getByLabel("Unattended observation")).toBeChecked();
});
