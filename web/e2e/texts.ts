import { readFileSync } from "node:fs";

// Labels as the owner sees them, read from the message bundles, so each walk runs in every
// language it is given.
export function bundle(lang: string): Record<string, string> {
  const texts: Record<string, string> = {};
  for (const file of [`src/messages/${lang}.ts`, `src/messages/areas/${lang}.ts`]) {
    const source = readFileSync(new URL(`../${file}`, import.meta.url), "utf8");
    for (const [, key, value] of source.matchAll(/^\s+"([a-z_.]+)": "((?:[^"\\]|\\.)*)",?$/gm)) texts[key] = value;
  }
  return texts;
}
