// ccdindi's mapping without a server: the server address, the pixel size
// and the query reply, the exposure's settings, and FITS frames turned into
// the device's rows.
#include "indi/mapping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ccdindi {
namespace {

using Bytes = std::vector<uint8_t>;

// Each case is parsed on its own: a missing port gives 7624, a bracketed host is stripped of its
// brackets and may carry a port after "]:", and a bare "::1" is taken whole as the host. Empty
// hosts or ports, port 0, ports above 65535, signs, blanks, non-digits and broken brackets are
// refused.
TEST(MappingTest, ServerAddresses) {
  const struct {
    const char* text;
    const char* host;  // null: refused
    int port;
  } cases[] = {
      {"localhost", "localhost", 7624},  {"telescope.local:7625", "telescope.local", 7625},
      {"10.0.0.2:1", "10.0.0.2", 1},     {"[::1]:7000", "::1", 7000},
      {"[fe80::1]", "fe80::1", 7624},    {"::1", "::1", 7624},
      {"host:65535", "host", 65535},     {"", nullptr, 0},
      {":7624", nullptr, 0},             {"host:", nullptr, 0},
      {"host:0", nullptr, 0},            {"host:65536", nullptr, 0},
      {"host:76x", nullptr, 0},          {"host:-1", nullptr, 0},
      {"host: 7624", nullptr, 0},        {"[::1", nullptr, 0},
      {"[::1]7624", nullptr, 0},         {"[]:7624", nullptr, 0},
  };
  for (const auto& c : cases) {
    ServerAddress address;
    std::string error;
    const bool parsed = parse_server(c.text, &address, &error);
    EXPECT_EQ(parsed, c.host != nullptr) << c.text << ": " << error;
    // The second condition keeps a wrongly accepted refused case from being compared against a
    // null host.
    if (parsed && c.host != nullptr) {
      EXPECT_EQ(address.host, c.host) << c.text;
      EXPECT_EQ(address.port, c.port) << c.text;
    }
  }
}

TEST(MappingTest, QueryReplyFromCcdInfo) {
  const struct {
    CcdInfo info;
    std::string model;
    uint16_t width, height, pixel_width, pixel_height, bits;
    std::string model_bytes;
  } cases[] = {
      // 5.2 um is 1331.2/256; 6.45 um is 1651.2/256; 7.4 um is 1894.4/256.
      {{1280, 1024, 5.2, 5.2, 16}, "CCD Simulator", 1280, 1024, 1331, 1331, 16, "CCD Simulator"},
      {{500, 290, 6.45, 7.4, 12}, "Guide", 500, 290, 1651, 1894, 12, "Guide"},
      // An 8-bit camera is served as 16 bits.
      {{640, 480, 9.0, 9.0, 8}, "Webcam", 640, 480, 2304, 2304, 16, "Webcam"},
      // A half of 1/256 um rounds up; sizes beyond the field are kept within it.
      {{1, 1, 0.5 / 256, 300, 16}, "x", 1, 1, 1, 65535, 16, "x"},
      {{70000, 2, -1, 0, 32}, "0123456789abcdef0123456789ABCDEF+", 65535, 2, 0, 0, 32,
       "0123456789abcdef0123456789ABCDEF"},
  };
  for (const auto& c : cases) {
    const auto bytes = query_reply(c.info, c.model);
    // Decoding the encoded bytes checks the wire layout rather than the in-memory fields.
    const QueryReply reply = decode_query_reply(bytes);
    EXPECT_EQ(reply.header.type, MSG_QUERY_REPLY);
    EXPECT_EQ(reply.header.length, MSG_QUERY_REPLY_SIZE);
    EXPECT_EQ(reply.width, c.width) << c.model;
    EXPECT_EQ(reply.height, c.height) << c.model;
    EXPECT_EQ(reply.pixel_width, c.pixel_width) << c.model;
    EXPECT_EQ(reply.pixel_height, c.pixel_height) << c.model;
    EXPECT_EQ(reply.bits_per_pixel, c.bits) << c.model;
    EXPECT_EQ(reply.default_depth, c.bits) << c.model;
    std::string model(reply.model.begin(), reply.model.end());
    // The model field is exactly 32 bytes, blank-padded on the right, with no terminator.
    EXPECT_EQ(model, c.model_bytes + std::string(32 - c.model_bytes.size(), ' '));
  }
}

// Width 301 at x_bin 2 gives 150 columns, so the window shrinks to 300. Height 201 at y_bin 3
// gives 67 rows and stays 201. The dark flag becomes a field, 1500 ms becomes 1.5 s, and an
// unknown flag bit is named in hex.
TEST(MappingTest, ExposureSettingsCutTheWindowToWholeBinnedPixels) {
  ExposureRequest request{};
  CameraInfo camera = make_camera_info();
  request.camera = &camera;
  request.x_origin = 11;
  request.y_origin = 7;
  request.width = 301;
  request.height = 201;
  request.x_bin = 2;
  request.y_bin = 3;
  request.flags = EXPOSE_DARK | EXPOSE_NOWIPE | EXPOSE_TDI | 0x100;
  request.exposure_ms = 1500;
  // Going through encode and decode makes the settings come from the message as the device would
  // receive it.
  const ExposureSettings s = exposure_settings(decode_expose(encode_expose(request)));
  EXPECT_EQ(s.x, 11u);
  EXPECT_EQ(s.y, 7u);
  EXPECT_EQ(s.columns, 150u);
  EXPECT_EQ(s.rows, 67u);
  EXPECT_EQ(s.width, 300u);
  EXPECT_EQ(s.height, 201u);
  EXPECT_TRUE(s.dark);
  EXPECT_DOUBLE_EQ(s.seconds, 1.5);
  EXPECT_EQ(flag_names(s.other_flags), (std::vector<std::string>{"no-wipe", "TDI", "0x100"}));
}

// A FITS file: the header cards given after SIMPLE, BITPIX, NAXIS and the
// axes, then the data, each padded to 2880 bytes.
Bytes fits(int bitpix, int columns, int rows, const std::vector<std::string>& cards, const Bytes& data) {
  std::vector<std::string> all = {"SIMPLE  =                    T", "BITPIX  = " + std::to_string(bitpix),
                                  "NAXIS   =                    2", "NAXIS1  = " + std::to_string(columns),
                                  "NAXIS2  = " + std::to_string(rows)};
  all.insert(all.end(), cards.begin(), cards.end());
  all.push_back("END");
  std::string header;
  for (std::string card : all) {
    // Every card is exactly 80 bytes: shorter text is blank-padded and longer text is cut.
    card.resize(80, ' ');
    header += card;
  }
  // Rounds up to whole 2880-byte blocks, e.g. six cards (480 bytes) fill one block.
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  Bytes bytes(header.begin(), header.end());
  bytes.insert(bytes.end(), data.begin(), data.end());
  // Data are zero-padded the same way, e.g. one header block plus 12 data bytes gives 5760 bytes.
  bytes.resize((bytes.size() + 2879) / 2880 * 2880, 0);
  return bytes;
}

// Little-endian 16-bit samples of rows.
Bytes samples(const std::vector<uint16_t>& values) {
  Bytes bytes;
  for (uint16_t v : values) {
    // Low byte first, matching the order decode_fits returns.
    bytes.push_back(static_cast<uint8_t>(v & 0xFF));
    bytes.push_back(static_cast<uint8_t>(v >> 8));
  }
  return bytes;
}

TEST(MappingTest, FitsFramesBecomeTopDownLittleEndianRows) {
  // Three columns, two rows. Stored big-endian signed: 0x8000 is 0, 0x7FFF is
  // -1 (65535 with BZERO 32768), 0x0001 is 1 (32769).
  const Bytes signed16 = {0x80, 0x00, 0x80, 0x01, 0x7F, 0xFF, 0x00, 0x01, 0x12, 0x34, 0xFF, 0xFF};
  const struct {
    const char* name;
    Bytes blob;
    FrameShape shape;
    std::vector<uint16_t> rows;  // empty: refused
  } cases[] = {
      {"BZERO 32768, top-down", fits(16, 3, 2, {"BZERO   =                32768", "ROWORDER= 'TOP-DOWN'"}, signed16),
       {3, 2}, {0, 1, 65535, 32769, 0x1234 + 32768, 32767}},
      {"no ROWORDER: the file's order", fits(16, 3, 2, {"BZERO   = 32768 / offset"}, signed16), {3, 2},
       {0, 1, 65535, 32769, 0x1234 + 32768, 32767}},
      {"bottom-up", fits(16, 3, 2, {"BZERO   =                32768", "ROWORDER= 'BOTTOM-UP'"}, signed16),
       {3, 2}, {32769, 0x1234 + 32768, 32767, 0, 1, 65535}},
      // Without BZERO the signed values stay, negatives kept at 0.
      {"signed, no BZERO", fits(16, 3, 2, {}, signed16), {3, 2}, {0, 0, 32767, 1, 0x1234, 0}},
      {"BSCALE 2, BZERO 10", fits(16, 3, 1, {"BSCALE  = 2.0", "BZERO   = 10"}, {0x00, 0x00, 0x00, 0x05, 0x7F, 0xFF}),
       {3, 1}, {10, 20, 65535}},
      {"8 bits times 257", fits(8, 3, 1, {}, {0, 1, 255}), {3, 1}, {0, 257, 65535}},
      {"an image plane of NAXIS 3",
       [] {
         // fits() always writes NAXIS 2, so the value byte of the third card is patched; with
         // NAXIS3 = 1 the single plane must decode like a 2-axis image.
         Bytes b = fits(8, 1, 1, {"NAXIS3  = 1"}, {7});
         b[2 * 80 + 29] = '3';  // NAXIS = 3
         return b;
       }(),
       {1, 1}, {7 * 257}},
      {"wrong width", fits(16, 3, 2, {}, signed16), {4, 2}, {}},
      {"wrong height", fits(16, 3, 2, {}, signed16), {3, 1}, {}},
      {"BITPIX 32", fits(32, 3, 1, {}, Bytes(12, 0)), {3, 1}, {}},
      {"data cut short", [&] {
         // The header is one 2880-byte block, so this keeps 11 of the 12 data bytes.
         Bytes b = fits(16, 3, 2, {}, signed16);
         b.resize(2880 + 11);
         return b;
       }(), {3, 2}, {}},
      {"no END", [&] {
         Bytes b = fits(16, 3, 2, {}, signed16);
         // Only the five mandatory cards survive, and the END card is lost.
         b.resize(5 * 80);
         return b;
       }(), {3, 2}, {}},
      {"not FITS", Bytes(2880 * 2, 'x'), {3, 2}, {}},
  };
  for (const auto& c : cases) {
    Frame frame;
    std::string why;
    const bool decoded = decode_fits(c.blob, c.shape, &frame, &why);
    // ASSERT ends the test at the first case whose acceptance differs, before its frame is
    // inspected.
    ASSERT_EQ(decoded, !c.rows.empty()) << c.name << ": " << why;
    if (!decoded) {
      // A refusal must always come with a reason.
      EXPECT_FALSE(why.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(frame.columns, c.shape.columns) << c.name;
    EXPECT_EQ(frame.rows, c.shape.rows) << c.name;
    // The expected values are compared as little-endian bytes, top row first.
    EXPECT_EQ(frame.samples, samples(c.rows)) << c.name;
  }
}

}  // namespace
}  // namespace ccdindi
