import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";
import { windowLabel } from "./bridge";
import { ROOT_OPTIONS, isOverlayKind, windowKind } from "./boot";
import { MainFrame } from "./frame/MainFrame";
import { GuidanceOverlay } from "./overlays/GuidanceOverlay";
import { ControlBanner } from "./overlays/ControlBanner";

const kind = windowKind(windowLabel(), window.location.search);
if (isOverlayKind(kind)) document.documentElement.setAttribute("data-velmo-overlay", "true");

const root = document.getElementById("root");
if (root) {
  createRoot(root, ROOT_OPTIONS).render(
    <StrictMode>{kind === "guide" ? <GuidanceOverlay /> : kind === "banner" ? <ControlBanner /> : <MainFrame />}</StrictMode>,
  );
}
