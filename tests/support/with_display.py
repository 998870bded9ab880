"""Runs a command under an X server of its own (Xvfb, one 1920x1080 screen) and answers the command's exit status.

The server picks a free display number itself and writes it to a pipe (-displayfd), so tests started at the same
moment never race for one, as `xvfb-run -a` can: it looks for a free number and starts the server afterwards, and
two runs that look at once start on the same number and one fails at once.

The server never resets (-noreset): by default an X server resets when its last client leaves, and a client that
connects during the reset can wait for the server's answer for ever, which is what a test that starts the program a
second time (or a helper such as xdotool right after another one) would meet."""
import os
import signal
import subprocess
import sys
import tempfile


def read_display(fd):
    text = b""
    while not text.endswith(b"\n"):
        chunk = os.read(fd, 64)
        if not chunk:
            break
        text += chunk
    return text.decode().strip()


def start_server(size="1920x1080"):
    """Starts an X server of its own with one screen of size ("<width>x<height>"); answers the server's process and
    its display (":<number>")."""
    read_end, write_end = os.pipe()
    # The server's own messages (one per display number in use that it passes over) are shown only when it fails.
    messages = tempfile.TemporaryFile()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", size + "x24", "-nolisten",
                               "tcp", "-noreset"], pass_fds=(write_end,), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=messages)
    os.close(write_end)
    number = read_display(read_end)
    os.close(read_end)
    if not number.isdigit():
        server.kill()
        server.wait()
        messages.seek(0)
        sys.stderr.write(messages.read().decode(errors="replace"))
        raise SystemExit(f"Xvfb did not start (exit status {server.returncode})")
    messages.close()
    return server, ":" + number


def stop_server(server):
    server.terminate()
    try:
        server.wait(timeout=10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def main(args):
    if not args:
        raise SystemExit("usage: with_display.py command [argument...]")
    server, display = start_server()
    env = dict(os.environ, DISPLAY=display)
    env.pop("WAYLAND_DISPLAY", None)
    # No accessibility bridge: the session bus of a test starts the accessibility bus on demand, and on a loaded
    # machine its registry can fail to answer; the bridge then holds every key press for the bus's 25 s reply
    # timeout, so a test's keys reach the page minutes late. The web process is kept off that bus the same way (an
    # empty address). The page's own accessibility is tested in the page.
    env["NO_AT_BRIDGE"] = "1"
    env["WEBKIT_A11Y_BUS_ADDRESS"] = ""
    command = subprocess.Popen(args, env=env)
    # Ended from outside (a test's time limit): the command goes first, then the server.
    signal.signal(signal.SIGTERM, lambda *_: command.terminate())
    signal.signal(signal.SIGINT, lambda *_: command.terminate())
    try:
        status = command.wait()
    finally:
        stop_server(server)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
