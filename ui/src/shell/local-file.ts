/**
 * The address under which the shell serves a local file the native core has admitted (a video
 * opened with `open_video_file` or `pick_video_file`): its own origin, then the absolute path with
 * every UTF-8 byte but letters, digits, "-", ".", "_", "~" and "/" percent-encoded. Files that
 * were not admitted are refused, whatever the address.
 */
export const LOCAL_FILE_ORIGIN = "quorvane-file://localhost";

const PLAIN = /^[A-Za-z0-9\-._~/]$/;

export function localFileAddress(path: string): string {
  let address = LOCAL_FILE_ORIGIN;
  for (const byte of new TextEncoder().encode(path)) {
    const char = String.fromCharCode(byte);
    address += byte < 0x80 && PLAIN.test(char) ? char : `%${byte.toString(16).toUpperCase().padStart(2, "0")}`;
  }
  return address;
}
