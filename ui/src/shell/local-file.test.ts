import { describe, expect, it } from "vitest";

import { LOCAL_FILE_ORIGIN, localFileAddress } from "./local-file";

describe("localFileAddress", () => {
  it.each([
    ["/home/an/Phim/talk.mp4", "/home/an/Phim/talk.mp4"],
    ["/home/an/Họp nhóm.mp4", "/home/an/H%E1%BB%8Dp%20nh%C3%B3m.mp4"],
    ["/tmp/100% a#b?c&d.mkv", "/tmp/100%25%20a%23b%3Fc%26d.mkv"],
    ["/tmp/caf\uFFFD.mp4", "/tmp/caf%EF%BF%BD.mp4"],
    ["/tmp/a+b=c;d'e\".webm", "/tmp/a%2Bb%3Dc%3Bd%27e%22.webm"],
    ["/tmp/~x_y-z.MOV", "/tmp/~x_y-z.MOV"],
    ["/tmp/😀.mp4", "/tmp/%F0%9F%98%80.mp4"],
  ])("%s", (path, encoded) => {
    expect(localFileAddress(path)).toBe(LOCAL_FILE_ORIGIN + encoded);
  });

  it("gives an address the URL parser keeps byte for byte and decodes back to the path", () => {
    const path = "/home/an/Họp nhóm 100%/a#b?.mp4";
    const url = new URL(localFileAddress(path));
    expect(url.href).toBe(localFileAddress(path));
    expect(url.hash).toBe("");
    expect(url.search).toBe("");
    expect(decodeURIComponent(url.pathname)).toBe(path);
  });
});
