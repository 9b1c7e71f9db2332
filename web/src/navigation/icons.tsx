import {
  Bell,
  BuildingComplex,
  CalendarDays,
  FolderKanban,
  FolderOpen,
  Globe,
  GraduationCap,
  Headphones,
  House,
  Layers,
  LayoutDashboard,
  LockKeyhole,
  Mail,
  Monitor,
  Palette,
  RefreshCw,
  Settings,
  ShieldCheck,
  Sparkles,
  Tags,
  UserRound,
  type LucideIcon,
} from "lucide-react";
import type { SearchIcon } from "./search";

const ICONS: Record<SearchIcon, LucideIcon> = {
  house: House,
  monitor: Monitor,
  headphones: Headphones,
  "folder-open": FolderOpen,
  sparkles: Sparkles,
  "graduation-cap": GraduationCap,
  "lock-keyhole": LockKeyhole,
  globe: Globe,
  palette: Palette,
  "user-round": UserRound,
  mail: Mail,
  "folder-kanban": FolderKanban,
  bell: Bell,
  "calendar-days": CalendarDays,
  settings: Settings,
  layers: Layers,
  "building-complex": BuildingComplex,
  tags: Tags,
  "layout-dashboard": LayoutDashboard,
  "shield-check": ShieldCheck,
  "refresh-cw": RefreshCw,
};

export function NavIcon({ icon, size }: { icon: SearchIcon; size: number }) {
  const Icon = ICONS[icon] ?? Sparkles;
  return <Icon size={size} aria-hidden="true" />;
}
