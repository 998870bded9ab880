// The settings screen's sections: the user and the agent, the connections, the application.
import { AboutBox } from "./AboutBox";
import { AppUpdatePanel } from "./AppUpdatePanel";
import { ConnectorsPanel } from "./ConnectorsPanel";
import { McpServersSection } from "./McpServersSection";
import { PetSettings } from "./PetSettings";
import { SoulCard } from "./SoulCard";
import { TrayLanguageSetting } from "./TrayLanguageSetting";
import { WhatsappBridgeSection } from "./WhatsappBridgeSection";

export function Settings() {
  return (
    <>
      <h1>Settings</h1>
      <div className="settings-group">
        <h2 className="group-title">You and the agent</h2>
        <TrayLanguageSetting />
        <SoulCard place="settings" />
        <PetSettings />
      </div>
      <div className="settings-group">
        <h2 className="group-title">Connections</h2>
        <ConnectorsPanel />
        <McpServersSection />
        <WhatsappBridgeSection />
      </div>
      <div className="settings-group">
        <h2 className="group-title">Application</h2>
        <AppUpdatePanel />
        <AboutBox />
      </div>
    </>
  );
}
