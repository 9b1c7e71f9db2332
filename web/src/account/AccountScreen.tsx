// "Cet ordinateur": who is signed in, in which space, until when, and the sign-in,
// sign-out and refresh of the Velmo ID.
import { LogOut, RefreshCw } from "lucide-react";
import { Avatar, Heading, Panel } from "../components/shared";
import { dateTime } from "../helpers";
import type { ApplicationState } from "./useApplication";
import type { BootstrapProfile } from "../types";
import { accountSpaceLine } from "./accountRules";

/** The provider's public site, named in the screen's introduction. */
export const PUBLIC_SITE_NAME = "velmo.fr";

export function AccountScreen({ state, profile }: { state: ApplicationState; profile: BootstrapProfile | null }) {
  const { auth, busy, native } = state;
  const name = typeof profile?.user?.name === "string" ? profile.user.name : "";
  const email = typeof profile?.user?.email === "string" ? profile.user.email : "";
  const until = profile ? dateTime(profile.expiresAt) : "";
  return (
    <>
      <Heading title="Cet ordinateur et votre Velmo ID" intro={`Le même compte, sur ${PUBLIC_SITE_NAME} et dans Mon Velmo sur votre ordinateur.`} />
      <Panel id="dudadu-account">
        {profile ? (
          <div className="dudadu-account">
            <Avatar name={name} size="lg" />
            <div className="dudadu-account-text">
              <h2>{name}</h2>
              {email ? <p>{email}</p> : null}
              <p className="dudadu-account-space">{accountSpaceLine(profile)}</p>
            </div>
          </div>
        ) : null}
        {profile && until ? <p className="dudadu-panel-note">Session valable jusqu’au {until}.</p> : null}
        <div className="health-actions">
          {auth.signedIn ? (
            <>
              <button type="button" className="dudadu-secondary" disabled={busy} onClick={() => void state.logout()}>
                <LogOut size={16} aria-hidden="true" />
                Se déconnecter de Mon Velmo
              </button>
              <button type="button" className="dudadu-text-button" disabled={!native || busy} onClick={() => void state.refresh()}>
                <RefreshCw size={15} aria-hidden="true" />
                Actualiser
              </button>
            </>
          ) : (
            <button type="button" className="dudadu-primary" disabled={!native || busy || auth.pending} onClick={() => void state.login()}>
              Se connecter avec Velmo ID
            </button>
          )}
        </div>
        {auth.pending ? (
          <p className="dudadu-pending" role="status">
            Terminez la connexion dans la fenêtre Connexion Velmo ou{" "}
            <button type="button" className="dudadu-text-button" onClick={() => void state.logout()}>
              annulez la demande
            </button>
            .
          </p>
        ) : null}
      </Panel>
    </>
  );
}
