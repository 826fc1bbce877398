import type { Bridge } from "../bridge";
import { AgentsArea } from "./agents";
import { CareArea } from "./care";
import { CellArea } from "./cell";
import { ComputersArea } from "./computers";
import { DiagnosticsArea } from "./diagnostics";
import { UninstallArea } from "./uninstall";
import { UpdatesArea } from "./updates";
import { PacksArea } from "./voice";

// One object per area for the page's whole life, so an action started in one keeps running
// while the owner looks at another.
export function makeAreas(bridge: Bridge) {
  return {
    updates: new UpdatesArea(bridge),
    cell: new CellArea(bridge),
    packs: new PacksArea(bridge),
    agents: new AgentsArea(bridge),
    care: new CareArea(bridge),
    computers: new ComputersArea(bridge),
    diagnostics: new DiagnosticsArea(bridge),
    uninstall: new UninstallArea(bridge),
  };
}

export type Areas = ReturnType<typeof makeAreas>;
export const AREA_NAMES = ["updates", "cell", "packs", "agents", "care", "computers", "diagnostics", "uninstall"] as const;
export type AreaName = (typeof AREA_NAMES)[number];
