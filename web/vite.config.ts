import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import type { Plugin } from "vite";
import { defineConfig } from "vitest/config";

const catalogPath = fileURLToPath(new URL("./catalog/native-messages.json", import.meta.url));

// The host's own catalog holds the texts it shows for company locks and failures. Each language's
// bundle takes only that language's part of it, so switching language loads one small script.
function nativeCopy(): Plugin {
  const prefix = "virtual:native-copy/";
  return {
    name: "quelby-native-copy",
    resolveId(id) {
      return id.startsWith(prefix) ? "\0" + id : null;
    },
    load(id) {
      if (!id.startsWith("\0" + prefix)) return null;
      this.addWatchFile(catalogPath);
      const language = id.slice(prefix.length + 1);
      const catalog = JSON.parse(readFileSync(catalogPath, "utf8")) as {
        messages: Record<string, Record<string, string>>;
      };
      const all = catalog.messages[language] ?? catalog.messages.en;
      const wanted = Object.fromEntries(
        Object.entries(all).filter(([key]) => key.startsWith("native.managed.")),
      );
      return `export default ${JSON.stringify(wanted)};`;
    },
  };
}

// Plain, stable names for the fonts in the asset table; the tag still changes with the content.
function assetName(name: string | undefined): string {
  const fonts: Record<string, string> = {
    "schibsted-grotesk-latin-wght-normal.woff2": "schibsted-grotesk-latin-var",
    "schibsted-grotesk-latin-wght-italic.woff2": "schibsted-grotesk-latin-italic-var",
    "noto-sans-hebrew-hebrew-wght-normal.woff2": "notosanshebrew-hebrew-var",
  };
  const font = name ? fonts[name] : undefined;
  return font ? `assets/${font}-[hash:8][extname]` : "assets/[name]-[hash:8][extname]";
}

export default defineConfig({
  root: fileURLToPath(new URL(".", import.meta.url)),
  publicDir: "public",
  plugins: [nativeCopy()],
  // The test runner's server is named by address, so the tests need no hosts file naming "localhost".
  server: { host: "127.0.0.1" },
  esbuild: { jsx: "automatic", jsxImportSource: "preact" },
  build: {
    outDir: process.env.QUELBY_WEB_DIST_DIR ?? "dist",
    emptyOutDir: true,
    target: "es2020",
    // Nothing may be inlined: the page's policy allows no inline script, and fonts stay files.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: "assets/[name]-[hash:8].js",
        chunkFileNames: (chunk) =>
          chunk.facadeModuleId?.includes("/src/messages/")
            ? "assets/messages-[hash:8].js"
            : "assets/[name]-[hash:8].js",
        assetFileNames: (info) => assetName(info.name),
      },
    },
  },
  test: {
    include: ["src/**/*.test.ts"],
    environment: "node",
    // The tests share the machine with the rest of the suite: a test waits for what it checks,
    // and only a failing one runs into this bound.
    testTimeout: 120_000,
  },
});
