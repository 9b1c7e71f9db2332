// The settings' commands: the update snapshot, its check and its installation, and the
// diagnostics journal. Outside the application each one rejects at once and calls nothing.
import { commandCaller } from "../bridge";

const call = commandCaller("Ouvrez l’application Mon Velmo.");

export const updates = {
  snapshot: () => call<unknown>("dudadu_update_snapshot"),
  check: () => call<unknown>("dudadu_update_check"),
  /**
   * Answers only when the program did not restart into the new version: with the refusal
   * or failure text, or the text that the update takes effect at the next start.
   */
  install: () => call<unknown>("dudadu_update_install"),
};

export const journal = {
  diagnostics: () => call<unknown>("dudadu_diagnostics"),
};
