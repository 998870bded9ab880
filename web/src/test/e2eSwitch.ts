// Every page test runs with the end-to-end lines on (e2e.ts); a test of the switch itself turns them off.
(globalThis as { __TOVIK_E2E__?: unknown }).__TOVIK_E2E__ = true;
