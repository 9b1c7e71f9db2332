// The account's commands: the sign-in snapshot and its actions, this computer's and this
// build's information, and the association with the account's equipment. Outside the
// application each one rejects at once with the text below and calls nothing.
import { commandCaller } from "../bridge";
import type { AuthSnapshot, BuildInfo, ComputerInfo } from "../types";

const call = commandCaller("Ouvrez l’application Mon Velmo pour utiliser cette fonction.");

export const account = {
  snapshot: () => call<AuthSnapshot>("dudadu_auth_snapshot"),
  refresh: () => call<AuthSnapshot>("dudadu_refresh"),
  switchSpace: (space: string) => call<AuthSnapshot>("dudadu_switch_space", { space }),
  login: () => call<null>("dudadu_begin_login"),
  logout: () => call<null>("dudadu_logout"),
  computer: () => call<ComputerInfo>("dudadu_computer_info"),
  buildInfo: () => call<BuildInfo>("dudadu_build_info"),
  associate: (equipmentId: string) => call<null>("dudadu_associate", { equipmentId }),
};
