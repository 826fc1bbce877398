// The page's line to the host: named commands answered by the backend, and events it emits.
export interface Bridge {
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, callback: (payload: unknown) => void): () => void;
}

declare global {
  interface Window {
    __QUELBY__?: Bridge;
  }
}

export function windowBridge(): Bridge | null {
  return typeof window !== "undefined" && window.__QUELBY__ ? window.__QUELBY__ : null;
}

// Rejections carry the host's text; anything else is turned into text so it can be shown.
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  try {
    return JSON.stringify(error);
  } catch {
    return String(error);
  }
}
