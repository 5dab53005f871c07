// One text per JSON value, whoever built it and in whatever member order, and a short fingerprint of
// that text: two devices that hold the same note compute the same fingerprint, so sync can tell a
// changed note from an unchanged one without keeping the last body it sent.
//
// The first sync pass fingerprints every note (tens of megabytes), so the text is built in a single
// walk appending to one string, and the common string without anything to escape skips the escaper;
// the fingerprint hashes the same text while walking, without building it.

// Characters a JSON string may not hold as they are: the quotation mark, the backslash, controls, and
// surrogates (paired ones are fine, but the escaper sorts that out for the rare text that has any).
// eslint-disable-next-line no-control-regex -- control characters are exactly what it looks for
const NEEDS_ESCAPE = /["\\\u0000-\u001f\ud800-\udfff]/;

function quote(text: string): string {
  return NEEDS_ESCAPE.test(text) ? JSON.stringify(text) : '"' + text + '"';
}

// The text being built. Saved and restored around each call, so a getter that itself asks for
// canonical text cannot garble the outer one.
let out = "";

function write(value: unknown): void {
  switch (typeof value) {
    case "string":
      out += quote(value);
      return;
    case "number":
      // String() of a finite number is the shortest round-trip form JSON uses ("0" for -0 too).
      out += Number.isFinite(value) ? String(value) : "null";
      return;
    case "boolean":
      out += value ? "true" : "false";
      return;
    case "object":
      if (value === null) out += "null";
      else if (Array.isArray(value)) writeList(value);
      else writeObject(value as Record<string, unknown>);
      return;
    case "bigint":
      throw new TypeError("Do not know how to serialize a BigInt");
    default:
      // undefined, functions and symbols: JSON writes null in a list; members holding them are skipped.
      out += "null";
  }
}

function writeList(list: readonly unknown[]): void {
  out += "[";
  for (let i = 0; i < list.length; i++) {
    if (i > 0) out += ",";
    write(list[i]);
  }
  out += "]";
}

// Keys in ascending order of their UTF-16 code units (the default sort order). Most objects come
// from code that writes members in one order; sorting only when needed is cheaper.
function sortedKeys(object: object): string[] {
  const keys = Object.keys(object);
  for (let i = 1; i < keys.length; i++) {
    if (keys[i - 1] > keys[i]) return keys.sort();
  }
  return keys;
}

// Members JSON leaves out.
const written = (member: unknown): boolean =>
  member !== undefined && typeof member !== "function" && typeof member !== "symbol";

// '"key":' for the keys seen so far: a note has thousands of objects and a few dozen keys.
const KEY_TEXTS = new Map<string, string>();

function keyText(key: string): string {
  let text = KEY_TEXTS.get(key);
  if (text === undefined) {
    text = quote(key) + ":";
    if (KEY_TEXTS.size < 4096) KEY_TEXTS.set(key, text);
  }
  return text;
}

function writeObject(object: Record<string, unknown>): void {
  let separator = "{";
  const keys = sortedKeys(object);
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i];
    const member = object[key];
    if (!written(member)) continue;
    out += separator + keyText(key);
    separator = ",";
    write(member);
  }
  out += separator === "{" ? "{}" : "}";
}

// JSON text without spaces, object members sorted by their keys' UTF-16 code units, undefined members
// left out; strings and numbers exactly as JSON.stringify writes them.
export function canonicalJson(value: unknown): string {
  const outer = out;
  out = "";
  try {
    write(value);
    return out;
  } finally {
    out = outer;
  }
}

// The fingerprint hashes the canonical text as it is walked, without building it: two 32-bit
// multiplicative lanes over its UTF-16 code units, cross-mixed at the end. Hashing the pieces in
// place spares the largest cost of the first pass, making and reading one string per note.
let h1 = 0;
let h2 = 0;
let units = 0;

function mix(c: number): void {
  h1 = Math.imul(h1 ^ c, 0x9e3779b1);
  h2 = Math.imul(h2 ^ c, 0x5f356495);
  units++;
}

// Text that is its own JSON form: numbers, literals, punctuation.
function mixText(text: string): void {
  let a = h1;
  let b = h2;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x9e3779b1);
    b = Math.imul(b ^ c, 0x5f356495);
  }
  h1 = a;
  h2 = b;
  units += text.length;
}

const SHORT_ESCAPES: Record<number, number> = { 8: 0x62, 9: 0x74, 10: 0x6e, 12: 0x66, 13: 0x72 };

// "\u" and four lower-case hex digits, as JSON writes controls and unpaired surrogates.
function mixUnicodeEscape(c: number): void {
  mixText("\\u" + c.toString(16).padStart(4, "0"));
}

// A string as its JSON literal, escaping in the same loop that hashes.
function mixString(text: string): void {
  mix(0x22);
  let a = h1;
  let b = h2;
  let n = 0;
  for (let i = 0; i < text.length; i++) {
    let c = text.charCodeAt(i);
    if (c >= 0x20 && c !== 0x22 && c !== 0x5c && (c < 0xd800 || c > 0xdfff)) {
      a = Math.imul(a ^ c, 0x9e3779b1);
      b = Math.imul(b ^ c, 0x5f356495);
      n++;
      continue;
    }
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        a = Math.imul(Math.imul(a ^ c, 0x9e3779b1) ^ next, 0x9e3779b1);
        b = Math.imul(Math.imul(b ^ c, 0x5f356495) ^ next, 0x5f356495);
        n += 2;
        i++;
        continue;
      }
    }
    // The rare escaped unit goes through the shared state.
    h1 = a;
    h2 = b;
    units += n;
    n = 0;
    if (c === 0x22 || c === 0x5c) {
      mix(0x5c);
      mix(c);
    } else if (c < 0x20 && SHORT_ESCAPES[c] !== undefined) {
      mix(0x5c);
      c = SHORT_ESCAPES[c];
      mix(c);
    } else {
      mixUnicodeEscape(c);
    }
    a = h1;
    b = h2;
  }
  h1 = a;
  h2 = b;
  units += n;
  mix(0x22);
}

function hashValue(value: unknown): void {
  switch (typeof value) {
    case "string":
      mixString(value);
      return;
    case "number":
      mixText(Number.isFinite(value) ? String(value) : "null");
      return;
    case "boolean":
      mixText(value ? "true" : "false");
      return;
    case "object":
      if (value === null) mixText("null");
      else if (Array.isArray(value)) hashList(value);
      else hashObject(value as Record<string, unknown>);
      return;
    case "bigint":
      throw new TypeError("Do not know how to serialize a BigInt");
    default:
      mixText("null");
  }
}

function hashList(list: readonly unknown[]): void {
  mix(0x5b);
  for (let i = 0; i < list.length; i++) {
    if (i > 0) mix(0x2c);
    hashValue(list[i]);
  }
  mix(0x5d);
}

function hashObject(object: Record<string, unknown>): void {
  const keys = sortedKeys(object);
  mix(0x7b);
  let first = true;
  for (let i = 0; i < keys.length; i++) {
    const key = keys[i];
    const member = object[key];
    if (!written(member)) continue;
    if (first) first = false;
    else mix(0x2c);
    mixString(key);
    mix(0x3a);
    hashValue(member);
  }
  mix(0x7d);
}

// The two lanes and the length of the canonical text of a value.
function hashCanonical(value: unknown): [number, number, number] {
  const outer = [h1, h2, units];
  h1 = 0xdeadbeef;
  h2 = 0x41c6ce57;
  units = 0;
  try {
    hashValue(value);
    let a = h1;
    let b = h2;
    a = Math.imul(a ^ (a >>> 16), 0x85ebca6b) ^ Math.imul(b ^ (b >>> 13), 0xc2b2ae35);
    b = Math.imul(b ^ (b >>> 16), 0x85ebca6b) ^ Math.imul(a ^ (a >>> 13), 0xc2b2ae35);
    return [a >>> 0, b >>> 0, units];
  } finally {
    [h1, h2, units] = outer;
  }
}

const hex8 = (n: number): string => n.toString(16).padStart(8, "0");

// Of the canonical text: "{second lane}{first lane}:{length in UTF-16 code units}"; "f6bbc27f5a56d1e7:2"
// for an empty object.
export function fingerprint(value: unknown): string {
  const [a, b, length] = hashCanonical(value);
  return hex8(b) + hex8(a) + ":" + length;
}

// A 32-bit unsigned hash of the canonical text, small enough to keep one per member of every note.
export function valueHash(value: unknown): number {
  return hashCanonical(value)[0];
}
