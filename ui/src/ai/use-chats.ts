// The two chat models as the application model holds them: created once, read through
// useSyncExternalStore so every change re-renders the pages that show them.
import { useMemo, useState, useSyncExternalStore } from "react";
import {
  createLiveChat,
  createNoteChat,
  type ChatDeps,
  type LiveChat,
  type LiveChatModel,
  type LiveSource,
  type NoteChatDeps,
  type NoteChatModel,
} from "./chat-models";

export function useNoteChat(deps: NoteChatDeps): NoteChatModel {
  const [chat] = useState(() => createNoteChat(deps));
  const statuses = useSyncExternalStore(chat.subscribe, chat.get, chat.get);
  return useMemo(() => ({ statuses, ask: chat.ask, clear: chat.clear }), [statuses, chat]);
}

/** The live chat model; `controller` is the store itself, for the recording session. */
export function useLiveChat(deps: ChatDeps & { source(): LiveSource }): LiveChatModel & { controller: LiveChat } {
  const [chat] = useState(() => createLiveChat(deps));
  const snapshot = useSyncExternalStore(chat.subscribe, chat.get, chat.get);
  return useMemo(
    () => ({
      messages: snapshot.messages,
      status: snapshot.status,
      messagesRef: { get current() { return chat.get().messages; } },
      ask: chat.ask,
      reset: chat.reset,
      dismissError: chat.dismissError,
      controller: chat,
    }),
    [snapshot, chat],
  );
}
