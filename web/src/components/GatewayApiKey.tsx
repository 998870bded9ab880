// The gateway's API key (gateway_api_key), masked, with a button that copies it whole. The key never changes
// while the program runs, so it is asked for once.
import { useEffect, useEffectEvent, useState } from "react";
import { commands, errorText } from "../bridge";
import { e2eLine } from "../e2e";
import { CopyButton } from "./DesktopActions";

// All but the last four characters hidden; a short key is hidden whole.
export function maskKey(key: string): string {
  const chars = Array.from(key);
  const shownTail = chars.length > 8 ? chars.slice(-4).join("") : "";
  return "•".repeat(8) + shownTail;
}

export function GatewayApiKey({ onError }: { onError: (text: string) => void }) {
  const [key, setKey] = useState<string | null>(null);
  const failed = useEffectEvent((text: string) => onError(text));
  useEffect(() => {
    let gone = false;
    commands.gatewayApiKey().then(
      (k) => {
        if (gone) return;
        setKey(k);
        e2eLine("gateway-api-key", maskKey(k));
      },
      (e: unknown) => !gone && failed(`Could not read the gateway's API key: ${errorText(e)}`),
    );
    return () => {
      gone = true;
    };
  }, []);
  if (key === null) return null;
  return (
    <p className="row" id="gateway-api-key">
      <span className="muted">API key</span> <code data-testid="gateway-api-key-masked">{maskKey(key)}</code>{" "}
      <CopyButton text={key} onError={(e) => onError(`Could not copy the API key: ${e}`)} />
    </p>
  );
}
