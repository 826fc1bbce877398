import type { Messages } from "./messages/en";

export type { Messages };
export const LANGUAGES = ["en", "de", "es", "fr", "it", "pt-BR", "he"] as const;
export type Language = (typeof LANGUAGES)[number];
export const LANGUAGE_NAMES: Record<Language, string> = {
  en: "English", de: "Deutsch", es: "Español", fr: "Français", it: "Italiano",
  "pt-BR": "Português (Brasil)", he: "עברית",
};

const RTL = new Set<Language>(["he"]);

export function direction(language: Language): "rtl" | "ltr" {
  return RTL.has(language) ? "rtl" : "ltr";
}

export function isLanguage(value: unknown): value is Language {
  return typeof value === "string" && (LANGUAGES as readonly string[]).includes(value);
}

// Picks the closest interface language for a tag like "pt-BR", "pt", "de-AT" or "iw".
export function matchLanguage(tag: string | null | undefined): Language | null {
  if (!tag) return null;
  const lower = tag.trim().toLowerCase();
  const exact = LANGUAGES.find((l) => l.toLowerCase() === lower);
  if (exact) return exact;
  const base = lower.split(/[-_]/)[0];
  if (base === "iw") return "he";
  if (base === "pt") return "pt-BR";
  return LANGUAGES.find((l) => l.toLowerCase() === base) ?? null;
}

// Each language is its own script, loaded when it is first chosen.
const loaders: Record<Language, () => Promise<{ default: Partial<Messages> }>> = {
  en: () => import("./messages/en"),
  de: () => import("./messages/de"),
  es: () => import("./messages/es"),
  fr: () => import("./messages/fr"),
  it: () => import("./messages/it"),
  "pt-BR": () => import("./messages/pt-BR"),
  he: () => import("./messages/he"),
};

export async function loadMessages(language: Language): Promise<Messages> {
  const chosen = (await loaders[language]()).default;
  if (language === "en") return chosen as Messages;
  const english = (await loaders.en()).default as Messages;
  return { ...english, ...chosen };
}

// Characters that reorder the text around them (embeddings, overrides, isolates, marks). A value
// from outside never carries them into the page: a name holding an override would otherwise read
// as another name, or turn the words beside it around.
const BIDI_CONTROLS = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const FIRST_STRONG_ISOLATE = "\u2068";
const POP_DIRECTIONAL_ISOLATE = "\u2069";

export function plainText(value: string): string {
  return value.replace(BIDI_CONTROLS, "");
}

// A value from outside set into a translated sentence: without reordering characters of its own,
// and isolated, so it keeps its own direction and leaves the sentence's words where they are.
export function isolated(value: string): string {
  return FIRST_STRONG_ISOLATE + plainText(value) + POP_DIRECTIONAL_ISOLATE;
}

// Fills "{name}" placeholders. Text values come from outside the catalog (names, paths, the host's
// words) and are isolated when they hold a letter, the only thing with a direction of its own;
// numbers, versions and times are set as they are.
export function format(template: string, values: Record<string, string | number> = {}): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => {
    if (!(name in values)) return whole;
    const value = values[name];
    if (typeof value === "number") return String(value);
    const plain = plainText(value);
    return /\p{L}/u.test(plain) ? isolated(plain) : plain;
  });
}

export const TRAY_LABEL_KEYS = [
  "tray.open", "tray.check_update", "tray.open_at_login", "tray.quit", "tray.idle",
  "tray.observing", "tray.controlling", "tray.paused", "tray.unknown", "tray.waiting",
  "tray.stop_it_help", "tray.low_space",
] as const;
