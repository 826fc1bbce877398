import type { Bridge } from "../bridge";
import { attempt, failureOf, type HostFailure } from "../errors";

// One thing an area draws: the host's answer, or why it could not be read. An area never fills
// a source it could not reach with a guess.
export type Source<T> = { value: T; failure: null } | { value: null; failure: HostFailure };

export async function readSource<T>(bridge: Bridge, command: string, args: Record<string, unknown> = {}): Promise<Source<T>> {
  try {
    return { value: await bridge.invoke<T>(command, args), failure: null };
  } catch (error) {
    return { value: null, failure: failureOf(error) };
  }
}

export interface Progress {
  done: number;
  total: number | null;
  // Percent of the whole when the host reports one directly.
  percent?: number | null;
  stage?: string | null;
}

export function progressPercent(progress: Progress | null): number | null {
  if (!progress) return null;
  const raw = typeof progress.percent === "number" ? progress.percent
    : progress.total ? (progress.done / progress.total) * 100 : NaN;
  // A value the host could not have meant (not a number) leaves the bar without a figure.
  return Number.isFinite(raw) ? Math.max(0, Math.min(100, Math.round(raw))) : null;
}

export const FOLLOW_INTERVAL_MS = 1000;

// The state and actions of one area of the page. Everything shown is read from the host; what the
// page keeps itself (the running action, the last failure) only says what the owner asked for.
// A long action is followed by reading the host again while it runs, so leaving the area and
// coming back finds it where the host says it is.
export abstract class Area<T> {
  data: T | null = null;
  busy: string | null = null;
  failure: HostFailure | null = null;
  progress: Progress | null = null;
  revision = 0;
  private listeners = new Set<() => void>();
  private unlisten: Array<() => void> = [];
  private loading: Promise<void> | null = null;
  private follower: ReturnType<typeof setInterval> | null = null;

  constructor(
    protected bridge: Bridge,
    protected followMs = FOLLOW_INTERVAL_MS,
  ) {}

  protected abstract read(): Promise<T>;
  protected events(): Record<string, (payload: unknown) => void> {
    return {};
  }

  // Called at once as well, so a page that subscribes after the area changed draws that change.
  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    listener();
    return () => this.listeners.delete(listener);
  }

  protected changed() {
    this.revision += 1;
    this.listeners.forEach((l) => l());
  }

  // Called when the owner opens the area: listens to its events and reads its state afresh.
  open(): Promise<void> {
    if (this.unlisten.length === 0) {
      for (const [event, handler] of Object.entries(this.events())) {
        this.unlisten.push(
          this.bridge.listen(event, (payload) => {
            handler(payload);
            this.changed();
          }),
        );
      }
    }
    return this.load();
  }

  // Leaving the area stops its events and its following, except for an action still running: that
  // one is followed to its end so the area is current when the owner comes back.
  close() {
    this.unlisten.splice(0).forEach((u) => u());
    if (!this.busy) this.stopFollowing();
  }

  // One read at a time; a read asked for during one joins it.
  load(): Promise<void> {
    if (this.loading) return this.loading;
    this.loading = this.read()
      .then((data) => {
        this.data = data;
      })
      .finally(() => {
        this.loading = null;
        this.changed();
      });
    return this.loading;
  }

  // Reads the host again when the area is shown: its texts come from the host in the owner's
  // language, so a language switch asks for them anew.
  reread(): Promise<void> {
    return this.listeners.size > 0 ? this.load() : Promise.resolve();
  }

  dismiss() {
    this.failure = null;
    this.changed();
  }

  // After a language switch. What the host said about an earlier action (its refusal, a result in
  // its own words) is in the language of that moment, and the host can say it again only by running
  // the action again; it is dropped so no text of the old language stays beside the new one. What
  // the area reads is read anew in the new language.
  languageChanged(): Promise<void> {
    this.forgetHostWords();
    this.changed();
    return this.reread();
  }

  protected forgetHostWords() {
    this.failure = null;
  }

  protected fail(error: unknown) {
    this.failure = failureOf(error);
  }

  // Runs one owner action: one at a time in the area, its failure shown in the owner's words, the
  // area read again after it.
  protected async act<R>(name: string, body: () => Promise<R>, follow = false): Promise<R | undefined> {
    if (this.busy) return undefined;
    this.busy = name;
    this.failure = null;
    this.changed();
    if (follow) this.startFollowing();
    try {
      return await attempt(body, (failure) => (this.failure = failure));
    } finally {
      this.stopFollowing();
      this.busy = null;
      this.progress = null;
      await this.load().catch(() => undefined);
      this.changed();
    }
  }

  protected startFollowing() {
    if (this.follower || this.followMs <= 0) return;
    this.follower = setInterval(() => void this.load().catch(() => undefined), this.followMs);
  }

  protected stopFollowing() {
    if (this.follower) clearInterval(this.follower);
    this.follower = null;
  }
}
