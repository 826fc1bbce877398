import type { HostStatus, RuntimePackStatus } from "../types";
import { Area, readSource, type Source } from "./area";

export interface VoiceStatus {
  state: string;
  detail: string;
  release: string;
  hostName: string;
  supported: boolean;
  installed: boolean;
  ready: boolean;
  updateAutomatically: boolean;
  downloadPercent: number | null;
}

// States in which a voice installation is under way.
const VOICE_RUNNING = new Set(["installing", "downloading"]);

export function voiceInstalling(voice: Partial<VoiceStatus> | null): boolean {
  return !!voice && typeof voice.state === "string" && VOICE_RUNNING.has(voice.state);
}

export interface PacksData {
  status: Source<HostStatus>;
}

// The runtime packs and local voice as the host status reports them; an installation is followed
// through the status's download percentage, so it is found again after the page was left.
export class PacksArea extends Area<PacksData> {
  protected async read(): Promise<PacksData> {
    const status = await readSource<HostStatus>(this.bridge, "host_status");
    const voice = status.value?.voice as Partial<VoiceStatus> | null | undefined;
    if (!this.busy) {
      if (voiceInstalling(voice ?? null)) this.startFollowing();
      else this.stopFollowing();
    }
    return { status };
  }

  protected events() {
    return {
      "runtime-pack://changed": () => void this.load(),
      "runtime-pack://failed": () => void this.load(),
    };
  }

  get packs(): RuntimePackStatus[] {
    return this.data?.status.value?.runtimePacks ?? [];
  }

  get voice(): Partial<VoiceStatus> | null {
    return (this.data?.status.value?.voice as Partial<VoiceStatus> | null | undefined) ?? null;
  }

  installVoice(automaticUpdates: boolean) {
    return this.act("install_voice", () => this.bridge.invoke("install_voice", { automaticUpdates }), true);
  }

  // Cancelling runs beside the installation it ends; that installation then fails as cancelled.
  async cancelVoice() {
    try {
      await this.bridge.invoke("cancel_voice_install");
    } catch (error) {
      this.fail(error);
      this.changed();
    }
  }

  removeVoice() {
    return this.act("remove_voice", () => this.bridge.invoke("remove_voice"));
  }

  setVoiceUpdates(enabled: boolean) {
    return this.act("voice_updates", () => this.bridge.invoke("set_voice_automatic_updates", { enabled }));
  }

  retryPacks() {
    return this.act("retry_packs", () => this.bridge.invoke("retry_runtime_packs"));
  }
}
