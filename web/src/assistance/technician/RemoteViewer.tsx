// The viewer of the customer's screen: the video, its placeholder, and the surface drawn over it.
import { useEffect, useRef } from "react";
import { Maximize, RefreshCw } from "lucide-react";
import { viewerPlaceholder, type TechnicianSession } from "./consoleRules";
import { type RemoteStream } from "./technicianHooks";

type ViewerProps = {
  session: TechnicianSession | null;
  connected: boolean;
  remote: RemoteStream;
  overlay: (video: React.RefObject<HTMLVideoElement | null>) => React.ReactNode;
  onPlaying(playing: boolean): void;
  playing: boolean;
};

export function RemoteViewer(props: ViewerProps) {
  const { session, connected, remote, playing, onPlaying } = props;
  const video = useRef<HTMLVideoElement | null>(null);
  const stage = useRef<HTMLDivElement | null>(null);
  const showing = session?.status === "ACTIVE" && connected;
  useEffect(() => {
    const element = video.current;
    if (!element) return;
    const next = showing ? remote.stream : null;
    if (element.srcObject !== next) element.srcObject = next;
    if (next) element.play().catch(() => undefined);
  }, [remote.stream, showing]);
  const live = showing && playing;
  const placeholder = viewerPlaceholder(session, connected, remote.error !== null);
  return (
    <section className="viewer" aria-label="Écran distant du client">
      <div className="viewer-top">
        <span>Écran client</span>
        {live ? (
          <span className="viewer-live">
            Écran du client en direct
            <button type="button" className="assist-button small secondary" onClick={() => void stage.current?.requestFullscreen?.().catch(() => undefined)}>
              <Maximize size={14} aria-hidden="true" />
              Plein écran
            </button>
          </span>
        ) : (
          <span className="viewer-idle">Aucun écran partagé</span>
        )}
      </div>
      <div className="viewer-stage" ref={stage}>
        <video
          ref={video}
          className="viewer-video"
          muted
          playsInline
          autoPlay
          onPlaying={() => onPlaying(true)}
          onEmptied={() => onPlaying(false)}
          onWaiting={() => onPlaying(false)}
          onStalled={() => onPlaying(false)}
          onError={() => onPlaying(false)}
        />
        {live ? props.overlay(video) : null}
        {!live ? (
          <div className="viewer-placeholder">
            <strong>{placeholder.title}</strong>
            <p>{placeholder.text}</p>
            {remote.error !== null && session ? (
              <button type="button" className="assist-button secondary" onClick={remote.retry}>
                <RefreshCw size={16} aria-hidden="true" />
                Réessayer
              </button>
            ) : null}
          </div>
        ) : null}
      </div>
    </section>
  );
}
