// A portal page's place in the page. The native side draws the provider's portal in a
// child web view laid over this placeholder: the tab opens the path there, keeps the
// view's frame on the placeholder, hides the view under overlays and when it goes away,
// follows where the user goes, passes the theme on and reconnects after a portal sign-out.
import { useCallback, useEffect, useRef, useState } from "react";
import { LoaderCircle, RefreshCw, WifiOff } from "lucide-react";
import { cleanError, isNative, listen, type Unlisten } from "../bridge";
import { portalView } from "./portalCommands";
import { useAnyOverlayOpen } from "../shared/overlay";
import { useMounted } from "../shared/usePoll";
import type { Bounds } from "../types";
import { measureBounds, sameBounds, type ContentArea } from "./bounds";

export const OUTSIDE_TEXT = "Les pages Velmo s’affichent dans l’application Windows.";
export const OPEN_FAILED = "La page n’a pas pu s’ouvrir.";
export const EXPIRED_TEXT = "Votre connexion Velmo a expiré. Reconnectez-vous depuis « Mon compte ».";
export const BOUNDS_PERIOD_MS = 250;

type LoadState = "loading" | "ready" | "error";

type Props = { path: string; label: string; dark: boolean; onLocation(path: string): void };

const ignore = () => undefined;

// The frame's elements that stick above the content while it scrolls: the header, and the
// assistance dock stuck under it while an assistance shows.
const STICKY_SELECTOR = ".dudadu-top, .assist-dock";

// Below the lowest sticky element above the content, and inside the window.
function contentArea(): ContentArea {
  let top = 0;
  for (const element of document.querySelectorAll(STICKY_SELECTOR)) {
    const rect = element.getBoundingClientRect();
    if (rect.height > 0) top = Math.max(top, rect.bottom);
  }
  const root = document.documentElement;
  return { left: 0, top, right: root.clientWidth, bottom: root.clientHeight };
}

export function PortalTab({ path, label, dark, onLocation }: Props) {
  const native = isNative();
  const placeholder = useRef<HTMLDivElement>(null);
  const [load, setLoad] = useState<LoadState>("loading");
  const [failure, setFailure] = useState("");
  const [retry, setRetry] = useState(0);
  const overlayOpen = useAnyOverlayOpen();
  // The frame last sent; null makes the next check send it whatever it is.
  const lastSent = useRef<Bounds | null>(null);
  const check = useRef<() => void>(ignore);
  const mounted = useMounted();
  const onLocationRef = useRef(onLocation);
  onLocationRef.current = onLocation;
  const darkRef = useRef(dark);
  darkRef.current = dark;

  const measure = useCallback(() => (placeholder.current ? measureBounds(placeholder.current.getBoundingClientRect(), contentArea()) : null), []);
  const sendTheme = useCallback(() => {
    void portalView.action(darkRef.current ? "theme-dark" : "theme-light").catch(ignore);
  }, []);

  useEffect(
    () => () => {
      if (isNative()) void portalView.hide().catch(ignore);
    },
    [],
  );

  // Opening, again for every new path and every "Réessayer".
  useEffect(() => {
    if (!native) {
      setFailure(OUTSIDE_TEXT);
      setLoad("error");
      return undefined;
    }
    let current = true;
    setFailure("");
    setLoad("loading");
    const bounds = measure() ?? { x: 0, y: 0, width: 0, height: 0 };
    lastSent.current = bounds;
    portalView.open(path, bounds).catch((error: unknown) => {
      // A late failure of an opening that is no longer current is dropped.
      if (!current) return;
      setFailure(cleanError(error) || OPEN_FAILED);
      setLoad("error");
      void portalView.hide().catch(ignore);
    });
    return () => {
      current = false;
    };
  }, [native, path, retry, measure]);

  // Following the layout: on size changes, every 250 ms and on window resizes; focus and
  // visibility changes send the frame again even when it looks unchanged.
  useEffect(() => {
    if (!native) return undefined;
    let pending = false;
    const run = () => {
      if (pending) return;
      const bounds = measure();
      if (!bounds || sameBounds(bounds, lastSent.current)) return;
      lastSent.current = bounds;
      pending = true;
      portalView
        .bounds(bounds)
        .catch(ignore)
        .finally(() => {
          pending = false;
        });
    };
    const resend = () => {
      lastSent.current = null;
      run();
    };
    check.current = run;
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(run) : null;
    if (placeholder.current) observer?.observe(placeholder.current);
    const timer = window.setInterval(run, BOUNDS_PERIOD_MS);
    window.addEventListener("resize", run);
    window.addEventListener("focus", resend);
    document.addEventListener("visibilitychange", resend);
    return () => {
      check.current = ignore;
      observer?.disconnect();
      window.clearInterval(timer);
      window.removeEventListener("resize", run);
      window.removeEventListener("focus", resend);
      document.removeEventListener("visibilitychange", resend);
    };
  }, [native, measure]);

  // The view is drawn above the page: hidden while an overlay is open, shown otherwise.
  useEffect(() => {
    if (!native || load === "error") return;
    if (overlayOpen) {
      void portalView.hide().catch(ignore);
      return;
    }
    lastSent.current = null;
    void portalView.show().catch(ignore);
    check.current();
  }, [native, overlayOpen, load]);

  // The portal's reports: a loaded page, or a sign-in page that the view refused to show.
  useEffect(() => {
    if (!native) return undefined;
    let gone = false;
    const stops: Unlisten[] = [];
    const keep = (registration: Promise<Unlisten>) =>
      registration
        .then((stop) => {
          if (gone) stop();
          else stops.push(stop);
        })
        .catch(ignore);
    keep(
      listen<{ path?: unknown } | null>("dudadu:web-location", (event) => {
        setLoad("ready");
        const reported = event.payload?.path;
        if (typeof reported === "string") onLocationRef.current(reported);
        sendTheme();
      }),
    );
    keep(
      listen("dudadu:web-signed-out", () => {
        portalView.reconnect().catch(() => {
          if (!mounted.current) return;
          void portalView.hide().catch(ignore);
          setFailure(EXPIRED_TEXT);
          setLoad("error");
        });
      }),
    );
    return () => {
      gone = true;
      for (const stop of stops) stop();
    };
  }, [native, dark, sendTheme, mounted]);

  useEffect(() => {
    if (native && load === "ready") sendTheme();
  }, [native, dark, load, sendTheme]);

  return (
    <div ref={placeholder} className="dudadu-web" id="dudadu-web" role="region" aria-label={label} aria-busy={load === "loading"}>
      {load === "loading" ? (
        <div className="dudadu-web-state" role="status">
          <LoaderCircle size={26} className="spin" aria-hidden="true" />
          <span>Ouverture de « {label} »…</span>
        </div>
      ) : null}
      {load === "error" ? (
        <div className="dudadu-web-state" role="status">
          <WifiOff size={26} aria-hidden="true" />
          <p>
            <strong>« {label} » n’a pas pu s’ouvrir.</strong>
            <br />
            {failure}
          </p>
          <button type="button" className="dudadu-secondary" onClick={() => setRetry((count) => count + 1)}>
            <RefreshCw size={15} aria-hidden="true" />
            Réessayer
          </button>
        </div>
      ) : null}
    </div>
  );
}
