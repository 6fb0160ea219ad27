"""Installation: cmake --install into a prefix, the manual pages, and the
Debian packages built by CPack, ccdshot and (where ccdindi is built) ccdindi:
their contents and dependencies, lintian's verdict, and the programs and
pages unpacked from them."""
import os
import re
import shutil
import subprocess

import pytest

INSTALLED = ["bin/ccdshot", "bin/ccdsim", "share/man/man1/ccdshot.1.gz",
             "share/man/man1/ccdsim.1.gz", "share/doc/ccdshot/copyright",
             "share/doc/ccdshot/changelog.gz", "share/bash-completion/completions/ccdshot",
             "share/bash-completion/completions/ccdsim"]
# The package ccdindi, where libindi was found for the build.
INDI_INSTALLED = ["bin/ccdindi", "share/man/man1/ccdindi.1.gz", "share/doc/ccdindi/copyright",
                  "share/doc/ccdindi/changelog.gz", "share/bash-completion/completions/ccdindi"]
MAN_ENV = {**os.environ, "MANPAGER": "cat", "PAGER": "cat", "MANWIDTH": "80",
           "MAN_KEEP_FORMATTING": "", "LC_ALL": "C.UTF-8"}


def test_install_into_a_prefix(tree, tmp_path):
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", str(tree.build), "--prefix", str(prefix)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    expected = INSTALLED + (INDI_INSTALLED if indi_built(tree) else [])
    for name in expected:
        assert (prefix / name).is_file(), name
    for name in INSTALLED[:2] + INDI_INSTALLED[:1]:
        assert os.access(prefix / name, os.X_OK) or name not in expected, name
    # The installed program runs on its own.
    helped = subprocess.run([str(prefix / "bin/ccdshot"), "-help"], capture_output=True, text=True)
    assert helped.returncode == 0
    assert helped.stdout.splitlines()[1] == "Snap a photo from a monochrome CCD camera. Usage:"


def indi_built(tree):
    return (tree.build / "ccdindi").exists()


def render(page):
    """The manual page as man shows it; groff's warnings fail the case."""
    if shutil.which("man") is None:
        pytest.skip("man is absent (package man-db)")
    done = subprocess.run(["man", "--warnings", "-l", str(page)], capture_output=True, text=True,
                          env=MAN_ENV)
    assert done.returncode == 0, done.stderr
    # groff reports unknown requests, bad escapes and overfull lines on standard error.
    assert done.stderr == ""
    return done.stdout


def test_manual_page_renders(tree):
    text = render(tree.source / "doc" / "ccdshot.1")
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXPOSURE TIME", "OUTPUT FILE",
                    "ENVIRONMENT", "PROGRESS CHANNEL", "EXIT STATUS"]:
        assert f"\n{heading}\n" in text, heading
    for word in ["-autoexpose", "-binning", "-offset", "-origin", "-size", "-camera", "-tiff",
                 "-fits", "-jpeg", "-debug", "-dark", "-nowipe", "-noclear", "-noaccumulation",
                 "-tdi", "-help", "TIFF_ARTIST", "TIFF_HOST", "TIFF_SOFTWARE", "TIFF_MAKE",
                 "TIFF_COMPRESSION", "TIFF_PREDICTOR", "TIFF_ORIENTATION", "TIFF_COMMENT"]:
        assert word in text, word
    statuses = text[text.index("\nEXIT STATUS\n"):text.index("\nFILES\n")]
    for status in ["0", "1", "2", "3", "6", "errno"]:
        assert f"\n       {status}\n" in statuses or f"\n       {status}  " in statuses, status


def test_simulator_manual_page_has_every_option(tree):
    text = render(tree.source / "doc" / "ccdsim.1")
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"]:
        assert f"\n{heading}\n" in text, heading
    usage = subprocess.run([str(tree.ccdsim), "--help"], capture_output=True, text=True,
                           check=True).stdout
    options = re.findall(r"^  (--[a-z-]+=?)", usage, re.MULTILINE)
    assert len(options) == 40, options
    for option in options:
        assert re.search(rf"^       (\S+, )?{re.escape(option)}", text, re.MULTILINE), option
    assert "ccdsim --time-scale=0 --fault-fail-row=3" in text


@pytest.fixture(scope="module")
def packages(tree, tmp_path_factory):
    """The .deb files that cpack builds from this build tree (in a scratch
    directory), by package name."""
    for tool in ("cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is absent")
    scratch = tmp_path_factory.mktemp("package")
    config = tree.build / "CPackConfig.cmake"
    done = subprocess.run(["cpack", "-G", "DEB", "--config", str(config), "-B", str(scratch)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stdout + done.stderr
    debs = {p.name.split("_")[0]: p for p in scratch.iterdir() if p.suffix == ".deb"}
    assert sorted(debs) == (["ccdindi", "ccdshot"] if indi_built(tree) else ["ccdshot"])
    return debs


@pytest.fixture(scope="module")
def package(packages):
    return packages["ccdshot"]


@pytest.fixture(scope="module")
def indi_package(tree, packages):
    if not indi_built(tree):
        pytest.skip("ccdindi is not built (libindi's client library was not found)")
    return packages["ccdindi"]


def fields_and_files(package):
    """The package's Package and Depends fields and the files it holds."""
    fields = subprocess.run(["dpkg-deb", "-f", str(package), "Package", "Depends"],
                            capture_output=True, text=True, check=True).stdout
    depends = [d.split()[0] for d in fields.split("Depends:", 1)[1].split(",")]
    listing = subprocess.run(["dpkg-deb", "-c", str(package)], capture_output=True, text=True,
                             check=True).stdout
    files = {line.split()[-1] for line in listing.splitlines()}
    return fields, depends, files


def test_debian_package(package):
    fields, depends, files = fields_and_files(package)
    assert "Package: ccdshot\n" in fields
    for needed in ["libc6", "libstdc++6", "libtiff6", "libfuse3-3", "fuse3"]:
        assert needed in depends, (needed, fields)
    # ccdshot alone never pulls in INDI.
    assert [d for d in depends if "indi" in d] == [], fields
    for name in INSTALLED:
        assert f"./usr/{name}" in files, (name, sorted(files))
    assert [f for f in files if "ccdindi" in f] == []


def test_indi_package(indi_package):
    fields, depends, files = fields_and_files(indi_package)
    assert "Package: ccdindi\n" in fields
    for needed in ["libc6", "libstdc++6", "libindiclient1", "libfuse3-3", "fuse3"]:
        assert needed in depends, (needed, fields)
    assert sorted(f for f in files if not f.endswith("/")) == sorted(f"./usr/{n}" for n in INDI_INSTALLED)


@pytest.mark.parametrize("name", ["ccdshot", "ccdindi"])
def test_package_is_lintian_clean(tree, packages, name):
    if shutil.which("lintian") is None:
        pytest.skip("lintian is absent (package lintian)")
    if name not in packages:
        pytest.skip(f"no package {name}: ccdindi is not built")
    done = subprocess.run(["lintian", "--info", str(packages[name])], capture_output=True, text=True)
    findings = [line for line in done.stdout.splitlines() if re.match(r"[EW]: ", line)]
    assert findings == [], done.stdout


def test_unpacked_package_runs(package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    helped = subprocess.run([str(root / "usr/bin/ccdshot"), "-help"], capture_output=True,
                            text=True)
    assert helped.returncode == 0
    assert helped.stdout.splitlines()[1] == "Snap a photo from a monochrome CCD camera. Usage:"
    helped = subprocess.run([str(root / "usr/bin/ccdsim"), "--help"], capture_output=True,
                            text=True)
    assert helped.returncode == 0
    assert helped.stdout.splitlines()[0] == "Usage: ccdsim [OPTION]... MOUNTPOINT"
    for name, summary in (("ccdshot", "take one photograph with a monochrome CCD camera"),
                          ("ccdsim", "simulated CCD camera served as a FUSE file system")):
        text = render(root / f"usr/share/man/man1/{name}.1.gz")
        assert f"\nNAME\n       {name} - {summary}\n" in text, text[:300]


def test_indi_manual_page_has_every_option(tree):
    if not indi_built(tree):
        pytest.skip("ccdindi is not built (libindi's client library was not found)")
    text = render(tree.source / "doc" / "ccdindi.1")
    for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "EXAMPLES"]:
        assert f"\n{heading}\n" in text, heading
    usage = subprocess.run([str(tree.build / "ccdindi"), "--help"], capture_output=True, text=True,
                           check=True).stdout
    options = re.findall(r"^  (--[a-z-]+=?)", usage, re.MULTILINE)
    assert len(options) == 10, options
    for option in options:
        assert re.search(rf"^       {re.escape(option)}", text, re.MULTILINE), option


def test_unpacked_indi_package_runs(indi_package, tmp_path):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(indi_package), str(root)], check=True)
    helped = subprocess.run([str(root / "usr/bin/ccdindi"), "--help"], capture_output=True,
                            text=True)
    assert helped.returncode == 0
    assert helped.stdout.splitlines()[0] == "Usage: ccdindi [OPTION]... MOUNTDIR"
    text = render(root / "usr/share/man/man1/ccdindi.1.gz")
    assert "\nNAME\n       ccdindi - camera of an INDI server served as a ccdshot camera device\n" in text
