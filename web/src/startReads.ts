// What the main window reads and follows from its start, whichever screen is shown: the statuses that the screens
// not yet shown keep in the window's store (the sales agent's, the installed agents and each one's status, the
// WhatsApp CRM bridge's, the application's version, the connectors' states and callback links), so that no event
// about them is missed before their screen is first shown, and the screen shows them at once when it is.
import { useEffect } from "react";
import { commands } from "./bridge";
import { useConnectorCards } from "./connectorCards";
import { e2eLine } from "./e2e";
import {
  useAgentStatuses,
  useBridgeInfo,
  useInstalledAgents,
  useNativeValue,
  useSalesAgentStatus,
} from "./nativeState";

export function useStartReads(): void {
  const sales = useSalesAgentStatus().status;
  const salesKind = sales?.status.kind;
  useEffect(() => {
    if (salesKind) e2eLine("sales-agent", salesKind);
  }, [salesKind]);

  // Each reading of the list (a new one each time, even when it is the same).
  const agents = useInstalledAgents().status;
  useEffect(() => {
    if (agents) e2eLine("agents", agents.map((a) => `${a.agentId}@${a.currentVersion}`).join(" ") || "none");
  }, [agents]);
  useAgentStatuses();

  const bridge = useBridgeInfo().status;
  useEffect(() => {
    if (bridge) e2eLine("sales-agent-bridge", bridge.enabled ? "on" : "off");
  }, [bridge]);

  const version = useNativeValue(commands.appVersion).value;
  useEffect(() => {
    if (version !== null) e2eLine("app-version", version);
  }, [version]);

  useConnectorCards();
}
