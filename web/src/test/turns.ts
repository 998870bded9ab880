import type { Turn } from "../state/chat";

// A turn of the chat that has ended as most do ("end_turn"), for page tests; fields given replace the defaults.
export function endedTurn(fields: Partial<Turn> = {}): Turn {
  return {
    id: "turn-1",
    prompt: "Tell me",
    attachments: [],
    items: [],
    running: false,
    cancelling: false,
    stopReason: "end_turn",
    error: null,
    plan: null,
    ...fields,
  };
}
