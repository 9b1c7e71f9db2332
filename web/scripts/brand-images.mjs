// Draws the two square brand images as PNG files: a white "V" on a blue rounded tile.
// The icon keeps the corners transparent (RGBA); the logo is a full RGB square.
import { deflateSync } from "node:zlib";

const SIZE = 1254;

const crcTable = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

function encodePng(width, height, channels, pixel) {
  const stride = width * channels + 1;
  const raw = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y += 1) {
    raw[y * stride] = 0;
    for (let x = 0; x < width; x += 1) {
      const rgba = pixel(x + 0.5, y + 0.5);
      for (let c = 0; c < channels; c += 1) raw[y * stride + 1 + x * channels + c] = rgba[c];
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = channels === 4 ? 6 : 2;
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", ihdr),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const clamp01 = (v) => Math.min(1, Math.max(0, v));

function segmentDistance(px, py, ax, ay, bx, by) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = clamp01(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

function roundedSquareDistance(px, py, inset, radius) {
  const half = SIZE / 2 - inset;
  const qx = Math.abs(px - SIZE / 2) - (half - radius);
  const qy = Math.abs(py - SIZE / 2) - (half - radius);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
}

// Coverage of the "V" mark: two thick strokes meeting at the bottom.
function markCoverage(x, y) {
  const s = SIZE;
  const width = s * 0.075;
  const left = segmentDistance(x, y, s * 0.3, s * 0.3, s * 0.5, s * 0.7);
  const right = segmentDistance(x, y, s * 0.7, s * 0.3, s * 0.5, s * 0.7);
  return clamp01(width - Math.min(left, right) + 0.5);
}

function tileColour(x, y) {
  // A diagonal gradient from the brand blue to its lighter tint.
  const t = clamp01((x + y) / (2 * SIZE));
  const from = [0x17, 0x69, 0xff];
  const to = [0x3d, 0x82, 0xff];
  return from.map((v, i) => Math.round(v + (to[i] - v) * t));
}

function blend(base, top, alpha) {
  return base.map((v, i) => Math.round(v + (top[i] - v) * alpha));
}

export function drawBrandImages() {
  const icon = encodePng(SIZE, SIZE, 4, (x, y) => {
    const inside = clamp01(0.5 - roundedSquareDistance(x, y, SIZE * 0.06, SIZE * 0.2));
    const colour = blend(tileColour(x, y), [255, 255, 255], markCoverage(x, y));
    return [...colour, Math.round(inside * 255)];
  });
  const logo = encodePng(SIZE, SIZE, 3, (x, y) => blend(tileColour(x, y), [255, 255, 255], markCoverage(x, y)));
  return { icon, logo };
}
