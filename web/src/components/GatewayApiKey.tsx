// The gateway's API key (gateway_api_key), masked, with a button that copies it whole. The key never changes
// while the program runs, so it is asked for once.
import { useEffect, useEffectEvent } from "react";
import { commands } from "../bridge";
import { e2eLine } from "../e2e";
import { useNativeValue } from "../nativeState";
import { CopyButton } from "./DesktopActions";
import { failed, type Failed } from "../state/failureText";

// All but the last four characters hidden; a short key is hidden whole.
export function maskKey(key: string): string {
  const chars = Array.from(key);
  const shownTail = chars.length > 8 ? chars.slice(-4).join("") : "";
  return "•".repeat(8) + shownTail;
}

export function GatewayApiKey({ onError }: { onError: (failure: Failed) => void }) {
  const { value: key, error } = useNativeValue(commands.gatewayApiKey);
  const readFailed = useEffectEvent((text: string) => onError(failed("Could not read the gateway's API key", text)));
  useEffect(() => {
    if (key !== null) e2eLine("gateway-api-key", maskKey(key));
  }, [key]);
  useEffect(() => {
    if (error !== null) readFailed(error);
  }, [error]);
  if (key === null) return null;
  return (
    <p className="row" id="gateway-api-key">
      <span className="muted">API key</span> <code data-testid="gateway-api-key-masked">{maskKey(key)}</code>{" "}
      <CopyButton text={key} onError={(e) => onError(failed("Could not copy the API key", e))} />
    </p>
  );
}
