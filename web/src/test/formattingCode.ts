// The page's tests run with the formatting code loaded, as the page has it once the agent has been ready a moment
// (the warm-up loads it): a test of an answer formats it at once. A test of the page before the code is there
// forgets it (forgetFormattingCode) and loads it as it needs.
import { formattingCode } from "../markdown/Formatted";

await formattingCode();
