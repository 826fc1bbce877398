import type { Bridge } from "./bridge";

// A stand-in for the host's named commands: answers from a table, records every call, and can
// emit events the way the host does.
export type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  calls: Array<{ command: string; args: Record<string, unknown> }> = [];
  private listeners = new Map<string, Set<(payload: unknown) => void>>();

  constructor(public handlers: Record<string, Handler> = {}) {}

  async invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    this.calls.push({ command, args });
    const handler = this.handlers[command];
    if (!handler) throw `unknown command ${command}`;
    return (await handler(args)) as T;
  }

  listen(event: string, callback: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    set.add(callback);
    this.listeners.set(event, set);
    return () => set.delete(callback);
  }

  emit(event: string, payload: unknown) {
    this.listeners.get(event)?.forEach((cb) => cb(payload));
  }

  count(command: string): number {
    return this.calls.filter((c) => c.command === command).length;
  }
}
