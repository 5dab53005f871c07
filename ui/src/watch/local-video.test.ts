import { describe, expect, it } from "vitest";
import { fnv1a64, localVideoId, localVideoTitle } from "./local-video";

describe("localVideoTitle", () => {
  it.each<[string, string]>([
    ["talk.mp4", "talk"],
    ["họp nhóm.2024.mkv", "họp nhóm.2024"],
    ["talk", "talk"],
    [".mp4", ".mp4"],
    ["talk.", "talk"],
  ])("%j is %j", (name, title) => {
    expect(localVideoTitle(name)).toBe(title);
  });
});

describe("localVideoId", () => {
  it.each<[string, bigint]>([
    ["", 0xcbf29ce484222325n],
    ["a", 0xaf63dc4c8601ec8cn],
    ["foobar", 0x85944171f73967e8n],
  ])("FNV-1a of %j", (text, hash) => {
    expect(fnv1a64(text)).toBe(hash);
  });

  it.each<[string, number, string]>([
    ["/home/lan/Videos/talk.mp4", 1234567, "lf-kjyuuaik"],
    // The hash is of the UTF-8 bytes.
    ["/home/lan/Video/họp nhóm.mkv", 42, "lf-hxu1pvi2"],
    // The last eight digits keep their leading zero.
    ["/tmp/v.webm", 1027, "lf-0x004emp"],
  ])("%j of %d bytes is %j", (path, size, id) => {
    expect(localVideoId(path, size)).toBe(id);
  });

  it("changes with the size", () => {
    expect(localVideoId("/tmp/v.webm", 1028)).not.toBe(localVideoId("/tmp/v.webm", 1027));
  });
});
