import { errorText } from "./bridge";

// Failures from the host end with "[host_error:<code>]" or "[host_error:<code>:<status>]". The
// tag picks the next step; the owner sees only the text before it.
export type NextStep = "sign_in" | "retry" | "free_disk" | "wait" | "none";

export interface HostFailure {
  message: string;
  // What the host added for a report after its "[host_diagnostics]" marker (a tool's own words,
  // what a removal left), shown apart from the owner's sentence; none when it added nothing.
  detail: string | null;
  code: string | null;
  status: number | null;
  next: NextStep;
}

const TAG = /\s*\[host_error:([a-z_]+)(?::(\d{3}))?\]\s*$/;
const DIAGNOSTICS = " [host_diagnostics] ";
const MAX_SHOWN = 600;

function capped(text: string): string {
  return text.length > MAX_SHOWN ? text.slice(0, MAX_SHOWN) + "…" : text;
}

// A host text is the owner's sentence, then (after the marker) what it adds for a report. The
// marker itself is never shown.
export function splitHostText(text: string): { said: string; detail: string | null } {
  const at = text.indexOf(DIAGNOSTICS);
  if (at < 0) return { said: text, detail: null };
  const detail = text.slice(at + DIAGNOSTICS.length).trim();
  return { said: text.slice(0, at), detail: detail ? capped(detail) : null };
}

const NEXT_BY_CODE: Record<string, NextStep> = {
  signed_out: "sign_in",
  disk_full: "free_disk",
  network: "retry",
  service_unreachable: "retry",
  service_down: "retry",
  server_error: "retry",
  busy: "wait",
  removing: "none",
  server_refused: "none",
  it_care_signed_out: "sign_in",
  update_cancelled: "none",
};

export function readHostFailure(text: string): HostFailure {
  // The tag closes the owner's sentence, before what the host adds for a report.
  const { said, detail } = splitHostText(text);
  const match = TAG.exec(said);
  const bare = (match ? said.slice(0, match.index) : said).trim();
  const code = match ? match[1] : null;
  const status = match && match[2] ? Number(match[2]) : null;
  let next: NextStep = code ? NEXT_BY_CODE[code] ?? "none" : "none";
  if (code === "server_refused" && status === 401) next = "sign_in";
  return { message: capped(bare), detail, code, status, next };
}

export function failureOf(error: unknown): HostFailure {
  return readHostFailure(errorText(error));
}

// Runs a call to the host; a failure is handed to `onFailure` in the owner's words and the answer is
// then undefined.
export async function attempt<T>(body: () => Promise<T>, onFailure: (failure: HostFailure) => void): Promise<T | undefined> {
  try {
    return await body();
  } catch (error) {
    onFailure(failureOf(error));
    return undefined;
  }
}
