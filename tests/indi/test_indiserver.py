"""ccdshot through ccdindi against Debian's indiserver with its two simulated
cameras, indi_simulator_ccd and indi_simulator_guide (another sensor, another
pixel size): the image ccdshot stores is, pixel for pixel, the FITS BLOB that
INDI delivered for that exposure, which a client of our own, connected to the
same server, takes too, and which ccdindi keeps (--keep-frames)."""
import numpy as np
import pytest

from harness import Listener, fits_pixels, read_fits, stored_image, wait_until

CAMERAS = {
    # device: sensor width, height, pixel size in micrometres, a binning of its own (x, y)
    # (the guide simulator has no 3x3; 3 does not divide the CCD simulator's sensor)
    "CCD Simulator": (1280, 1024, 5.2, (3, 3)),
    "Guide Simulator": (1280, 1024, 2.4, (2, 1)),
}

SHOTS = [
    # ccdshot options, output, binning (None: the camera's own), window (x, y, width, height), frame type
    ([], "full.fits", (1, 1), None, "Light"),
    (["-bin=2"], "binned.tif", (2, 2), None, "Light"),
    (["-dark"], "dark.fits", None, None, "Dark"),
    (["-offset=100,50", "-size=300,200"], "window.fits", (1, 1), (100, 50, 300, 200), "Light"),
]


@pytest.fixture
def simulators(indiserver):
    """indiserver with both simulated cameras, polled every 50 ms (a frame
    then comes within 50 ms of its exposure time, not a second), and a
    listener that takes their BLOBs."""
    server = indiserver("indi_simulator_ccd", "indi_simulator_guide")
    listener = Listener(server.address, CAMERAS)
    wait_until(lambda: all((d, "POLLING_PERIOD") in listener.defined for d in CAMERAS), 20,
               "the simulators' properties")
    for device in CAMERAS:
        listener.set_number(device, "POLLING_PERIOD", PERIOD_MS=50)
    yield server, listener
    listener.close()


@pytest.mark.parametrize("device", list(CAMERAS))
def test_frames_are_the_blobs_indi_delivered(simulators, mounts, shot, tmp_path, device):
    server, listener = simulators
    width, height, pixel_size, own_binning = CAMERAS[device]
    kept = tmp_path / "kept"
    kept.mkdir()
    mount = mounts(server.address, f"--device={device}", "--timeout=20", f"--keep-frames={kept}")
    for number, (options, name, binning, window, frame_type) in enumerate(SHOTS, start=1):
        x_bin, y_bin = binning or own_binning
        if binning is None:
            options = options + [f"-bin={x_bin},{y_bin}"]
        seen = listener.blob_count()
        result = shot(f"-camera={mount.device}", *options, "0.05", name, timeout=60)
        assert result.status == 0, (options, result.err, mount.log_text())
        assert result.out.startswith(f"{device}: {width}x{height} pixel 16-bit CCD camera\n")
        x, y, w, h = window or (0, 0, width, height)
        assert f"Exposing {w // x_bin}x{h // y_bin} pixel 16-bit image for 0.05 seconds\n" in result.out
        blobs = wait_until(lambda: [b for b in listener.blobs_since(seen) if b[0] == device], 10,
                           f"{device}'s BLOB")
        assert len(blobs) == 1, (options, [b[:2] for b in blobs])
        assert (kept / f"exposure-{number}.fits").read_bytes() == blobs[0][2], options
        header, delivered = fits_pixels(blobs[0][2])
        assert (header["XBINNING"], header["YBINNING"], header["FRAME"]) == (x_bin, y_bin, frame_type), options
        assert delivered.shape == (h // y_bin, w // x_bin), options
        np.testing.assert_array_equal(stored_image(tmp_path / name), delivered, err_msg=str(options))
        if name.endswith(".fits"):
            stored_header = read_fits(tmp_path / name)[0]
            assert stored_header["XPIXSZ"] == pytest.approx(x_bin * pixel_size), options
