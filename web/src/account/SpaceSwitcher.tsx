// The sidebar's space switcher, shown when the account has several client spaces.
import { memo, type ChangeEvent } from "react";
import { ChevronsUpDown } from "lucide-react";
import { Avatar } from "../components/shared";
import type { BootstrapProfile, ProfileSpace } from "../types";
import { clientSpaceId, spaceName } from "./accountRules";

type Props = {
  profile: BootstrapProfile;
  spaces: ProfileSpace[];
  busy: boolean;
  /** The frame's part of a switch: back to "Accueil" with no portal page. */
  onLeavePage(): void;
  switchSpace(space: string): void;
};

export const SpaceSwitcher = memo(function SpaceSwitcher({ profile, spaces, busy, onLeavePage, switchSpace }: Props) {
  const current = clientSpaceId(profile);
  const name = spaceName(profile);
  const choices = spaces.filter((space): space is ProfileSpace & { id: string } => typeof space.id === "string" && space.id !== "");

  const onChange = (event: ChangeEvent<HTMLSelectElement>) => {
    const value = event.target.value;
    if (value === "" || value === current) return;
    onLeavePage();
    switchSpace(value);
  };

  return (
    <label className="dudadu-space-switcher" title="Changer d’espace">
      <span className="dudadu-space-avatar" aria-hidden="true">
        <Avatar name={name} size="sm" />
      </span>
      <span className="dudadu-space-text">
        <small>Espace</small>
        <strong>{current ? name : "Choisir un espace"}</strong>
      </span>
      <ChevronsUpDown size={15} aria-hidden="true" className="dudadu-space-chevron" />
      <select aria-label="Espace Mon Velmo actif" value={current} disabled={busy} onChange={onChange}>
        {current ? null : <option value="">Choisir un espace</option>}
        {choices.map((space) => (
          <option key={space.id} value={space.id}>
            {typeof space.name === "string" ? space.name : space.id}
          </option>
        ))}
      </select>
    </label>
  );
});
