// The pieces of ccdindi's mapping that need no server.
#include "indi/mapping.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace ccdindi {

// Splits HOST[:PORT] and leaves *address untouched on any failure. In the bracketed form only
// ":PORT" may follow the ']'. Without brackets, exactly one colon separates a port: "camera:7700"
// gives port 7700, while "::1" has more than one colon and stays a host with DEFAULT_PORT.
bool parse_server(const std::string& text, ServerAddress* address, std::string* error) {
  std::string host = text;
  std::string port;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string::npos || (close + 1 < host.size() && host[close + 1] != ':')) {
      *error = "an address in brackets is [HOST] or [HOST]:PORT";
      return false;
    }
    // The check above guarantees a ':' at close + 1, so the port starts after it: "[::1]:7624" has
    // close 4, port "7624" and host "::1".
    if (close + 1 < host.size()) port = host.substr(close + 2);
    host = host.substr(1, close - 1);
    // "[::1]:" has text after the bracket but an empty port and fails here, while "[::1]" ends at
    // the bracket and keeps the default port.
    if (close + 1 < text.size() && port.empty()) {
      *error = "no port after ':'";
      return false;
    }
  } else {
    const auto colon = host.rfind(':');
    // One colon separates the port; more make an IPv6 address without one.
    if (colon != std::string::npos && host.find(':') == colon) {
      port = host.substr(colon + 1);
      host.resize(colon);
      if (port.empty()) {
        *error = "no port after ':'";
        return false;
      }
    }
  }
  // Also catches "[]" and ":7624", which leave nothing for the host.
  if (host.empty()) {
    *error = "no host";
    return false;
  }
  int number = DEFAULT_PORT;
  if (!port.empty()) {
    char* end = nullptr;
    const long value = std::strtol(port.c_str(), &end, 10);
    // strtol would accept a leading sign or blanks, such as "+80" or " 80", so the first character
    // must be a digit. *end rejects trailing text such as "80x".
    if (*end != '\0' || port[0] < '0' || port[0] > '9' || value < 1 || value > 65535) {
      *error = "the port is not a number from 1 to 65535: '" + port + "'";
      return false;
    }
    number = static_cast<int>(value);
  }
  address->host = host;
  address->port = number;
  return true;
}

// Example: 5.4 µm times 256 is 1382.4, which rounds to 1382. A negative size or NaN fails the test
// below and gives 0. Sizes from about 256 µm upward saturate at 65535.
uint16_t raw_pixel_size(double micrometres) {
  const double raw = std::floor(micrometres * 256.0 + 0.5);
  if (!(raw > 0)) return 0;
  return raw >= 65535.0 ? 65535 : static_cast<uint16_t>(raw);
}

namespace {

// Drops any fraction, so callers round first. NaN and non-positive values give 0.
uint16_t clamp_u16(double value) {
  if (!(value > 0)) return 0;
  return value >= 65535.0 ? 65535 : static_cast<uint16_t>(value);
}

}  // namespace

// 8 bits gives 16 and 12 gives 12. An unknown depth of 0 or NaN clamps to 0 and is also served as
// 16.
uint16_t served_bits(double indi_bits) {
  const uint16_t bits = clamp_u16(std::floor(indi_bits + 0.5));
  return bits <= 8 ? 16 : bits;
}

// The reply starts zeroed, so fields not set here are 0. A model longer than the field is cut, and
// a shorter one is padded with blanks.
std::array<uint8_t, MSG_QUERY_REPLY_SIZE> query_reply(const CcdInfo& info, const std::string& model) {
  QueryReply reply{};
  reply.header = {MSG_MAGIC, MSG_QUERY_REPLY_SIZE, MSG_QUERY_REPLY};
  reply.model.fill(' ');
  std::memcpy(reply.model.data(), model.data(), std::min(model.size(), reply.model.size()));
  reply.width = clamp_u16(std::floor(info.max_x + 0.5));
  reply.height = clamp_u16(std::floor(info.max_y + 0.5));
  reply.pixel_width = raw_pixel_size(info.pixel_size_x);
  reply.pixel_height = raw_pixel_size(info.pixel_size_y);
  reply.bits_per_pixel = served_bits(info.bits_per_pixel);
  reply.default_depth = reply.bits_per_pixel;
  return encode_query_reply(reply);
}

// The header's length must equal the bytes actually given, and the type's fixed size must match as
// well. Any mismatch returns 0.
uint16_t message_type(std::span<const uint8_t> bytes) {
  if (bytes.size() < MSG_HEADER_SIZE) return 0;
  const MessageHeader header = decode_header(bytes);
  if (header.magic != MSG_MAGIC || header.length != bytes.size()) return 0;
  std::size_t size = 0;
  switch (header.type) {
    case MSG_QUERY: size = MSG_QUERY_SIZE; break;
    case MSG_EXPOSE: size = MSG_EXPOSE_SIZE; break;
    case MSG_TYPE_0301: size = MSG_TYPE_0301_SIZE; break;
    case MSG_TYPE_0401: size = MSG_TYPE_0401_SIZE; break;
    default: return 0;
  }
  return bytes.size() == size ? header.type : 0;
}

ExposureSettings exposure_settings(const ExposeMessage& expose) {
  ExposureSettings s;
  s.x_bin = expose.x_bin;
  s.y_bin = expose.y_bin;
  s.x = expose.x_origin;
  s.y = expose.y_origin;
  // A remainder is dropped and width is recomputed from columns: width 1001 with x_bin 2 gives 500
  // columns and width 1000. A bin of 0 gives 0 columns and width 0.
  s.columns = s.x_bin == 0 ? 0 : expose.width / s.x_bin;
  s.rows = s.y_bin == 0 ? 0 : expose.height / s.y_bin;
  s.width = s.columns * s.x_bin;
  s.height = s.rows * s.y_bin;
  s.dark = (expose.flags & EXPOSE_DARK) != 0;
  // exposure_ms 1500 gives 1.5 seconds.
  s.seconds = expose.exposure_ms / 1000.0;
  // Keeps every bit except the dark bit, including bits with no name.
  s.other_flags = static_cast<uint16_t>(expose.flags & ~EXPOSE_DARK);
  return s;
}

// Walks all 16 bits from lowest to highest, so names come in bit order. The loop ends when the
// shift past 0x8000 wraps to 0. A set bit missing from the table is named in hex with at least two
// digits, as formatted below.
std::vector<std::string> flag_names(uint16_t flags) {
  static const struct {
    uint16_t bit;
    const char* name;
  } names[] = {{EXPOSE_NOACCUMULATION, "no-accumulation"},
               {EXPOSE_NOWIPE, "no-wipe"},
               {EXPOSE_TDI, "TDI"},
               {EXPOSE_NOCLEAR, "no-clear"}};
  std::vector<std::string> found;
  for (uint16_t bit = 1; bit != 0; bit = static_cast<uint16_t>(bit << 1)) {
    if ((flags & bit) == 0 || bit == EXPOSE_DARK) continue;
    std::string name;
    for (const auto& n : names) {
      if (n.bit == bit) name = n.name;
    }
    if (name.empty()) {
      char text[16];
      std::snprintf(text, sizeof text, "0x%02X", bit);
      name = text;
    }
    found.push_back(name);
  }
  return found;
}

bool is_fits(std::span<const uint8_t> blob) {
  // sizeof counts the terminating NUL, hence the "- 1": only the 9 visible bytes are compared.
  static const char SIMPLE[] = "SIMPLE  =";
  return blob.size() >= sizeof SIMPLE - 1 && std::memcmp(blob.data(), SIMPLE, sizeof SIMPLE - 1) == 0;
}

namespace {

// A FITS header is made of 80-byte cards grouped in 2880-byte blocks of 36 cards.
constexpr std::size_t CARD = 80;
constexpr std::size_t BLOCK = 2880;

// The optionals tell an absent keyword from one that is present. BZERO and BSCALE default to the
// FITS identity 0 and 1.
struct FitsHeader {
  std::optional<long> bitpix, naxis, naxis1, naxis2, naxis3;
  double bzero = 0;
  double bscale = 1;
  bool bottom_up = false;
  std::size_t data_offset = 0;
};

// The value field of a card: a quoted string's text without its trailing
// blanks, or what stands before a comment, trimmed.
std::string card_value(const char* card) {
  // The value field starts at byte 10, after the 8-byte keyword and "= ". A quote with no closing
  // quote runs to the card's end.
  std::string value(card + 10, CARD - 10);
  const auto first = value.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  if (value[first] == '\'') {
    const auto close = value.find('\'', first + 1);
    value = value.substr(first + 1, close == std::string::npos ? std::string::npos : close - first - 1);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    return value;
  }
  // When there is no '/', find gives npos and the min keeps the whole field: "  16 / bits" becomes
  // "16".
  value.resize(std::min(value.find('/'), value.size()));
  const auto last = value.find_last_not_of(' ');
  return value.substr(first, last == std::string::npos || last < first ? 0 : last - first + 1);
}

// The whole text must parse, so "16 x" fails. Infinite and NaN values are refused.
std::optional<double> number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (*end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

// "16.0" gives 16, while 16.5 and magnitudes above 1e15 give nothing.
std::optional<long> integer(const std::string& text) {
  const auto value = number(text);
  if (!value || *value != std::floor(*value) || std::fabs(*value) > 1e15) return std::nullopt;
  return static_cast<long>(*value);
}

// A trailing partial card is never read. A keyword given twice keeps its last value. Data starts
// at the block after the one holding END: an END at byte 6160 lies in block 2, so the offset is
// 8640.
bool read_header(std::span<const uint8_t> blob, FitsHeader* header, std::string* why) {
  for (std::size_t at = 0; at + CARD <= blob.size(); at += CARD) {
    const char* card = reinterpret_cast<const char*>(blob.data() + at);
    std::string keyword(card, 8);
    while (!keyword.empty() && keyword.back() == ' ') keyword.pop_back();
    if (keyword == "END") {
      header->data_offset = (at / BLOCK + 1) * BLOCK;
      return true;
    }
    // Only value cards are read, so COMMENT, HISTORY and blank cards are skipped.
    if (card[8] != '=' || card[9] != ' ') continue;
    const std::string value = card_value(card);
    std::optional<long>* field = keyword == "BITPIX"   ? &header->bitpix
                                 : keyword == "NAXIS"  ? &header->naxis
                                 : keyword == "NAXIS1" ? &header->naxis1
                                 : keyword == "NAXIS2" ? &header->naxis2
                                 : keyword == "NAXIS3" ? &header->naxis3
                                                       : nullptr;
    if (field != nullptr) {
      *field = integer(value);
      if (!*field) {
        *why = keyword + " is not an integer: " + value;
        return false;
      }
    } else if (keyword == "BZERO" || keyword == "BSCALE") {
      const auto v = number(value);
      if (!v) {
        *why = keyword + " is not a number: " + value;
        return false;
      }
      (keyword == "BZERO" ? header->bzero : header->bscale) = *v;
    } else if (keyword == "ROWORDER") {
      // Any other ROWORDER text, or none, means the rows are top-down.
      header->bottom_up = value == "BOTTOM-UP";
    }
  }
  *why = "the FITS header has no END";
  return false;
}

}  // namespace

bool decode_fits(std::span<const uint8_t> blob, const FrameShape& shape, Frame* frame, std::string* why) {
  if (!is_fits(blob)) {
    *why = "not a FITS file";
    return false;
  }
  FitsHeader h;
  if (!read_header(blob, &h, why)) return false;
  if (!h.bitpix || !h.naxis || !h.naxis1 || !h.naxis2) {
    *why = "the FITS header lacks BITPIX, NAXIS, NAXIS1 or NAXIS2";
    return false;
  }
  // A 3-axis image is accepted only when its third axis is 1, meaning a single plane.
  if (!(*h.naxis == 2 || (*h.naxis == 3 && h.naxis3 && *h.naxis3 == 1))) {
    *why = "not a single image plane (NAXIS " + std::to_string(*h.naxis) + ")";
    return false;
  }
  if (*h.naxis1 != shape.columns || *h.naxis2 != shape.rows) {
    *why = "a " + std::to_string(*h.naxis1) + "x" + std::to_string(*h.naxis2) + " frame, not the " +
           std::to_string(shape.columns) + "x" + std::to_string(shape.rows) + " asked for";
    return false;
  }
  const long bitpix = *h.bitpix;
  if (bitpix != 8 && bitpix != 16) {
    *why = "BITPIX " + std::to_string(bitpix) + " is not served";
    return false;
  }
  const std::size_t sample = bitpix == 8 ? 1 : 2;
  const std::size_t row_in = std::size_t{shape.columns} * sample;
  const std::size_t data = row_in * shape.rows;
  // Testing the offset first keeps the unsigned subtraction from wrapping. Padding after the data
  // need not be present.
  if (h.data_offset > blob.size() || blob.size() - h.data_offset < data) {
    *why = "the frame is incomplete: " + std::to_string(blob.size() - std::min(blob.size(), h.data_offset)) +
           " bytes of data, " + std::to_string(data) + " needed";
    return false;
  }
  frame->columns = shape.columns;
  frame->rows = shape.rows;
  // Output is always 2 bytes per sample, whatever the BITPIX.
  frame->samples.resize(frame->row_bytes() * shape.rows);
  const uint8_t* in = blob.data() + h.data_offset;
  // A 16-bit FITS value is signed, so BZERO 32768 with BSCALE 1 encodes unsigned data. This path
  // skips the floating-point arithmetic.
  const bool plain16 = bitpix == 16 && h.bscale == 1.0 && h.bzero == 32768.0;
  for (uint32_t r = 0; r < shape.rows; ++r) {
    // For bottom-up files, output row r comes from input row rows-1-r.
    const uint8_t* src = in + row_in * (h.bottom_up ? shape.rows - 1 - r : r);
    uint8_t* out = frame->samples.data() + frame->row_bytes() * r;
    for (uint32_t c = 0; c < shape.columns; ++c) {
      uint16_t value;
      if (plain16) {
        // Signed big-endian plus 32768: the unsigned value with the top bit flipped.
        value = static_cast<uint16_t>(((src[2 * c] ^ 0x80u) << 8) | src[2 * c + 1]);
      } else if (bitpix == 16) {
        // The general 16-bit path: raw -5 with BZERO 0 and BSCALE 1 rounds to -5 and clamps to 0.
        const auto raw = static_cast<int16_t>(static_cast<uint16_t>((src[2 * c] << 8) | src[2 * c + 1]));
        value = clamp_u16(std::floor(raw * h.bscale + h.bzero + 0.5));
      } else {
        // The byte is scaled, rounded and kept within 0..255, then multiplied by 257 so that 255
        // maps to 65535 and 1 to 257.
        const double v = std::floor(src[c] * h.bscale + h.bzero + 0.5);
        value = static_cast<uint16_t>((v <= 0 ? 0 : v >= 255 ? 255 : static_cast<unsigned>(v)) * 257u);
      }
      // Frame samples are little-endian, unlike the big-endian FITS data.
      out[2 * c] = static_cast<uint8_t>(value & 0xFF);
      out[2 * c + 1] = static_cast<uint8_t>(value >> 8);
    }
  }
  return true;
}

}  // namespace ccdindi
