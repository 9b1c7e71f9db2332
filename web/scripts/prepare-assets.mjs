// Lays out web/public before the bundle is built: the Geist font cut down to the Latin
// characters the page writes, its licence, both taken from the installed `geist` package,
// and the two brand images, drawn here so that the page carries no third-party picture.
import { spawnSync } from "node:child_process";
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

// The characters the style sheet's unicode-range announces for the face: Latin-1, the
// French ligatures, typographic punctuation (quotes, dashes, ellipsis, narrow spaces),
// the euro and the arrows of the key caps. Other scripts fall back to the system font.
const LATIN_UNICODES =
  "U+0000-00FF,U+0131,U+0152-0153,U+02BB-02BC,U+02C6,U+02DA,U+02DC,U+0304,U+0308,U+0329,U+2000-206F,U+20AC,U+2122,U+2190-2193,U+2212,U+2215,U+FEFF,U+FFFD";

// Keeps the variable weight axis and every layout feature; drops the glyphs of other scripts.
function subsetLatin(source, target) {
  const result = spawnSync(
    "pyftsubset",
    [source, `--unicodes=${LATIN_UNICODES}`, "--layout-features=*", "--drop-tables+=meta", "--flavor=woff2", `--output-file=${target}`],
    { stdio: ["ignore", "inherit", "inherit"] },
  );
  if (result.error || result.status !== 0) {
    console.error("prepare-assets: pyftsubset failed; install the Debian packages fonttools and python3-brotli (scripts/setup).");
    process.exit(1);
  }
}

mkdirSync(join(publicDir, "fonts"), { recursive: true });
subsetLatin(font, join(publicDir, "fonts", "geist-latin.woff2"));
copyFileSync(licence, join(publicDir, "fonts", "OFL.txt"));

const { icon, logo } = drawBrandImages();
writeFileSync(join(publicDir, "velmo-dudadu-icon.png"), icon);
writeFileSync(join(publicDir, "velmo-logo.png"), logo);
