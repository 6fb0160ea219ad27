#!/usr/bin/python3
"""A fake INDI server for the tests of ccdindi: the INDI XML protocol on a
loopback TCP port, as indiserver and a camera driver speak it, with a small
camera whose frames hold known pixels, and faults on demand.

    fake_indi.py [options]     (--help lists them)

It listens on 127.0.0.1 (--port, 0: a free port) and writes the port to the
--ready file once it listens. Each device starts disconnected, defining only
CONNECTION and DRIVER_INFO; CONNECTION.CONNECT defines the camera's
properties: CCD_INFO, CCD_FRAME, CCD_BINNING, CCD_FRAME_TYPE, CCD_EXPOSURE
(with its range), CCD_ABORT_EXPOSURE, CCD_COMPRESSION, CCD_TRANSFER_FORMAT and
the BLOB CCD1. An exposure answers with CCD_EXPOSURE Busy, and once its time
has passed (times --time-scale) sends the frame as a FITS BLOB to every client
that enabled BLOBs of the device, then CCD_EXPOSURE Ok. A setting out of range
is answered with the property in state Alert and a message, as the real
drivers do. An abort stops the exposure (CCD_EXPOSURE Idle).

The frame's pixels are those of pixel_values() below: a formula of the sensor
position, the exposure time in milliseconds, the binning and the frame type,
so that a test computes what a frame must hold. FITS BITPIX 16 with BZERO
32768 (or BITPIX 8 with --bits=8), rows top-down unless --row-order says
otherwise.

Every element a client sends is recorded (--record, one JSON object a line,
with connections and disconnections), so that a test can see what ccdindi
asked for, an abort among it.

Faults, on the command line or, while it runs, options a line on standard
input (the end of which ends the server): refusals (--max-binning,
--exposure-min/--exposure-max, --frame-step, --refuse), a delayed frame
(--delay), a frame that never comes (--never), a connection dropped, the
whole server gone or the camera disconnected mid-exposure (--drop, --die,
--disconnect), CCD_INFO filled only after the connection (--info-in-steps),
another client's frame arriving unasked (--stale-blob), a
truncated BLOB (--truncate-blob), a wrong format label (--format-label),
compression or the native format on at start (--compression, --transfer).
"""
import argparse
import base64
import json
import os
import shlex
import socket
import stat
import sys
import threading
import time
import zlib
from xml.etree import ElementTree
from xml.sax.saxutils import escape, quoteattr

import numpy as np

FRAME_TYPES = ["FRAME_LIGHT", "FRAME_BIAS", "FRAME_DARK", "FRAME_FLAT"]
FRAME_NAMES = {"FRAME_LIGHT": "Light", "FRAME_BIAS": "Bias", "FRAME_DARK": "Dark", "FRAME_FLAT": "Flat"}
CCD_INTERFACE = 2           # DRIVER_INTERFACE bits: a camera
TELESCOPE_INTERFACE = 1     # a mount


def pixel_values(x, y, width, height, x_bin, y_bin, exposure_ms, frame_type="FRAME_LIGHT", bits=16):
    """The frame of a window (origin x, y and size in unbinned sensor pixels),
    top row first, as unsigned counts: each sensor pixel holds
    (x*37 + y*101 + exposure_ms + 20000*k) mod 65536, k the frame type's index
    (light 0, bias 1, dark 2, flat 3); a binned pixel is the mean of its
    sensor pixels, rounded down; an 8-bit camera gives the high byte."""
    columns, rows = width // x_bin, height // y_bin
    row = np.arange(rows, dtype=np.int64)[:, None]
    column = np.arange(columns, dtype=np.int64)[None, :]
    total = np.zeros((rows, columns), dtype=np.int64)
    offset = exposure_ms + 20000 * FRAME_TYPES.index(frame_type)
    for j in range(y_bin):
        for i in range(x_bin):
            sx = x + column * x_bin + i
            sy = y + row * y_bin + j
            total += (sx * 37 + sy * 101 + offset) % 65536
    values = total // (x_bin * y_bin)
    if bits == 8:
        values >>= 8
    return values.astype(np.uint16)


def fits_card(key, value=None, comment=""):
    if value is None:
        text = key
    else:
        if isinstance(value, bool):
            shown = "T" if value else "F"
        elif isinstance(value, str):
            shown = "'%-8s'" % value.replace("'", "''")
        elif isinstance(value, float):
            shown = "%.6E" % value
        else:
            shown = str(value)
        text = "%-8s= %20s" % (key, shown) if not isinstance(value, str) else "%-8s= %-20s" % (key, shown)
        if comment:
            text += " / " + comment
    return text[:80].ljust(80).encode("ascii")


def fits_image(values, bits, row_order, exposure, x_bin, y_bin, frame_type):
    """A FITS file of the frame values (top row first) as a camera driver makes it."""
    rows, columns = values.shape
    cards = [fits_card("SIMPLE", True, "file does conform to FITS standard"),
             fits_card("BITPIX", bits, "number of bits per data pixel"),
             fits_card("NAXIS", 2, "number of data axes"),
             fits_card("NAXIS1", columns, "length of data axis 1"),
             fits_card("NAXIS2", rows, "length of data axis 2")]
    if bits == 16:
        cards += [fits_card("BZERO", 32768, "offset data range to that of unsigned short"),
                  fits_card("BSCALE", 1, "default scaling factor")]
    cards.append(fits_card("ROWORDER", row_order, "Row Order"))
    cards += [fits_card("EXPTIME", float(exposure), "Total Exposure Time (s)"),
              fits_card("XBINNING", x_bin, "Binning factor in width"),
              fits_card("YBINNING", y_bin, "Binning factor in height"),
              fits_card("FRAME", FRAME_NAMES[frame_type], "Frame Type"),
              fits_card("END")]
    header = b"".join(cards)
    header += b" " * (-len(header) % 2880)
    stored = values[::-1] if row_order == "BOTTOM-UP" else values
    if bits == 16:
        data = (stored.astype(np.int32) - 32768).astype(">i2").tobytes()
    else:
        data = stored.astype(np.uint8).tobytes()
    data += b"\0" * (-len(data) % 2880)
    return header + data


def timestamp():
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime())


def number_text(value):
    return repr(float(value)) if value != int(value) else str(int(value))


class ElementStream:
    """The top-level elements of an INDI XML stream (a sequence of elements
    with no root), each returned once it is complete."""

    def __init__(self):
        self.parser = ElementTree.XMLPullParser(events=("start", "end"))
        self.parser.feed("<stream>")
        self.root = None
        self.depth = 0

    def feed(self, data):
        self.parser.feed(data)
        complete = []
        for event, element in self.parser.read_events():
            if event == "start":
                if self.root is None:
                    self.root = element
                self.depth += 1
            else:
                self.depth -= 1
                if self.depth == 1:
                    # Detached from the stream's root, so that a long stream
                    # of frames does not pile up in memory.
                    self.root.remove(element)
                    complete.append(element)
        return complete


class Property:
    """One property vector: its kind (Number, Switch, Text, BLOB), its
    attributes and its elements [name, label, value, extra attributes]."""

    def __init__(self, kind, name, label, group, perm="rw", rule=None, elements=()):
        self.kind, self.name, self.label, self.group, self.perm, self.rule = kind, name, label, group, perm, rule
        self.elements = [list(e) for e in elements]
        self.state = "Idle"

    def value(self, element):
        for e in self.elements:
            if e[0] == element:
                return e[2]
        raise KeyError(element)

    def set(self, element, value):
        for e in self.elements:
            if e[0] == element:
                e[2] = value
                return
        raise KeyError(element)

    def on(self):
        return [e[0] for e in self.elements if e[2] == "On"]

    def define(self, device):
        attrs = ('device=%s name=%s label=%s group=%s state="%s" perm="%s"%s timeout="60" timestamp="%s"'
                 % (quoteattr(device), quoteattr(self.name), quoteattr(self.label), quoteattr(self.group),
                    self.state, self.perm, ' rule="%s"' % self.rule if self.rule else "", timestamp()))
        lines = ["<def%sVector %s>" % (self.kind, attrs)]
        for name, label, value, extra in self.elements:
            if self.kind == "BLOB":
                lines.append("    <defBLOB name=%s label=%s/>" % (quoteattr(name), quoteattr(label)))
                continue
            more = "".join(' %s="%s"' % (k, v) for k, v in extra.items())
            shown = number_text(value) if self.kind == "Number" else escape(str(value))
            lines.append("    <def%s name=%s label=%s%s>\n%s\n    </def%s>"
                         % (self.kind, quoteattr(name), quoteattr(label), more, shown, self.kind))
        lines.append("</def%sVector>\n" % self.kind)
        return "\n".join(lines)

    def update(self, device, message=None):
        attrs = 'device=%s name=%s state="%s" timeout="60" timestamp="%s"%s' % (
            quoteattr(device), quoteattr(self.name), self.state, timestamp(),
            " message=%s" % quoteattr(message) if message else "")
        lines = ["<set%sVector %s>" % (self.kind, attrs)]
        for name, _label, value, _extra in self.elements:
            shown = number_text(value) if self.kind == "Number" else escape(str(value))
            lines.append("    <one%s name=%s>\n%s\n    </one%s>" % (self.kind, quoteattr(name), shown, self.kind))
        lines.append("</set%sVector>\n" % self.kind)
        return "\n".join(lines)


def switches(names, on):
    return [(n, n.title(), "On" if n == on else "Off", {}) for n in names]


class Device:
    """A camera (or, with camera=False, a mount) and its properties."""

    def __init__(self, name, config, camera=True):
        self.name, self.camera, self.config = name, camera, config
        self.connected = False
        self.generation = 0          # bumped by every exposure start and abort
        self.interface = CCD_INTERFACE if camera else TELESCOPE_INTERFACE
        self.base = [
            Property("Switch", "CONNECTION", "Connection", "Main Control", rule="OneOfMany",
                     elements=switches(["CONNECT", "DISCONNECT"], "DISCONNECT")),
            Property("Text", "DRIVER_INFO", "Driver Info", "General Info", perm="ro",
                     elements=[("DRIVER_NAME", "Name", name, {}), ("DRIVER_EXEC", "Exec", "fake_indi", {}),
                               ("DRIVER_VERSION", "Version", "1.0", {}),
                               ("DRIVER_INTERFACE", "Interface", str(self.interface), {})]),
        ]
        self.props = {p.name: p for p in self.base}
        self.connected_props = []
        if not camera:
            self.connected_props = [Property("Number", "EQUATORIAL_EOD_COORD", "Eq. Coordinates", "Main Control",
                                             elements=[("RA", "RA", 0, {"format": "%010.6m", "min": 0, "max": 24,
                                                                        "step": 0}),
                                                       ("DEC", "DEC", 90, {"format": "%010.6m", "min": -90,
                                                                          "max": 90, "step": 0})])]
            return
        c = config
        self.connected_props = [
            Property("Number", "CCD_EXPOSURE", "Expose", "Main Control",
                     elements=[("CCD_EXPOSURE_VALUE", "Duration (s)", 1,
                                {"format": "%5.2f", "min": c.exposure_min, "max": c.exposure_max, "step": 1})]),
            Property("Switch", "CCD_ABORT_EXPOSURE", "Abort", "Main Control", rule="AtMostOne",
                     elements=[("ABORT", "Abort", "Off", {})]),
            Property("Number", "CCD_FRAME", "Frame", "Image Settings",
                     elements=[("X", "Left", 0, {"format": "%4.0f", "min": 0, "max": c.width - 1, "step": 0}),
                               ("Y", "Top", 0, {"format": "%4.0f", "min": 0, "max": c.height - 1, "step": 0}),
                               ("WIDTH", "Width", c.width, {"format": "%4.0f", "min": 1, "max": c.width,
                                                            "step": 0}),
                               ("HEIGHT", "Height", c.height, {"format": "%4.0f", "min": 1, "max": c.height,
                                                               "step": 0})]),
            Property("Number", "CCD_BINNING", "Binning", "Image Settings",
                     elements=[("HOR_BIN", "X", 1, {"format": "%2.0f", "min": 1, "max": c.max_binning, "step": 1}),
                               ("VER_BIN", "Y", 1, {"format": "%2.0f", "min": 1, "max": c.max_binning,
                                                    "step": 1})]),
            Property("Switch", "CCD_FRAME_TYPE", "Type", "Image Settings", rule="OneOfMany",
                     elements=switches(FRAME_TYPES, "FRAME_" + c.frame_type.upper())),
            Property("Switch", "CCD_COMPRESSION", "Compression", "Image Settings", rule="OneOfMany",
                     elements=switches(["INDI_ENABLED", "INDI_DISABLED"],
                                       "INDI_ENABLED" if c.compression == "on" else "INDI_DISABLED")),
            Property("Switch", "CCD_TRANSFER_FORMAT", "Encode", "Image Settings", rule="OneOfMany",
                     elements=switches(["FORMAT_FITS", "FORMAT_NATIVE"],
                                       "FORMAT_NATIVE" if c.transfer == "native" else "FORMAT_FITS")),
            Property("Number", "CCD_INFO", "CCD Information", "Image Info", perm="ro",
                     elements=[("CCD_MAX_X", "Max. Width", c.width, {"format": "%.f", "min": 1, "max": 16000,
                                                                     "step": 0}),
                               ("CCD_MAX_Y", "Max. Height", c.height, {"format": "%.f", "min": 1, "max": 16000,
                                                                       "step": 0}),
                               ("CCD_PIXEL_SIZE", "Pixel size (um)", c.pixel_size, {"format": "%.2f", "min": 1,
                                                                                    "max": 40, "step": 0}),
                               ("CCD_PIXEL_SIZE_X", "Pixel size X", c.pixel_size, {"format": "%.2f", "min": 1,
                                                                                   "max": 40, "step": 0}),
                               ("CCD_PIXEL_SIZE_Y", "Pixel size Y", c.pixel_height or c.pixel_size,
                                {"format": "%.2f", "min": 1, "max": 40, "step": 0}),
                               ("CCD_BITSPERPIXEL", "Bits per pixel", c.bits, {"format": "%.f", "min": 8,
                                                                               "max": 64, "step": 0})]),
            Property("BLOB", "CCD1", "Image Data", "Image Info", perm="ro", elements=[("CCD1", "Image", "", {})]),
        ]

    def visible(self):
        return self.base + (self.connected_props if self.connected else [])

    def prop(self, name):
        for p in self.visible():
            if p.name == name:
                return p
        return None


class Client:
    """One client connection: its socket, a lock for whole messages, its BLOB policy."""

    def __init__(self, server, sock, number):
        self.server, self.sock, self.number = server, sock, number
        self.lock = threading.Lock()
        self.blob_modes = {}          # (device, property or None) -> Never/Also/Only
        self.open = True
        sock.settimeout(30)           # a client that stops reading is dropped, not waited for

    def blob_mode(self, device, prop):
        return self.blob_modes.get((device, prop), self.blob_modes.get((device, None), "Never"))

    def send(self, text, device=None, blob=None):
        """Sends one message unless the client's BLOB policy excludes it."""
        if device is not None:
            mode = self.blob_mode(device, blob)
            if blob is not None and mode == "Never":
                return
            if blob is None and self.blob_modes.get((device, None)) == "Only":
                return
        data = text.encode() if isinstance(text, str) else text
        with self.lock:
            if not self.open:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                self.close()

    def close(self):
        if self.open:
            self.open = False
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class FakeServer:
    def __init__(self, config):
        self.config = config
        self.lock = threading.RLock()
        self.clients = []
        self.numbers = 0
        self.record_lock = threading.Lock()
        self.record_file = open(config.record, "a", buffering=1) if config.record else None
        self.devices = [Device(n, config, camera=False) for n in config.mount] + \
                       [Device(n, config) for n in ([] if config.no_camera else config.device or ["Fake CCD"])]
        self.last_frame = {}
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", config.port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    # --- recording and broadcasting

    def record(self, entry):
        if self.record_file is not None:
            entry["time"] = round(time.monotonic(), 3)
            with self.record_lock:
                self.record_file.write(json.dumps(entry) + "\n")

    def broadcast(self, device, text, blob=None):
        for client in list(self.clients):
            client.send(text, device.name, blob)

    def message(self, device, text):
        self.broadcast(device, "<message device=%s timestamp=\"%s\" message=%s/>\n"
                       % (quoteattr(device.name), timestamp(), quoteattr(text)))

    def drop_all(self):
        with self.lock:
            for client in list(self.clients):
                client.close()

    # --- serving

    def serve(self):
        while True:
            sock, _ = self.listener.accept()
            with self.lock:
                self.numbers += 1
                client = Client(self, sock, self.numbers)
                self.clients.append(client)
            self.record({"client": client.number, "event": "connect"})
            threading.Thread(target=self.read_client, args=(client,), daemon=True).start()

    def read_client(self, client):
        stream = ElementStream()
        try:
            while client.open:
                try:
                    data = client.sock.recv(1 << 16)
                except socket.timeout:
                    continue
                if not data:
                    break
                for element in stream.feed(data):
                    self.handle(client, element)
        except (OSError, ElementTree.ParseError) as error:
            self.record({"client": client.number, "event": "error", "text": str(error)})
        finally:
            client.close()
            with self.lock:
                if client in self.clients:
                    self.clients.remove(client)
            client.sock.close()
            self.record({"client": client.number, "event": "disconnect"})

    def handle(self, client, element):
        tag = element.tag
        device_name = element.get("device")
        members = {child.get("name"): (child.text or "").strip() for child in element}
        self.record({"client": client.number, "tag": tag, "device": device_name, "name": element.get("name"),
                     "elements": members, "text": (element.text or "").strip()})
        with self.lock:
            if tag == "getProperties":
                self.define_all(client, device_name, element.get("name"))
                return
            if tag == "enableBLOB":
                client.blob_modes[(device_name, element.get("name"))] = (element.text or "").strip() or "Never"
                return
            device = next((d for d in self.devices if d.name == device_name), None)
            if device is None:
                return
            prop = device.prop(element.get("name"))
            if prop is None:
                return
            if tag == "newSwitchVector":
                self.new_switch(device, prop, members)
            elif tag == "newNumberVector":
                self.new_number(device, prop, members)

    def define_all(self, client, device_name, prop_name):
        for device in self.devices:
            if device_name and device.name != device_name:
                continue
            for prop in device.visible():
                if prop_name and prop.name != prop_name:
                    continue
                client.send(prop.define(device.name), device.name)

    # --- switches

    def new_switch(self, device, prop, members):
        refused = self.refused(prop.name)
        if refused:
            prop.state = "Alert"
            self.broadcast(device, prop.update(device.name, refused))
            return
        if prop.name == "CONNECTION":
            if members.get("CONNECT") == "On" and not device.connected:
                prop.set("CONNECT", "On")
                prop.set("DISCONNECT", "Off")
                prop.state = "Ok"
                device.connected = True
                self.broadcast(device, prop.update(device.name))
                info = device.prop("CCD_INFO")
                if info is not None and self.config.info_in_steps:
                    for e in info.elements:
                        e[2] = 0
                    threading.Thread(target=self.fill_info, args=(device, info), daemon=True).start()
                for p in device.connected_props:
                    self.broadcast(device, p.define(device.name))
            elif members.get("DISCONNECT") == "On" and device.connected:
                device.generation += 1
                prop.set("CONNECT", "Off")
                prop.set("DISCONNECT", "On")
                prop.state = "Idle"
                device.connected = False
                self.broadcast(device, prop.update(device.name))
                for p in device.connected_props:
                    self.broadcast(device, '<delProperty device=%s name=%s timestamp="%s"/>\n'
                                   % (quoteattr(device.name), quoteattr(p.name), timestamp()))
            else:
                self.broadcast(device, prop.update(device.name))
            return
        if prop.name == "CCD_ABORT_EXPOSURE":
            device.generation += 1
            prop.state = "Ok"
            self.broadcast(device, prop.update(device.name))
            exposure = device.prop("CCD_EXPOSURE")
            exposure.state = "Idle"
            exposure.set("CCD_EXPOSURE_VALUE", 0)
            self.broadcast(device, exposure.update(device.name))
            return
        turned_on = [name for name, value in members.items() if value == "On"]
        for name, value in members.items():
            try:
                prop.set(name, value)
            except KeyError:
                pass
        if prop.rule == "OneOfMany" and turned_on:
            for e in prop.elements:
                e[2] = "On" if e[0] == turned_on[-1] else "Off"
        prop.state = "Ok"
        self.broadcast(device, prop.update(device.name))

    def fill_info(self, device, info):
        """As a driver that fills CCD_INFO a piece at a time after it connected:
        the size, then the pixel size, then the bits per pixel."""
        c = self.config
        pixel_height = c.pixel_height or c.pixel_size
        for values in ({"CCD_MAX_X": c.width, "CCD_MAX_Y": c.height},
                       {"CCD_PIXEL_SIZE": c.pixel_size, "CCD_PIXEL_SIZE_X": c.pixel_size,
                        "CCD_PIXEL_SIZE_Y": pixel_height},
                       {"CCD_BITSPERPIXEL": c.bits}):
            time.sleep(0.2)
            with self.lock:
                for name, value in values.items():
                    info.set(name, value)
                self.broadcast(device, info.update(device.name))

    # --- numbers

    def refused(self, name):
        if name in self.config.refuse:
            return "Error: %s refused by the fake camera" % name
        return None

    def new_number(self, device, prop, members):
        values = {}
        try:
            for name, text in members.items():
                prop.value(name)
                values[name] = float(text)
        except (KeyError, ValueError):
            prop.state = "Alert"
            self.broadcast(device, prop.update(device.name, "Error: bad element or value"))
            return
        problem = self.refused(prop.name)
        c = self.config
        if prop.name == "CCD_EXPOSURE":
            seconds = values.get("CCD_EXPOSURE_VALUE", 0.0)
            if problem is None and not c.exposure_min <= seconds <= c.exposure_max:
                self.message(device, "[ERROR] Requested exposure value (%g) seconds out of bounds [%g,%g]."
                             % (seconds, c.exposure_min, c.exposure_max))
                prop.set("CCD_EXPOSURE_VALUE", 0)
                prop.state = "Alert"
                self.broadcast(device, prop.update(device.name))
                return
            if problem is not None:
                prop.state = "Alert"
                self.broadcast(device, prop.update(device.name, problem))
                return
            self.start_exposure(device, seconds)
            return
        if problem is None:
            problem = self.check_setting(prop, values)
        old = [e[2] for e in prop.elements]
        for name, value in values.items():
            prop.set(name, value)
        # As the real drivers do, the new values are echoed first in the
        # state the property was in (an Alert left by a refusal included),
        # then comes the answer; a refused setting keeps the old values.
        self.broadcast(device, prop.update(device.name))
        if problem:
            for element, value in zip(prop.elements, old):
                element[2] = value
        prop.state = "Alert" if problem else "Ok"
        self.broadcast(device, prop.update(device.name, problem))

    def check_setting(self, prop, values):
        c = self.config
        labels = {e[0]: e[1] for e in prop.elements}
        for name, value in values.items():
            extra = next(e[3] for e in prop.elements if e[0] == name)
            if "min" in extra and not extra["min"] <= value <= extra["max"]:
                return ("Error: Invalid range for %s (%s). Valid range is from %g to %g. Requested value is %g"
                        % (labels[name], name, extra["min"], extra["max"], value))
        if prop.name == "CCD_FRAME":
            merged = {e[0]: values.get(e[0], e[2]) for e in prop.elements}
            if merged["X"] + merged["WIDTH"] > c.width or merged["Y"] + merged["HEIGHT"] > c.height:
                return "Error: the frame reaches beyond the sensor"
            if c.frame_step > 1 and (merged["WIDTH"] % c.frame_step or merged["HEIGHT"] % c.frame_step):
                return "Error: frame width and height must be multiples of %d" % c.frame_step
        return None

    # --- exposures

    def start_exposure(self, device, seconds):
        c = self.config
        if c.stale_blob == "request":
            # Another client's frame, of the same window, reaches every client
            # that takes this camera's BLOBs just before the request is handled.
            self.send_frame(device, seconds, stale=True)
        device.generation += 1
        generation = device.generation
        exposure = device.prop("CCD_EXPOSURE")
        exposure.set("CCD_EXPOSURE_VALUE", seconds)
        exposure.state = "Busy"
        self.broadcast(device, exposure.update(device.name))
        threading.Thread(target=self.expose, args=(device, generation, seconds), daemon=True).start()

    def expose(self, device, generation, seconds):
        c = self.config
        wait = seconds * c.time_scale
        if c.die or c.drop or c.disconnect:
            time.sleep(wait / 2)
            with self.lock:
                if device.generation != generation:
                    return
                self.record({"event": "die" if c.die else "drop" if c.drop else "disconnect"})
                if c.die:
                    if self.record_file is not None:
                        self.record_file.flush()
                    os._exit(1)
                if c.drop:
                    self.drop_all()
                else:
                    self.new_switch(device, device.prop("CONNECTION"), {"DISCONNECT": "On"})
            return
        time.sleep(wait)
        if c.never:
            return
        time.sleep(c.delay)
        with self.lock:
            if device.generation != generation or not device.connected:
                return
            self.send_frame(device, seconds)
            exposure = device.prop("CCD_EXPOSURE")
            exposure.set("CCD_EXPOSURE_VALUE", 0)
            exposure.state = "Ok"
            self.broadcast(device, exposure.update(device.name))
        if c.stale_blob == "idle":
            time.sleep(0.1)
            with self.lock:
                if device.generation == generation and device.connected:
                    self.send_frame(device, seconds, stale=True)

    def send_frame(self, device, seconds, stale=False):
        c = self.config
        frame = device.prop("CCD_FRAME")
        binning = device.prop("CCD_BINNING")
        x, y, width, height = (int(frame.value(n)) for n in ("X", "Y", "WIDTH", "HEIGHT"))
        x_bin, y_bin = int(binning.value("HOR_BIN")), int(binning.value("VER_BIN"))
        frame_type = device.prop("CCD_FRAME_TYPE").on()[0]
        if stale:
            seconds += 0.007          # another exposure: other pixels, and its own time in the header
        exposure_ms = round(seconds * 1000)
        values = pixel_values(x, y, width, height, x_bin, y_bin, exposure_ms, frame_type, c.bits)
        label = c.format_label
        native = device.prop("CCD_TRANSFER_FORMAT").on() == ["FORMAT_NATIVE"]
        if native:
            data = values.astype("<u2" if c.bits == 16 else "u1").tobytes()
            label = ".stream"
        else:
            data = fits_image(values, c.bits, c.row_order, seconds,
                              x_bin, y_bin, frame_type)
        if c.truncate_blob and not stale:
            data = data[:max(0, len(data) - c.truncate_blob)]
        size = len(data)
        if device.prop("CCD_COMPRESSION").on() == ["INDI_ENABLED"]:
            data = zlib.compress(data)
            label += ".z"
        self.record({"event": "stale frame" if stale else "frame", "device": device.name,
                     "window": [x, y, width, height], "binning": [x_bin, y_bin], "exposure_ms": exposure_ms,
                     "frame_type": frame_type, "format": label, "bytes": len(data)})
        encoded = base64.b64encode(data).decode("ascii")
        text = ('<setBLOBVector device=%s name="CCD1" state="Ok" timeout="60" timestamp="%s">\n'
                '    <oneBLOB name="CCD1" size="%d" format=%s len="%d">\n%s\n    </oneBLOB>\n'
                '</setBLOBVector>\n' % (quoteattr(device.name), timestamp(), size, quoteattr(label),
                                        len(data), encoded))
        self.broadcast(device, text, blob="CCD1")


def parser():
    p = argparse.ArgumentParser(description="A fake INDI server with one small camera, for the tests.")
    p.add_argument("--port", type=int, default=0, help="TCP port on 127.0.0.1 (0: a free one)")
    p.add_argument("--ready", help="write the port to this file once listening")
    p.add_argument("--record", help="append what clients send to this file, one JSON object a line")
    p.add_argument("--device", action="append", help="a camera's name (repeatable; default 'Fake CCD')")
    p.add_argument("--no-camera", action="store_true", help="no camera at all (only the --mount devices)")
    p.add_argument("--mount", action="append", default=[], help="a device that is no camera, listed first")
    p.add_argument("--width", type=int, default=320)
    p.add_argument("--height", type=int, default=240)
    p.add_argument("--pixel-size", type=float, default=7.4, help="micrometres (CCD_PIXEL_SIZE_X)")
    p.add_argument("--pixel-height", type=float, default=None, help="CCD_PIXEL_SIZE_Y when it differs")
    p.add_argument("--bits", type=int, choices=(8, 16), default=16)
    p.add_argument("--row-order", choices=("TOP-DOWN", "BOTTOM-UP"), default="TOP-DOWN")
    p.add_argument("--frame-type", choices=("light", "bias", "dark", "flat"), default="light",
                   help="frame type at start (it persists between clients)")
    p.add_argument("--info-in-steps", action="store_true",
                   help="CCD_INFO defined empty at connection, then filled in three updates 0.2 s apart")
    p.add_argument("--compression", choices=("on", "off"), default="off", help="CCD_COMPRESSION at start")
    p.add_argument("--transfer", choices=("fits", "native"), default="fits", help="CCD_TRANSFER_FORMAT at start")
    p.add_argument("--exposure-min", type=float, default=0.01)
    p.add_argument("--exposure-max", type=float, default=3600)
    p.add_argument("--max-binning", type=int, default=4)
    p.add_argument("--frame-step", type=int, default=1, help="window sizes must be multiples of this")
    p.add_argument("--refuse", type=lambda text: [n for n in text.split(",") if n], default=[],
                   help="refuse every new value of these properties (comma-separated; empty: none)")
    p.add_argument("--time-scale", type=float, default=1.0, help="exposures last this many times their time")
    p.add_argument("--delay", type=float, default=0.0, help="the frame comes this many seconds late")
    flag = argparse.BooleanOptionalAction
    p.add_argument("--never", action=flag, default=False, help="no frame ever comes (the exposure stays Busy)")
    p.add_argument("--drop", action=flag, default=False, help="close every connection halfway through an exposure")
    p.add_argument("--die", action=flag, default=False, help="exit halfway through an exposure")
    p.add_argument("--disconnect", action=flag, default=False,
                   help="disconnect the camera halfway through an exposure (as its driver does when it is lost)")
    p.add_argument("--stale-blob", choices=("no", "request", "idle"), default="no",
                   help="another client's frame of the same window: just before each exposure request is "
                        "handled (request), or after each frame, while no exposure is pending (idle)")
    p.add_argument("--truncate-blob", type=int, default=0, help="cut this many bytes off each frame")
    p.add_argument("--format-label", default=".fits", help="the BLOB's format attribute")
    return p


def control(server, options):
    """Standard input: the options of a line change the running server; the
    end of input (the test gone) ends it."""
    for line in sys.stdin:
        words = shlex.split(line)
        if not words:
            continue
        with server.lock:
            options.parse_args(words, namespace=server.config)
        server.record({"event": "control", "text": line.strip()})
    os._exit(0)


def main():
    options = parser()
    config = options.parse_args()
    server = FakeServer(config)
    threading.Thread(target=server.serve, daemon=True).start()
    if config.ready:
        with open(config.ready + ".tmp", "w") as f:
            f.write("%d\n" % server.port)
        os.rename(config.ready + ".tmp", config.ready)
    if stat.S_ISFIFO(os.fstat(0).st_mode):
        control(server, options)
    else:
        threading.Event().wait()


if __name__ == "__main__":
    main()
