// Draws the four app-icon images into public/brand/app-icons (node built-ins only).
// Run again after changing a colour: `node tools/make-app-icons.mjs`.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const SIZE = 256;
const SAMPLES = 4;

const hex = (text) => [1, 3, 5].map((i) => parseInt(text.slice(i, i + 2), 16));

const VARIANTS = {
  stamp: { top: '#b8483c', bottom: '#93362d', mark: '#fbf4ea', rim: true },
  paper: { top: '#f4f0e7', bottom: '#e6e0d3', mark: '#2a2e35', rim: false },
  graphite: { top: '#474d55', bottom: '#2c3036', mark: '#d9dde2', rim: false },
  classic: { top: '#6fa3d8', bottom: '#2d5f9a', mark: '#ffffff', rim: false },
};

// Signed distance to a rounded square filling the canvas (unit coordinates, centre 0).
function roundedSquare(x, y, half, radius) {
  const qx = Math.abs(x) - half + radius;
  const qy = Math.abs(y) - half + radius;
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0));
  return outside + Math.min(Math.max(qx, qy), 0) - radius;
}

// The mark: a still pool (a ring) crossed by two ripples.
function onMark(x, y, rim) {
  const r = Math.hypot(x, y);
  if (Math.abs(r - 0.3) < 0.035) return true;
  if (rim && Math.abs(roundedSquare(x, y, 0.44, 0.16)) < 0.012) return true;
  if (r < 0.24) {
    for (const base of [-0.05, 0.07]) {
      const wave = base + 0.035 * Math.sin((x + 0.3) * 14);
      if (Math.abs(y - wave) < 0.022 && Math.abs(x) < 0.19) return true;
    }
  }
  return false;
}

function draw({ top, bottom, mark, rim }) {
  const [t, b, m] = [hex(top), hex(bottom), hex(mark)];
  const rows = [];
  for (let py = 0; py < SIZE; py++) {
    const row = Buffer.alloc(1 + SIZE * 4); // filter byte 0, then RGBA
    for (let px = 0; px < SIZE; px++) {
      let cover = 0;
      let ink = 0;
      for (let sy = 0; sy < SAMPLES; sy++) {
        for (let sx = 0; sx < SAMPLES; sx++) {
          const x = (px + (sx + 0.5) / SAMPLES) / SIZE - 0.5;
          const y = (py + (sy + 0.5) / SAMPLES) / SIZE - 0.5;
          if (roundedSquare(x, y, 0.47, 0.11) > 0) continue;
          cover++;
          if (onMark(x, y, rim)) ink++;
        }
      }
      const total = SAMPLES * SAMPLES;
      const k = py / (SIZE - 1);
      const inkShare = cover ? ink / cover : 0;
      const o = 1 + px * 4;
      for (let c = 0; c < 3; c++) {
        const background = t[c] * (1 - k) + b[c] * k;
        row[o + c] = Math.round(background * (1 - inkShare) + m[c] * inkShare);
      }
      row[o + 3] = Math.round((255 * cover) / total);
    }
    rows.push(row);
  }
  return png(Buffer.concat(rows));
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

function png(raw) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(SIZE, 0);
  header.writeUInt32BE(SIZE, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

for (const [id, colours] of Object.entries(VARIANTS)) {
  const target = new URL(`../public/brand/app-icons/${id}.png`, import.meta.url);
  writeFileSync(target, draw(colours));
}
