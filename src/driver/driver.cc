#include "driver/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "camera/camera.h"
#include "console/console.h"
#include "exposure/exposure.h"
#include "options/options.h"
#include "output/output.h"
#include "settings/settings.h"

namespace {

// The file type named by the character after the last full stop of the path
// (directories included); unspecified when there is none or it is unknown.
OutputType type_from_name(const char* path) {
  const char* dot = std::strrchr(path, '.');
  if (dot == nullptr) return OUTPUT_UNSPECIFIED;
  switch (std::toupper(static_cast<unsigned char>(dot[1]))) {
    case 'J':
      return OUTPUT_JPEG;
    case 'F':
      return OUTPUT_FITS;
    case 'T':
      return OUTPUT_TIFF;
    default:
      return OUTPUT_UNSPECIFIED;
  }
}

// One axis of the window: the size defaults to the whole sensor and is cut
// so that the window ends at the sensor's edge. The sum is taken in 64 bits
// so that a huge size with a nonzero origin cannot wrap around.
int32_t clip_window(int32_t size, int32_t origin, int32_t sensor) {
  if (size == 0) size = sensor;
  if (static_cast<int64_t>(origin) + size > sensor) size = sensor - origin;
  return size;
}

// Ends the run with a usage error when the output, looked at through the
// O_PATH descriptor handle, is another stream of the run (writing the image
// there would mix it with text or send it into the camera) or anything but a
// regular file, a pipe or /dev/null (a device or terminal would take the
// image as input, a socket cannot be opened); a TIFF file cannot go to a
// pipe, since libtiff must seek. /dev/null holds nothing to corrupt, so it
// may be any stream. Returns what fstat gave.
struct stat check_output(const char* path, int handle, const CameraInfo& camera) {
  struct stat output {};
  if (fstat(handle, &output) != 0) return output;
  const auto is_output = [&output](int fd) {
    struct stat stream {};
    return fstat(fd, &stream) == 0 && stream.st_dev == output.st_dev && stream.st_ino == output.st_ino;
  };
  // The camera's device under any node: the same device number.
  struct stat device {};
  if (is_output(camera.device_fd) || (S_ISCHR(output.st_mode) && fstat(camera.device_fd, &device) == 0 &&
                                      S_ISCHR(device.st_mode) && device.st_rdev == output.st_rdev)) {
    usage_error("Output file %s is also the %s!", path, "camera device");
  }
  if (is_null_device(output)) return output;
  if (is_output(fileno(stdout))) usage_error("Output file %s is also the %s!", path, "standard output");
  if (is_output(fileno(stderr))) usage_error("Output file %s is also the %s!", path, "standard error");
  if (is_output(progress_fd)) usage_error("Output file %s is also the %s!", path, "progress channel");
  if (S_ISCHR(output.st_mode)) {
    const char* kind = special_character_device(output.st_rdev);
    usage_error("Output file %s is %s!", path, kind != nullptr ? kind : "a character device");
  }
  if (S_ISBLK(output.st_mode)) usage_error("Output file %s is a block device!", path);
  if (S_ISSOCK(output.st_mode)) usage_error("Output file %s is a socket!", path);
  if (S_ISFIFO(output.st_mode) && (output_type == OUTPUT_TIFF || output_type == OUTPUT_UNSPECIFIED)) {
    usage_error("Output file %s is a pipe, which TIFF cannot be written to!", path);
  }
  return output;
}

// Opens the output for writing as fopen(path, "w") does (created when
// missing, emptied when a regular file), after check_output: nothing is
// opened for writing before it has been looked at, since opening some
// devices has effects of its own. An existing output is looked at through an
// O_PATH handle and the object behind the handle is opened; a missing one is
// created only as a new file (O_EXCL), following a symbolic link to a file
// yet to be made as open() would. Returns the stream, or nullptr with errno.
FILE* open_output(const char* path, const CameraInfo& camera) {
  // The links followed, as the kernel's own limit on a path.
  constexpr int MAX_LINKS = 40;
  char target[PATH_MAX];
  if (std::snprintf(target, sizeof target, "%s", path) >= static_cast<int>(sizeof target)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  for (int step = 0; step <= MAX_LINKS; ++step) {
    const int handle = open(target, O_PATH | O_CLOEXEC);
    if (handle >= 0) {
      const struct stat node = check_output(path, handle, camera);
      const int fd = open_through_handle(handle, node, O_WRONLY | O_TRUNC | O_NOCTTY);
      const int error = errno;
      close(handle);
      if (fd < 0) {
        errno = error;
        return nullptr;
      }
      FILE* stream = fdopen(fd, "w");
      if (stream == nullptr) close(fd);
      return stream;
    }
    if (errno != ENOENT) return nullptr;
    const int fd = open(target, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666);
    if (fd >= 0) {
      FILE* stream = fdopen(fd, "w");
      if (stream == nullptr) close(fd);
      return stream;
    }
    if (errno != EEXIST) return nullptr;
    // The name is taken after all: a symbolic link to a file yet to be made
    // (its target is created, relative to the link's directory), or a file
    // made meanwhile (looked at again).
    char link[PATH_MAX];
    const ssize_t length = readlink(target, link, sizeof link - 1);
    if (length < 0) continue;
    link[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    const int directory = link[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - target) + 1;
    if (directory + length >= static_cast<ssize_t>(sizeof target)) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    std::memcpy(target + directory, link, static_cast<std::size_t>(length) + 1);
  }
  errno = ELOOP;
  return nullptr;
}

}  // namespace

int run_snapshot(int argc, char** argv) {
  // A progress reader that has gone away must cost only the progress text
  // (progress_printf then returns -1), never the image.
  std::signal(SIGPIPE, SIG_IGN);

  CameraInfo camera = make_camera_info();
  ExposureRequest request = make_exposure_request(&camera);
  console_start(argc > 0 ? argv[0] : "ccdshot");

  int index = parse_options(argc, argv, &camera, &request);
  index = take_exposure_argument(argc, argv, index);

  if (camera_open(camera) == 0) {
    std::fprintf(stderr, "Cannot open camera device: %s\n", camera.device_path);
    return 1;
  }
  std::printf("%s: %dx%d pixel %d-bit CCD camera\n", camera.model, camera.width, camera.height,
              camera.bits_per_pixel);

  if (index >= argc) usage_error("Missing output image filename!");
  const char* path = argv[index];
  if (output_type == OUTPUT_UNSPECIFIED) output_type = type_from_name(path);
  // Checked before the file is created, so that a refused output is not emptied.
  FILE* stream = open_output(path, camera);
  if (stream == nullptr) {
    const int error = errno;
    std::perror(path);
    return error;
  }

  request.width = clip_window(window_width, window_x, camera.width);
  request.x_origin = window_x;
  request.height = clip_window(window_height, window_y, camera.height);
  request.y_origin = window_y;

  request.x_bin = binning_x;
  request.y_bin = binning_y;
  request.depth = camera.default_depth;
  if (request.depth < 8 || request.depth > 16) {
    usage_error("Pixel depth of %d bits is not currently supported!\n", request.depth);
  }
  // The readout and both writers take every sample as 16 bits, which holds
  // only for cameras that deliver 9 to 16 bits a pixel.
  if (camera.bits_per_pixel < 9 || camera.bits_per_pixel > 16) {
    usage_error("Camera pixel size of %d bits is not currently supported!\n", camera.bits_per_pixel);
  }
  // The readout and the writers need at least one binned pixel per row and one row.
  if (request.width < request.x_bin || request.height < request.y_bin) {
    usage_error("Image window is empty!");
  }

  settle_exposure(request);

  std::printf("Exposing %dx%d pixel %d-bit image for %g seconds\n",
              static_cast<int>(pixels_per_row(request)), static_cast<int>(image_rows(request)),
              request.depth, seconds_from_ms(request.exposure_ms));

  expose_with_countdown(request);

  switch (output_type) {
    case OUTPUT_UNSPECIFIED:
      output_type = OUTPUT_TIFF;
      write_tiff(stream, path, request);
      break;
    case OUTPUT_TIFF:
      write_tiff(stream, path, request);
      break;
    case OUTPUT_FITS:
      write_fits(stream, path, request);
      break;
    default:
      usage_error("Unsupported image file type:  %s", output_type_name(output_type));
  }

  std::printf("%s: %s Upload Complete\n", path, output_type_name(output_type));
  return 0;
}
