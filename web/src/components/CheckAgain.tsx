// "Check again", offered beside the controls that depend on a status while its reading has failed: asks the native
// side anew. It goes once a reading or an event has replaced the failure; a reading that fails again keeps it.
import { useState } from "react";

export interface Reading {
  readFailed: string | null;
  again: () => Promise<void>;
}

export function CheckAgain({ id, reading }: { id: string; reading: Reading }) {
  const [checking, setChecking] = useState(false);
  if (reading.readFailed === null) return null;
  const check = () => {
    setChecking(true);
    void reading.again().finally(() => setChecking(false));
  };
  return (
    <button type="button" id={id} disabled={checking} onClick={check}>
      {checking ? "Checking…" : "Check again"}
    </button>
  );
}
