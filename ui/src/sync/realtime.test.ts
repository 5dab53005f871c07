import { describe, expect, it } from "vitest";
import type { RealtimeConnection } from "../shell/records";
import { HandTimers, note, rig } from "./fake-backend";
import { createRealtimeNotices, realtimeUrl, type SocketLike } from "./realtime";

class FakeSocket implements SocketLike {
  static made: FakeSocket[] = [];
  onopen: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  sent: string[] = [];
  closed = false;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.closed = true;
  }
  /** The server's side. */
  open() {
    this.onopen?.({});
  }
  message(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" ? data : JSON.stringify(data) });
  }
  drop() {
    this.onclose?.({});
  }
}

const DATA: RealtimeConnection = { url: "https://abc.backend.example/", anon: "anon+key/=", token: "tok-1", user: "0f1e-user" };

function client(answers: () => RealtimeConnection | null | Promise<RealtimeConnection | null>) {
  FakeSocket.made = [];
  const timers = new HandTimers();
  let notices = 0;
  let asked = 0;
  const notices$ = createRealtimeNotices({
    connection: async () => {
      asked += 1;
      return answers();
    },
    WebSocket: FakeSocket,
    timers,
    onNotice: () => void (notices += 1),
  });
  return {
    rt: notices$,
    timers,
    sockets: FakeSocket.made,
    last: () => FakeSocket.made.at(-1)!,
    notices: () => notices,
    asked: () => asked,
  };
}

/** When, after the first socket closed, each new socket was made. */
async function reconnectTimes(c: ReturnType<typeof client>, rounds: number, close: (s: FakeSocket) => void) {
  const times: number[] = [];
  for (let i = 0; i < rounds; i++) {
    const before = c.sockets.length;
    const from = c.timers.now;
    close(c.last());
    while (c.sockets.length === before) await c.timers.advance(1_000);
    times.push(c.timers.now - from);
    c.last().open();
  }
  return times;
}

describe("realtime notices", () => {
  it.each([
    ["https://abc.backend.example/", "wss://abc.backend.example/realtime/v1/websocket?apikey=anon%2Bkey%2F%3D&vsn=1.0.0"],
    ["http://127.0.0.1:5400", "ws://127.0.0.1:5400/realtime/v1/websocket?apikey=anon%2Bkey%2F%3D&vsn=1.0.0"],
  ])("connects %s at %s", (url, want) => {
    expect(realtimeUrl({ url, anon: DATA.anon })).toBe(want);
  });

  it("joins the channel for the user's rows, beats every 25 s and renews the token every 20 minutes", async () => {
    let token = "tok-1";
    const c = client(() => ({ ...DATA, token }));
    c.rt.start();
    await c.timers.advance(0);
    expect(c.sockets.map((s) => s.url)).toEqual(["wss://abc.backend.example/realtime/v1/websocket?apikey=anon%2Bkey%2F%3D&vsn=1.0.0"]);
    c.last().open();
    expect(c.last().sent).toEqual([
      '{"topic":"realtime:note-sync","event":"phx_join","payload":{"config":{"broadcast":{"self":false},"presence":{"key":""},"private":false,' +
        '"postgres_changes":[{"event":"*","schema":"public","table":"note_sync","filter":"user_id=eq.0f1e-user"}]},"access_token":"tok-1"},' +
        '"ref":"1","join_ref":"1"}',
    ]);

    await c.timers.advance(25_000);
    expect(c.last().sent.at(-1)).toBe('{"topic":"phoenix","event":"heartbeat","payload":{},"ref":"2"}');
    token = "tok-2";
    await c.timers.advance(1_200_000 - 25_000);
    const sent = c.last().sent;
    expect(sent).toHaveLength(1 + 48 + 1);
    expect(sent.at(-1)).toBe('{"topic":"realtime:note-sync","event":"access_token","payload":{"access_token":"tok-2"},"ref":"50","join_ref":"1"}');
  });

  it("calls the notice handler for row changes and ignores what it cannot read", async () => {
    const c = client(() => DATA);
    c.rt.start();
    await c.timers.advance(0);
    const s = c.last();
    s.open();
    for (const junk of ["not json", "[1,2]", "null", '"text"', { event: 7 }, { event: "phx_reply", payload: "ok" }, { event: "presence_diff", payload: {} }]) s.message(junk);
    expect(c.notices()).toBe(0);
    expect(s.closed).toBe(false);
    s.message({ topic: "realtime:note-sync", event: "postgres_changes", payload: { data: { table: "note_sync" } }, ref: null });
    s.message({ topic: "realtime:note-sync", event: "postgres_changes", payload: {}, ref: null });
    expect(c.notices()).toBe(2);
  });

  it("reconnects after a close 2 s, 4 s, 8 s … up to 60 s, and from 2 s again once a join is answered ok", async () => {
    const c = client(() => DATA);
    c.rt.start();
    await c.timers.advance(0);
    c.last().open();
    const closeMessage = (s: FakeSocket) => s.message({ topic: "realtime:note-sync", event: "phx_close", payload: {}, ref: "1" });
    expect(await reconnectTimes(c, 7, closeMessage)).toEqual([2_000, 4_000, 8_000, 16_000, 32_000, 60_000, 60_000]);
    expect(c.sockets.slice(0, -1).every((s) => s.closed && s.onmessage === null)).toBe(true);

    c.last().message({ topic: "realtime:note-sync", event: "phx_reply", payload: { status: "ok", response: {} }, ref: "1" });
    expect(await reconnectTimes(c, 2, (s) => s.drop())).toEqual([2_000, 4_000]);
    expect(await reconnectTimes(c, 1, (s) => s.message({ event: "phx_error", payload: {} }))).toEqual([8_000]);
  });

  it("opens no socket while there is no connection data, asking again with the growing delay", async () => {
    let data: RealtimeConnection | null = null;
    const c = client(() => data);
    c.rt.start();
    await c.timers.advance(0);
    const asks: number[] = [];
    for (let t = 0; t < 30_000; t += 1_000) {
      const before = c.asked();
      await c.timers.advance(1_000);
      if (c.asked() > before) asks.push(c.timers.now);
    }
    expect(asks.map((t, i) => t - (asks[i - 1] ?? 0))).toEqual([2_000, 4_000, 8_000, 16_000]);
    expect(c.sockets).toEqual([]);

    data = DATA;
    await c.timers.advance(32_000);
    expect(c.sockets).toHaveLength(1);
  });

  it("stops: the socket is closed and nothing reconnects", async () => {
    const c = client(() => DATA);
    c.rt.start();
    await c.timers.advance(0);
    const s = c.last();
    s.open();
    c.rt.stop();
    expect(s.closed).toBe(true);
    await c.timers.advance(120_000);
    expect(c.sockets).toHaveLength(1);
    expect(s.sent).toHaveLength(1);
  });
});

describe("the engine and realtime notices", () => {
  it("runs 500 ms after the last notice", async () => {
    FakeSocket.made = [];
    const r = rig({ notes: [note("n1")], WebSocket: FakeSocket, realtime: DATA, start: false });
    r.engine.start();
    await r.timers.advance(0);
    expect(r.backend.pulls).toEqual([0]);
    const socket = FakeSocket.made.at(-1)!;
    socket.open();

    const change = () => socket.message({ topic: "realtime:note-sync", event: "postgres_changes", payload: {}, ref: null });
    change();
    await r.timers.advance(400);
    change();
    await r.timers.advance(499);
    expect(r.backend.pulls).toEqual([0]);
    await r.timers.advance(1);
    expect(r.backend.pulls).toEqual([0, 0]);

    r.engine.dispose();
    expect(socket.closed).toBe(true);
  });
});
