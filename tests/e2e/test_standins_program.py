"""The stand-in program the whole-application tests run: a sign-in by e-mailed code through its
backend, a speech-minute grant whose key its speech service accepts (and no other key), the
script's messages on that stream, and the release of the grant in its report."""
import base64
import http.client
import json
import os
import socket
import struct
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(__file__))
import harness  # noqa: E402
import standins  # noqa: E402

EMAIL = "nguoi.dung@example.vn"
SCRIPTED = {"tokens": [{"text": "một hai ba", "is_final": True, "speaker": "1", "language": "vi"}]}
START = {"model": "stt-rt-v5", "audio_format": "pcm_s16le", "sample_rate": 16000, "num_channels": 1,
         "enable_speaker_diarization": True}


def post(base, path, body, headers):
    url = urllib.parse.urlsplit(base)
    connection = http.client.HTTPConnection(url.hostname, url.port, timeout=harness.DEADLINE)
    try:
        connection.request("POST", path, json.dumps(body), {"content-type": "application/json", **headers})
        answer = connection.getresponse()
        text = answer.read().decode()
        return answer.status, json.loads(text) if text else None
    finally:
        connection.close()


class WebSocket:
    """Just enough of a websocket client: the upgrade, masked frames out, unmasked frames in."""

    def __init__(self, url, key):
        parts = urllib.parse.urlsplit(url)
        self.socket = socket.create_connection((parts.hostname, parts.port), timeout=harness.DEADLINE)
        nonce = base64.b64encode(os.urandom(16)).decode()
        self.socket.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                             "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nAuthorization: Bearer %s\r\n\r\n"
                             % (parts.path, parts.netloc, nonce, key)).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            more = self.socket.recv(4096)
            if not more:
                break
            self.buffer += more
        head, _, self.buffer = self.buffer.partition(b"\r\n\r\n")
        self.status = int(head.split(b" ")[1]) if head else 0

    def _read(self, n):
        while len(self.buffer) < n:
            more = self.socket.recv(4096)
            if not more:
                raise AssertionError("the speech service closed the stream")
            self.buffer += more
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def send(self, payload, opcode):
        mask = os.urandom(4)
        size = len(payload)
        head = bytes([0x80 | opcode])
        if size < 126:
            head += bytes([0x80 | size])
        elif size < 65536:
            head += bytes([0x80 | 126]) + struct.pack(">H", size)
        else:
            head += bytes([0x80 | 127]) + struct.pack(">Q", size)
        self.socket.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive_text(self):
        first, second = self._read(2)
        size = second & 0x7F
        if size == 126:
            size = struct.unpack(">H", self._read(2))[0]
        elif size == 127:
            size = struct.unpack(">Q", self._read(8))[0]
        payload = self._read(size)
        if first & 0x0F != 1:
            raise AssertionError("expected a text frame, got opcode %d" % (first & 0x0F))
        return json.loads(payload)

    def close(self):
        self.socket.close()


class StandinsProgram(unittest.TestCase):
    def setUp(self):
        self.sandbox = harness.Sandbox()
        self.services = standins.Standins(self.sandbox.root, {"speech_messages": [SCRIPTED], "balance_seconds": 754})

    def tearDown(self):
        self.services.close()
        self.sandbox.close()

    def auth(self, path, body):
        return post(self.services.backend, path, body, {"apikey": self.services.anon_key})

    def speech_session(self, token, body):
        return post(self.services.backend, "/functions/v1/speech-session", body,
                    {"apikey": self.services.anon_key, "authorization": "Bearer " + token})

    def test_a_granted_key_opens_a_stream_until_its_grant_is_released(self):
        # Sign-in by e-mailed code, as the application's client does it.
        self.assertEqual(self.auth("/auth/v1/otp", {"email": EMAIL, "create_user": True})[0], 200)
        code = self.services.sent_code(EMAIL)
        self.assertEqual(self.auth("/auth/v1/verify", {"type": "email", "email": EMAIL, "token": "000000"})[0], 403)
        status, session = self.auth("/auth/v1/verify", {"type": "email", "email": EMAIL, "token": code})
        self.assertEqual(status, 200, session)
        self.assertEqual(session["user"]["email"], EMAIL)

        status, grant = self.speech_session(session["access_token"],
                                            {"action": "grant", "source": "microphone", "feature": "meeting_note"})
        self.assertEqual(status, 200, grant)
        self.assertEqual(grant["balance_seconds"], 754)  # the script's balance
        self.services.wait_record(lambda r: r.get("granted", {}).get("grant_id") == grant["grant_id"])

        # A key the backend never granted is refused at the upgrade.
        stranger = WebSocket(self.services.speech, "a-key-nobody-granted")
        self.assertEqual(stranger.status, 401)
        stranger.close()

        stream = WebSocket(self.services.speech, grant["api_key"])
        self.assertEqual(stream.status, 101)
        stream.send(json.dumps(START).encode(), 1)
        tone = b"".join(struct.pack("<h", 8000 if (i // 20) % 2 else -8000) for i in range(1600))
        stream.send(tone, 2)
        self.assertEqual(stream.receive_text(), SCRIPTED)  # the script's message, after the first audio
        stream.close()
        heard = self.services.wait_record(lambda r: r.get("speech_stream", {}).get("heard_sound"))
        self.assertEqual(heard["speech_stream"]["api_key"], grant["api_key"])

        status, _ = self.speech_session(session["access_token"], {"action": "release", "grant_id": grant["grant_id"]})
        self.assertEqual(status, 200)
        self.services.wait_record(lambda r: r.get("released") == grant["grant_id"])
        # A released grant's key opens no new stream.
        again = WebSocket(self.services.speech, grant["api_key"])
        self.assertEqual(again.status, 401)
        again.close()

    def test_the_program_ends_on_sigterm(self):
        self.assertEqual(self.services.close(), 0)

    def test_an_unknown_script_member_is_refused(self):
        folder = os.path.join(self.sandbox.root, "misspelt")
        os.mkdir(folder)
        with self.assertRaises(AssertionError) as refused:
            standins.Standins(folder, {"speech_mesages": []})
        self.assertIn('unknown script member "speech_mesages"', str(refused.exception))


if __name__ == "__main__":
    harness.main()
