// A stand-in for the native shell's page-side interface, for tests. Calls stay
// pending until the test settles them, unless a responder answers the command.

import type { QuorvaneShell, ShellChannel, ShellEvent } from "./shell-api";

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
  /** The arguments as they travel to the native side (JSON). */
  wire: Record<string, unknown>;
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

type Responder = (args: Record<string, unknown>) => unknown;

export interface FakeOp {
  name: string;
  args: Record<string, unknown>;
}

export interface FakeEmit {
  target: string | null;
  event: string;
  payload: unknown;
}
type Handler = (e: ShellEvent) => void;

let nextChannelId = 1;

class FakeChannel implements ShellChannel {
  id = nextChannelId++;
  onmessage: (item: unknown) => void = () => {};
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

export interface FakeShell {
  shell: QuorvaneShell;
  calls: FakeCall[];
  /** Shell operations called, in order. */
  ops: FakeOp[];
  /** Events the page sent. */
  emits: FakeEmit[];
  /** Answers a shell operation (a thrown value becomes the rejection; a promise is passed on). Unanswered operations resolve null. */
  respondOp(name: string, responder: Responder): void;
  /** Answers a command at once (a thrown value becomes the rejection). */
  respond(command: string, responder: Responder): void;
  /** Makes subscriptions to this event fail with the given error. */
  refuseListen(event: string, error: unknown): void;
  fire(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

export function installFakeShell(label = "main"): FakeShell {
  const calls: FakeCall[] = [];
  const responders = new Map<string, Responder>();
  const opResponders = new Map<string, Responder>();
  const ops: FakeOp[] = [];
  const emits: FakeEmit[] = [];
  const refusals = new Map<string, unknown>();
  const listeners = new Map<string, Set<Handler>>();

  const shell: QuorvaneShell = {
    label,
    invoke(command, args) {
      const record = args as Record<string, unknown>;
      const wire = JSON.parse(JSON.stringify(args)) as Record<string, unknown>;
      return new Promise((resolve, reject) => {
        calls.push({ command, args: record, wire, resolve, reject });
        const responder = responders.get(command);
        if (!responder) return;
        try {
          resolve(responder(record));
        } catch (error) {
          reject(error);
        }
      });
    },
    listen(event, handler) {
      if (refusals.has(event)) return Promise.reject(refusals.get(event));
      const set = listeners.get(event) ?? new Set<Handler>();
      listeners.set(event, set);
      set.add(handler);
      return Promise.resolve(() => void set.delete(handler));
    },
    emit: (event, payload) => {
      emits.push({ target: null, event, payload });
      return Promise.resolve();
    },
    emitTo: (target, event, payload) => {
      emits.push({ target, event, payload });
      return Promise.resolve();
    },
    op: (name, args = {}) => {
      ops.push({ name, args: args as Record<string, unknown> });
      const responder = opResponders.get(name);
      if (!responder) return Promise.resolve(null);
      try {
        return Promise.resolve(responder(args as Record<string, unknown>));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    Channel: FakeChannel,
  };

  window.__QUORVANE__ = shell;
  return {
    shell,
    calls,
    ops,
    emits,
    respondOp: (name, responder) => void opResponders.set(name, responder),
    respond: (command, responder) => void responders.set(command, responder),
    refuseListen: (event, error) => void refusals.set(event, error),
    fire(event, payload) {
      for (const handler of listeners.get(event) ?? []) handler({ event, payload });
    },
    listenerCount: (event) => listeners.get(event)?.size ?? 0,
    uninstall() {
      delete window.__QUORVANE__;
    },
  };
}

/** Lets every pending promise callback run. */
export function settle(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}
