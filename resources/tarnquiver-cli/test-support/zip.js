'use strict';
// A small ZIP writer for the workbook tests: real deflated entries, and stored or pre-deflated
// ones where a test needs them.
const zlib = require('node:zlib');

// A ZIP of `parts` ([name, text or {deflated}]).
function zip(parts) {
  const local = [];
  const central = [];
  let offset = 0;
  for (const [name, content] of parts) {
    // The ODS mimetype is stored as it is.
    const stored = name === 'mimetype';
    const raw = typeof content === 'string' ? Buffer.from(content) : null;
    const data = stored ? raw : raw ? zlib.deflateRawSync(raw) : content.deflated;
    const crc = raw ? zlib.crc32(raw) : content.crc;
    const size = raw ? raw.length : content.size;
    const method = stored ? 0 : 8;
    const nameBytes = Buffer.from(name);
    const head = Buffer.alloc(30);
    head.writeUInt32LE(0x04034b50, 0); head.writeUInt16LE(20, 4); head.writeUInt16LE(method, 8); head.writeUInt32LE(crc, 14);
    head.writeUInt32LE(data.length, 18); head.writeUInt32LE(size, 22); head.writeUInt16LE(nameBytes.length, 26);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0); entry.writeUInt16LE(20, 4); entry.writeUInt16LE(20, 6); entry.writeUInt16LE(method, 10);
    entry.writeUInt32LE(crc, 16); entry.writeUInt32LE(data.length, 20); entry.writeUInt32LE(size, 24); entry.writeUInt16LE(nameBytes.length, 28);
    entry.writeUInt32LE(offset, 42);
    local.push(head, nameBytes, data);
    central.push(entry, nameBytes);
    offset += head.length + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0); end.writeUInt16LE(parts.length, 8); end.writeUInt16LE(parts.length, 10);
  end.writeUInt32LE(dir.length, 12); end.writeUInt32LE(offset, 16);
  return Buffer.concat([...local, dir, end]);
}

module.exports = { zip };
