import { errorText } from "./bridge";

// Failures from the host end with "[host_error:<code>]" or "[host_error:<code>:<status>]". The
// tag picks the next step; the owner sees only the text before it.
export type NextStep = "sign_in" | "retry" | "free_disk" | "wait" | "none";

export interface HostFailure {
  message: string;
  code: string | null;
  status: number | null;
  next: NextStep;
}

const TAG = /\s*\[host_error:([a-z_]+)(?::(\d{3}))?\]\s*$/;
const MAX_SHOWN = 600;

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
  const match = TAG.exec(text);
  const bare = (match ? text.slice(0, match.index) : text).trim();
  const code = match ? match[1] : null;
  const status = match && match[2] ? Number(match[2]) : null;
  let next: NextStep = code ? NEXT_BY_CODE[code] ?? "none" : "none";
  if (code === "server_refused" && status === 401) next = "sign_in";
  const message = bare.length > MAX_SHOWN ? bare.slice(0, MAX_SHOWN) + "…" : bare;
  return { message, code, status, next };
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
