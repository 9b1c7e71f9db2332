// The one door to the native side. The desktop web-view layer injects `window.__VELMO__`
// into local windows only; every native call of the page goes through this module.

export type NativeEvent<T = unknown> = { event: string; payload: T };
export type Unlisten = () => void;

type NativeChannel = {
  present: true;
  label?: string;
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: NativeEvent) => void): Promise<Unlisten>;
};

declare global {
  interface Window {
    __VELMO__?: Partial<NativeChannel>;
  }
}

function channel(): NativeChannel | null {
  if (typeof window === "undefined") return null;
  const candidate = window.__VELMO__;
  return candidate?.present === true ? (candidate as NativeChannel) : null;
}

/** True when the page runs inside the desktop application. */
export function isNative(): boolean {
  return channel() !== null;
}

/** The label of the window that shows the page; undefined outside the application. */
export function windowLabel(): string | undefined {
  const label = channel()?.label;
  return typeof label === "string" ? label : undefined;
}

/**
 * Calls a native command. Rejects with the command's error text; outside the application
 * it rejects with `outsideText` and calls nothing.
 */
export function invoke<T = unknown>(name: string, args: Record<string, unknown> = {}, outsideText = "Ouvrez l’application Mon Velmo."): Promise<T> {
  const native = channel();
  if (!native) return Promise.reject(outsideText);
  try {
    return native.invoke(name, args) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

/** A caller of commands that all reject with the same `outsideText` outside the application. */
export function commandCaller(outsideText: string) {
  return <T = unknown>(name: string, args?: Record<string, unknown>) => invoke<T>(name, args, outsideText);
}

/**
 * A request to the provider's server, which the native side makes with the session: the
 * page has no network of its own. A missing body is sent as null.
 */
export function callServer<T = unknown>(resource: string, body?: unknown): Promise<T> {
  return invoke<T>("dudadu_api", { resource, body: body === undefined ? null : body }, "Ouvrez l’application Mon Velmo pour utiliser cette fonction.");
}

/** Listens to a native event from any source; resolves with the function that stops it. */
export function listen<T = unknown>(event: string, handler: (event: NativeEvent<T>) => void): Promise<Unlisten> {
  const native = channel();
  if (!native) return Promise.reject("Ouvrez l’application Mon Velmo.");
  try {
    return native.listen(event, handler as (event: NativeEvent) => void);
  } catch (error) {
    return Promise.reject(error);
  }
}

/** The text of a rejection: an error object's message, or the value itself. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** A failure text as screens show it: a leading "Error:" and the blanks after it removed. */
export function cleanError(error: unknown): string {
  return errorText(error).replace(/^Error:\s*/, "");
}
