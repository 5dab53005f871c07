"""The hosted backend and the realtime speech service on 127.0.0.1, as one program
(`quorvane-standins`, built from tests/standins/standins_main.cpp). Python standard library only.

    with Standins(folder, {"balance_seconds": 120}) as services:
        app = harness.start(sandbox, display, extra=services.env())
        code = services.sent_code("an@example.vn")          # waits for the e-mailed code
        services.wait_record(lambda r: "released" in r)      # waits for a released grant

The script's members, all optional: "speech_messages" (the token messages the speech service
sends, one after each audio message), "speech_pace", "finalize_answer", "balance_seconds",
"google_email", "watch_source", "ai_queue" ({feature: [fixture, ...]}: the next AI answers of that
feature) and "ai_answers" ({feature: fixture}: its answer once the queue is used up), a fixture
being the name of a file of tests/standins/ai/ or an inline object of the same members. The
report's records: {"code_sent": {"email", "code"}}, {"granted": {"grant_id", "api_key", "source",
"feature"}}, {"released": grant_id}, {"ai_request": {"feature", "body"}},
{"speech_stream": {"index", "api_key", "started", "heard_sound", "finalized", "ended", "tls"}}.

Note sync: the script may also hold "sync_seed" ({email: [record, ...]}), "sync_limits",
"hold_pulls" and "refuse_joins"; the report adds {"push": {...}}, {"pull": {...}}, {"pull_held"},
{"share": {...}} and {"realtime": {"index", "event"}} records (standins_main.cpp lists their
members). While the program runs, the methods below steer it through its control route."""
import json
import os
import subprocess
import time
import urllib.request

import harness

PROGRAM = os.environ.get("QUORVANE_STANDINS", "build/tests/quorvane-standins")


class Standins:
    def __init__(self, folder, script=None):
        if not os.path.exists(PROGRAM):
            raise AssertionError("%s is missing: build the target quorvane-standins" % PROGRAM)
        self.script_path = os.path.join(folder, "standins-script.json")
        self.report_path = os.path.join(folder, "standins-report.jsonl")
        addresses_path = os.path.join(folder, "standins-addresses.json")
        self.log_path = os.path.join(folder, "standins.log")
        with open(self.script_path, "w") as f:
            json.dump(script or {}, f)
        with open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([PROGRAM, "--script", self.script_path, "--report", self.report_path,
                                             "--addresses", addresses_path],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        if not harness.wait_for(lambda: os.path.exists(addresses_path) or self.process.poll() is not None):
            self.close()
            raise AssertionError("quorvane-standins did not write its addresses")
        if not os.path.exists(addresses_path):
            raise AssertionError("quorvane-standins ended with status %s: %s" % (self.process.returncode, self.log()))
        with open(addresses_path) as f:
            addresses = json.load(f)
        self.backend = addresses["backend"]    # http://127.0.0.1:PORT
        self.anon_key = addresses["anon_key"]
        self.speech = addresses["speech"]      # ws://127.0.0.1:PORT/transcribe-websocket
        self.upload = addresses["upload"]      # http://127.0.0.1:PORT, the upload server
        self.speech_tls = addresses["speech_tls"]  # wss://localhost:PORT/transcribe-websocket, same keys
        self.speech_ca = addresses["speech_ca"]    # the CA file that signed its certificate

    def env(self, tls=False):
        """What the application needs to reach both services; its speech worker inherits it. With tls,
        the speech service is the TLS one, trusted through SSL_CERT_FILE (live listening always
        speaks TLS)."""
        return {"QUORVANE_SUPABASE_URL": self.backend, "QUORVANE_SUPABASE_ANON_KEY": self.anon_key,
                "QUORVANE_SONIOX_URL": self.speech_tls if tls else self.speech,
                "QUORVANE_TEST_UPLOAD_BASE": self.upload,
                **({"SSL_CERT_FILE": self.speech_ca} if tls else {})}

    def log(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def records(self):
        if not os.path.exists(self.report_path):
            return []
        with open(self.report_path) as f:
            lines = f.read().split("\n")[:-1]  # a line still being written is left for the next look
        return [json.loads(line) for line in lines if line.strip()]

    def wait_record(self, predicate, timeout=harness.DEADLINE):
        """The first record for which `predicate` holds, waiting for it as long as `timeout`."""
        deadline = time.time() + timeout
        while True:
            for r in self.records():
                if predicate(r):
                    return r
            if time.time() >= deadline:
                raise AssertionError("no such record from the stand-ins; got %r" % self.records())
            time.sleep(0.1)

    def sent_code(self, email, timeout=harness.DEADLINE):
        """The code last e-mailed to `email`, once one was sent."""
        self.wait_record(lambda r: r.get("code_sent", {}).get("email") == email, timeout)
        return [r["code_sent"]["code"] for r in self.records() if r.get("code_sent", {}).get("email") == email][-1]

    # ---- note sync: the control route (POST /__standin/control, loopback only)
    def control(self, command, **members):
        """Sends one command to the running stand-in and returns its JSON answer."""
        body = json.dumps(dict(members, command=command)).encode()
        request = urllib.request.Request(self.backend + "/__standin/control", data=body, method="POST",
                                         headers={"content-type": "application/json"})
        direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # loopback never goes through a proxy
        with direct.open(request, timeout=30) as answer:
            return json.loads(answer.read())

    def phone_push(self, email, note_id, body):
        """Another device of the account stores `body` under `note_id`; returns the new revision."""
        return self.control("phone_push", email=email, note_id=note_id, body=body)["rev"]

    def seed(self, email, records):
        return self.control("seed", email=email, notes=records)

    def unreadable_row(self, email, note_id, **row):
        return self.control("unreadable_row", email=email, note_id=note_id, **row)

    def hold_pulls(self, on=True):
        return self.control("hold_pulls", on=on)

    def release_pull(self):
        """Lets one held pull answer go (or the next one, when none waits); returns how many wait."""
        return self.control("release_pull")["held"]

    def limits(self, **limits):
        return self.control("limits", **limits)

    def refuse_joins(self, on=True):
        return self.control("refuse_joins", on=on)

    def close_realtime(self, event="phx_close"):
        return self.control("close_realtime", event=event)

    def drop_sockets(self):
        return self.control("drop_sockets")

    def expire_share(self, token):
        return self.control("expire_share", token=token)

    def stored_notes(self, email):
        """The account's rows: [{note_id, rev, seq, deleted, body}] in seq order."""
        return self.control("stored_notes", email=email)

    def user_id(self, email):
        return self.control("user_id", email=email)["user"]

    def realtime(self):
        return self.control("realtime")

    def pushes(self):
        return [r["push"] for r in self.records() if "push" in r]

    def close(self):
        harness.end_process(self.process)
        return self.process.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
