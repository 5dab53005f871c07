"""Notes kept in step between two computers of one account through the real windows: two test
builds on one display, each with its own home, folders, session bus and unlocked keyring, signed in
by code to one account of the stand-in program. What is checked is what each computer wrote to its
notes file and what the account holds."""
import json
import os
import signal
import subprocess
import sys
import time
import uuid

sys.path.insert(0, os.path.dirname(__file__))
import driven  # noqa: E402
import harness  # noqa: E402
from main_road import EMAIL, MeetingTestCase, keyring_driver, text_of  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

FOLDER = {"id": "f0a0c1d2-0000-4000-8000-000000000001", "name": "Dự án Sao Mai"}


def iso(seconds):
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(seconds)) + ".000Z"


def stored_note(index, created, folder=None):
    """A note as this program stores it: lines, a chat exchange and an AI document."""
    nid = str(uuid.UUID(int=0x5EED0000_0000_4000_8000_000000000000 + index))
    segments = [{"id": "%s-l%d" % (nid[:8], n), "timestamp": iso(created + 5 * n), "startedAt": created + 5 * n,
                 "endedAt": created + 5 * n + 4, "audioSource": "microphone", "rawText": "Câu số %d" % n,
                 "cleanText": "Câu số %d của ghi chú %d" % (n, index), "speaker": "Lan"} for n in range(3)]
    return {
        "id": nid, "title": "Ghi chú %d" % index, "titleEdited": True, "createdAt": iso(created),
        "updatedAt": iso(created + 60), "duration": 15, "source": "meeting",
        "groupID": folder["id"] if folder else None, "summary": "Tóm tắt %d" % index,
        "transcript": "\n".join(s["cleanText"] for s in segments), "transcriptSegments": segments,
        "chatMessages": [
            {"id": "c%d-q" % index, "role": "user", "content": "Ai làm gì?", "createdAt": iso(created + 70)},
            {"id": "c%d-a" % index, "role": "assistant", "content": "Lan gửi báo giá.", "createdAt": iso(created + 71),
             "evidenceIds": [segments[0]["id"]]}],
        "documents": [{"id": "d%d" % index, "kind": "minutes", "markdown": "## Biên bản %d" % index,
                       "title": "Biên bản", "createdAt": iso(created + 80)}],
    }


def account_record(index, edited, title=None):
    """A note as another client of the account stores it."""
    nid = str(uuid.UUID(int=0xACC70000_0000_4000_8000_000000000000 + index))
    created = edited - 3600
    return {"format": "quorvane.note/1", "id": nid, "title": title or "Ghi chú điện thoại %d" % index,
            "titleAuto": False, "createdAt": iso(created), "editedAt": iso(edited), "duration": 30,
            "kind": "meeting", "origin": "ios", "folder": None, "summary": "Tóm tắt %d" % index,
            "lines": [{"id": "p%d-1" % index, "start": 1, "end": 3, "text": "Dòng %d" % index, "audio": "microphone"}],
            "chat": []}


class NoteSyncCase(MeetingTestCase):
    def setUp(self):
        super().setUp()
        self.devices = {}

    def tearDown(self):
        for sandbox in getattr(self, "devices", {}).values():
            if sandbox is not self.sandbox:
                sandbox.close()
        super().tearDown()

    def device(self, name):
        """The sandbox of one computer: the test's own for "A", new ones for the others."""
        if name not in self.devices:
            self.devices[name] = self.sandbox if not self.devices else harness.Sandbox()
        return self.devices[name]

    def data_of(self, name):
        return os.path.join(self.device(name).root, "data", "local.quorvane.desktop")

    def open_on(self, name):
        sandbox = self.device(name)
        extra = {**self.sound.env, **self.services.env(), "SONIOX_API_KEY": "", "GROQ_API_KEY": ""}
        app = driven.DrivenApp(sandbox, self.display, extra=extra, driver_program=keyring_driver(sandbox.root))
        self.apps.append(app)
        driven.wait_for_page(app.driver)
        return app

    def codes_sent(self):
        return [r["code_sent"]["code"] for r in self.services.records() if r.get("code_sent", {}).get("email") == EMAIL]

    def sign_in(self, driver):
        before = len(self.codes_sent())
        driver.find_element(By.CSS_SELECTOR, "button.account-badge").click()
        driven.wait_for_element(driver, "input[aria-label='Email']").send_keys(EMAIL)
        self.click_text(driver, "button", "Gửi mã")
        self.assertTrue(harness.wait_for(lambda: len(self.codes_sent()) > before), "a code is sent")
        code = self.codes_sent()[-1]
        driven.wait_for_element(driver, "input[aria-label='Mã xác nhận']").send_keys(code + Keys.ENTER)
        driven.wait_for_text(driver, "Đã đăng nhập.")
        driver.find_element(By.CSS_SELECTOR, "button.account-close").click()

    def seed_files(self, name, notes, groups):
        os.makedirs(self.data_of(name), exist_ok=True)
        for file, value in (("meeting-notes.json", notes), ("note-groups.json", groups)):
            with open(os.path.join(self.data_of(name), file), "w", encoding="utf-8") as f:
                json.dump(value, f, ensure_ascii=False)

    def notes_of(self, name):
        """The notes file of a computer as a map id -> note; None while it cannot be read."""
        try:
            with open(os.path.join(self.data_of(name), "meeting-notes.json"), encoding="utf-8") as f:
                return {n["id"]: n for n in json.load(f)}
        except (OSError, ValueError):
            return None

    def groups_of(self, name):
        try:
            with open(os.path.join(self.data_of(name), "note-groups.json"), encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return None

    def wait_notes(self, name, condition, what, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            notes = self.notes_of(name)
            if notes is not None and condition(notes):
                return notes
            time.sleep(0.2)
        self.fail("%s: %s; the notes file holds %r" % (name, what, self.notes_of(name)))

    def account(self):
        return {r["note_id"]: r for r in self.services.stored_notes(EMAIL)}

    def joined(self, count):
        return sum(1 for s in self.services.realtime() if s.get("joined") and s.get("open")) >= count

    def sync_all(self, driver, count):
        self.click_text(driver, "nav button", "Cài đặt")
        self.click_text(driver, "button", "Đồng bộ tất cả")
        self.click_text(driver, "button", "Đồng bộ %d ghi chú" % count)


class TwoComputers(NoteSyncCase):
    def test_notes_follow_the_account_on_both_computers(self):
        now = int(time.time())
        seeded = [stored_note(1, now - 7200, FOLDER), stored_note(2, now - 5400), stored_note(3, now - 3600)]
        self.seed_files("A", seeded, [FOLDER])
        a = self.open_on("A")
        self.sign_in(a.driver)
        b = self.open_on("B")
        self.sign_in(b.driver)

        # Everything A holds reaches the account and B's file; only A was asked to.
        self.sync_all(a.driver, 3)
        ids = [n["id"] for n in seeded]
        b_notes = self.wait_notes("B", lambda ns: all(i in ns for i in ids), "A's notes arrive")
        first = b_notes[ids[0]]
        self.assertEqual(first["title"], "Ghi chú 1")
        self.assertEqual(first["groupID"], FOLDER["id"])
        self.assertIn(FOLDER, self.groups_of("B"))
        self.assertEqual([s["cleanText"] for s in first["transcriptSegments"]],
                         [s["cleanText"] for s in seeded[0]["transcriptSegments"]])
        self.assertEqual([m["content"] for m in first["chatMessages"]], ["Ai làm gì?", "Lan gửi báo giá."])
        self.assertEqual([d["markdown"] for d in first["documents"]], ["## Biên bản 1"])

        # A phone renames a note: both computers hear of it over the realtime channel.
        self.assertTrue(harness.wait_for(lambda: self.joined(2)), "both computers join the realtime channel: %r"
                        % self.services.realtime())
        body = dict(self.account()[ids[2]]["body"], title="Đổi tên trên điện thoại", editedAt=iso(now - 100))
        self.services.phone_push(EMAIL, ids[2], body)
        # The periodic pass comes every 60 s; well before that, only a notice can have brought it.
        for name in ("A", "B"):
            self.wait_notes(name, lambda ns: ns[ids[2]]["title"] == "Đổi tên trên điện thoại",
                            "the phone's title arrives", timeout=45)

        # B is closed; the phone renames another note; B's copy then gains a chat message written later.
        b.close()
        self.apps.remove(b)
        body = dict(self.account()[ids[1]]["body"], title="Tên mới từ điện thoại", editedAt=iso(now - 50))
        self.services.phone_push(EMAIL, ids[1], body)
        offline = self.notes_of("B")
        note = offline[ids[1]]
        note["chatMessages"] = note.get("chatMessages", []) + [
            {"id": "offline-q", "role": "user", "content": "Hạn chót là khi nào?", "createdAt": iso(now - 10)}]
        note["updatedAt"] = iso(now - 10)
        self.seed_files("B", list(offline.values()), self.groups_of("B"))
        b = self.open_on("B")

        def both(ns):
            n = ns.get(ids[1], {})
            return n.get("title") == "Tên mới từ điện thoại" and any(
                m["id"] == "offline-q" for m in n.get("chatMessages", []))
        self.wait_notes("B", both, "B keeps the phone's title and its own message")
        self.wait_notes("A", both, "A gets both")
        stored = self.account()[ids[1]]["body"]
        self.assertEqual(stored["title"], "Tên mới từ điện thoại")
        self.assertIn("offline-q", [m["id"] for m in stored["chat"]])

        # A link to a shared note, opened on B, saves the note into the account and B's file.
        answer = a.invoke("share_call", {"function": "create_share", "args": {
            "p_note": ids[0], "p_parts": ["summary"], "p_snapshot": self.account()[ids[0]]["body"],
            "p_expires_at": None}})
        token = answer["ok"]["token"]
        subprocess.run([harness.APP, "quorvane://n/" + token], env=self.device("B").env(self.display),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=harness.DEADLINE, check=True)
        shared = self.wait_notes("B", lambda ns: any(n.get("syncCarry", {}).get("note", {}).get("origin") == "shared"
                                                     for n in ns.values()), "the shared note is saved")
        copy = next(n for n in shared.values() if n.get("syncCarry", {}).get("note", {}).get("origin") == "shared")
        self.assertNotIn(copy["id"], ids)
        self.assertEqual(copy["title"], "Ghi chú 1")


class KilledWhilePulling(NoteSyncCase):
    NOTES = 250

    def standins_script(self):
        now = int(time.time())
        self.records = [account_record(i, now - 10 * self.NOTES + 10 * i) for i in range(self.NOTES)]
        return {**super().standins_script(), "sync_seed": {EMAIL: self.records}, "hold_pulls": True}

    def held(self):
        return [r["pull_held"] for r in self.services.records() if "pull_held" in r]

    def kill(self, app):
        pid = app.app_pid()
        if pid:
            os.kill(pid, signal.SIGKILL)
        app.close()
        self.apps.remove(app)
        # Whatever moment the kill came at, the file is the old one or a new one, never half of one.
        if os.path.exists(os.path.join(self.data_of("A"), "meeting-notes.json")):
            self.assertIsNotNone(self.notes_of("A"), "the notes file parses after a kill")

    def test_each_restart_catches_up_without_pushing_old_over_new(self):
        app = self.open_on("A")
        self.sign_in(app.driver)
        now = int(time.time())
        # Kill points: before the first page, after one page is in, right as the second is released
        # (its save under way), after two pages.
        for released, wait_for_next in ((0, True), (1, True), (1, False), (2, True)):
            start = len(self.held())
            self.assertTrue(harness.wait_for(lambda: len(self.held()) > start), "the pull waits for a release")
            for _ in range(released):
                waiting = len(self.held())
                self.services.release_pull()
                if wait_for_next:
                    self.assertTrue(harness.wait_for(lambda: len(self.held()) > waiting), "the next page is asked for")
            # Meanwhile the phone edits a note, so "latest" moves on between runs.
            edited = self.records[released * 40]
            self.services.phone_push(EMAIL, edited["id"], dict(edited, title="Sửa lúc %d" % released,
                                                                editedAt=iso(now + released)))
            self.kill(app)
            app = self.open_on("A")

        self.services.hold_pulls(False)
        account = self.account()

        def caught_up(ns):
            return all(r["note_id"] in ns and ns[r["note_id"]]["title"] == r["body"]["title"]
                       and ns[r["note_id"]]["updatedAt"] == r["body"]["editedAt"] for r in account.values())
        self.wait_notes("A", caught_up, "every account note at its latest revision", timeout=180)
        self.assertEqual(len(account), self.NOTES)
        for push in (r["push"] for r in self.services.records() if "push" in r):
            if push.get("stored") and push.get("replaced_edited_at") and push.get("body_edited_at"):
                self.assertGreaterEqual(push["body_edited_at"], push["replaced_edited_at"],
                                        "a push replaced a newer body with an older one: %r" % push)


if __name__ == "__main__":
    harness.main()
