"""Dictation in the real program, under Xvfb: a session file from an earlier run signs the user in with a gateway
entry that points at the fake recognizer (tests/fixtures/fake_recognizer.py) over wss, trusted through
SSL_CERT_FILE. The page starts the stand-in agent core's chat, the microphone button records from WebKit's mock
microphone and streams it to the recognizer, the live transcript shows in the message box, and the final transcript
stays there to edit and send. (What was typed before a dictation, kept before its text, is the page's component tests'
case: a pointer click can reach the page before the keys typed ahead of it have passed the input method.)

Runs the dictation harness (tests/support/dictation_harness_main.cpp): the real entry routine and page, with WebKit's
mock capture devices turned on by the test program alone."""
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

sys.argv.pop(1) if len(sys.argv) > 1 else None  # the application binary; this test runs the harness
BUILD = os.environ.get("TOVIK_BINARY_DIR", "")
HARNESS = os.path.join(BUILD, "tests", "tovik_dictation_harness")
GATEWAY_KEY = "sk-e2e-voice-key"
LIVE = "Dictated by voice"
FINAL = "Dictated by voice."


def text_line(kind, text):
    """The page's console line for the message box's text: named by its UTF-8 length and FNV-1a digest."""
    return tovik_e2e.answer_line(text).replace("E2E answer ", f"E2E {kind} ")


class DictationThroughThePage(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovik-e2e-dictation-")
        self.recognizer = tovik_e2e.Fixture("fake_recognizer.py", "--tls")
        hello = self.recognizer.hello
        # Each appended chunk brings the live text; the finish brings the completed sentence, then the session's end.
        self.recognizer.control({"op": "script", "on": {
            "input_audio_buffer.append": [{"json": {"type": "conversation.item.input_audio_transcription.text",
                                                    "text": "Dictated by", "stash": " voice"}}],
            "session.finish": [
                {"json": {"type": "conversation.item.input_audio_transcription.completed", "item_id": "item-1",
                          "transcript": FINAL}},
                {"json": {"type": "session.finished"}}]}})

        self.core = os.path.join(self.root, "core")
        tovik_e2e.fake_acp_core(self.core, {"then": "chat"})

        env = tovik_e2e.sandbox_env(os.path.join(self.root, "sandbox"))
        tovik_e2e.restore_session(env["XDG_CONFIG_HOME"], gatewayModelList=[
            {"providerId": "lumeral", "modelId": "lumeral-chat", "apiKey": GATEWAY_KEY,
             "baseUrl": f"https://127.0.0.1:{hello['port']}/v1"}])
        # Nothing answers on the backend's address: the run needs no backend for dictation.
        self.app = tovik_e2e.App(HARNESS, env=env, extra_env={
            "VANTOR_CORE_DIR": self.core, "VANTOR_TOVIK_ENV": "production", "SSL_CERT_FILE": hello["ca"],
            "VANTOR_TOVIK_API_BASE_URL": "http://127.0.0.1:9"})

    def tearDown(self):
        self.app.stop()
        self.recognizer.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def dictate_button(self):
        """Where the page's next "E2E at dictate" line puts the microphone button."""
        at = self.app.wait_for_line("E2E at dictate ")
        return tuple(map(int, at.rsplit(" ", 2)[1:]))

    def test_dictate_live_text_then_final_transcript_to_edit(self):
        app = self.app
        # The restored session starts the chat adapter by itself.
        app.wait_for_line("E2E agent ready")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 740)  # the page takes the keyboard
        tovik_e2e.open_session(app)

        tovik_e2e.click(main, *self.dictate_button())
        app.wait_for_line("E2E dictation recording")
        stop = self.dictate_button()  # the same button, now "Stop dictation"
        live = app.wait_for_line("E2E dictation-live ")
        self.assertTrue(live.endswith(text_line("dictation-live", LIVE)), live)
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the live text painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("dictation-live.png"), main)

        tovik_e2e.click(main, *stop)
        final = app.wait_for_line("E2E dictation-final ")
        self.assertTrue(final.endswith(text_line("dictation-final", FINAL)), final)
        app.wait_for_line("E2E dictation idle")
        tovik_e2e.wait_until(tovik_e2e.Frames(main).settled, "the final transcript painted")
        tovik_e2e.screenshot(tovik_e2e.artifact_path("dictation-final.png"), main)

        # The transcript stays in the box, which takes the keyboard back: a word typed at its end goes out with it.
        app.wait_for_focus("message-input")
        tovik_e2e.keys("ctrl+End")
        tovik_e2e.type_text(" Thanks")
        tovik_e2e.keys("Return")
        # The adapter's echo puts a tool call after its first third of the words (a blank line in the answer).
        answer = app.wait_for_line("E2E answer ")
        self.assertTrue(answer.endswith(tovik_e2e.answer_line("You said: Dictated\n\n by voice. Thanks")), answer)

        # One wss connection with the gateway key, the format announced first, PCM appended, the finish last.
        connections = self.recognizer.control({"op": "connections"})["connections"]
        self.assertEqual(len(connections), 1)
        headers = {name.lower(): value for name, value in connections[0]["headers"]}
        self.assertEqual(headers.get("authorization"), "Bearer " + GATEWAY_KEY)
        self.assertTrue(connections[0]["target"].startswith("/api-ws/v1/realtime?model="), connections[0]["target"])
        types = [json.loads(f["text"]).get("type") for f in connections[0]["frames"] if f["opcode"] == 1]
        self.assertEqual(types[0], "session.update")
        self.assertIn("input_audio_buffer.append", types)
        self.assertEqual(types[-1], "session.finish")
        self.assertEqual(set(types[1:-1]), {"input_audio_buffer.append"})
        self.assertFalse(any("runtime error" in line or "ERROR: AddressSanitizer" in line for line in app.output))
        self.assertFalse(any(GATEWAY_KEY in line or "Dictated by" in line for line in app.output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
