// A stand-in for the native channel, injected before the page's own script runs, as the
// desktop web-view layer does. Answers are scripted per command; every call, listener and
// refusal is logged on window.__mock for the test to read.
//
// An answer is a JSON value, or one of:
//   { $error: "text" }              the command rejects with that text
//   { $delay: ms, value: answer }   the answer comes after a delay
//   { $sequence: [a, b, ...] }      successive calls take successive answers (the last repeats)
//   { $hold: true }                 pending until window.__mock.release(name, answer)
import { readFileSync } from "node:fs";

/**
 * What each window label may call: a copy of the application's capability table, which
 * tests/unit/capabilities.test.ts checks against the C++ configuration. A call that the
 * real configuration refuses is refused here too, with the framework's own wording.
 */
export const GRANTS = JSON.parse(readFileSync(new URL("../capabilities.json", import.meta.url), "utf8"));

/** Runs in the page. `config` = { label, answers, grants }. */
export function installMockBridge(config) {
  const answers = { ...config.answers };
  const sequences = {};
  const held = {};
  const listeners = {};
  const mock = {
    calls: [],
    refused: [],
    listens: [],
    violations: [],
    setAnswer(name, answer) {
      answers[name] = answer;
      delete sequences[name];
    },
    release(name, answer) {
      const waiting = held[name] || [];
      held[name] = [];
      for (const settle of waiting) settle(answer);
    },
    emit(event, payload) {
      for (const handler of [...(listeners[event] || [])]) handler({ event, payload });
    },
    listenerCount(event) {
      return (listeners[event] || []).length;
    },
    count(name) {
      return mock.calls.filter((call) => call.name === name).length;
    },
  };
  const granted = (config.grants || {})[config.label] || [];

  const settle = (answer) =>
    new Promise((resolve, reject) => {
      const finish = (value) => {
        if (value && typeof value === "object" && "$error" in value) reject(value.$error);
        else resolve(value === undefined ? null : JSON.parse(JSON.stringify(value)));
      };
      finish(answer);
    });

  const answerFor = (name) => {
    let answer = answers[name];
    if (answer && typeof answer === "object" && Array.isArray(answer.$sequence)) {
      const index = sequences[name] || 0;
      sequences[name] = index + 1;
      answer = answer.$sequence[Math.min(index, answer.$sequence.length - 1)];
    }
    return answer;
  };

  // ---- assistance additions
  //   { $resources: { key: answer, ... }, $default: answer }   dudadu_api answers by resource
  //   { $bridge: "name" }   the test computes the answer: window[name]({ name, args }) resolves
  //                         { value } or { error } (a function the test exposed to the page)
  const routed = (name, args, answer) => {
    if (answer && typeof answer === "object" && answer.$resources) {
      const resource = args && typeof args === "object" ? args.resource : undefined;
      const byResource = answer.$resources[resource];
      const inner = byResource !== undefined ? byResource : (answer.$default ?? { $error: "Service Mon Velmo non disponible." });
      return routed(name, args, inner) ?? respond(name, inner);
    }
    if (answer && typeof answer === "object" && typeof answer.$bridge === "string") {
      return Promise.resolve(window[answer.$bridge]({ name, args })).then((result) =>
        result && "error" in result ? Promise.reject(result.error) : (result?.value ?? null),
      );
    }
    return null;
  };
  // ---- end of the assistance additions

  const respond = (name, answer) => {
    if (answer && typeof answer === "object" && answer.$hold) {
      return new Promise((resolve) => {
        (held[name] = held[name] || []).push(resolve);
      }).then((value) => settle(value));
    }
    if (answer && typeof answer === "object" && typeof answer.$delay === "number") {
      return new Promise((resolve) => setTimeout(resolve, answer.$delay)).then(() => settle(answer.value));
    }
    return settle(answer);
  };

  window.__mock = mock;
  window.__VELMO__ = {
    present: true,
    label: config.label,
    invoke(name, args) {
      mock.calls.push({ name, args: JSON.parse(JSON.stringify(args ?? null)), at: Date.now() });
      if (!granted.includes(name)) {
        mock.refused.push(name);
        return Promise.reject(`Command ${name} not allowed by ACL`);
      }
      const answer = answerFor(name);
      return routed(name, args, answer) ?? respond(name, answer);
    },
    listen(event, handler) {
      if (!granted.includes("plugin:event|listen")) return Promise.reject("Command plugin:event|listen not allowed by ACL");
      mock.listens.push(event);
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve(() => {
        listeners[event] = (listeners[event] || []).filter((entry) => entry !== handler);
      });
    },
  };
}

/** Records content-security-policy violations; installed in every page, native or not. */
export function installViolationLog() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (event) => {
    window.__violations.push({ directive: event.violatedDirective, blocked: event.blockedURI, sample: event.sample });
  });
}
