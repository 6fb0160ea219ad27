// ccdindi's mapping between the camera device's messages and an INDI
// camera, in pieces that need no server: the server address, the query
// reply from the camera's CCD_INFO, the INDI settings an exposure message
// asks for, and the FITS frame an INDI camera delivers turned into the
// device's rows (top-down, little-endian 16-bit samples).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "camera/camera.h"

namespace ccdindi {

inline constexpr int DEFAULT_PORT = 7624;

struct ServerAddress {
  std::string host;
  int port = DEFAULT_PORT;
};

// Parses HOST[:PORT] (an IPv6 address in brackets when a port follows:
// [::1]:7624); false with the reason in *error for an empty host or a port
// that is not a number from 1 to 65535.
bool parse_server(const std::string& text, ServerAddress* address, std::string* error);

// A pixel size in micrometres as the reply's 1/256 micrometre, rounded to
// the nearest (a half upward), within 0..65535.
uint16_t raw_pixel_size(double micrometres);

// The camera as INDI describes it (CCD_INFO).
struct CcdInfo {
  double max_x = 0;
  double max_y = 0;
  double pixel_size_x = 0;  // micrometres
  double pixel_size_y = 0;
  double bits_per_pixel = 0;
};

// Bits per pixel the device serves: a camera of 8 bits or fewer is served
// as 16 bits (each value times 257), any other as it says.
uint16_t served_bits(double indi_bits);
// The query reply for the camera: width, height, pixel size, bits per
// pixel and default depth (both served_bits) and the model text's first 32
// bytes, blank-padded.
std::array<uint8_t, MSG_QUERY_REPLY_SIZE> query_reply(const CcdInfo& info, const std::string& model);

// What a message written to the device is: its type, or 0 when it is not
// one of the device's messages exactly (fewer than 8 bytes, magic not
// 0xCCDD, length field not the write's size, unknown type, wrong size for
// its type).
uint16_t message_type(std::span<const uint8_t> bytes);

// The INDI settings of one exposure message.
struct ExposureSettings {
  uint32_t x_bin = 1;
  uint32_t y_bin = 1;
  // CCD_FRAME in unbinned pixels; width and height are cut to whole binned
  // pixels, so that the camera delivers exactly columns x rows.
  uint32_t x = 0;
  uint32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t columns = 0;  // width / x_bin of the message
  uint32_t rows = 0;     // height / y_bin of the message
  bool dark = false;     // FRAME_DARK, else FRAME_LIGHT
  double seconds = 0;    // CCD_EXPOSURE
  uint16_t other_flags = 0;  // no-wipe, no-clear, no-accumulation, TDI and unknown bits
};
ExposureSettings exposure_settings(const ExposeMessage& expose);
// Names of the flag bits that have no INDI counterpart, such as "no-wipe".
std::vector<std::string> flag_names(uint16_t flags);

// The frame expected of an exposure: its size. Its samples may be of 8 or
// 16 bits (FITS BITPIX) whatever CCD_INFO said when the exposure was asked
// for: a driver may set its bits per pixel only after it connected.
struct FrameShape {
  uint32_t columns = 0;
  uint32_t rows = 0;
};

// A frame held for reading: rows top-down, each columns little-endian
// 16-bit samples.
struct Frame {
  uint32_t columns = 0;
  uint32_t rows = 0;
  std::vector<uint8_t> samples;
  std::size_t row_bytes() const { return std::size_t{columns} * 2; }
};

// True when the bytes are a FITS file (they begin with "SIMPLE  =").
bool is_fits(std::span<const uint8_t> blob);
// Turns a FITS image into a frame of the expected shape: NAXIS1 x NAXIS2
// (NAXIS 2, or 3 with NAXIS3 1) must be the shape's, BITPIX 8 or 16, and the
// data complete. Samples are the FITS values with BSCALE and BZERO applied,
// rounded and kept within 0..65535 (8-bit values within 0..255, then times
// 257); rows are served top-down: in the file's order unless ROWORDER is
// 'BOTTOM-UP'. False with the reason in *why otherwise.
bool decode_fits(std::span<const uint8_t> blob, const FrameShape& shape, Frame* frame, std::string* why);

}  // namespace ccdindi
