// @vitest-environment jsdom
// The customer's control bridge against a scripted native channel: each consent decision
// about control reaches the server (granted, declined, ended with its reason), and the
// agent's refusal words for an input (USER_ACTIVE, CONTROL_OFF, BLOCKED) change what the
// customer's state says.
import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useRemoteControlBridge, type ControlBridge } from "../../src/assistance/useRemoteControlBridge";
import { TIMING } from "../../src/assistance/timing";
import type { AgentScreenShare } from "../../src/assistance/agentShare";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const capability = (key: string) => ({ key, implemented: true, enabled: true, authorized: true });
const SESSION = { id: "s-1", status: "ACTIVE", capabilities: [capability("SCREEN_VIEW"), capability("POINTER_GUIDANCE"), capability("MOUSE_CONTROL")] };
const MOVE = { t: "input", e: { type: "move", x: 0.5, y: 0.5 } };
const wait = (ms: number) => act(() => new Promise<void>((resolve) => setTimeout(resolve, ms)));

type Call = { name: string; args: Record<string, unknown> };

function scriptedAgent() {
  const calls: Call[] = [];
  const state = { wholeScreen: true, control: false, paused: false };
  const inputRefusals: string[] = [];
  window.__VELMO__ = {
    present: true,
    label: "main",
    invoke: async (name: string, args: Record<string, unknown>) => {
      calls.push({ name, args });
      if (name === "remote_share_state") return "monitor-1";
      if (name === "remote_control_status") return { ...state };
      if (name === "remote_control_consent") {
        state.control = args.granted === true;
        state.paused = false;
        return null;
      }
      if (name === "remote_input") {
        const word = inputRefusals.shift();
        if (!word) return null;
        // The agent's own state moves with its refusal.
        if (word === "USER_ACTIVE") state.paused = true;
        if (word === "CONTROL_OFF") state.control = false;
        throw word;
      }
      return null;
    },
    listen: async () => () => undefined,
  };
  const controlReports = () =>
    calls.filter((call) => call.name === "dudadu_api" && (call.args.body as { action?: string })?.action === "control").map((call) => call.args.body);
  return { calls, state, inputRefusals, controlReports };
}

function fakeSender() {
  const sent: unknown[] = [];
  const sender = {
    onMessage: null as ((message: unknown) => void) | null,
    onChannel: null as ((open: boolean) => void) | null,
    send: (message: unknown) => sent.push(message),
    shared: () => ({ width: 1920, height: 1080, wholeScreen: true }),
  };
  return { sender, sent, states: () => sent.filter((message) => (message as { t?: string }).t === "state") as { control: string; notice: string | null }[] };
}

let root: Root | null = null;
const saved = { ...TIMING };
beforeEach(() => {
  Object.assign(TIMING, { bridgeStatus: 20, stateMessage: 10_000, blockedNotice: 200 });
});
afterEach(async () => {
  await act(async () => root?.unmount());
  root = null;
  Object.assign(TIMING, saved);
  delete window.__VELMO__;
});

async function mountBridge() {
  const agent = scriptedAgent();
  const share = fakeSender();
  const bridge: { current: ControlBridge | null } = { current: null };
  function Harness({ sharing }: { sharing: boolean }) {
    bridge.current = useRemoteControlBridge(share.sender as unknown as AgentScreenShare, sharing, SESSION as never);
    return null;
  }
  root = createRoot(document.createElement("div"));
  await act(async () => root!.render(createElement(Harness, { sharing: true })));
  const stopSharing = () => act(async () => root!.render(createElement(Harness, { sharing: false })));
  await act(async () => share.sender.onChannel?.(true));
  await until(() => bridge.current?.screen === "whole");
  const technician = (message: unknown) => act(async () => share.sender.onMessage?.(message));
  return { agent, share, bridge, technician, stopSharing };
}

/** Waits, a few milliseconds at a time and 30 s at most, until `test` holds. */
async function until(test: () => boolean): Promise<void> {
  const limit = Date.now() + 30_000;
  while (!test()) {
    if (Date.now() > limit) throw new Error("the awaited state never came");
    await wait(10);
  }
}

describe("control consent reports", () => {
  it("reports a refusal, a grant and each end with its reason", async () => {
    const { agent, bridge, technician } = await mountBridge();

    await technician({ t: "control", on: true });
    expect(bridge.current?.phase).toBe("asking");
    await act(async () => bridge.current!.decline());
    expect(bridge.current?.phase).toBe("declined");

    await technician({ t: "control", on: true });
    await act(async () => bridge.current!.accept());
    await until(() => bridge.current?.phase === "on");

    // The technician hands back: ended by the technician.
    await technician({ t: "control", on: false });
    await until(() => bridge.current?.phase === "off");

    // The customer takes back control with "release".
    await technician({ t: "control", on: true });
    await act(async () => bridge.current!.accept());
    await until(() => bridge.current?.phase === "on");
    await act(async () => bridge.current!.release());
    await until(() => agent.controlReports().length === 5);

    expect(agent.controlReports()).toEqual([
      { sessionId: "s-1", action: "control", event: "DECLINED" },
      { sessionId: "s-1", action: "control", event: "GRANTED" },
      { sessionId: "s-1", action: "control", event: "ENDED", reason: "TECHNICIAN" },
      { sessionId: "s-1", action: "control", event: "GRANTED" },
      { sessionId: "s-1", action: "control", event: "ENDED", reason: "CLIENT" },
    ]);
  });

  it("a grant the agent refuses reports the end as FAILED and says so", async () => {
    const { agent, bridge, technician } = await mountBridge();
    const invoke = window.__VELMO__!.invoke!;
    window.__VELMO__ = {
      ...window.__VELMO__,
      invoke: async (name, args) => (name === "remote_control_consent" ? Promise.reject("refusé") : invoke(name, args)),
    };
    await technician({ t: "control", on: true });
    await act(async () => bridge.current!.accept());
    expect(bridge.current?.error).toBe("La prise en main n’a pas pu démarrer. Vous pouvez réessayer.");
    expect(agent.controlReports()).toEqual([
      { sessionId: "s-1", action: "control", event: "GRANTED" },
      { sessionId: "s-1", action: "control", event: "ENDED", reason: "FAILED" },
    ]);
  });
});

describe("control ended by the link", () => {
  it.each([
    ["the data channel closes", "CHANNEL_CLOSED"],
    ["the share ends", "SHARE_ENDED"],
  ])("when %s, the end is reported once as %s and control is handed back", async (_name, reason) => {
    const { agent, share, bridge, technician, stopSharing } = await mountBridge();
    await technician({ t: "control", on: true });
    await act(async () => bridge.current!.accept());
    await until(() => bridge.current?.phase === "on");
    if (reason === "CHANNEL_CLOSED") await act(async () => share.sender.onChannel?.(false));
    else await stopSharing();
    await until(() => agent.controlReports().length === 2);
    expect(agent.controlReports()).toEqual([
      { sessionId: "s-1", action: "control", event: "GRANTED" },
      { sessionId: "s-1", action: "control", event: "ENDED", reason },
    ]);
    if (reason === "CHANNEL_CLOSED") {
      // The agent is told to stop taking input.
      expect(agent.calls.filter((call) => call.name === "remote_control_consent").map((call) => call.args.granted)).toEqual([true, false]);
    }
    expect(bridge.current?.phase).not.toBe("on");
  });
});

describe("the agent's refusals of an input", () => {
  it("USER_ACTIVE pauses, BLOCKED notices for a while, CONTROL_OFF ends control", async () => {
    const { agent, share, bridge, technician } = await mountBridge();
    await technician({ t: "control", on: true });
    await act(async () => bridge.current!.accept());
    await until(() => bridge.current?.phase === "on");

    agent.inputRefusals.push("USER_ACTIVE");
    await technician(MOVE);
    await until(() => bridge.current?.phase === "paused");
    await until(() => share.states().at(-1)?.control === "paused");

    agent.state.paused = false;
    agent.inputRefusals.push("BLOCKED");
    await technician(MOVE);
    // Once the agent's status says control is back on, the notice goes out with it; a
    // later state takes the notice back.
    const blockedOn = () => share.states().findIndex((state) => state.control === "on" && state.notice === "blocked");
    await until(() => blockedOn() >= 0);
    const blocked = blockedOn();
    await until(() => share.states().length > blocked + 1 && share.states().at(-1)?.notice === null);
    expect(share.states().at(-1)?.control).toBe("on");

    agent.inputRefusals.push("CONTROL_OFF");
    await technician(MOVE);
    await until(() => bridge.current?.phase === "off" && agent.controlReports().length === 2);
    expect(agent.controlReports().at(-1)).toEqual({ sessionId: "s-1", action: "control", event: "ENDED", reason: "CLIENT" });
    // Without control, input is not even passed on.
    const inputs = agent.calls.filter((call) => call.name === "remote_input").length;
    await technician(MOVE);
    expect(agent.calls.filter((call) => call.name === "remote_input").length).toBe(inputs);
  });
});
