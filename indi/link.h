// ccdindi's link to one INDI camera through libindi's client library: it
// connects to the server, chooses and connects the camera, sets up its
// BLOB, compression and transfer format, carries out exposures setting by
// setting, and holds the frame that answers an exposure. The library's own
// thread delivers what the server sends; the link keeps copies of the
// camera's properties, so that no other thread reads the library's.
//
// An exposure's frame is the first BLOB of the camera's CCD1 that arrives
// after the exposure was sent and that is a complete FITS image of the
// expected size; other BLOBs are logged and ignored. The server lost, the
// camera disconnected or removed, the camera's Alert on the exposure, an
// abort, and no frame by the deadline fail the exposure. A lost server or
// camera is connected again by the next query or exposure.
#pragma once

#include <chrono>
#include <string>

#include "indi/mapping.h"

namespace ccdindi {

using Clock = std::chrono::steady_clock;

struct LinkOptions {
  ServerAddress server;
  std::string device;        // empty: the first camera the server has
  double timeout = 60;       // seconds: a frame past its exposure time, an answer of the server
  std::string keep_frames;   // a directory that keeps every BLOB received; empty: none
  // Called, with no lock of the link held, when an exposure's frame came or
  // the exposure failed: waiting reads should ask again.
  void (*changed)() = nullptr;
  // Writes one line to the log (and, for a failure, to standard error).
  void (*log)(bool failure, const char* format, ...) = nullptr;
};

struct Link;

// Connects to the server and finds, connects and sets up the camera; null
// with the reason in *error (no server, no camera, no such device, the
// camera would not connect). *chosen gets the camera's name, *others the
// other cameras found when none was named.
Link* link_open(const LinkOptions& options, std::string* error, std::string* chosen, std::string* others);
void link_close(Link* link);
// From now on, waits for the server's answers give up at once (and the
// operation waiting fails with EIO): the program is stopping.
void link_stop(Link& link);

// The camera's description, reconnecting first if need be: 0, or EIO when
// the server or the camera cannot be reached.
int link_describe(Link& link, CcdInfo* info);

// Aborts the exposure in progress, if any: the camera is told
// (CCD_ABORT_EXPOSURE) and the exposure fails.
void link_abort(Link& link, const char* reason);

// Sets the camera up for the exposure and starts it, reconnecting first if
// need be: 0 with the exposure's number in *id; EINVAL when the camera
// cannot do or refuses a setting (nothing is exposed); EIO when the server
// or the camera cannot be reached or does not answer in time. Whatever
// exposure was in progress is aborted first.
int link_expose(Link& link, const ExposureSettings& settings, const FrameShape& shape, unsigned* id);

enum class FrameState { Waiting, Ready, Failed };
// The state of exposure id: Ready moves its frame into *frame (once);
// Waiting sets *deadline, the time it fails if nothing comes. Past the
// deadline the exposure fails (and is aborted on the camera).
FrameState link_frame(Link& link, unsigned id, Frame* frame, Clock::time_point* deadline);

}  // namespace ccdindi
