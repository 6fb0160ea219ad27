// ccdsim: the simulated camera device. The camera model served through the
// device server transport (devserver/): a FUSE file system that holds one
// file, ccda, which speaks the camera's message protocol: every write() of
// the program reaches the camera model as one message, every read() gets one
// piece (reply, image header, row) of exactly the size the model gives it.
// Each open of ccda is a fresh camera session.
//
// Reads that cannot be answered at once (the exposure wait, a stalled
// device) wait in the transport until the model's ready_at(); a stalled
// device's reads wait until the file is closed or ccdsim stops.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devserver/devserver.h"
#include "sim/camera_model.h"

namespace {
// Kept as a macro rather than a constant so the path can be spliced into USAGE by string literal
// concatenation; the bright-star default below is a macro for the same reason.
#define CCDSIM_DEFAULT_CATALOG "/usr/share/astrometry/index-tycho2-09.littleendian.fits"
// Package named in the error that open_star_catalog prints when the default catalog file is
// absent.
constexpr const char* CATALOG_PACKAGE = "astrometry-data-tycho2-09-littleendian";
#define CCDSIM_DEFAULT_BRIGHT_STARS "/usr/share/xplanet/stars/BSC"
constexpr const char* BRIGHT_STARS_PACKAGE = "xplanet";

// Printed verbatim by --help; the two default paths are joined into it at compile time, so the
// help text always matches the defaults in Settings.
const char USAGE[] =
    "Usage: ccdsim [OPTION]... MOUNTPOINT\n"
    "Serve a simulated CCD camera as MOUNTPOINT/ccda (a FUSE file system) until\n"
    "SIGINT or SIGTERM. Prints the device path on standard output once mounted.\n"
    "\n"
    "Running:\n"
    "  --ready=FILE                 write the device path to FILE once the mount is live\n"
    "  --log=FILE                   log every message received: one line per write,\n"
    "                               its bytes in hexadecimal (FILE is replaced)\n"
    "  --time-scale=F               the image is ready F x the exposure time after the\n"
    "                               exposure starts (default 1; 0: at once)\n"
    "  --readout-rate=MIB_PER_S     read the sensor out at this many MiB per second,\n"
    "                               holding at most one finished row: a reader more\n"
    "                               than a row behind stretches the readout (default\n"
    "                               0: rows at once)\n"
    "  --allow-other                let other users open the device\n"
    "  --refuse-locks               refuse every flock() of the device (ENOLCK), as a\n"
    "                               device without lock support does; by default the\n"
    "                               kernel's local locks apply\n"
    "Sensor:\n"
    "  --width=N                    sensor width in pixels (default 1392)\n"
    "  --height=N                   sensor height in pixels (default 1040)\n"
    "  --bits-per-pixel=N           bits per pixel, 1 to 32 (default 16)\n"
    "  --default-depth=N            default exposure depth in bits (default 16)\n"
    "  --pixel-size=UM              pixel width and height in micrometres (default 6.45)\n"
    "  --pixel-height=UM            pixel height, when it differs from the width\n"
    "  --model=TEXT                 camera model text, at most 32 bytes (default CCDSIM)\n"
    "Image:\n"
    "  --pattern=sky|ramp           synthetic sky (default) or ramp: the value at sensor\n"
    "                               column x, row y is (x*37 + y*101 + exposure_ms) mod\n"
    "                               65536, binned pixels the sum clipped at 65535\n"
    "  --seed=N                     seed of the sky (default 1)\n"
    "  --bias=COUNTS                bias level (default 1000)\n"
    "  --read-noise=COUNTS          Gaussian read noise, rms (default 3)\n"
    "  --dark-current=RATE          dark current, counts per second per pixel (default 1)\n"
    "  --stars=N                    number of stars (default 50)\n"
    "  --star-peak=RATE             peak of the brightest star, counts per second\n"
    "                               (default 20000)\n"
    "  --star-sigma=PIXELS          Gaussian width of a star (default 1.2)\n"
    "  --hot-pixels=N               number of hot pixels (default 6)\n"
    "Real sky (catalog stars instead of the synthetic ones):\n"
    "  --pointing=RA,DEC            the sensor centre on the sky, degrees (J2000); turns\n"
    "                               the real sky on\n"
    "  --focal-length=MM            focal length in millimetres (default 400)\n"
    "  --rotation=DEG               angle of the sensor on the sky (default 0: the first\n"
    "                               row read is north, a row's first pixel is east)\n"
    "  --catalog=PATH               astrometry.net index file of the stars (default\n"
    "                               " CCDSIM_DEFAULT_CATALOG ")\n"
    "  --bright-stars=PATH          list of the bright stars the index lacks: Dec, RA in\n"
    "                               hours, magnitude a line (default\n"
    "                               " CCDSIM_DEFAULT_BRIGHT_STARS "; empty: none)\n"
    "  --seeing=ARCSEC              full width at half maximum of a star (default 3)\n"
    "  --zero-point=MAG             magnitude of a star that gives 1 count per second\n"
    "                               (default 13.5)\n"
    "Faults (rows count from 1; each applies to every query or exposure):\n"
    "  --fault-short-query-reply=N  the query reply is N bytes short\n"
    "  --fault-fail-query-read      the read of the query reply fails (EIO)\n"
    "  --fault-reply-type=TYPE      the query reply has this message type\n"
    "  --fault-image-type=TYPE      the image header has this message type\n"
    "  --fault-image-length=N       N is added to the image header's length\n"
    "  --fault-short-header=N       the image header is N bytes short\n"
    "  --fault-fail-header-read     the read of the image header fails (EIO)\n"
    "  --fault-truncate-row=K[,N]   row K is N bytes short (default 2)\n"
    "  --fault-fail-row=K           the read of row K fails (EIO)\n"
    "  --fault-stall-row=K          the device stops answering at row K\n"
    "  --help                       show this help and exit\n";

// Prints "ccdsim: ", the formatted message and a hint to stderr, then exits with status 2. The
// format attribute lets the compiler check each call's arguments. Being noreturn, calls inside
// switch cases need no break after them.
[[noreturn, gnu::format(printf, 1, 2)]] void usage_failure(const char* format, ...) {
  std::fprintf(stderr, "ccdsim: ");
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\nTry 'ccdsim --help' for more information.\n");
  std::exit(2);
}

// Base 0 lets strtoll accept decimal, 0x hexadecimal and leading-0 octal, so "0x10" gives 16 and
// "010" gives 8. Empty text, trailing characters, ERANGE overflow, or a value outside the
// inclusive [low, high] all end the program through usage_failure.
long long parse_integer(const char* option, const char* text, long long low, long long high) {
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 0);
  if (end == text || *end != '\0' || errno != 0 || value < low || value > high) {
    usage_failure("invalid value for --%s: '%s' (an integer from %lld to %lld)", option, text, low, high);
  }
  return value;
}

// Written as !(value >= low && value <= high) so that "nan" is rejected too, because every
// comparison with NaN is false. errno catches out-of-range text such as "1e999", which strtod
// reports with ERANGE.
double parse_real(const char* option, const char* text, double low, double high) {
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text, &end);
  if (end == text || *end != '\0' || errno != 0 || !(value >= low && value <= high)) {
    usage_failure("invalid value for --%s: '%s' (a number from %g to %g)", option, text, low, high);
  }
  return value;
}

// Turns micrometres into fixed point with 8 fraction bits, rounded to nearest: 6.45 gives 6.45*256
// = 1651.2, stored as 1651. The 255.99 ceiling keeps the result at most 65533, inside uint16_t.
uint16_t raw_pixel_size(const char* option, const char* text) {
  return static_cast<uint16_t>(std::lround(parse_real(option, text, 0.0, 255.99) * 256.0));
}

// Everything the command line decides. model is handed to every camera session; the rest
// configures the transport and the star catalog. Each *_given flag tells an explicit path apart
// from the default, because only a missing default file gets the install-package message or the
// warning.
struct Settings {
  ccdsim::ModelConfig model;
  std::string mountpoint;
  std::string ready_file;
  std::string log_file;
  bool allow_other = false;
  bool refuse_locks = false;
  bool pointing_given = false;
  std::string catalog = CCDSIM_DEFAULT_CATALOG;
  bool catalog_given = false;
  std::string bright_stars = CCDSIM_DEFAULT_BRIGHT_STARS;
  bool bright_stars_given = false;
};

// Fills Settings from argv, ending the program with status 2 on any bad option or value, and with
// status 0 after --help. Options may repeat; the last one wins, except that --pixel-height beats
// --pixel-size in either order.
Settings parse_command_line(int argc, char** argv) {
  enum : int {
    // Codes start at 256 so that no long option's code can equal a character getopt_long returns
    // itself, such as ':' or '?'.
    READY = 256, LOG, TIME_SCALE, ALLOW_OTHER, REFUSE_LOCKS, WIDTH, HEIGHT, BPP, DEPTH, PIXEL_SIZE, PIXEL_HEIGHT,
    MODEL, PATTERN, SEED, BIAS, READ_NOISE, DARK, STARS, STAR_PEAK, STAR_SIGMA, HOT, POINTING, FOCAL_LENGTH, ROTATION,
    CATALOG, BRIGHT_STARS, SEEING, ZERO_POINT, SHORT_REPLY, FAIL_QUERY, READOUT_RATE,
    REPLY_TYPE, IMAGE_TYPE, IMAGE_LENGTH, SHORT_HEADER, FAIL_HEADER, TRUNCATE_ROW, FAIL_ROW, STALL_ROW, HELP
  };
  // getopt_long needs the final all-null entry to find the end of the table.
  static const option options[] = {
      {"ready", required_argument, nullptr, READY},
      {"log", required_argument, nullptr, LOG},
      {"time-scale", required_argument, nullptr, TIME_SCALE},
      {"readout-rate", required_argument, nullptr, READOUT_RATE},
      {"allow-other", no_argument, nullptr, ALLOW_OTHER},
      {"refuse-locks", no_argument, nullptr, REFUSE_LOCKS},
      {"width", required_argument, nullptr, WIDTH},
      {"height", required_argument, nullptr, HEIGHT},
      {"bits-per-pixel", required_argument, nullptr, BPP},
      {"default-depth", required_argument, nullptr, DEPTH},
      {"pixel-size", required_argument, nullptr, PIXEL_SIZE},
      {"pixel-height", required_argument, nullptr, PIXEL_HEIGHT},
      {"model", required_argument, nullptr, MODEL},
      {"pattern", required_argument, nullptr, PATTERN},
      {"seed", required_argument, nullptr, SEED},
      {"bias", required_argument, nullptr, BIAS},
      {"read-noise", required_argument, nullptr, READ_NOISE},
      {"dark-current", required_argument, nullptr, DARK},
      {"stars", required_argument, nullptr, STARS},
      {"star-peak", required_argument, nullptr, STAR_PEAK},
      {"star-sigma", required_argument, nullptr, STAR_SIGMA},
      {"hot-pixels", required_argument, nullptr, HOT},
      {"pointing", required_argument, nullptr, POINTING},
      {"focal-length", required_argument, nullptr, FOCAL_LENGTH},
      {"rotation", required_argument, nullptr, ROTATION},
      {"catalog", required_argument, nullptr, CATALOG},
      {"bright-stars", required_argument, nullptr, BRIGHT_STARS},
      {"seeing", required_argument, nullptr, SEEING},
      {"zero-point", required_argument, nullptr, ZERO_POINT},
      {"fault-short-query-reply", required_argument, nullptr, SHORT_REPLY},
      {"fault-fail-query-read", no_argument, nullptr, FAIL_QUERY},
      {"fault-reply-type", required_argument, nullptr, REPLY_TYPE},
      {"fault-image-type", required_argument, nullptr, IMAGE_TYPE},
      {"fault-image-length", required_argument, nullptr, IMAGE_LENGTH},
      {"fault-short-header", required_argument, nullptr, SHORT_HEADER},
      {"fault-fail-header-read", no_argument, nullptr, FAIL_HEADER},
      {"fault-truncate-row", required_argument, nullptr, TRUNCATE_ROW},
      {"fault-fail-row", required_argument, nullptr, FAIL_ROW},
      {"fault-stall-row", required_argument, nullptr, STALL_ROW},
      {"help", no_argument, nullptr, HELP},
      {nullptr, 0, nullptr, 0},
  };
  Settings s;
  // Set here so an exposure takes its real time unless --time-scale changes it.
  s.model.time_scale = 1.0;
  ccdsim::SensorConfig& sensor = s.model.sensor;
  ccdsim::SkyConfig& sky = s.model.sky;
  ccdsim::Faults& faults = s.model.faults;
  // Lets --pixel-height win whatever its position: "--pixel-height=5 --pixel-size=6" keeps a
  // height of 5, while --pixel-size alone sets both dimensions.
  bool pixel_height_given = false;
  // With opterr at 0 and ":" leading the option string, getopt_long prints nothing itself and
  // returns ':' for a missing value and '?' for an unknown option. The default and ':' cases below
  // report both.
  opterr = 0;
  for (;;) {
    int index = 0;
    const int c = getopt_long(argc, argv, ":", options, &index);
    if (c == -1) break;
    // name is used only in the error messages of the recognised options, which all come from the
    // table entry that matched.
    const char* name = options[index].name;
    const char* value = optarg;
    switch (c) {
      case READY: s.ready_file = value; break;
      case LOG: s.log_file = value; break;
      case TIME_SCALE: s.model.time_scale = parse_real(name, value, 0.0, 1e6); break;
      // MiB per second become bytes per second: 2 gives 2 * 1048576 = 2097152. 0, the value kept
      // when the option is absent, reads rows out at once.
      case READOUT_RATE: s.model.readout_rate = parse_real(name, value, 0.0, 1e6) * 1048576.0; break;
      case ALLOW_OTHER: s.allow_other = true; break;
      case REFUSE_LOCKS: s.refuse_locks = true; break;
      case WIDTH: sensor.width = static_cast<uint16_t>(parse_integer(name, value, 1, 65535)); break;
      case HEIGHT: sensor.height = static_cast<uint16_t>(parse_integer(name, value, 1, 65535)); break;
      case BPP: sensor.bits_per_pixel = static_cast<uint16_t>(parse_integer(name, value, 1, 32)); break;
      case DEPTH: sensor.default_depth = static_cast<uint16_t>(parse_integer(name, value, 0, 65535)); break;
      case PIXEL_SIZE:
        sensor.pixel_width_raw = raw_pixel_size(name, value);
        if (!pixel_height_given) sensor.pixel_height_raw = sensor.pixel_width_raw;
        break;
      case PIXEL_HEIGHT:
        sensor.pixel_height_raw = raw_pixel_size(name, value);
        pixel_height_given = true;
        break;
      case MODEL:
        // The length is checked on the raw text before model_text converts it, so overlong text is
        // refused rather than cut.
        if (std::strlen(value) > 32) usage_failure("--model text is longer than 32 bytes: '%s'", value);
        sensor.model = ccdsim::model_text(value);
        break;
      case PATTERN:
        if (std::strcmp(value, "sky") == 0) {
          s.model.pattern = ccdsim::Pattern::Sky;
        } else if (std::strcmp(value, "ramp") == 0) {
          s.model.pattern = ccdsim::Pattern::Ramp;
        } else {
          usage_failure("invalid value for --pattern: '%s' (sky or ramp)", value);
        }
        break;
      // Parsed by hand because the range is the whole of unsigned long long, which parse_integer
      // cannot express. strtoull quietly negates "-1" into a huge value, so a leading '-' is
      // refused explicitly.
      case SEED: {
        errno = 0;
        char* end = nullptr;
        s.model.seed = std::strtoull(value, &end, 0);
        if (end == value || *end != '\0' || errno != 0 || value[0] == '-') {
          usage_failure("invalid value for --seed: '%s' (an unsigned integer)", value);
        }
        break;
      }
      case BIAS: sky.bias = parse_real(name, value, 0.0, 65535.0); break;
      case READ_NOISE: sky.read_noise = parse_real(name, value, 0.0, 10000.0); break;
      case DARK: sky.dark_current = parse_real(name, value, 0.0, 1e7); break;
      case STARS: sky.star_count = static_cast<unsigned>(parse_integer(name, value, 0, 100000)); break;
      case STAR_PEAK: sky.star_peak = parse_real(name, value, 0.0, 1e9); break;
      case STAR_SIGMA: sky.star_sigma = parse_real(name, value, 0.1, 100.0); break;
      case HOT: sky.hot_pixels = static_cast<unsigned>(parse_integer(name, value, 0, 10000)); break;
      // Splits at the first comma: "83.8,-5.4" gives RA 83.8 and Dec -5.4. The RA part is copied
      // into its own string so parse_real sees it without the rest. Any second comma stays in the
      // Dec text and fails the trailing-character check. This option is what turns on the catalog
      // stars in main.
      case POINTING: {
        const char* comma = std::strchr(value, ',');
        if (comma == nullptr) usage_failure("invalid value for --pointing: '%s' (RA,DEC in degrees)", value);
        const std::string ra(value, comma);
        s.model.real_sky.pointing.ra = parse_real(name, ra.c_str(), 0.0, 360.0);
        s.model.real_sky.pointing.dec = parse_real(name, comma + 1, -90.0, 90.0);
        s.pointing_given = true;
        break;
      }
      case FOCAL_LENGTH: s.model.real_sky.pointing.focal_length = parse_real(name, value, 1.0, 1e6); break;
      case ROTATION: s.model.real_sky.pointing.rotation = parse_real(name, value, -360.0, 360.0); break;
      case CATALOG:
        s.catalog = value;
        s.catalog_given = true;
        break;
      case BRIGHT_STARS:
        s.bright_stars = value;
        s.bright_stars_given = true;
        break;
      case SEEING: s.model.real_sky.seeing = parse_real(name, value, 0.01, 3600.0); break;
      case ZERO_POINT: s.model.real_sky.zero_point = parse_real(name, value, -30.0, 60.0); break;
      case SHORT_REPLY: faults.short_query_reply = static_cast<int>(parse_integer(name, value, 0, 92)); break;
      case FAIL_QUERY: faults.fail_query_read = true; break;
      case REPLY_TYPE: faults.reply_type = static_cast<int>(parse_integer(name, value, 1, 65535)); break;
      case IMAGE_TYPE: faults.image_type = static_cast<int>(parse_integer(name, value, 1, 65535)); break;
      case IMAGE_LENGTH:
        faults.image_length_offset = static_cast<int>(parse_integer(name, value, INT_MIN, INT_MAX));
        break;
      case SHORT_HEADER: faults.short_header = static_cast<int>(parse_integer(name, value, 0, 8)); break;
      case FAIL_HEADER: faults.fail_header_read = true; break;
      // "5,3" truncates row 5 by 3 bytes. The count after the comma is parsed first, then the text
      // is cut at the comma so the row parse sees only "5". Without a comma, truncate_by keeps the
      // value Faults already holds.
      case TRUNCATE_ROW: {
        std::string text = value;
        const auto comma = text.find(',');
        if (comma != std::string::npos) {
          faults.truncate_by = static_cast<int>(parse_integer(name, text.c_str() + comma + 1, 0, INT_MAX));
          text.resize(comma);
        }
        faults.truncate_row = static_cast<int>(parse_integer(name, text.c_str(), 1, 65535));
        break;
      }
      case FAIL_ROW: faults.fail_row = static_cast<int>(parse_integer(name, value, 1, 65535)); break;
      case STALL_ROW: faults.stall_row = static_cast<int>(parse_integer(name, value, 1, 65535)); break;
      case HELP:
        std::fputs(USAGE, stdout);
        std::exit(0);
      // argv[optind - 1] is the argument getopt_long just consumed, so the message quotes the
      // option as the user typed it.
      case ':':
        usage_failure("option '%s' needs a value", argv[optind - 1]);
      default:
        usage_failure("unknown option '%s'", argv[optind - 1]);
    }
  }
  // Exactly one operand must remain. GNU getopt_long moves operands behind the options, so the
  // mount point may be written before, between or after them.
  if (optind + 1 != argc) usage_failure(optind == argc ? "no mount point given" : "more than one mount point given");
  s.mountpoint = argv[optind];
  return s;
}

// Opens the star catalog of the real sky with the bright stars it lacks, or
// ends the program saying why. Without the default bright-star list the sky
// holds the catalog's stars alone, and a warning says so.
void open_star_catalog(Settings& s) {
  // An explicit --catalog path skips this check; any failure to open it is then reported through
  // open_catalog's error text below.
  if (!s.catalog_given && access(s.catalog.c_str(), F_OK) != 0) {
    std::fprintf(stderr,
                 "ccdsim: no star catalog for --pointing: %s is absent (install the package %s, or give "
                 "--catalog=PATH)\n",
                 s.catalog.c_str(), CATALOG_PACKAGE);
    std::exit(1);
  }
  std::string error;
  std::vector<ccdsim::ListedStar> bright;
  // A missing default list is only a warning, and bright stays empty. An explicitly given path
  // that cannot be read is fatal, and --bright-stars= with an empty value means no list at all.
  if (!s.bright_stars_given && access(s.bright_stars.c_str(), F_OK) != 0) {
    std::fprintf(stderr,
                 "ccdsim: warning: %s is absent (install the package %s, or give --bright-stars=PATH): the sky "
                 "lacks the bright stars the star catalog leaves out, such as Alcyone in the Pleiades\n",
                 s.bright_stars.c_str(), BRIGHT_STARS_PACKAGE);
  } else if (!s.bright_stars.empty() && !ccdsim::read_bright_stars(s.bright_stars, &bright, &error)) {
    std::fprintf(stderr, "ccdsim: %s\n", error.c_str());
    std::exit(1);
  }
  // The bright stars are passed in at open time, so they become part of the catalog stored in the
  // model config and shared by every session.
  s.model.real_sky.catalog = ccdsim::open_catalog(s.catalog, &error, bright);
  if (!s.model.real_sky.catalog) {
    std::fprintf(stderr, "ccdsim: %s\n", error.c_str());
    std::exit(1);
  }
}

// --- The camera side of the transport: one camera model per open ---

void* open_model(void* context, int*) {
  // Called on each open of ccda: builds a new camera from the ModelConfig given as the transport
  // context. The pointer returned is the session passed to write_model and read_model until
  // release_model deletes it.
  return new ccdsim::CameraModel(*static_cast<const ccdsim::ModelConfig*>(context));
}

// Ends the session that open_model created for this open.
void release_model(void* session) { delete static_cast<ccdsim::CameraModel*>(session); }

// Hands the bytes of one write() to the model as a single message and returns the model's result
// to the transport unchanged.
long write_model(void* session, std::span<const uint8_t> bytes) {
  return static_cast<ccdsim::CameraModel*>(session)->write(bytes);
}

// The order of these checks matters. A stalled model waits with no deadline, so the read hangs
// until close or shutdown. A model whose data is not due yet, such as during an exposure, waits
// until ready_at(). Only after both does model.read produce bytes.
devserver::ReadResult read_model(void* session, std::span<uint8_t> buffer) {
  ccdsim::CameraModel& model = *static_cast<ccdsim::CameraModel*>(session);
  if (model.stalled()) return devserver::read_wait();
  const devserver::Clock::time_point ready = model.ready_at();
  if (ready > devserver::Clock::now()) return devserver::read_wait(ready);
  // The model may still report a stall here, for example on reaching the --fault-stall-row row, so
  // the result is mapped rather than assumed to be data.
  const ccdsim::ReadResult result = model.read(buffer);
  switch (result.kind) {
    case ccdsim::ReadKind::Stalled: return devserver::read_wait();
    case ccdsim::ReadKind::Failed: return devserver::read_failed(EIO);
    case ccdsim::ReadKind::Data: break;
  }
  // count is the number of bytes the model placed at the start of buffer; the transport returns
  // exactly that many to the reader.
  return devserver::read_data(result.count);
}

}  // namespace

// Parses the options, loads the catalog only when --pointing turned on the real sky, mounts the
// file system, then serves until SIGINT or SIGTERM. The exit status comes from serve, or is 1 when
// the mount fails.
int main(int argc, char** argv) {
  Settings settings = parse_command_line(argc, argv);
  // Loaded before mounting, so a bad catalog ends the program before the device path is ever
  // announced.
  if (settings.pointing_given) open_star_catalog(settings);

  devserver::Options options;
  options.program = "ccdsim";
  options.mountpoint = settings.mountpoint;
  options.ready_file = settings.ready_file;
  options.log_file = settings.log_file;
  options.allow_other = settings.allow_other;
  options.refuse_locks = settings.refuse_locks;
  if (!devserver::start(options)) return 1;

  // settings lives in main's frame for the whole of serve, so the context pointer that open_model
  // reads for each session stays valid.
  return devserver::serve({.context = &settings.model,
                           .open = open_model,
                           .release = release_model,
                           .write = write_model,
                           .read = read_model});
}
