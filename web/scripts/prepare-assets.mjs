// Lays out web/public before the bundle is built: the Geist font and its licence, taken
// from the installed `geist` package, and the two brand images, drawn here so that the
// page carries no third-party picture.
import { copyFileSync, mkdirSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { drawBrandImages } from "./brand-images.mjs";

const web = join(dirname(fileURLToPath(import.meta.url)), "..");
const publicDir = join(web, "public");
const geist = join(web, "node_modules", "geist");

const font = join(geist, "dist", "fonts", "geist-sans", "Geist-Variable.woff2");
const licence = join(geist, "LICENSE.txt");
for (const file of [font, licence]) {
  if (!existsSync(file)) {
    console.error(`prepare-assets: ${file} is missing; run npm ci first.`);
    process.exit(1);
  }
}

mkdirSync(join(publicDir, "fonts"), { recursive: true });
copyFileSync(font, join(publicDir, "fonts", "geist-latin.woff2"));
copyFileSync(licence, join(publicDir, "fonts", "OFL.txt"));

const { icon, logo } = drawBrandImages();
writeFileSync(join(publicDir, "velmo-dudadu-icon.png"), icon);
writeFileSync(join(publicDir, "velmo-logo.png"), logo);
