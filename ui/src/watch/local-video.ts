/** How the watch page names a local video and identifies it when charging minutes. */

/** The file name without its last extension; the whole name when nothing would be left (".mp4"). */
export function localVideoTitle(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

const FNV_OFFSET = 0xcbf29ce484222325n;
const FNV_PRIME = 0x100000001b3n;

/** The 64-bit FNV-1a hash of the text's UTF-8 bytes. */
export function fnv1a64(text: string): bigint {
  let hash = FNV_OFFSET;
  for (const byte of new TextEncoder().encode(text)) {
    hash = BigInt.asUintN(64, (hash ^ BigInt(byte)) * FNV_PRIME);
  }
  return hash;
}

/** "lf-" and the last 8 base-36 digits of the hash of "path|size": the same file at the same size keeps its id. */
export function localVideoId(path: string, size: number): string {
  return `lf-${fnv1a64(`${path}|${size}`).toString(36).slice(-8).padStart(8, "0")}`;
}
