"""Helpers of the INDI tests: the fake INDI server (tests/indi/fake_indi.py)
and Debian's indiserver started on a free loopback port, a listening client
that keeps every BLOB a server sends, a mounted ccdindi, a runner of the
built ccdshot, and readers of the images it stores."""
import base64
import json
import os
import pathlib
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "common"))
sys.path.insert(0, str(HERE.parent / "e2e"))
import simulator  # noqa: E402
from simulator import fuse_missing, report_all_skipped  # noqa: E402,F401
from support import read_fits, read_tiff, run  # noqa: E402,F401  (tests/e2e/support.py: a program run with
# descriptor 3 captured, the images ccdshot stores)
from fake_indi import ElementStream, pixel_values  # noqa: E402,F401

FAKE_INDI = HERE / "fake_indi.py"


def free_port():
    """A TCP port of 127.0.0.1 that nothing listens on now."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(0.02)


def stop_group(process, timeout=5):
    """SIGTERM to the process group a server was started in, SIGKILL if it lingers."""
    if process.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(process.pid, sig)
        except ProcessLookupError:
            return
        try:
            process.wait(timeout=timeout)
            return
        except subprocess.TimeoutExpired:
            continue


class FakeIndi:
    """One fake INDI server (its own process group), its record of what
    clients sent, and its control channel (standard input)."""

    def __init__(self, directory, *options, port=0):
        directory = pathlib.Path(directory)
        directory.mkdir(parents=True, exist_ok=True)
        self.record = directory / "fake-indi.jsonl"
        ready = directory / "fake-indi.ready"
        ready.unlink(missing_ok=True)
        self.output = directory / "fake-indi.out"
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(
                [sys.executable, str(FAKE_INDI), f"--port={port}", f"--ready={ready}", f"--record={self.record}",
                 *options], stdin=subprocess.PIPE, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            wait_until(lambda: ready.exists() or self.process.poll() is not None, 15, "the fake INDI server")
        except AssertionError:
            self.kill()
            raise
        if not ready.exists():
            raise AssertionError("the fake INDI server did not start:\n" + self.output.read_text(errors="replace"))
        self.port = int(ready.read_text())
        self.address = f"127.0.0.1:{self.port}"

    def control(self, line):
        """Changes the running server: an option ("--delay=2") or "drop"."""
        self.process.stdin.write((line + "\n").encode())
        self.process.stdin.flush()
        wait_until(lambda: any(e.get("event") == "control" and e["text"] == line for e in self.entries()), 10,
                   f"the fake server to take {line!r}")

    def entries(self):
        if not self.record.exists():
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f if line.endswith("\n")]

    def received(self, name=None, tag=None):
        """The elements clients sent, optionally of one property or tag."""
        return [e for e in self.entries() if "tag" in e and (name is None or e["name"] == name)
                and (tag is None or e["tag"] == tag)]

    def events(self, event):
        return [e for e in self.entries() if e.get("event") == event]

    def kill(self):
        """SIGKILL: the server is gone at once, its connections reset."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()

    def stop(self):
        if self.process.poll() is None:
            try:
                self.process.stdin.close()
            except OSError:
                pass
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.kill()
        elif self.process.stdin:
            try:
                self.process.stdin.close()
            except OSError:
                pass


class IndiServer:
    """Debian's indiserver with the drivers named, on a free loopback port,
    with its own local socket path and a throw-away HOME (the drivers save
    their settings there)."""

    def __init__(self, directory, drivers):
        self.base = pathlib.Path(directory)
        home = self.base / "home"
        home.mkdir(parents=True, exist_ok=True)
        self.port = free_port()
        self.address = f"127.0.0.1:{self.port}"
        self.output = self.base / "indiserver.out"
        env = dict(os.environ, HOME=str(home))
        with open(self.output, "ab") as out:
            self.process = subprocess.Popen(
                ["indiserver", "-v", "-p", str(self.port), "-u", str(self.base / "indiserver.sock"), *drivers],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT, start_new_session=True)

        def listening():
            if self.process.poll() is not None:
                raise AssertionError("indiserver ended:\n" + self.output.read_text(errors="replace"))
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        try:
            wait_until(listening, 15, "indiserver to listen")
        except AssertionError:
            self.stop()
            raise

    def stop(self):
        stop_group(self.process)


class Listener:
    """A raw INDI client of a server: defines nothing, takes every BLOB of
    the devices named (enableBLOB Also) and keeps it with its arrival, and the
    last state of every property."""

    def __init__(self, address, devices):
        host, port = address.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)), timeout=10)
        self.lock = threading.Lock()
        self.blobs = []          # (device, format, bytes)
        self.states = {}         # (device, property) -> state
        self.defined = set()     # (device, property)
        self.send('<getProperties version="1.7"/>')
        for device in devices:
            self.send(f'<enableBLOB device="{device}" name="CCD1">Also</enableBLOB>')
        self.thread = threading.Thread(target=self.read, daemon=True)
        self.thread.start()

    def send(self, text):
        self.sock.sendall(text.encode() + b"\n")

    def set_number(self, device, prop, **values):
        members = "".join(f'<oneNumber name="{k}">{v}</oneNumber>' for k, v in values.items())
        self.send(f'<newNumberVector device="{device}" name="{prop}">{members}</newNumberVector>')

    def read(self):
        stream = ElementStream()
        self.sock.settimeout(None)
        while True:
            try:
                data = self.sock.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            for element in stream.feed(data):
                key = (element.get("device"), element.get("name"))
                with self.lock:
                    if element.tag.startswith("def"):
                        self.defined.add(key)
                    if element.get("state"):
                        self.states[key] = element.get("state")
                    if element.tag == "setBLOBVector":
                        for blob in element:
                            self.blobs.append((key[0], blob.get("format"), base64.b64decode(blob.text or "")))

    def blob_count(self):
        with self.lock:
            return len(self.blobs)

    def blobs_since(self, count):
        with self.lock:
            return list(self.blobs[count:])

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Ccdindi(simulator.Simulator):
    """One mounted ccdindi serving a camera of the server at `address`."""

    def __init__(self, program, address, options=()):
        self.final_output = ""
        super().__init__(program, [f"--server={address}", *options], prefix="ccdindi-test-")

    def log_text(self):
        return self.log.read_text(errors="replace") if self.log.exists() else ""

    def stop(self):
        """Unmounts; what ccdindi printed stays in self.final_output."""
        if self.process.poll() is None:
            subprocess.run(["fusermount3", "-u", str(self.mount)], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if self.output.exists():
            self.final_output = self.output.read_text(errors="replace")
        super().stop()


def fits_pixels(data):
    """The image of an INDI FITS BLOB, top row first, as unsigned counts:
    BZERO applied, rows in the order ROWORDER gives."""
    from astropy.io import fits
    import io
    with fits.open(io.BytesIO(data)) as hdus:
        header = hdus[0].header
        values = np.array(hdus[0].data).astype(np.int64)
    if header.get("ROWORDER", "TOP-DOWN").strip() == "BOTTOM-UP":
        values = values[::-1]
    return header, values


def stored_image(path):
    """The image ccdshot stored, in the order the camera sent its rows and
    pixels: FITS rows are stored mirrored, TIFF rows as read."""
    if str(path).endswith(".fits"):
        return read_fits(path)[1][:, ::-1]
    return read_tiff(path)
