"""The note chat in the real web view: a question asked through the chat card is answered by the
backend stand-in, and the answer's Markdown reaches the page only in its safe form (no raw HTML, no
images, no script links, KaTeX without trust); an evidence button opens its transcript line; images
dropped on the form are converted by the web view itself to JPEG on white, 1,600 and 320 pixels."""
import base64
import json
import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import MeetingTestCase  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

NOW = int(time.time())
IMAGE_QUESTION = "Ảnh này nói gì? Giải thích ngắn gọn và nối với nội dung cuộc họp nếu liên quan."

HOSTILE = "\n".join([
    "## Kết luận",
    "",
    "Nhóm chốt **ngân sách** [[s2]].",
    "",
    "<script>window.__pwned = 'script'</script>",
    "",
    "<img src=\"x\" onerror=\"window.__pwned = 'img'\">",
    "",
    "[bấm đây](javascript:window.__pwned='link') và [trang](https://example.com/doc)",
    "",
    "![ảnh](https://example.com/a.png)",
    "",
    "Công thức $\\href{javascript:window.__pwned='katex'}{bấm}$ và $x^2$ và $\\frac{1$.",
    "",
    "[[next]]",
    "Ai duyệt chi?",
])


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".000Z"


def answer(markdown):
    return {"events": [{"content": markdown, "finish_reason": "stop"}, "[DONE]"]}


def jpeg_size(data):
    """(width, height) from a JPEG's first start-of-frame marker."""
    i = 2
    while i < len(data):
        marker, length = data[i + 1], struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height
        i += 2 + length
    return None


# A 3,200 x 1,000 PNG, its left half transparent and its right half red, dropped on the chat form;
# then a PNG that does not decode.
DROP = """
const [selector, broken, done] = arguments;
const canvas = document.createElement("canvas");
canvas.width = 3200; canvas.height = 1000;
const ctx = canvas.getContext("2d");
ctx.fillStyle = "rgb(255,0,0)"; ctx.fillRect(1600, 0, 1600, 1000);
canvas.toBlob((blob) => {
  const file = broken ? new File([new Uint8Array([137, 80, 78, 71, 1, 2, 3])], "b.png", {type: "image/png"})
                      : new File([blob], "slide.png", {type: "image/png"});
  const data = new DataTransfer();
  data.items.add(file);
  document.querySelector(selector).dispatchEvent(new DragEvent("drop", {dataTransfer: data, bubbles: true, cancelable: true}));
  done(true);
}, "image/png");
"""

# The colour of a thumbnail's pixel, read back through a canvas in the page.
PIXEL = """
const [src, x, y, done] = arguments;
const img = new Image();
img.onload = () => {
  const c = document.createElement("canvas"); c.width = img.naturalWidth; c.height = img.naturalHeight;
  const ctx = c.getContext("2d"); ctx.drawImage(img, 0, 0);
  done([img.naturalWidth, img.naturalHeight, Array.from(ctx.getImageData(x, y, 1, 1).data)]);
};
img.onerror = () => done(null);
img.src = src;
"""


class NoteChat(MeetingTestCase):
    def standins_script(self):
        return {**super().standins_script(), "ai_queue": {"note_chat": [answer(HOSTILE), answer("Slide có **biểu đồ** đỏ.")]}}

    def seed(self):
        created = NOW - 3600
        segments = [{"id": "c1-s%d" % n, "timestamp": iso(created + 60 * n), "startedAt": created + 60 * n,
                     "audioSource": "microphone", "rawText": "Câu %d" % n,
                     "cleanText": "Câu số %d về ngân sách" % n, "speaker": "Lan"} for n in range(3)]
        notes = [{"id": "c1", "title": "Họp ngân sách", "titleEdited": True, "createdAt": iso(created),
                  "updatedAt": iso(created), "duration": 180, "source": "meeting", "groupID": None,
                  "summary": "Chốt ngân sách quý hai.", "transcript": "\n".join(s["cleanText"] for s in segments),
                  "transcriptSegments": segments}]
        os.makedirs(self.data, exist_ok=True)
        path = os.path.join(self.data, "meeting-notes.json")
        with open(path, "w", encoding="utf-8") as f:
            json.dump(notes, f, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
        return path

    def chat_requests(self):
        return [r["ai_request"]["body"] for r in self.services.records()
                if "ai_request" in r and r["ai_request"]["feature"] == "note_chat"]

    def test_answer_evidence_and_images(self):
        path = self.seed()
        seeded = os.stat(path).st_ino
        d = self.open_app().driver
        self.sign_in(d)
        if not harness.wait_for(lambda: os.stat(path).st_ino != seeded):
            self.fail("the loaded notes were never stored")
        driven.wait_for_clickable(d, "nav button[aria-label='Ghi chú']").click()
        driven.wait_for_element(d, "[data-note-id='c1'] .note-row-main").click()
        self.click_text(d, ".note-chat-pill", "Hỏi về cuộc họp này")
        box = driven.wait_for_element(d, "textarea[aria-label='Câu hỏi về cuộc họp']")
        box.send_keys("Nhóm chốt gì?" + Keys.ENTER)

        message = driven.wait_for_element(d, ".note-chat .chat-message.assistant")
        html = message.get_attribute("innerHTML")
        self.assertIn("ngân sách", message.text)
        self.assertEqual(d.execute_script("return window.__pwned === undefined"), True)
        for bad in ("<script", "onerror", "<img"):
            self.assertNotIn(bad, html)
        # The formula's source stays as text (KaTeX keeps it in its annotation); no attribute holds it.
        attributes = d.execute_script(
            "return [...arguments[0].querySelectorAll('*')].flatMap((e) => [...e.attributes].map((a) => a.value));", message)
        self.assertFalse([a for a in attributes if "javascript" in a.lower()], attributes)
        links = [a.get_attribute("href") for a in message.find_elements(By.CSS_SELECTOR, "a")]
        self.assertEqual(links, ["https://example.com/doc"])
        self.assertTrue(message.find_elements(By.CSS_SELECTOR, ".katex"), "no formula was typeset")
        self.assertIn("bấm đây", message.text)
        self.assertEqual(json.loads(self.chat_requests()[0]["user"])["question"], "Nhóm chốt gì?")

        # The evidence of the answer opens its transcript line.
        fold = message.find_element(By.CSS_SELECTOR, ".chat-evidence summary")
        self.assertEqual(fold.text, "Căn cứ · 1")
        fold.click()
        message.find_element(By.CSS_SELECTOR, ".chat-evidence-list button").click()
        line = driven.wait_for_element(d, "#transcript-c1-s1.highlighted")
        self.assertIn("Câu số 1 về ngân sách", line.text)

        # Images: converted by the web view, shown small, sent large.
        self.click_text(d, ".note-chat-pill", "Hỏi về cuộc họp này")
        driven.wait_for_element(d, ".note-chat .chat-form")
        d.set_script_timeout(30)
        d.execute_async_script(DROP, ".note-chat .chat-form", True)
        driven.wait_for_text(d, "Không đọc được ảnh này.")
        d.execute_async_script(DROP, ".note-chat .chat-form", False)
        thumb = driven.wait_for_element(d, ".chat-image-thumb img")
        width, height, left = d.execute_async_script(PIXEL, thumb.get_attribute("src"), 40, 50)
        _, _, right = d.execute_async_script(PIXEL, thumb.get_attribute("src"), 280, 50)
        self.assertEqual((width, height), (320, 100))
        self.assertTrue(all(c >= 235 for c in left[:3]), "the transparent half is not white: %r" % left)
        self.assertTrue(right[0] >= 200 and right[1] <= 60 and right[2] <= 60, "the red half is %r" % right)
        self.assertTrue(thumb.get_attribute("src").startswith("data:image/jpeg;base64,"))
        driven.wait_for_element(d, "textarea[aria-label='Câu hỏi về cuộc họp']").send_keys(Keys.ENTER)
        driven.wait_until(d, lambda _: len(self.chat_requests()) == 2, "the image question")
        sent = self.chat_requests()[1]
        self.assertEqual(json.loads(sent["user"])["question"], IMAGE_QUESTION)
        images = sent.get("images") or []
        self.assertEqual(len(images), 1, "sent %r" % list(sent))
        head, data = images[0].split(",", 1)
        self.assertEqual(head, "data:image/jpeg;base64")
        self.assertEqual(jpeg_size(base64.b64decode(data)), (1600, 500))
        driven.wait_for_text(d, "Slide có biểu đồ đỏ.")


if __name__ == "__main__":
    harness.main()
