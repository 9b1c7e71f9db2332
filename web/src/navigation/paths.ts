// Which paths a portal tab, a portal link and an in-app link may name.

const WEB_TAB_PATTERN = /^\/mon-velmo(\/[A-Za-z0-9_-]+)*$/;
const PORTAL_LINK_PATTERN = /^\/(?:(?:mon-velmo|admin|pro)(?:\/[A-Za-z0-9_-]+)*)?$/;
const IN_APP_LINK_PATTERN = /^\/(mon-velmo)(\/[A-Za-z0-9_\-./%]*)?(\?[A-Za-z0-9_\-=&%.]*)?$/;

export function isWebTabPath(path: unknown): path is string {
  return typeof path === "string" && path.length <= 200 && WEB_TAB_PATTERN.test(path);
}

export function isPortalLink(path: unknown): path is string {
  return typeof path === "string" && path.length <= 250 && !path.includes("//") && PORTAL_LINK_PATTERN.test(path);
}

export function isInAppLink(path: string): boolean {
  return IN_APP_LINK_PATTERN.test(path) && !path.includes("..") && !path.includes("//");
}

/** The path before its first "?" or "#". */
export function cutPath(path: string): string {
  const end = path.search(/[?#]/);
  return end < 0 ? path : path.slice(0, end);
}
