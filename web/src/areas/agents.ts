import { Area, readSource, type Source } from "./area";

export interface HostCapacity {
  capacity: number;
  inUse: number;
  free: number;
  agents: number;
  memoryShort: boolean;
  turns: boolean;
}

export interface AgentAvailability {
  name: string;
  state: string;
}

export interface StorageSummary {
  supported: boolean;
  totalBytes: number;
  freeBytes: number;
  items: Array<{ group: string; name?: string; bytes: number }>;
  installerBytes: number;
  partial: boolean;
}

export type HostAgent = Record<string, unknown>;

export interface AgentsData {
  agent: Source<HostAgent>;
  room: Source<HostCapacity | null>;
  availability: Source<AgentAvailability[]>;
  storage: Source<StorageSummary>;
}

// The daemon passes its host-agent answer through unchanged; the agent's name is under one of
// these keys.
export function hostAgentName(agent: HostAgent | null): string | null {
  if (!agent) return null;
  for (const key of ["agent", "agentName", "agent_name", "name"]) {
    const value = agent[key];
    if (typeof value === "string" && value.trim()) return value;
  }
  return null;
}

export function hostAgentState(agent: HostAgent | null): string | null {
  const value = agent?.state ?? agent?.status;
  return typeof value === "string" ? value : null;
}

export const ENSURE_STATES = [
  "assigned", "created", "ready", "resumed", "waiting_for_host", "waiting_for_pause", "waiting_for_workspace",
] as const;
export type EnsureState = (typeof ENSURE_STATES)[number];

const NAME_MAX = 120;

export interface EnsureAnswer {
  state: EnsureState;
  agent: string | null;
  computer: string;
}

// The host's answer to making sure of its agent, or null when it is not of that form (a word the
// page has no text for is not guessed at).
export function ensureAnswer(answer: unknown): EnsureAnswer | null {
  if (!answer || typeof answer !== "object") return null;
  const { state, agent, computer } = answer as Record<string, unknown>;
  if (typeof state !== "string" || !(ENSURE_STATES as readonly string[]).includes(state)) return null;
  // Names from outside are cut to a line's length: the sentence they sit in stays readable.
  const name = (value: unknown) => (typeof value === "string" ? [...value.trim()].slice(0, NAME_MAX).join("") : "");
  return { state: state as EnsureState, agent: name(agent) || null, computer: name(computer) };
}

// The host's own agent, the room this computer has for agents, their availability, local AI and
// storage.
export class AgentsArea extends Area<AgentsData> {
  localAi: Record<string, unknown> | null | undefined = undefined;
  // The answer of the last "set up" or "wake", until the next one.
  ensured: EnsureAnswer | null = null;

  protected async read(): Promise<AgentsData> {
    const [agent, room, availability, storage] = await Promise.all([
      readSource<HostAgent>(this.bridge, "host_agent_status"),
      readSource<HostCapacity | null>(this.bridge, "host_room"),
      readSource<AgentAvailability[]>(this.bridge, "agents_availability"),
      readSource<StorageSummary>(this.bridge, "storage_usage"),
    ]);
    return { agent, room, availability, storage };
  }

  private get agentName(): string | null {
    return hostAgentName(this.data?.agent.value ?? null);
  }

  ensure() {
    return this.ensureWith("ensure", true);
  }

  // Waking reuses the parked agent, never makes a new one.
  // The parked agent is named: without its name the host finds no agent placed here and answers
  // "ready" without waking anything.
  wake() {
    return this.ensureWith("wake", false, this.agentName);
  }

  // Where making sure of the agent ended is said to the owner, most of all when nothing was made
  // (the computer or the workspace is not ready yet). The answer is a word the page says in the
  // owner's language, so it stays true across a language switch.
  private ensureWith(name: string, create: boolean, remembered: string | null = null) {
    if (this.busy) return Promise.resolve(undefined);
    this.ensured = null;
    return this.act(name, async () => {
      const answer = await this.bridge.invoke<unknown>("ensure_host_agent", remembered ? { create, remembered } : { create });
      this.ensured = ensureAnswer(answer);
    });
  }

  hire() {
    return this.act("hire", () => this.bridge.invoke("open_hire_agent_ui"));
  }

  park() {
    const remembered = this.agentName;
    return this.act("park", () => this.bridge.invoke("park_host_agent", remembered ? { remembered } : {}));
  }

  retry() {
    const agent = this.agentName;
    if (!agent) return Promise.resolve(undefined);
    return this.act("retry", () => this.bridge.invoke("retry_host_agent_setup", { agent }));
  }

  findLocalAi() {
    const agent = this.agentName;
    if (!agent) return Promise.resolve(undefined);
    return this.act("local_ai", async () => {
      this.localAi = await this.bridge.invoke<Record<string, unknown> | null>("local_ai_offer", { agent });
    });
  }

  setUpLocalAi(catalogModelId: string) {
    const agent = this.agentName;
    if (!agent) return Promise.resolve(undefined);
    return this.act("set_up_local_ai", () => this.bridge.invoke("set_up_local_ai", { agent, catalogModelId }), true);
  }
}
