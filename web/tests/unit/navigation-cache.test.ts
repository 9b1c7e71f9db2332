// @vitest-environment jsdom
// The navigation cache keeps an answer under the owner it was asked for: a space switch
// that renders while the request is out must not file the old space's answer under the
// new one.
import { createElement } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useNavigation } from "../../src/navigation/useNavigation";
import type { BootstrapProfile } from "../../src/types";

const profile = (organization: string): BootstrapProfile =>
  ({ user: { id: "user-42", name: "Camille" }, organization: { id: organization, name: organization } }) as BootstrapProfile;
const answerFor = (organization: string) => ({
  version: 1,
  sections: [{ key: "s", label: `Rubrique ${organization}`, tabs: [{ key: "t", label: "T", native: "home" }] }],
  team: null,
  organization: { id: organization },
});

afterEach(() => {
  delete window.__VELMO__;
  window.localStorage.clear();
});

describe("the navigation cache", () => {
  it("files an answer under the owner of its request, even when the answer lands after a switch rendered", async () => {
    const requests: ((value: unknown) => void)[] = [];
    window.__VELMO__ = {
      present: true,
      label: "main",
      invoke: () => new Promise((resolve) => requests.push(resolve)),
      listen: async () => () => undefined,
    };
    // Answers the request out while the switched profile renders, before its effects run.
    function Answerer({ organization }: { organization: string }) {
      if (organization === "org-2") requests[0](answerFor("org-1"));
      return null;
    }
    function Frame({ organization }: { organization: string }) {
      useNavigation(profile(organization), true);
      return createElement(Answerer, { organization });
    }
    const root = createRoot(document.createElement("div"));
    const stored = (organization: string) =>
      JSON.parse(window.localStorage.getItem(`mon-velmo-navigation:user-42:${organization}`) ?? "null")?.sections?.[0]?.label;
    // Each step waits for the state the previous one leads to, however slowly it comes.
    root.render(createElement(Frame, { organization: "org-1" }));
    await vi.waitFor(() => expect(requests).toHaveLength(1), { timeout: 30_000 });
    root.render(createElement(Frame, { organization: "org-2" }));
    await vi.waitFor(() => expect(requests).toHaveLength(2), { timeout: 30_000 });
    requests[1](answerFor("org-2"));
    await vi.waitFor(() => expect(stored("org-2")).toBe("Rubrique org-2"), { timeout: 30_000 });
    root.unmount();

    expect(requests).toHaveLength(2);
    expect(JSON.parse(window.localStorage.getItem("mon-velmo-navigation:user-42:org-2") ?? "null")?.sections?.[0]?.label).toBe("Rubrique org-2");
    expect(JSON.parse(window.localStorage.getItem("mon-velmo-navigation:user-42:org-1") ?? "null")?.sections?.[0]?.label).toBe("Rubrique org-1");
  });
});
