"""A private X server (Xvfb) for window tests, and small readers of what it shows.

OpenCV's windows need an X display; without one `cv2.imshow` aborts the process. Tests that open windows take
the display from `start()`, which picks a free display number (Xvfb's -displayfd), points DISPLAY at it and
keeps Qt on X11, and returns None when no server can be started, so the caller can skip instead.
"""

import os
import select
import shutil
import subprocess
import time

import numpy as np


class XDisplay:
    def __init__(self, process, number, saved_env):
        self.process = process
        self.name = f":{number}"
        self._saved_env = saved_env

    def run(self, *args, check=True, binary=False):
        env = dict(os.environ, DISPLAY=self.name)
        proc = subprocess.run(
            list(args), env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=20, check=check
        )
        return proc.stdout if binary else proc.stdout.decode("utf-8", "replace")

    def window_ids(self, title):
        """Ids of the mapped windows whose name is exactly `title`."""
        out = self.run("xdotool", "search", "--onlyvisible", "--name", f"^{_regex(title)}$", check=False)
        return [int(w) for w in out.split()]

    def window_names(self):
        """The names of all mapped top-level windows."""
        names = []
        for wid in self.run("xdotool", "search", "--onlyvisible", "--name", "", check=False).split():
            name = self.run("xdotool", "getwindowname", wid, check=False).rstrip("\n")
            if name:
                names.append(name)
        return names

    def screenshot(self):
        """The whole screen as a host uint8 array in B, G, R order."""
        import cv2

        png = self.run("import", "-window", "root", "png:-", binary=True)
        return cv2.imdecode(np.frombuffer(png, np.uint8), cv2.IMREAD_COLOR)

    def key(self, wid, name):
        """Sends one key press to a window (focusing it first). A window that has closed meanwhile (its owner
        may have taken an earlier press and ended) gets nothing; the caller sees that by what follows."""
        self.run("xdotool", "windowactivate", "--sync", str(wid), check=False)
        self.run("xdotool", "windowfocus", "--sync", str(wid), check=False)
        self.run("xdotool", "key", "--window", str(wid), name, check=False)

    def reexpose(self, wid):
        """Unmaps and maps a window again, so that its owner gets a fresh expose event and repaints it."""
        self.run("xdotool", "windowunmap", "--sync", str(wid), check=False)
        self.run("xdotool", "windowmap", "--sync", str(wid), check=False)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for key, value in self._saved_env.items():
            if value is None:
                os.environ.pop(key, None)
            else:
                os.environ[key] = value


def _regex(text):
    return "".join("\\" + ch if ch in ".^$*+?()[]{}|\\" else ch for ch in text)


def start(width=1280, height=1024):
    """Starts Xvfb on a free display and points this process at it; None when that is not possible."""
    for tool in ("Xvfb", "xdotool", "import"):
        if shutil.which(tool) is None:
            return None
    read_fd, write_fd = os.pipe()
    try:
        process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp"],
            pass_fds=(write_fd,),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    except OSError:
        os.close(read_fd)
        os.close(write_fd)
        return None
    os.close(write_fd)
    number = b""
    deadline = time.monotonic() + 20
    try:
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_fd], [], [], 0.2)
            if ready:
                chunk = os.read(read_fd, 16)
                if not chunk:
                    break
                number += chunk
            elif process.poll() is not None:
                break
    finally:
        os.close(read_fd)
    if not number.strip().isdigit():
        process.kill()
        process.wait()
        return None
    saved = {key: os.environ.get(key) for key in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    os.environ["DISPLAY"] = f":{number.strip().decode()}"
    os.environ["QT_QPA_PLATFORM"] = "xcb"  # never a Wayland session of the machine
    os.environ.pop("WAYLAND_DISPLAY", None)
    return XDisplay(process, number.strip().decode(), saved)
