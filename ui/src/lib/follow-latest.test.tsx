import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { click, mount, type Mounted } from "../test-support";
import { useFollowLatest } from "./follow-latest";

function List({ items, paused = false }: { items: string[]; paused?: boolean }) {
  const follow = useFollowLatest([items], paused);
  return (
    <div>
      <div className="list" ref={follow.ref} onScroll={follow.onScroll}>
        {items.map((i) => (
          <p key={i}>{i}</p>
        ))}
      </div>
      {!follow.following && (
        <button type="button" onClick={follow.resume}>
          Mới nhất
        </button>
      )}
    </div>
  );
}

// A 200 px high box whose content is 30 px per item.
function layOut(el: HTMLElement) {
  let top = 0;
  Object.defineProperty(el, "clientHeight", { configurable: true, get: () => 200 });
  Object.defineProperty(el, "scrollHeight", { configurable: true, get: () => el.children.length * 30 });
  Object.defineProperty(el, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (v: number) => {
      top = Math.max(0, Math.min(v, el.scrollHeight - 200));
    },
  });
}

let page: Mounted | undefined;
afterEach(() => {
  page?.unmount();
  page = undefined;
});

const items = (n: number) => Array.from({ length: n }, (_, i) => `dòng ${i}`);

async function show(n: number, paused = false) {
  await act(async () => page!.root.render(<List items={items(n)} paused={paused} />));
}

async function scrollTo(el: HTMLElement, top: number) {
  await act(async () => {
    el.scrollTop = top;
    el.dispatchEvent(new Event("scroll"));
  });
}

describe("useFollowLatest", () => {
  it("jumps to the newest item while following", async () => {
    page = await mount(<List items={items(5)} />);
    const list = page.container.querySelector<HTMLElement>(".list")!;
    layOut(list);
    await show(20);
    expect(list.scrollTop).toBe(20 * 30 - 200);
    await show(21);
    expect(list.scrollTop).toBe(21 * 30 - 200);
    expect(page.container.querySelector("button")).toBeNull();
  });

  it("stops following when scrolled up, and goes on within 40 px of the bottom or through Mới nhất", async () => {
    page = await mount(<List items={items(5)} />);
    const list = page.container.querySelector<HTMLElement>(".list")!;
    layOut(list);
    await show(20); // at 400
    await scrollTo(list, 100);
    await show(25);
    expect(list.scrollTop).toBe(100);
    expect(page.container.querySelector("button")?.textContent).toBe("Mới nhất");

    // 39 px above the bottom counts as at the bottom again
    await scrollTo(list, 25 * 30 - 200 - 39);
    await show(26);
    expect(list.scrollTop).toBe(26 * 30 - 200);
    expect(page.container.querySelector("button")).toBeNull();

    // 40 px above does not
    await scrollTo(list, 26 * 30 - 200 - 40);
    await show(27);
    expect(list.scrollTop).toBe(26 * 30 - 200 - 40);

    await click(page.container.querySelector("button"));
    expect(list.scrollTop).toBe(27 * 30 - 200);
    await show(28);
    expect(list.scrollTop).toBe(28 * 30 - 200);
  });

  it("does not move while paused", async () => {
    page = await mount(<List items={items(5)} />);
    const list = page.container.querySelector<HTMLElement>(".list")!;
    layOut(list);
    await show(20);
    await show(24, true);
    expect(list.scrollTop).toBe(20 * 30 - 200);
    await show(25);
    expect(list.scrollTop).toBe(25 * 30 - 200);
  });
});
