'use strict';
// Reads the cells of an xls workbook (BIFF8 or BIFF5 records in a compound document) in one
// linear walk. The workbook library searches its list of CONTINUE records once for every character
// of a string, and loops over every character a string record declares whether it holds them or
// not, so a workbook of long texts cost time and memory growing with the square of its size; here
// each record is visited once, no list of records is made, and each string is decoded a slice at
// a time. A stream whose structures disagree (a record past its end, a sheet that does not start
// where the workbook says or never ends, a shared string that is not there) is refused, never
// read short. Only a stream of another BIFF version is left to the library (Unsupported), and
// only when it holds none of the records that make the library's work grow so.
const { compoundStream, Segments, Refusal, recordAt, streamRefusal } = require('./workbook-scan.js');

class Unsupported extends Error {}

const BOF = 0x0809;
const EOF = 0x000a;
const CONTINUE = 0x003c;
const FILEPASS = 0x002f;
const BOUNDSHEET = 0x0085;
const FORMAT = 0x041e;
const XF = 0x00e0;
const SST = 0x00fc;
const NUMBER = 0x0203;
const RK = 0x027e;
const MULRK = 0x00bd;
const LABELSST = 0x00fd;
const LABEL = 0x0204;
const RSTRING = 0x00d6;
const FORMULA = 0x0006;
const STRING = 0x0207;
const BOOLERR = 0x0205;
const CODEPAGE = 0x0042;

// The text decoders of the code pages BIFF5 strings are written in; an unknown one reads as the
// Western code page, the most common.
const CODE_PAGES = {
  874: 'windows-874', 932: 'shift_jis', 936: 'gbk', 949: 'euc-kr', 950: 'big5', 1200: 'utf-16le',
  1250: 'windows-1250', 1251: 'windows-1251', 1252: 'windows-1252', 1253: 'windows-1253', 1254: 'windows-1254',
  1255: 'windows-1255', 1256: 'windows-1256', 1257: 'windows-1257', 1258: 'windows-1258',
  10000: 'macintosh', 32768: 'macintosh',
};
// Node's decoder of the Western code page drops or misreads its bytes 0x80-0x9F, so that page is
// decoded here: Latin-1 apart from those.
const WESTERN = '\u20ac\x81\u201a\u0192\u201e\u2026\u2020\u2021\u02c6\u2030\u0160\u2039\u0152\x8d\u017d\x8f'
  + '\x90\u2018\u2019\u201c\u201d\u2022\u2013\u2014\u02dc\u2122\u0161\u203a\u0153\x9d\u017e\u0178';
const westernDecoder = { decode: (b) => b.toString('latin1').replace(/[\x80-\x9f]/g, (c) => WESTERN[c.charCodeAt(0) - 0x80]) };
function codePageDecoder(page) {
  const label = CODE_PAGES[page];
  return label && label !== 'windows-1252' ? new TextDecoder(label) : westernDecoder;
}

// A BIFF5 string: a count of `countBytes` bytes, then as many bytes in the workbook's code page.
function narrowString(data, countBytes, decoder) {
  if (data.length < countBytes) return null;
  const cch = countBytes === 1 ? data[0] : data.readUInt16LE(0);
  return decoder.decode(data.subarray(countBytes, countBytes + cch));
}

// The records of a BIFF stream from `at` on, each with the reader of its data and the CONTINUE
// records that follow it (a long string goes on in them); the CONTINUE records themselves are
// passed over.
function* records(stream, at = 0) {
  for (let record = recordAt(stream, at); record; record = recordAt(stream, record.next)) {
    if (record.type === CONTINUE) continue;
    const { type, data, next } = record;
    yield { type, data, next, pieces: (from = 0) => new Segments(stream, data.subarray(from), next) };
  }
}

// After a sheet's end comes another sheet, or nothing but padding: a sheet cut short by a damaged
// record that reads as its end leaves records behind it.
function endsCleanly(stream, at, name) {
  if (at + 4 <= stream.length && stream.readUInt16LE(at) === BOF) return;
  for (let i = at; i < stream.length; i += 1) {
    if (stream[i] !== 0) throw streamRefusal(`holds records after the end of the sheet ${name}`);
  }
}

function rkNumber(rk) {
  let n;
  if (rk & 2) n = (rk | 0) >> 2;
  else {
    const b = Buffer.alloc(8);
    b.writeInt32LE((rk & ~3) | 0, 4);
    n = b.readDoubleLE(0);
  }
  return rk & 1 ? n / 100 : n;
}

// The workbook's sheets, each with its name and a walk of its cells into rows, reading no row
// from `maxRows` on. Each cell is handed to `value` as the library's dense rows would hold it
// ({t, v, z}), and what it gives is kept unless null (cells of a million-cell sheet are held as
// plain values, not objects). `builtIn` names the number formats a workbook may use without
// declaring them.
function readXls(bytes, maxRows, builtIn, value = (cell) => cell) {
  const stream = compoundStream(bytes, ['Workbook', 'Book']);
  if (!stream) throw new Unsupported('no workbook stream');
  const globals = records(stream);
  const first = globals.next().value;
  const version = first && first.type === BOF && first.data.length >= 2 ? first.data.readUInt16LE(0) : null;
  if (version !== 0x0600 && version !== 0x0500) {
    for (let record = recordAt(stream, 0); record; record = recordAt(stream, record.next)) {
      if (record.type === SST || record.type === CONTINUE) throw new Refusal('The dropped workbook could not be opened: its workbook stream is of an unknown version');
    }
    throw new Unsupported('another BIFF version');
  }
  const biff8 = version === 0x0600;
  let decoder = codePageDecoder(1252);
  const formats = new Map();
  const xfs = [];
  const sheets = [];
  let strings = [];
  let ended = false;
  for (const { type, data, pieces } of globals) {
    if (type === EOF) {
      ended = true;
      break;
    }
    // The library asks for a password it is never given.
    if (type === FILEPASS) throw new Refusal('The dropped workbook could not be opened: File is password-protected');
    if (type === CODEPAGE && data.length >= 2 && !biff8) decoder = codePageDecoder(data.readUInt16LE(0));
    else if (type === FORMAT && data.length >= 2) {
      const text = biff8 ? pieces(2).richString() : narrowString(data.subarray(2), 1, decoder);
      if (text !== null) formats.set(data.readUInt16LE(0), text);
    } else if (type === XF && data.length >= 4) xfs.push(data.readUInt16LE(2));
    else if (type === BOUNDSHEET && data.length >= 7) {
      const kind = data[5];
      const cch = data[6];
      let name;
      if (!biff8) name = narrowString(data.subarray(6), 1, decoder);
      else name = data[7] & 1 ? data.toString('utf16le', 8, 8 + 2 * cch) : data.toString('latin1', 8, 8 + cch);
      if (kind === 0 || kind === 1) sheets.push({ name, at: data.readUInt32LE(0) });
    } else if (type === SST && biff8) {
      if (data.length < 8) throw streamRefusal('holds a damaged shared string table');
      const count = data.readUInt32LE(4);
      const reader = pieces(8);
      // Grown from what the table holds, never sized from the count it declares.
      strings = [];
      while (strings.length < count) {
        const text = reader.richString();
        if (text === null) throw streamRefusal(`declares ${count} shared strings but holds ${strings.length}`);
        strings.push(text);
      }
    }
  }
  if (!ended) throw streamRefusal('has no end to its workbook globals');
  const format = (ixfe) => {
    const id = xfs[ixfe];
    if (id === undefined) return undefined;
    return formats.get(id) ?? builtIn[id];
  };
  return {
    sheets: sheets.map(({ name, at }) => ({ name, data: () => sheetRows(stream, at, { name, strings, format, maxRows, biff8, decoder, value }) })),
  };
}

function sheetRows(stream, at, { name, strings, format, maxRows, biff8, decoder, value }) {
  const text = (data, pieces, from) => {
    const out = biff8 ? pieces(from).richString() : narrowString(data.subarray(from), 2, decoder);
    if (out === null) throw streamRefusal('holds a string cut short');
    return out;
  };
  const first = recordAt(stream, at);
  if (!first || first.type !== BOF) throw streamRefusal(`does not start the sheet ${name} where it says`);
  const rows = [];
  const put = (r, c, cell) => {
    if (r >= maxRows) return;
    const v = value(cell);
    if (v === null) return;
    if (!rows[r]) rows[r] = [];
    rows[r][c] = v;
  };
  const number = (r, c, ixfe, v) => put(r, c, { t: 'n', v, z: format(ixfe) });
  let depth = 0;
  let pending = null; // a formula cell whose text follows in a STRING record
  for (const { type, data, pieces, next } of records(stream, at)) {
    if (type === BOF) {
      depth += 1;
      continue;
    }
    if (type === EOF) {
      depth -= 1;
      if (depth <= 0) {
        endsCleanly(stream, next, name);
        break;
      }
      continue;
    }
    if (depth !== 1) continue;
    if (type === STRING && pending) {
      put(pending.r, pending.c, { t: 's', v: text(data, pieces, 0) });
      pending = null;
      continue;
    }
    if (data.length < 6) continue;
    const r = data.readUInt16LE(0);
    const c = data.readUInt16LE(2);
    const ixfe = data.readUInt16LE(4);
    if (type === NUMBER && data.length >= 14) number(r, c, ixfe, data.readDoubleLE(6));
    else if (type === RK && data.length >= 10) number(r, c, ixfe, rkNumber(data.readUInt32LE(6)));
    else if (type === MULRK) {
      for (let i = 0; 4 + i * 6 + 6 <= data.length - 2; i += 1) {
        number(r, c + i, data.readUInt16LE(4 + i * 6), rkNumber(data.readUInt32LE(6 + i * 6)));
      }
    } else if (type === LABELSST && biff8 && data.length >= 10) {
      const i = data.readUInt32LE(6);
      if (i >= strings.length) throw streamRefusal(`names shared string ${i} of ${strings.length}`);
      put(r, c, { t: 's', v: strings[i] });
    } else if (type === LABEL || type === RSTRING) {
      put(r, c, { t: 's', v: text(data, pieces, 6) });
    } else if (type === BOOLERR && data.length >= 8) {
      put(r, c, data[7] ? { t: 'e', v: data[6] } : { t: 'b', v: data[6] !== 0 });
    } else if (type === FORMULA && data.length >= 14) {
      if (data.readUInt16LE(12) !== 0xffff) number(r, c, ixfe, data.readDoubleLE(6));
      else if (data[6] === 0) pending = { r, c };
      else if (data[6] === 1) put(r, c, { t: 'b', v: data[8] !== 0 });
      else if (data[6] === 2) put(r, c, { t: 'e', v: data[8] });
    }
  }
  if (depth > 0) throw streamRefusal(`ends inside the sheet ${name}`);
  return rows;
}

module.exports = { readXls, Unsupported };
