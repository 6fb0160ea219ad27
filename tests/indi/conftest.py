"""Fixtures of the INDI tests: the built programs, a fake INDI server or
Debian's indiserver started for a case and stopped after it, ccdindi mounted
on it, and a runner of ccdshot.

Every case is skipped, with the reason, when ccdindi was not built (no
libindi, or a cross build), when FUSE is unusable, or (the real server's
cases) when indiserver and the simulator drivers are absent.
"""
import dataclasses
import os
import pathlib
import shutil

import pytest

from harness import Ccdindi, FakeIndi, IndiServer, fuse_missing, report_all_skipped, run

HERE = pathlib.Path(__file__).resolve().parent


def pytest_addoption(parser):
    parser.addoption("--build-dir", default=os.environ.get("CCDSHOT_BINARY_DIR"),
                     help="build tree holding ccdshot and ccdindi")
    parser.addoption("--source-dir", default=os.environ.get("CCDSHOT_SOURCE_DIR"),
                     help="source tree")


def pytest_sessionfinish(session, exitstatus):
    report_all_skipped(session, exitstatus)


@dataclasses.dataclass
class Tree:
    source: pathlib.Path
    build: pathlib.Path

    @property
    def ccdshot(self):
        return self.build / "ccdshot"

    @property
    def ccdindi(self):
        return self.build / "ccdindi"


@pytest.fixture(scope="session")
def tree(request):
    source = pathlib.Path(request.config.getoption("--source-dir") or HERE.parent.parent).resolve()
    build = pathlib.Path(request.config.getoption("--build-dir") or source / "build").resolve()
    result = Tree(source, build)
    if not os.access(result.ccdshot, os.X_OK):
        pytest.fail(f"{result.ccdshot} is not built")
    if not os.access(result.ccdindi, os.X_OK):
        pytest.skip(f"{result.ccdindi} is not built (libindi absent, or a cross build)")
    reason = fuse_missing()
    if reason is not None:
        pytest.skip(reason)
    return result


@pytest.fixture
def servers(tmp_path):
    """servers(*options, port=0): a fake INDI server, stopped after the case."""
    started = []

    def start(*options, port=0):
        server = FakeIndi(tmp_path / f"fake{len(started)}", *options, port=port)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def mounts(tree):
    """mounts(server address, *options, device="Fake CCD"): ccdindi mounted on
    it, serving that camera (None: ccdindi chooses), unmounted after the case.
    (A camera named spares ccdindi the wait for the server's other devices.)"""
    started = []

    def start(address, *options, device="Fake CCD"):
        if device is not None and not any(o.startswith("--device=") for o in options):
            options = (f"--device={device}", *options)
        mount = Ccdindi(tree.ccdindi, address, options)
        started.append(mount)
        return mount

    yield start
    for mount in started:
        mount.stop()
    # Unmounted, ccdindi ends with status 0: a sanitizer's report (a leak, an
    # error at exit) would end it otherwise.
    for mount in started:
        assert mount.process.returncode == 0, \
            f"ccdindi ended with status {mount.process.returncode}:\n{mount.final_output}"


@pytest.fixture
def indiserver(tmp_path):
    """indiserver(*drivers): Debian's indiserver with these drivers, stopped after the case."""
    missing = [p for p in ("indiserver", "indi_simulator_ccd", "indi_simulator_guide") if shutil.which(p) is None]
    if missing:
        pytest.skip(f"{', '.join(missing)} absent (package indi-bin)")
    started = []

    def start(*drivers):
        server = IndiServer(tmp_path / f"indiserver{len(started)}", drivers)
        started.append(server)
        return server

    yield start
    for server in started:
        server.stop()


@pytest.fixture
def shot(tree, tmp_path):
    """shot(*args, **options): runs the built ccdshot in tmp_path."""

    def call(*args, cwd=None, **options):
        return run(tree.ccdshot, [str(a) for a in args], cwd=cwd or tmp_path, **options)

    return call
