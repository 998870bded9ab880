"""A dialog belongs to the window that opened it, in the real program under a real window manager (openbox, started for
this test): the chat's "Attach files" dialog is transient for the main window (WM_TRANSIENT_FOR) and modal to it, so
that a message typed and sent in the main window while the dialog is open is not sent; once the dialog is closed the
message box takes input again."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import tovik_e2e  # noqa: E402

BINARY = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("TOVIK_APP", "")


def dialog_of(pid, title):
    """The X window of the program's dialog with that title, or None."""
    return next(iter(tovik_e2e.shown_windows(pid, f"^{title}$")), None)


def prompts(core):
    """The texts of the prompts the stand-in agent received, in order."""
    texts = []
    try:
        with open(os.path.join(core, "record.jsonl")) as f:
            for line in f:
                record = json.loads(line) if line.strip() else {}
                message = json.loads(record["in"]) if "in" in record else {}
                if message.get("method") == "session/prompt":
                    texts.append("".join(p.get("text", "") for p in message["params"]["prompt"]))
    except FileNotFoundError:
        pass
    return texts


class Dialogs(unittest.TestCase):
    def setUp(self):
        tovik_e2e.window_manager(self)
        tovik_e2e.start_with_chat_agent(self, BINARY)

    def test_attach_dialog_is_modal_to_the_main_window(self):
        app = self.app
        app.wait_for_line("E2E agent idle")
        tovik_e2e.wait_until(lambda: "main" in tovik_e2e.x_window_ids_of(app.pid), "the main window")
        main = tovik_e2e.x_window_ids_of(app.pid)["main"]
        tovik_e2e.click(main, 640, 18)  # the window takes the keyboard
        tovik_e2e.keys("alt+a")
        app.wait_for_line("E2E agent ready")
        tovik_e2e.keys("alt+n")
        app.wait_for_line("E2E session chat-1")
        at = app.wait_for_line("E2E at message-input ")
        x, y = (int(v) for v in at.split("E2E at message-input ")[1].split()[:2])
        app.wait_for_focus("message-input")
        tovik_e2e.type_text("hello")
        at = app.wait_for_line("E2E at message-send ")
        send = tuple(int(v) for v in at.split("E2E at message-send ")[1].split()[:2])

        tovik_e2e.keys("Tab", "space")  # "Attach files", next after the message box
        tovik_e2e.wait_until(lambda: dialog_of(app.pid, "Attach files"), "the Attach files dialog")
        dialog = dialog_of(app.pid, "Attach files")
        self.assertEqual(tovik_e2e.transient_for(dialog), main)
        # Out of the way of the main window's message box and Send button, which it was placed over.
        tovik_e2e.xdotool("windowsize", "--sync", dialog, 400, 300)
        tovik_e2e.xdotool("windowmove", "--sync", dialog, 0, 0)

        # The user goes back to the main window and sends, with the button and with Enter: the dialog holds the
        # window, nothing is sent.
        tovik_e2e.click(main, *send)
        tovik_e2e.click(main, x, y)
        tovik_e2e.keys("Return")
        # Closed, the dialog gives the window back; the message box still holds the text typed before.
        tovik_e2e.xdotool("windowactivate", "--sync", dialog)
        tovik_e2e.keys("Escape")
        tovik_e2e.wait_until(lambda: not dialog_of(app.pid, "Attach files"), "the dialog closed")
        self.assertEqual(prompts(self.core), [])
        tovik_e2e.click(main, x, y)
        app.wait_for_focus("message-input")
        tovik_e2e.keys("End")
        tovik_e2e.type_text(" again")
        tovik_e2e.keys("Return")
        tovik_e2e.wait_until(lambda: prompts(self.core), "the prompt at the agent")
        self.assertEqual(prompts(self.core), ["hello again"])


if __name__ == "__main__":
    unittest.main()
