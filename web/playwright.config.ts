import { defineConfig } from "@playwright/test";

// Debian's Chromium drives the built page; no browser is downloaded.
export default defineConfig({
  testDir: "e2e",
  outputDir: process.env.QUELBY_WEB_TEST_OUTPUT ?? "test-results",
  timeout: 180_000,
  // The suite shares the machine with the rest of the tests; a loaded machine draws slowly. An
  // expectation waits for what it checks, so only a failing one runs into these bounds.
  expect: { timeout: 60_000 },
  workers: 2,
  reporter: [["list"]],
  use: {
    headless: true,
    viewport: { width: 520, height: 760 },
    launchOptions: {
      executablePath: process.env.QUELBY_CHROMIUM ?? "/usr/bin/chromium",
      args: ["--no-sandbox"],
    },
  },
});
