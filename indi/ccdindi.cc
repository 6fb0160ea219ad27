// ccdindi: a camera of an INDI server served as the camera device. The
// device server transport (devserver/) carries the messages; each open of
// ccda is a session that turns them into INDI settings and exposures
// (indi/link.h) and serves the frame INDI delivers row by row
// (indi/mapping.h).
//
// A session's pieces: the query reply (from the camera's CCD_INFO), the
// image header once the exposure's frame has come (the read waits for it, at
// most the exposure time plus --timeout), then one row per read from the
// frame held in memory. A query or an exposure abandons whatever was still
// to be read, and aborts an exposure in progress, as does closing the file
// during one. A read after a failed query or exposure (refused, server gone,
// camera disconnected, no frame in time) fails with EIO.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "devserver/devserver.h"
#include "indi/link.h"
#include "indi/mapping.h"

namespace {

const char USAGE[] =
    "Usage: ccdindi [OPTION]... MOUNTDIR\n"
    "Serve a camera of an INDI server as MOUNTDIR/ccda (a FUSE file system) until\n"
    "SIGINT or SIGTERM. Prints the device path on standard output once mounted.\n"
    "\n"
    "  --server=HOST[:PORT]   the INDI server (default localhost:7624)\n"
    "  --device=NAME          the camera (default: the first camera the server has)\n"
    "  --timeout=SECONDS      how long past the exposure time a frame may take to\n"
    "                         arrive, and the server to answer (default 60)\n"
    "  --model=TEXT           camera model text, at most 32 bytes (default: the\n"
    "                         camera's name, its first 32 bytes)\n"
    "  --keep-frames=DIR      keep every BLOB received in DIR: exposure-N.fits for\n"
    "                         the frame of the Nth exposure, unused-M.blob for others\n"
    "  --ready=FILE           write the device path to FILE once the mount is live\n"
    "  --log=FILE             log every message received (one line per write, its\n"
    "                         bytes in hexadecimal) and what the camera did (FILE\n"
    "                         is replaced)\n"
    "  --allow-other          let other users open the device\n"
    "  --help                 show this help and exit\n"
    "  --version              show the version and exit\n";

// Prints the message on standard error between the program's prefix and a hint to use --help, then
// exits with status 2; main's own failures exit with 1, so callers can tell a bad command line
// apart.
[[noreturn, gnu::format(printf, 1, 2)]] void usage_failure(const char* format, ...) {
  std::fprintf(stderr, "ccdindi: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry 'ccdindi --help' for more information.\n");
  std::exit(2);
}

// model_given is kept apart from model so that a --model given empty still wins over the camera's
// name in main.
struct Settings {
  ccdindi::LinkOptions link;
  std::string model;
  bool model_given = false;
  devserver::Options server;
};

// Exits on --help, --version or any error, so it returns only with every value checked and exactly
// one mount point.
Settings parse_command_line(int argc, char** argv) {
  // The option codes start at 256 so none can equal a character getopt_long returns, such as ':'
  // or '?'.
  enum : int { SERVER = 256, DEVICE, TIMEOUT, MODEL, KEEP_FRAMES, READY, LOG, ALLOW_OTHER, HELP, VERSION };
  static const option options[] = {
      {"server", required_argument, nullptr, SERVER},
      {"device", required_argument, nullptr, DEVICE},
      {"timeout", required_argument, nullptr, TIMEOUT},
      {"model", required_argument, nullptr, MODEL},
      {"keep-frames", required_argument, nullptr, KEEP_FRAMES},
      {"ready", required_argument, nullptr, READY},
      {"log", required_argument, nullptr, LOG},
      {"allow-other", no_argument, nullptr, ALLOW_OTHER},
      {"help", no_argument, nullptr, HELP},
      {"version", no_argument, nullptr, VERSION},
      {nullptr, 0, nullptr, 0},
  };
  Settings s;
  s.server.program = "ccdindi";
  s.link.server.host = "localhost";
  // With opterr at 0, getopt_long prints nothing itself, so every error message comes from
  // usage_failure.
  opterr = 0;
  for (;;) {
    int index = 0;
    // The leading ':' makes a missing value come back as ':' rather than '?', which is how the
    // "needs a value" case is told apart from an unknown option.
    const int c = getopt_long(argc, argv, ":", options, &index);
    if (c == -1) break;
    const char* value = optarg;
    switch (c) {
      case SERVER: {
        std::string error;
        if (!ccdindi::parse_server(value, &s.link.server, &error)) {
          usage_failure("invalid value for --server: '%s' (%s)", value, error.c_str());
        }
        break;
      }
      case DEVICE:
        if (*value == '\0') usage_failure("--device needs a name");
        s.link.device = value;
        break;
      case TIMEOUT: {
        // errno is cleared first so that an out-of-range number (ERANGE) can be seen after strtod.
        errno = 0;
        char* end = nullptr;
        const double seconds = std::strtod(value, &end);
        // Examples: "abc" leaves end at value; "5s" leaves *end at 's'; "nan" fails because every
        // comparison with NaN is false; "0" and "90000" are out of range; "0.5" and "86400" pass.
        if (end == value || *end != '\0' || errno != 0 || !(seconds > 0 && seconds <= 86400)) {
          usage_failure("invalid value for --timeout: '%s' (seconds, more than 0 and at most 86400)", value);
        }
        s.link.timeout = seconds;
        break;
      }
      case MODEL:
        // The limit is in bytes, not characters, matching the 32 bytes main takes from the
        // camera's name.
        if (std::strlen(value) > 32) usage_failure("--model text is longer than 32 bytes: '%s'", value);
        s.model = value;
        s.model_given = true;
        break;
      case KEEP_FRAMES: s.link.keep_frames = value; break;
      case READY: s.server.ready_file = value; break;
      case LOG: s.server.log_file = value; break;
      case ALLOW_OTHER: s.server.allow_other = true; break;
      case HELP:
        std::fputs(USAGE, stdout);
        std::exit(0);
      case VERSION:
        std::printf("ccdindi %s\n", CCDSHOT_VERSION);
        std::exit(0);
      case ':':
        // The option is quoted from argv[optind - 1], the word getopt_long last stepped past.
        usage_failure("option '%s' needs a value", argv[optind - 1]);
      default:
        usage_failure("unknown option '%s'", argv[optind - 1]);
    }
  }
  // For "ccdindi /mnt", optind is 1 and argc is 2, so it is accepted; with no operand optind
  // equals argc; with two operands optind + 1 is less than argc.
  if (optind + 1 != argc) usage_failure(optind == argc ? "no mount point given" : "more than one mount point given");
  s.server.mountpoint = argv[optind];
  return s;
}

// One line to the log; a failure goes to standard error too.
void report(bool failure, const char* format, ...) {
  // Text longer than 1023 bytes is cut by vsnprintf. It is formatted once, so the log and standard
  // error carry the same words.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The text goes through "%s" so that a '%' inside it is not read as a format directive.
  devserver::log_line("%s", text);
  if (failure) std::fprintf(stderr, "ccdindi: %s\n", text);
}

// --- The camera side of the transport ---

struct Camera {
  // A single link is shared by every session. flags_named lets each unsupported flag be reported
  // once per run, however many exposures use it.
  ccdindi::Link* link = nullptr;
  std::string model;
  std::set<std::string> flags_named;  // flag bits named in the log so far
};

// What the session's next read yields: None gives 0 bytes, Reply the query reply once, Image a
// wait for the frame and then the header, Rows one row per read, and Failed a single EIO before
// falling back to None.
enum class Pending { None, Reply, Image, Rows, Failed };

struct Session {
  Camera* camera = nullptr;
  Pending pending = Pending::None;
  std::array<uint8_t, MSG_QUERY_REPLY_SIZE> reply{};
  // This id tells link_frame which exposure's frame the session is waiting for.
  unsigned exposure = 0;  // while Image
  ccdindi::Frame frame;   // while Rows
  uint32_t next_row = 0;
};

// Opens are never refused, so *error is left untouched. The session belongs to the transport until
// release_session deletes it.
void* open_session(void* context, int*) {
  auto* session = new Session;
  session->camera = static_cast<Camera*>(context);
  return session;
}

void release_session(void* opaque) {
  auto* session = static_cast<Session*>(opaque);
  // Only Pending::Image has an exposure in progress. In Rows the frame is already in memory and
  // there is nothing to abort.
  if (session->pending == Pending::Image) ccdindi::link_abort(*session->camera->link, "the camera file was closed");
  delete session;
}

// The abort and the frame reset come first, so a query drops whatever the session had pending. The
// write always reports the whole message as taken; a failed describe shows up only at the next
// read, as EIO.
long query(Session& s, std::size_t size) {
  ccdindi::link_abort(*s.camera->link, "a query came");
  ccdindi::CcdInfo info;
  s.frame = ccdindi::Frame{};
  if (ccdindi::link_describe(*s.camera->link, &info) != 0) {
    s.pending = Pending::Failed;
    return static_cast<long>(size);
  }
  s.reply = ccdindi::query_reply(info, s.camera->model);
  s.pending = Pending::Reply;
  return static_cast<long>(size);
}

long expose(Session& s, std::span<const uint8_t> bytes) {
  const ExposeMessage message = decode_expose(bytes.first<MSG_EXPOSE_SIZE>());
  // Zero binning is refused before any state changes, so a pending reply, exposure or frame
  // survives the bad message.
  if (message.x_bin == 0 || message.y_bin == 0) return -EINVAL;
  Camera& camera = *s.camera;
  const ccdindi::ExposureSettings settings = ccdindi::exposure_settings(message);
  for (const std::string& name : ccdindi::flag_names(settings.other_flags)) {
    // insert(...).second is true only the first time a name is seen, so each name is logged once.
    if (camera.flags_named.insert(name).second) {
      report(false, "exposure flag %s has no INDI counterpart: accepted and ignored", name.c_str());
    }
  }
  s.frame = ccdindi::Frame{};
  // Failed is set before the link calls, so every early return below leaves the next read failing
  // with EIO. Only a successful link_expose moves the session to Image.
  s.pending = Pending::Failed;
  ccdindi::CcdInfo info;
  if (ccdindi::link_describe(*camera.link, &info) != 0) {
    ccdindi::link_abort(*camera.link, "a new exposure was asked for");
    return -EIO;
  }
  const uint16_t bits = ccdindi::served_bits(info.bits_per_pixel);
  if (bits > 16) {
    ccdindi::link_abort(*camera.link, "a new exposure was asked for");
    report(true, "exposure refused: pixels of %u bits are not served", bits);
    return -EINVAL;
  }
  const ccdindi::FrameShape shape{settings.columns, settings.rows};
  unsigned id = 0;
  const int error = ccdindi::link_expose(*camera.link, settings, shape, &id);
  // link_expose returns a positive error number; the transport expects it negated.
  if (error != 0) return -error;
  s.exposure = id;
  s.pending = Pending::Image;
  return static_cast<long>(bytes.size());
}

// Messages of type 0301 and 0401 are taken whole with no effect. Any type not listed fails the
// write with EINVAL.
long write_session(void* opaque, std::span<const uint8_t> bytes) {
  Session& s = *static_cast<Session*>(opaque);
  switch (ccdindi::message_type(bytes)) {
    case MSG_QUERY: return query(s, bytes.size());
    case MSG_EXPOSE: return expose(s, bytes);
    case MSG_TYPE_0301:
    case MSG_TYPE_0401: return static_cast<long>(bytes.size());
    default: return -EINVAL;
  }
}

// Copies at most the read's size. The caller moves on to the next piece regardless, so the bytes
// beyond the buffer are not kept.
std::size_t give(std::span<uint8_t> buffer, const uint8_t* piece, std::size_t size) {
  const std::size_t n = std::min(size, buffer.size());
  std::memcpy(buffer.data(), piece, n);
  return n;
}

devserver::ReadResult read_session(void* opaque, std::span<uint8_t> buffer) {
  Session& s = *static_cast<Session*>(opaque);
  switch (s.pending) {
    case Pending::None: return devserver::read_data(0);
    // A failure is reported to one read only; reads after it see nothing pending.
    case Pending::Failed: s.pending = Pending::None; return devserver::read_failed(EIO);
    case Pending::Reply: s.pending = Pending::None; return devserver::read_data(give(buffer, s.reply.data(), s.reply.size()));
    case Pending::Image: {
      ccdindi::Clock::time_point deadline;
      // On Waiting, the transport asks again at the deadline, or sooner once the link calls
      // devserver::wake (set in main).
      switch (ccdindi::link_frame(*s.camera->link, s.exposure, &s.frame, &deadline)) {
        case ccdindi::FrameState::Waiting: return devserver::read_wait(deadline);
        case ccdindi::FrameState::Failed: s.pending = Pending::None; return devserver::read_failed(EIO);
        case ccdindi::FrameState::Ready: break;
      }
      // The header's length counts the header itself. For example, a frame of 12 sample bytes
      // gives 12 + MSG_HEADER_SIZE.
      const auto length = static_cast<uint32_t>(s.frame.samples.size() + MSG_HEADER_SIZE);
      const auto header = encode_image_header(length);
      s.next_row = 0;
      // A frame with no rows ends with its header.
      s.pending = s.frame.rows == 0 ? Pending::None : Pending::Rows;
      return devserver::read_data(give(buffer, header.data(), header.size()));
    }
    case Pending::Rows: {
      const std::size_t row_bytes = s.frame.row_bytes();
      // Row n starts at row_bytes * n. For example, with 200-byte rows, row 2 starts at byte 400.
      const std::size_t n = give(buffer, s.frame.samples.data() + row_bytes * s.next_row, row_bytes);
      // After the last row the frame is released, freeing its memory before the next message.
      if (++s.next_row == s.frame.rows) {
        s.pending = Pending::None;
        s.frame = ccdindi::Frame{};
      }
      return devserver::read_data(n);
    }
  }
  // Reached only for a value outside the enumeration.
  return devserver::read_data(0);
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings = parse_command_line(argc, argv);
  // The folder for --keep-frames, checked before anything is started.
  const std::string& keep = settings.link.keep_frames;
  // The folder is checked before anything is started, so a bad --keep-frames exits with 1 having
  // mounted and connected nothing.
  if (!keep.empty()) {
    struct stat folder {};
    int error = 0;
    if (stat(keep.c_str(), &folder) != 0) {
      error = errno;
    } else if (!S_ISDIR(folder.st_mode)) {
      error = ENOTDIR;
    } else if (access(keep.c_str(), W_OK) != 0) {
      error = errno;
    }
    if (error != 0) {
      std::fprintf(stderr, "ccdindi: cannot keep frames in %s: %s\n", keep.c_str(), std::strerror(error));
      return 1;
    }
  }
  // start() has to come before link_open: it blocks the stop signals in this thread, so the
  // threads the link starts afterwards never take them.
  if (!devserver::start(settings.server)) return 1;

  settings.link.changed = devserver::wake;
  settings.link.log = report;
  std::string error, chosen, others;
  Camera camera;
  camera.link = ccdindi::link_open(settings.link, &error, &chosen, &others);
  if (camera.link == nullptr) {
    report(true, "%s", error.c_str());
    return 1;
  }
  // Finding several cameras goes to standard error as a warning only; serving goes on with the
  // chosen one.
  if (!others.empty()) {
    report(true, "several cameras found; serving %s (the others: %s; choose one with --device=NAME)",
           chosen.c_str(), others.c_str());
  }
  report(false, "serving the camera %s of the INDI server at %s:%d", chosen.c_str(),
         settings.link.server.host.c_str(), settings.link.server.port);
  // Cut to 32 bytes, the same limit parse_command_line puts on --model.
  camera.model = settings.model_given ? settings.model : chosen.substr(0, 32);

  // The stop function is a captureless lambda, so it converts to the plain function pointer that
  // CameraSide holds. link_stop lets a link call that is waiting give up, so serve can finish
  // after a signal.
  const int status = devserver::serve(
      {.context = &camera,
       .open = open_session,
       .release = release_session,
       .write = write_session,
       .read = read_session,
       .stop = [](void* context) { ccdindi::link_stop(*static_cast<Camera*>(context)->link); }});
  // The link is closed only once serve has returned, and serve's status (0 after a stop, 1 when it
  // could not mount) becomes the exit status.
  ccdindi::link_close(camera.link);
  return status;
}
