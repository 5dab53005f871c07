// The floor: the same changes made to the same markup by hand, with no framework: a finished line
// appends its card (taking the place of its interim card), an interim line sets the text of its
// card, a live translation sets the translation under the card of its line, and the list stays at
// its foot. What the browser itself needs for those changes on a page holding as many cards, in the
// page's markup: finished cards in chunks of 50, then the interim cards.
import type { WorkerMessage } from "./meeting";

const CHUNK = 50;
const TIME = new Intl.DateTimeFormat("vi-VN", { hour: "2-digit", minute: "2-digit", second: "2-digit" });

function el(tag: string, className: string, text?: string): HTMLElement {
  const e = document.createElement(tag);
  e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

export interface Floor {
  apply(message: WorkerMessage): void;
  entries(): number;
  cards(): number;
}

export function mountFloor(root: HTMLElement): Floor {
  root.innerHTML = `
    <div class="home-meeting">
      <header class="meeting-toolbar glass-card"><div class="toolbar-title"><h1>Tóm tắt cuộc họp</h1>
        <p class="toolbar-status" role="status">● Đang nhận diện</p></div></header>
      <div class="meeting-panels">
        <section class="transcript-panel glass-card" aria-label="Bản ghi trực tiếp">
          <header class="panel-head"><h2>Bản ghi trực tiếp</h2><span class="panel-count"></span></header>
          <div class="transcript-frame"><div class="transcript-scroll" role="log"></div></div>
        </section>
        <section class="summary-panel glass-card"><header class="panel-head"><h2>Tóm tắt cuộc họp</h2></header>
          <p class="summary-status">Đang lắng nghe</p><div class="summary-body"></div></section>
      </div>
    </div>`;
  const list = root.querySelector<HTMLElement>(".transcript-scroll")!;
  const count = root.querySelector<HTMLElement>(".panel-count")!;
  const interimBySource = new Map<string, { id: string; card: HTMLElement; text: HTMLElement }>();
  const cardById = new Map<string, HTMLElement>();
  let entries = 0;
  let chunk: HTMLElement | null = null;

  const meta = (card: HTMLElement, parts: string[]) => card.append(el("div", "entry-meta", parts.join(" · ")));
  const sourceTag = (source: string) => (source === "microphone" ? "Mic" : "System");

  function setTranslation(card: HTMLElement, heading: string, text: string) {
    let block = card.querySelector<HTMLElement>(".entry-translation");
    if (!block) {
      block = el("div", "entry-translation");
      block.append(el("span", "translation-heading"), el("p", ""));
      card.append(block);
    }
    block.firstChild!.textContent = `TIẾNG VIỆT · ${heading}`;
    block.lastChild!.textContent = text;
  }

  function apply(m: WorkerMessage) {
    const source = String(m.source ?? "system");
    const id = String(m.id);
    if (m.type === "transcript_interim") {
      let interim = interimBySource.get(source);
      if (!interim || interim.id !== id) {
        interim?.card.remove();
        const card = el("article", "transcript-entry interim");
        meta(card, ["ĐANG NHẬN DIỆN", sourceTag(source), `${String(m.speaker)} (tạm)`]);
        const text = el("p", "entry-text");
        card.append(text);
        list.append(card);
        interim = { id, card, text };
        interimBySource.set(source, interim);
        cardById.set(id, card);
      }
      interim.text.textContent = String(m.text);
    } else if (m.type === "transcript") {
      const interim = interimBySource.get(source);
      const live = interim?.card.querySelector(".entry-translation");
      interim?.card.remove();
      interimBySource.delete(source);
      const card = el("article", "transcript-entry");
      meta(card, [TIME.format(new Date(Number(m.started_at) * 1000)), sourceTag(source), String(m.speaker)]);
      card.append(el("p", "entry-text", String(m.text)));
      if (live) card.append(live);
      if (!chunk || chunk.childElementCount >= CHUNK) {
        chunk = el("div", "transcript-chunk");
        list.insertBefore(chunk, list.querySelector(".interim"));
      }
      chunk.append(card);
      cardById.set(id, card);
      entries++;
      count.textContent = `${entries} câu`;
    } else if (m.type === "live_translation") {
      const card = cardById.get(id);
      if (card) setTranslation(card, m.final === true ? "DỊCH TRỰC TIẾP" : "ĐANG DỊCH TRỰC TIẾP", String(m.text));
    }
    list.scrollTop = list.scrollHeight;
  }

  return { apply, entries: () => entries, cards: () => list.querySelectorAll(".transcript-entry:not(.interim)").length };
}
