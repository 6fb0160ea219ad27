"""ccdshot through ccdindi against the fake INDI server (fake_indi.py): the
pixels stored for every mapping of the exposure, the settings the camera
refuses, frames that come late, never, stale or cut short, a server that
goes away mid-exposure and comes back, aborts, and a start without a server
or a camera."""
import os
import signal
import struct
import subprocess
import time

import numpy as np
import pytest

from harness import free_port, pixel_values, read_fits, stored_image, wait_until

WIDTH, HEIGHT = 320, 240
FULL = (0, 0, WIDTH, HEIGHT, 1, 1)
IMAGE_ERROR = "Error reading exposure:Input/output error\n\n%s image write failed!\n"


def camera_line(model="Fake CCD", width=WIDTH, height=HEIGHT):
    return f"{model}: {width}x{height} pixel 16-bit CCD camera\n"


def expected_pixels(window, exposure_ms, frame_type="FRAME_LIGHT", bits=16):
    x, y, width, height, x_bin, y_bin = window
    values = pixel_values(x, y, width, height, x_bin, y_bin, exposure_ms, frame_type, bits)
    return values * 257 if bits == 8 else values


def last_values(server, name):
    sent = server.received(name)
    assert sent, f"ccdindi never set {name}"
    return sent[-1]["elements"]


def positions(server, name):
    """Where the settings of this property stand in the order of what clients sent."""
    return [i for i, e in enumerate(server.entries()) if e.get("name") == name and "tag" in e]


# ------------------------------------------------------------------ pixels

FLAG_NAMES = {"-nowipe": "no-wipe", "-noclear": "no-clear", "-noaccumulation": "no-accumulation", "-tdi": "TDI"}

PIXEL_CASES = [
    # id, fake server options, ccdshot options, window (x, y, width, height, x_bin, y_bin), frame type, bits, kind
    ("full frame FITS", [], [], FULL, "FRAME_LIGHT", 16, "FITS"),
    ("full frame TIFF", [], [], FULL, "FRAME_LIGHT", 16, "TIFF"),
    ("binned 2x3", [], ["-bin=2,3"], (0, 0, WIDTH, HEIGHT, 2, 3), "FRAME_LIGHT", 16, "FITS"),
    ("window", [], ["-offset=31,17", "-size=201,121"], (31, 17, 201, 121, 1, 1), "FRAME_LIGHT", 16, "TIFF"),
    ("window binned 4x2", [], ["-offset=31,17", "-size=201,121", "-bin=4x2"], (31, 17, 201, 121, 4, 2),
     "FRAME_LIGHT", 16, "FITS"),
    ("window cut at the edge", [], ["-offset=300,200", "-size=64"], (300, 200, 20, 40, 1, 1), "FRAME_LIGHT", 16,
     "FITS"),
    ("dark", [], ["-dark"], FULL, "FRAME_DARK", 16, "FITS"),
    ("light after another client's dark", ["--frame-type=dark"], [], FULL, "FRAME_LIGHT", 16, "FITS"),
    ("rows stored bottom-up", ["--row-order=BOTTOM-UP"], ["-bin=2"], (0, 0, WIDTH, HEIGHT, 2, 2), "FRAME_LIGHT",
     16, "TIFF"),
    ("8-bit camera", ["--bits=8"], [], FULL, "FRAME_LIGHT", 8, "FITS"),
    ("wrong format label", ["--format-label=.stream"], [], FULL, "FRAME_LIGHT", 16, "FITS"),
    ("compression and native format on at start", ["--compression=on", "--transfer=native"], [], FULL,
     "FRAME_LIGHT", 16, "FITS"),
    ("modes without an INDI counterpart", [], ["-nowipe", "-noclear", "-noaccumulation", "-tdi"], FULL,
     "FRAME_LIGHT", 16, "FITS"),
    ("pixels not square", ["--pixel-size=5.6", "--pixel-height=9"], ["-bin=3,2"], (0, 0, WIDTH, HEIGHT, 3, 2),
     "FRAME_LIGHT", 16, "FITS"),
    ("CCD_INFO filled after the connection", ["--info-in-steps", "--pixel-size=5.6", "--pixel-height=9"], [],
     FULL, "FRAME_LIGHT", 16, "FITS"),
]


@pytest.mark.parametrize("case", PIXEL_CASES, ids=[c[0] for c in PIXEL_CASES])
def test_pixels_are_the_frames(servers, mounts, shot, tmp_path, case):
    _, server_options, options, window, frame_type, bits, kind = case
    server = servers(*server_options)
    mount = mounts(server.address)
    name = "x.fits" if kind == "FITS" else "x.tif"
    result = shot(f"-camera={mount.device}", *options, "0.123", name)
    assert result.status == 0, result.err
    columns, rows = window[2] // window[4], window[3] // window[5]
    assert result.out == (camera_line() + f"Exposing {columns}x{rows} pixel 16-bit image for 0.123 seconds\n"
                          + f"{name}: {kind} Upload Complete\n")
    assert result.err == ""
    np.testing.assert_array_equal(stored_image(tmp_path / name), expected_pixels(window, 123, frame_type, bits))

    # What the camera was told: a binning, then the window (a binning the
    # window the camera holds does not divide may go through 1x1 first), the
    # frame type on every exposure, compression off and FITS, then the time.
    x, y, width, height, x_bin, y_bin = window
    assert last_values(server, "CCD_BINNING") == {"HOR_BIN": str(x_bin), "VER_BIN": str(y_bin)}
    frame = {k: float(v) for k, v in last_values(server, "CCD_FRAME").items()}
    assert (frame["X"], frame["Y"], frame["WIDTH"] // x_bin, frame["HEIGHT"] // y_bin) == (x, y, columns, rows)
    assert [k for k, v in last_values(server, "CCD_FRAME_TYPE").items() if v == "On"] == [frame_type]
    assert float(last_values(server, "CCD_EXPOSURE")["CCD_EXPOSURE_VALUE"]) == 0.123
    exposure = positions(server, "CCD_EXPOSURE")[-1]
    assert positions(server, "CCD_BINNING")[0] < positions(server, "CCD_FRAME")[-1] < exposure
    assert max(positions(server, "CCD_BINNING") + positions(server, "CCD_FRAME_TYPE")) < exposure
    if "--compression=on" in server_options:
        assert last_values(server, "CCD_COMPRESSION")["INDI_DISABLED"] == "On"
        assert last_values(server, "CCD_TRANSFER_FORMAT")["FORMAT_FITS"] == "On"
    # The modes INDI has no counterpart for are accepted, and named once in the log.
    named = [FLAG_NAMES[o] for o in options if o in FLAG_NAMES]
    if named:
        assert shot(f"-camera={mount.device}", *options, "0.1", "again.fits").status == 0
        lines = mount.log_text().splitlines()
        assert [lines.count(f"exposure flag {n} has no INDI counterpart: accepted and ignored") for n in named] == \
            [1] * len(named)
    if kind == "FITS":
        header = read_fits(tmp_path / name)[0]
        pixel_width = 5.6 if "--pixel-size=5.6" in server_options else 7.4
        pixel_height = 9.0 if "--pixel-height=9" in server_options else pixel_width
        assert (header["XPIXSZ"], header["YPIXSZ"]) == (pytest.approx(x_bin * pixel_width),
                                                        pytest.approx(y_bin * pixel_height))


# ------------------------------------------------------------------ refusals

REFUSALS = [
    # id, fake server options, ccdshot options, exposure, whether ccdindi sends the exposure, what its log says
    ("binning out of range", ["--max-binning=2"], ["-bin=3"], "0.1", False, "exposure refused: CCD_BINNING"),
    ("binning refused", ["--refuse=CCD_BINNING"], ["-bin=2"], "0.1", False, "exposure refused: CCD_BINNING"),
    ("exposure time out of range", ["--exposure-min=0.5"], [], "0.1", False, "exposure refused: CCD_EXPOSURE"),
    ("exposure refused", ["--refuse=CCD_EXPOSURE"], [], "0.1", True, "the camera reported the exposure failed"),
    ("window", ["--frame-step=8"], ["-size=201,121"], "0.1", False, "exposure refused: CCD_FRAME"),
    ("dark frame", ["--refuse=CCD_FRAME_TYPE"], ["-dark"], "0.1", False, "exposure refused: CCD_FRAME_TYPE"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[c[0] for c in REFUSALS])
def test_refused_setting_fails_the_exposure(servers, mounts, shot, tmp_path, case):
    _, server_options, options, seconds, exposure_sent, logged = case
    server = servers(*server_options)
    mount = mounts(server.address)
    result = shot(f"-camera={mount.device}", *options, seconds, "x.fits")
    # A setting refused before the exposure fails the exposure's write with
    # EINVAL, which ccdshot does not test; one the camera refuses once asked
    # fails the image's read. Either way ccdshot reads an image that never
    # comes: its image error, status 2.
    assert (result.status, result.err) == (2, IMAGE_ERROR % "FITS")
    assert (tmp_path / "x.fits").stat().st_size == 2880  # the FITS header, written before the readout
    assert server.events("frame") == []
    assert bool(server.received("CCD_EXPOSURE")) == exposure_sent
    assert logged in mount.log_text()
    # The camera is not left stuck: an exposure it takes works.
    server.control("--refuse=")
    result = shot(f"-camera={mount.device}", "0.5", "y.fits")
    assert result.status == 0, result.err
    np.testing.assert_array_equal(stored_image(tmp_path / "y.fits"), expected_pixels(FULL, 500))


# ------------------------------------------------------------------ late, missing, stale and partial frames

FRAME_FAULTS = [
    # id, fake server options, ccdindi --timeout, whether the image is stored
    ("late within the timeout", ["--delay=0.8"], "2", True),
    ("never comes", ["--never"], "1", False),
    ("later than the timeout", ["--delay=2"], "1", False),
    ("another client's frame before the request is handled", ["--stale-blob=request"], "3", True),
    ("another client's frame between exposures", ["--stale-blob=idle"], "3", True),
    ("cut short", ["--truncate-blob=5000"], "1", False),
]


@pytest.mark.parametrize("case", FRAME_FAULTS, ids=[c[0] for c in FRAME_FAULTS])
def test_frame_faults(servers, mounts, shot, tmp_path, case):
    _, server_options, timeout, stored = case
    server = servers(*server_options)
    mount = mounts(server.address, f"--timeout={timeout}")
    result = shot(f"-camera={mount.device}", "0.2", "x.fits", timeout=30)
    if stored:
        assert result.status == 0, result.err
        np.testing.assert_array_equal(stored_image(tmp_path / "x.fits"), expected_pixels(FULL, 200))
    else:
        assert (result.status, result.err) == (2, IMAGE_ERROR % "FITS")
    if "--stale-blob=idle" in server_options:
        wait_until(lambda: server.events("stale frame"), 10, "the unasked frame")
    server.control("--no-never --delay=0 --truncate-blob=0 --stale-blob=no")
    # The next exposure gets its own frame, never one that came late, short
    # or unasked.
    result = shot(f"-camera={mount.device}", "0.3", "y.fits", timeout=30)
    assert result.status == 0, result.err
    np.testing.assert_array_equal(stored_image(tmp_path / "y.fits"), expected_pixels(FULL, 300))


# ------------------------------------------------------------------ the server goes away

@pytest.mark.parametrize("fault", ["--die", "--drop", "--disconnect"],
                         ids=["server dies", "connection dropped", "camera disconnected"])
def test_server_or_camera_lost_mid_exposure_then_back(servers, mounts, shot, tmp_path, fault):
    server = servers(fault)
    # The loss fails the read at once, long before ccdindi's timeout would.
    mount = mounts(server.address, "--timeout=60")
    result = shot(f"-camera={mount.device}", "1", "x.fits", timeout=15)
    assert (result.status, result.err) == (2, IMAGE_ERROR % "FITS")
    if fault == "--die":
        server.process.wait(timeout=10)
        server = servers(port=server.port)
    else:
        server.control("--no-drop --no-disconnect")
    result = shot(f"-camera={mount.device}", "0.25", "y.fits", timeout=30)
    assert result.status == 0, result.err
    np.testing.assert_array_equal(stored_image(tmp_path / "y.fits"), expected_pixels(FULL, 250))


# ------------------------------------------------------------------ aborts

def message(kind, *fields):
    """A device message: the 8-byte header (magic, length, type) and 16-bit fields."""
    body = struct.pack("<%dH" % len(fields), *fields)
    length = 8 + len(body)
    return struct.pack("<HHHH", 0xCCDD, length & 0xFFFF, length >> 16, kind) + body


QUERY = message(0x0101)


def expose(seconds):
    ms = int(seconds * 1000)
    return message(0x0201, WIDTH, HEIGHT, 0, 0, 1, 1, 16, 0, ms & 0xFFFF, ms >> 16)


def test_an_exposure_is_aborted_when_cut_short(servers, mounts, tree, tmp_path):
    server = servers()
    mount = mounts(server.address)

    def aborts():
        return len(server.received("CCD_ABORT_EXPOSURE"))

    def exposures():
        return len(server.received("CCD_EXPOSURE"))

    # ccdshot killed while it counts a long exposure down: the camera file is closed.
    run = subprocess.Popen([str(tree.ccdshot), f"-camera={mount.device}", "30", "x.fits"], cwd=tmp_path,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_until(exposures, 15, "the exposure")
        run.send_signal(signal.SIGKILL)
    finally:
        run.wait()
    wait_until(aborts, 10, "the abort after the camera file was closed")
    assert exposures() == 1

    # A new exposure, then a query, during an exposure; then closing after a
    # finished exposure aborts nothing.
    fd = os.open(mount.device, os.O_RDWR)
    try:
        os.write(fd, QUERY)
        assert len(os.read(fd, 92)) == 92
        os.write(fd, expose(30))
        wait_until(lambda: exposures() == 2, 10, "the second exposure")
        os.write(fd, expose(30))
        wait_until(lambda: aborts() == 2 and exposures() == 3, 10, "the abort before the third exposure")
        os.write(fd, QUERY)
        wait_until(lambda: aborts() == 3, 10, "the abort by a query")
        assert len(os.read(fd, 92)) == 92
        os.write(fd, expose(0.1))
        assert len(os.read(fd, 8)) == 8
    finally:
        os.close(fd)
    time.sleep(0.5)
    assert (aborts(), exposures()) == (3, 4)


# ------------------------------------------------------------------ devices and start-up

DEVICE_CASES = [
    # id, fake server options, ccdindi options, the camera served, the camera line's model
    ("first camera, after a mount", ["--mount=Fake Mount", "--device=Cam A", "--device=Cam B"], [], "Cam A",
     "Cam A"),
    ("camera named", ["--mount=Fake Mount", "--device=Cam A", "--device=Cam B"], ["--device=Cam B"], "Cam B",
     "Cam B"),
    ("model given", [], ["--model=Observatory camera 2"], "Fake CCD", "Observatory camera 2"),
    ("long name cut to 32 bytes", ["--device=Fake CCD with a name longer than the reply holds"], [],
     "Fake CCD with a name longer than the reply holds", "Fake CCD with a name longer than"),
]
SEVERAL = "several cameras found; serving Cam A (the others: Cam B; choose one with --device=NAME)"


@pytest.mark.parametrize("case", DEVICE_CASES, ids=[c[0] for c in DEVICE_CASES])
def test_device_and_model(servers, mounts, shot, case):
    _, server_options, options, camera, model = case
    server = servers(*server_options)
    mount = mounts(server.address, *options, device=None)
    result = shot(f"-camera={mount.device}", "0.1", "x.fits")
    assert result.status == 0, result.err
    assert result.out.startswith(camera_line(model))
    assert [e["device"] for e in server.events("frame")] == [camera]
    # Several cameras and none named: ccdindi says which it serves and which it found.
    assert (SEVERAL in mount.log_text()) == (len(server_options) == 3 and not options)


START_FAILURES = [
    # id, fake server options (None: no server at all), ccdindi options, the line on standard error
    ("no server", None, [], "ccdindi: cannot connect to the INDI server at {address}"),
    ("no camera", ["--no-camera", "--mount=Fake Mount"], [],
     "ccdindi: no camera on the INDI server at {address} (devices: Fake Mount)"),
    ("camera named absent", [], ["--device=Other CCD"],
     "ccdindi: no device 'Other CCD' on the INDI server at {address} (devices: Fake CCD)"),
    ("device named is no camera", ["--mount=Fake Mount"], ["--device=Fake Mount"],
     "ccdindi: device 'Fake Mount' is not a camera (it has no CCD_EXPOSURE)"),
]


@pytest.mark.parametrize("case", START_FAILURES, ids=[c[0] for c in START_FAILURES])
def test_start_without_server_or_camera(servers, tree, tmp_path, case):
    _, server_options, options, line = case
    if server_options is None:
        address = f"127.0.0.1:{free_port()}"
    else:
        address = servers(*server_options).address
    mount_dir = tmp_path / "mnt"
    mount_dir.mkdir()
    ready = tmp_path / "ready"
    run = subprocess.run([str(tree.ccdindi), f"--server={address}", f"--ready={ready}", *options, str(mount_dir)],
                         capture_output=True, text=True, timeout=60)
    # (The INDI client library prints lines of its own on standard error.)
    assert (run.returncode, run.stdout) == (1, "")
    assert line.format(address=address) in run.stderr.splitlines()
    assert not os.path.ismount(mount_dir)
    assert not ready.exists()
