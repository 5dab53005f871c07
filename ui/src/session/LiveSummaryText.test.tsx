import { afterEach, describe, expect, it } from "vitest";
import { mount, type Mounted } from "../test-support";
import LiveSummaryText from "./LiveSummaryText";

let page: Mounted | undefined;
afterEach(() => page?.unmount());

describe("LiveSummaryText", () => {
  it("makes a section of a block that starts with a heading and a paragraph of any other block", async () => {
    const text = "Nhóm thống nhất lịch ra mắt.\nCần thêm người kiểm thử.\n\n\nVIỆC CẦN LÀM\n- Lan gửi báo giá\n- Minh chốt lịch\n\nQUYẾT ĐỊNH TẠM THỜI\n- Ra mắt ngày 5";
    page = await mount(<LiveSummaryText text={text} />);
    const root = page.container.querySelector(".live-summary-text")!;
    const parts = [...root.children].map((el) =>
      el.tagName === "SECTION" ? { heading: el.querySelector("h4")?.textContent, body: el.querySelector("p")?.textContent } : { paragraph: el.textContent },
    );
    expect(parts).toEqual([
      { paragraph: "Nhóm thống nhất lịch ra mắt.\nCần thêm người kiểm thử." },
      { heading: "VIỆC CẦN LÀM", body: "- Lan gửi báo giá\n- Minh chốt lịch" },
      { heading: "QUYẾT ĐỊNH TẠM THỜI", body: "- Ra mắt ngày 5" },
    ]);
  });

  it("keeps a block whose first line is no heading as one paragraph", async () => {
    page = await mount(<LiveSummaryText text={"Việc cần làm hôm nay\n- Gửi báo giá"} />);
    expect(page.container.querySelectorAll("section")).toHaveLength(0);
    expect([...page.container.querySelectorAll("p")].map((p) => p.textContent)).toEqual(["Việc cần làm hôm nay\n- Gửi báo giá"]);
  });
});
