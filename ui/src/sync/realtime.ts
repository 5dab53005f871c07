// Listens on the backend's realtime channel for changes of the user's synced notes. It carries no
// note data to the page: a change only tells the engine to run soon, and the run pulls the rows.
import type { RealtimeConnection } from "../shell/records";

export const REALTIME_TOPIC = "realtime:note-sync";
export const HEARTBEAT_MS = 25_000;
export const TOKEN_RENEWAL_MS = 1_200_000;
export const RECONNECT_FIRST_MS = 2_000;
export const RECONNECT_MOST_MS = 60_000;

/** The part of a WebSocket the client uses. */
export interface SocketLike {
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  send(text: string): void;
  close(): void;
}

export type SocketConstructor = new (url: string) => SocketLike;

export interface RealtimeTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface RealtimeDeps {
  /** Fresh connection data, or null when there is none (signed out, not configured). */
  connection(): Promise<RealtimeConnection | null>;
  WebSocket: SocketConstructor;
  timers: RealtimeTimers;
  onNotice(): void;
}

export interface RealtimeNotices {
  start(): void;
  stop(): void;
}

/** The websocket address of a backend: "http" becomes "ws" (so "https" becomes "wss"). */
export function realtimeUrl(data: Pick<RealtimeConnection, "url" | "anon">): string {
  const base = data.url.replace(/^http/, "ws").replace(/\/$/, "");
  return `${base}/realtime/v1/websocket?apikey=${encodeURIComponent(data.anon)}&vsn=1.0.0`;
}

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);

function readConnection(value: unknown): RealtimeConnection | null {
  if (!isObject(value)) return null;
  const { url, anon, token, user } = value;
  if (typeof url !== "string" || typeof anon !== "string" || typeof token !== "string" || typeof user !== "string") return null;
  return { url, anon, token, user };
}

export function createRealtimeNotices(deps: RealtimeDeps): RealtimeNotices {
  const { timers } = deps;
  let running = false;
  let socket: SocketLike | null = null;
  let heartbeat: unknown = null;
  let renewal: unknown = null;
  let reconnect: unknown = null;
  let delay = RECONNECT_FIRST_MS;
  let ref = 0;
  // Raised by every connect and close, so an answer that arrives for an older attempt is dropped.
  let attempt = 0;

  const fetchConnection = () => deps.connection().then(readConnection, () => null);

  function send(topic: string, event: string, payload: unknown, joinRef?: string) {
    ref += 1;
    const message: Record<string, unknown> = { topic, event, payload, ref: String(ref) };
    if (joinRef !== undefined) message.join_ref = joinRef;
    try {
      socket?.send(JSON.stringify(message));
    } catch {
      // A socket that cannot send is closing; its close event reconnects.
    }
  }

  function close() {
    attempt += 1;
    if (heartbeat !== null) timers.clearInterval(heartbeat);
    if (renewal !== null) timers.clearInterval(renewal);
    heartbeat = renewal = null;
    const old = socket;
    socket = null;
    if (!old) return;
    old.onopen = old.onmessage = old.onclose = old.onerror = null;
    try {
      old.close();
    } catch {
      // Already closed.
    }
  }

  function reconnectLater() {
    if (!running) return;
    if (reconnect !== null) timers.clearTimeout(reconnect);
    reconnect = timers.setTimeout(() => {
      reconnect = null;
      void connect();
    }, delay);
    delay = Math.min(delay * 2, RECONNECT_MOST_MS);
  }

  function opened(data: RealtimeConnection) {
    const current = attempt;
    send(
      REALTIME_TOPIC,
      "phx_join",
      {
        config: {
          broadcast: { self: false },
          presence: { key: "" },
          private: false,
          postgres_changes: [{ event: "*", schema: "public", table: "note_sync", filter: `user_id=eq.${data.user}` }],
        },
        access_token: data.token,
      },
      "1",
    );
    heartbeat = timers.setInterval(() => send("phoenix", "heartbeat", {}), HEARTBEAT_MS);
    renewal = timers.setInterval(() => {
      void fetchConnection().then((fresh) => {
        if (fresh && current === attempt) send(REALTIME_TOPIC, "access_token", { access_token: fresh.token }, "1");
      });
    }, TOKEN_RENEWAL_MS);
  }

  function received(data: unknown) {
    let message: unknown;
    try {
      message = typeof data === "string" ? JSON.parse(data) : null;
    } catch {
      return;
    }
    if (!isObject(message)) return;
    const { event, payload } = message;
    if (event === "phx_reply") {
      if (isObject(payload) && payload.status === "ok") delay = RECONNECT_FIRST_MS;
    } else if (event === "postgres_changes") {
      deps.onNotice();
    } else if (event === "phx_error" || event === "phx_close") {
      close();
      reconnectLater();
    }
  }

  async function connect() {
    if (!running) return;
    close();
    const mine = attempt;
    const data = await fetchConnection();
    if (!running || mine !== attempt) return;
    if (!data) {
      reconnectLater();
      return;
    }
    let opening: SocketLike;
    try {
      opening = new deps.WebSocket(realtimeUrl(data));
    } catch {
      reconnectLater();
      return;
    }
    socket = opening;
    opening.onopen = () => opened(data);
    opening.onmessage = (event) => received(event.data);
    opening.onclose = () => {
      close();
      reconnectLater();
    };
    opening.onerror = () => undefined;
  }

  return {
    start() {
      if (running) return;
      running = true;
      void connect();
    },
    stop() {
      running = false;
      if (reconnect !== null) timers.clearTimeout(reconnect);
      reconnect = null;
      close();
    },
  };
}
