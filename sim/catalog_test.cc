/*
 * Tests the gnomonic projection against hand-computed positions, then builds small FITS catalog
 * files in memory in either byte order and drives open_catalog, select_stars and read_bright_stars
 * through them. The file builders (card, header, table, put, range_table, catalog_file) lay out
 * the same HDU order that open_catalog scans: a primary header, kdtree_header_stars,
 * kdtree_range_stars, kdtree_data_stars and MAG_VT. Failure cases compare the whole error text, so
 * any change to an error message must be matched here. The last tests render frames through
 * CameraModel with a one- or three-star catalog to check a star's total light and that a window
 * matches the full frame.
 */
#include "sim/catalog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "sim/camera_model.h"
#include "sim/sim_test_support.h"
#include "tests/support/test_support.h"

namespace ccdsim {
namespace {

using testing_support::TempDir;
using testing_support::write_file;

constexpr double DEGREE = std::numbers::pi / 180.0;

// A 1001 x 801 sensor of 10 micrometre pixels: behind 1000 mm, 1e-5 radians
// of the tangent plane per pixel, the centre at (500, 400).
SensorConfig test_sensor() {
  SensorConfig sensor;
  sensor.width = 1001;
  sensor.height = 801;
  // 2560 / 256 is 10 micrometres; 10e-3 mm / 1000 mm gives the 1e-5 radians per pixel, and (1001 -
  // 1) / 2 and (801 - 1) / 2 give the centre.
  sensor.pixel_width_raw = 2560;
  sensor.pixel_height_raw = 2560;
  return sensor;
}

// A star deg_atan(k * 1e-5) from the pointing along east or north lies k pixels from the centre on
// the tangent plane, because project divides by the cosine of that angle.
double deg_atan(double t) { return std::atan(t) / DEGREE; }

TEST(ProjectionTest, HandComputedStars) {
  const double third = 100000.0 / std::sqrt(3.0);  // tan 30 degrees / 1e-5
  struct Case {
    const char* what;
    double ra0, dec0, rotation, ra, dec;
    // The pointing (ra0, dec0, rotation), the star (ra, dec) and the sensor position it must
    // project to.
    double x, y;
  } cases[] = {
      {"centre", 0, 0, 0, 0, 0, 500, 400},
      {"north is up", 0, 0, 0, 0, deg_atan(100e-5), 500, 300},
      {"east is left", 0, 0, 0, deg_atan(50e-5), 0, 450, 400},
      {"east is left at RA 90", 90, 0, 0, 90 + deg_atan(50e-5), 0, 450, 400},
      {"turned 90: north is right", 0, 0, 90, 0, deg_atan(100e-5), 600, 400},
      {"turned 90: east is up", 0, 0, 90, deg_atan(50e-5), 0, 500, 350},
      {"turned 30: north", 0, 0, 30, 0, deg_atan(100e-5), 550, 400 - 50 * std::sqrt(3.0)},
      // From (0, 60): the pole is 30 degrees north; (90, 60) has standard
      // coordinates (2/3, 1/sqrt 3) (its vector (0, 1/2, sqrt 3/2), d = 3/4).
      {"pole from Dec 60", 0, 60, 0, 0, 90, 500, 400 - third},
      {"RA 90 from Dec 60", 0, 60, 0, 90, 60, 500 - 200000.0 / 3.0, 400 - third},
  };
  // Worked case "turned 30": eta = 100e-5 gives right = eta sin 30 = 50e-5 and up = eta cos 30 =
  // 86.6e-5, so x = 500 + 50 and y = 400 - 50 sqrt 3. For "RA 90 from Dec 60", xi = 2/3 gives
  // right = -2/3 and x = 500 - 66666.7.
  for (const Case& c : cases) {
    const Plate plate = make_plate({c.ra0, c.dec0, 1000.0, c.rotation}, test_sensor());
    double x = 0, y = 0;
    ASSERT_TRUE(project(plate, unit_vector(c.ra, c.dec), &x, &y)) << c.what;
    EXPECT_NEAR(x, c.x, 1e-6) << c.what;
    EXPECT_NEAR(y, c.y, 1e-6) << c.what;
  }
  // The point opposite the pointing has d = -1, so project refuses it; x and y start at 1 and 2 to
  // show that a refusal leaves them untouched.
  double x = 1, y = 2;
  EXPECT_FALSE(project(make_plate({0, 0, 1000.0, 0}, test_sensor()), unit_vector(180, 0), &x, &y));
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
}

// --- A small catalog file in either byte order ---

std::string card(const std::string& text) { return text + std::string(80 - text.size(), ' '); }

// Each card is padded to 80 characters and END closes the header, which is then blank-padded to a
// whole 2880-byte block, because read_hdu reads block by block until it meets END.
std::string header(std::vector<std::string> cards) {
  std::string h;
  for (const std::string& c : cards) h += card(c);
  h += card("END");
  h.resize((h.size() + 2879) / 2880 * 2880, ' ');
  return h;
}

// One binary table with one column, its TTYPE1 naming it as open_catalog looks it up; extra adds
// one card such as ENDIAN. The data is zero-padded to whole blocks, so empty data adds no block at
// all.
std::string table(const std::string& column, const std::string& form, std::size_t row_bytes, std::size_t rows,
                  std::string data, const std::string& extra = "") {
  std::vector<std::string> cards = {"XTENSION= 'BINTABLE'", "BITPIX  =                    8",
                                    "NAXIS   =                    2", "NAXIS1  = " + std::to_string(row_bytes),
                                    "NAXIS2  = " + std::to_string(rows), "PCOUNT  =                    0",
                                    "GCOUNT  =                    1", "TFIELDS =                    1",
                                    "TFORM1  = '" + form + "'", "TTYPE1  = '" + column + "'"};
  if (!extra.empty()) cards.push_back(extra);
  data.resize((data.size() + 2879) / 2880 * 2880, '\0');
  return header(cards) + data;
}

// Appends the low `bytes` bytes of value, least significant first when little, otherwise most
// significant first.
void put(std::string& out, uint64_t value, int bytes, bool little) {
  for (int i = 0; i < bytes; ++i) {
    const int shift = 8 * (little ? i : bytes - 1 - i);
    out += static_cast<char>((value >> shift) & 0xFF);
  }
}

struct TestStar {
  double ra, dec;
  float magnitude;
};

// The header and data of the two star tables, as catalog_file writes them.
std::string range_table(bool little, const Vec3& low = {-1.0, -1.0, -1.0}) {
  // Only low (bytes 0 to 23) and the scale (bytes 48 to 55) are read back; the highs fill the row
  // so the table has the 7 rows of 8 bytes that open_catalog requires. With low -1 and scale 2^31,
  // n from 0 to 2^32 - 1 covers components from -1 up to just under 1.
  std::string range;
  for (const double v : {low.x, low.y, low.z, 1.0, 1.0, 1.0, 2147483648.0}) {
    put(range, std::bit_cast<uint64_t>(v), 8, little);
  }
  return table("kdtree_range_stars", "8A", 8, 7, range);
}

std::string catalog_file(bool little, const std::vector<TestStar>& stars, bool with_magnitudes = true,
                         std::size_t declared = SIZE_MAX) {
  const std::string endian = little ? "ENDIAN  = '04:03:02:01'" : "ENDIAN  = '01:02:03:04'";
  std::string data, magnitudes;
  const double scale = 2147483648.0;  // n / 2^31 - 1
  for (const TestStar& s : stars) {
    const Vec3 v = unit_vector(s.ra, s.dec);
    for (const double c : {v.x, v.y, v.z}) {
      // (c + 1) * 2^31 inverts low + n / scale; a component of exactly 1 would need 2^32, so it is
      // clamped to 2^32 - 1, which is still within unit_length's tolerance.
      put(data, static_cast<uint64_t>(std::min(std::llround((c + 1.0) * scale), 4294967295ll)), 4, little);
    }
    // Magnitudes are always written big-endian, whatever the kdtree byte order, as MAG_VT is
    // decoded.
    put(magnitudes, std::bit_cast<uint32_t>(s.magnitude), 4, false);
  }
  std::string file = header({"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    0", "EXTEND  =                    T", endian});
  file += table("kdtree_header_stars", "0A", 0, 0, "", endian);
  file += range_table(little);
  // declared overrides only this table's row count, to make it claim more stars than the file
  // holds.
  file += table("kdtree_data_stars", "12A", 12, declared == SIZE_MAX ? stars.size() : declared, data);
  if (with_magnitudes) file += table("MAG_VT", "1E", 4, stars.size(), magnitudes);
  return file;
}

TEST(CatalogTest, SelectsTheStarsOnTheSensorInEitherByteOrder) {
  const std::vector<TestStar> stars = {
      {0, 0, 7.25f},                      // the centre
      {deg_atan(50e-5), 0, 11.5f},        // 50 pixels east
      {0, deg_atan(-300e-5), 3.0f},       // 300 pixels south
      {0, deg_atan(500e-5), 9.0f},        // beyond the sensor's top
      {180, 0, 1.0f},                     // the other side of the sky
      {10, 5, 2.0f},                      // outside the cone
  };
  for (const bool little : {true, false}) {
    TempDir dir;
    write_file(dir.file("index.fits"), catalog_file(little, stars));
    std::string error;
    const auto catalog = open_catalog(dir.file("index.fits"), &error);
    ASSERT_NE(catalog, nullptr) << error;
    EXPECT_EQ(catalog->stars, 6u);
    std::vector<CatalogStar> found;
    const Plate plate = make_plate({0, 0, 1000.0, 0}, test_sensor());
    ASSERT_TRUE(select_stars(*catalog, plate, -0.5, 1000.5, -0.5, 800.5, &found, &error)) << error;
    // With so few stars nothing is trimmed, so the three come back in index order: the centre, 50
    // pixels east (x = 450) and 300 pixels south (y = 700). The star at deg_atan(500e-5) is inside
    // the cone but projects to y = -100.
    ASSERT_EQ(found.size(), 3u) << (little ? "little-endian" : "big-endian");
    const double expected[][3] = {{500, 400, 7.25}, {450, 400, 11.5}, {500, 700, 3.0}};
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(found[i].x, expected[i][0], 1e-3) << i;
      EXPECT_NEAR(found[i].y, expected[i][1], 1e-3) << i;
      EXPECT_EQ(found[i].magnitude, expected[i][2]) << i;
    }
    // Bounded: the brightest are kept.
    ASSERT_TRUE(select_stars(*catalog, plate, -0.5, 1000.5, -0.5, 800.5, &found, &error, 2)) << error;
    // With limit 2 the final keep_brightest drops the 11.5 star; the two kept stars' order is not
    // fixed, hence min and max.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(std::min(found[0].magnitude, found[1].magnitude), 3.0);
    EXPECT_EQ(std::max(found[0].magnitude, found[1].magnitude), 7.25);
  }
}

TEST(CatalogTest, AddsTheBrightStarsTheIndexLacksOnce) {
  const double arcsec = 1.0 / 3600.0;
  TempDir dir;
  write_file(dir.file("index.fits"), catalog_file(true, {{0, 0, 3.0f}, {0, 0.1, 8.0f}}));
  const std::vector<ListedStar> bright = {
      {unit_vector(0, 20 * arcsec), 3.3},  // the index's first star, 20" off: held
      {unit_vector(40 * arcsec, 0), 3.0},  // 40" off: another star
      {unit_vector(0, 0.1), 5.0},          // the second star's place, 3 magnitudes brighter
      {unit_vector(1, 0.5), 2.0},          // far from both
  };
  std::string error;
  const auto catalog = open_catalog(dir.file("index.fits"), &error, bright);
  ASSERT_NE(catalog, nullptr) << error;
  // The first listed star is 20 arcseconds and 0.3 magnitudes from the index's first star, so it
  // is held; 40 arcseconds is beyond MATCH_ARCSEC, and 3 magnitudes is beyond MATCH_MAGNITUDES.
  // The added stars keep the list's order.
  ASSERT_EQ(catalog->added.size(), 3u);
  EXPECT_EQ(catalog->added[0].magnitude, 3.0);
  EXPECT_EQ(catalog->added[1].magnitude, 5.0);
  EXPECT_EQ(catalog->added[2].magnitude, 2.0);
}

TEST(BrightStarsTest, RefusesWhatIsNoList) {
  TempDir dir;
  std::vector<ListedStar> stars;
  std::string error;
  write_file(dir.file("zeros"), std::string(4096, '\0'));
  write_file(dir.file("magnitude"), "# Dec RA Mag\n10.0 3.0 nan\n");
  {
    const int fd = open(dir.file("sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // A 1 GiB file with no data written: read_bright_stars reads only 16 MiB plus one byte of it
    // before refusing it as too large.
    EXPECT_EQ(ftruncate(fd, off_t{1} << 30), 0);
    close(fd);
  }
  const std::string not_list = ": not a bright-star list (Dec in degrees, RA in hours, magnitude, one star a line): ";
  const struct {
    std::string name, error;
  } cases[] = {
      {"absent", ": No such file or directory"},
      {"zeros", not_list + "line 1 does not start with three numbers"},
      {"magnitude", not_list + "line 2 has a magnitude outside -2 to 30"},
      {"sparse", not_list + "larger than 16 MiB"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(read_bright_stars(dir.file(c.name), &stars, &error)) << c.name;
    EXPECT_EQ(error, dir.file(c.name) + c.error);
  }
}

// A catalog of `stars` stars whose tables the file's size holds, sparse and
// zero behind the headers (about 16 bytes a star: 1 GB for 2^26 stars). Its
// kdtree range starts at the unit vector (1, 0, 0): zeros read as stars at
// RA 0, Dec 0.
void write_sparse_catalog(const std::string& path, uint64_t stars) {
  const auto padded = [](uint64_t bytes) { return (bytes + 2879) / 2880 * 2880; };
  const std::string endian = "ENDIAN  = '04:03:02:01'";
  std::string head = header({"SIMPLE  =                    T", "BITPIX  =                    8",
                             "NAXIS   =                    0", "EXTEND  =                    T", endian});
  head += table("kdtree_header_stars", "0A", 0, 0, "", endian) + range_table(true, {1.0, 0.0, 0.0});
  const std::string magnitudes = table("MAG_VT", "1E", 4, stars, "");
  const std::string positions = table("kdtree_data_stars", "12A", 12, stars, "");
  // The layout is head, MAG_VT's header, room for the magnitudes, then kdtree_data_stars's header
  // at positions_at, with only the headers ever written.
  const uint64_t positions_at = head.size() + magnitudes.size() + padded(stars * 4);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, (head + magnitudes).data(), head.size() + magnitudes.size(), 0),
            static_cast<ssize_t>(head.size() + magnitudes.size()));
  EXPECT_EQ(pwrite(fd, positions.data(), positions.size(), static_cast<off_t>(positions_at)),
            static_cast<ssize_t>(positions.size()));
  // Extending the file makes its size hold every declared table, so read_hdu accepts it, and
  // leaves holes where the data would be. Zero magnitudes and zero positions decoded from low (1,
  // 0, 0) would all pass as stars, so only holds_data refuses the file.
  EXPECT_EQ(ftruncate(fd, static_cast<off_t>(positions_at + positions.size() + padded(stars * 12))), 0);
  close(fd);
}

TEST(CatalogTest, RefusesWhatIsNotACatalog) {
  TempDir dir;
  write_file(dir.file("no-magnitudes.fits"), catalog_file(true, {{0, 0, 5.0f}}, false));
  write_file(dir.file("text.fits"), std::string(5760, 'x'));
  // Tables that declare more stars than the file holds.
  write_file(dir.file("too-many.fits"), catalog_file(true, {{0, 0, 5.0f}}, true, 1000000));
  // Stars of zeros: no star is a direction. Their data follows five blocks
  // (the primary header, kdtree_header_stars, kdtree_range_stars's header and
  // data, kdtree_data_stars's header).
  std::string zeros = catalog_file(true, std::vector<TestStar>(1000, {0, 0, 5.0f}));
  // 12000 bytes are the 1000 stars of 12 bytes; zero integers decode to (-1, -1, -1), whose
  // squared length is 3.
  zeros.replace(5 * 2880, 12000, 12000, '\0');
  write_file(dir.file("zeros.fits"), zeros);
  write_file(dir.file("magnitude.fits"), catalog_file(true, {{0, 0, 5.0f}, {1, 1, -1e30f}}));
  const std::string not_catalog = ": not a star catalog (an astrometry.net index file): ";
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"absent.fits", ": No such file or directory"},
      {"", ": not a regular file"},  // the directory
      {"no-magnitudes.fits", not_catalog + "no column MAG_VT"},
      {"text.fits", not_catalog + "no table kdtree_data_stars"},
      {"too-many.fits", not_catalog + "HDU 4 (kdtree_data_stars) declares more data than the file holds"},
      {"zeros.fits", not_catalog + "star 1 is no direction (not a unit vector)"},
      {"magnitude.fits", not_catalog + "star 2 has a magnitude no star has (-1e+30)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(open_catalog(dir.file(c.name), &error), nullptr) << c.name;
    EXPECT_EQ(error, dir.file(c.name) + c.error);
  }
}

TEST(CatalogTest, RefusesTheHolesOfASparseFile) {
  // 1 GB the file's size holds and zeros behind the headers, which would
  // read as stars: the holes are no data.
  TempDir dir;
  write_sparse_catalog(dir.file("sparse.fits"), uint64_t{1} << 26);
  const int fd = open(dir.file("sparse.fits").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const off_t hole = lseek(fd, 0, SEEK_HOLE);
  const off_t end = lseek(fd, 0, SEEK_END);
  close(fd);
  // A file system that reports its first hole at the file's end reports no holes, and holds_data
  // then accepts the file, so the test cannot check it there.
  if (hole < 0 || hole >= end) GTEST_SKIP() << "the file system of " << dir.file("") << " does not report holes";
  std::string error;
  EXPECT_EQ(open_catalog(dir.file("sparse.fits"), &error), nullptr);
  EXPECT_EQ(error, dir.file("sparse.fits") + ": not a star catalog (an astrometry.net index file): "
                                             "kdtree_data_stars lies partly in a hole of the file (no data there)");
}

// The light a frame holds above the bias, summed over its pixels, with the
// star at the sensor's centre.
double frame_light(const std::shared_ptr<const StarCatalog>& catalog, uint16_t bin, uint16_t flags) {
  ModelConfig config;
  config.sensor = test_sensor();
  config.sky.read_noise = 0.0;
  config.sky.dark_current = 0.0;
  config.sky.hot_pixels = 0;
  config.real_sky.catalog = catalog;
  config.real_sky.pointing = {0, 0, 1000.0, 0};
  CameraModel model(config);
  EXPECT_EQ(model.write(test::expose_bytes(1000, 800, bin, 10000, 0, 0, flags)), 28);
  EXPECT_EQ(test::model_piece(model, 8).size(), 8u);
  double light = 0.0;
  const std::size_t row = 1000u / bin * 2u;
  for (unsigned r = 0; r < 800u / bin; ++r) {
    const test::Bytes bytes = test::model_piece(model, row);
    EXPECT_EQ(bytes.size(), row);
    // Each pixel is a little-endian 16-bit count, and 1000 per pixel is subtracted; with read
    // noise, dark current and hot pixels off, only the star's light remains.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) light += (bytes[i] | bytes[i + 1] << 8) - 1000.0;
  }
  return light;
}

TEST(RealSkyTest, AStarGivesItsMagnitudesLightBinnedOrNot) {
  // Magnitude 5.5 at the zero point 13.5: 10^3.2 counts per second, 10 s.
  TempDir dir;
  write_file(dir.file("index.fits"), catalog_file(true, {{0, 0, 5.5f}}));
  std::string error;
  const auto catalog = open_catalog(dir.file("index.fits"), &error);
  ASSERT_NE(catalog, nullptr) << error;
  // 10^((13.5 - 5.5) / 2.5) = 10^3.2, about 1585 counts a second, so about 15849 counts in 10 s;
  // binning by 2 must keep the same total, and a dark frame must hold none.
  const double expected = std::pow(10.0, 3.2) * 10.0;
  // Rounding each pixel to whole counts loses the faintest wings.
  EXPECT_NEAR(frame_light(catalog, 1, 0), expected, expected * 0.005);
  EXPECT_NEAR(frame_light(catalog, 2, 0), expected, expected * 0.005);
  EXPECT_EQ(frame_light(catalog, 1, EXPOSE_DARK), 0.0);
}

// The rows of one exposure of the real sky around (0, 0), as bytes.
std::vector<test::Bytes> real_sky_rows(const std::shared_ptr<const StarCatalog>& catalog, uint16_t x, uint16_t y,
                                       uint16_t width, uint16_t height) {
  ModelConfig config;
  config.sensor = test_sensor();
  config.real_sky.catalog = catalog;
  config.real_sky.pointing = {0, 0, 1000.0, 0};
  CameraModel model(config);
  EXPECT_EQ(model.write(test::expose_bytes(width, height, 1, 10000, x, y)), 28);
  EXPECT_EQ(test::model_piece(model, 8).size(), 8u);
  std::vector<test::Bytes> rows;
  // Each row has two bytes per pixel of the window.
  for (unsigned r = 0; r < height; ++r) rows.push_back(test::model_piece(model, width * 2u));
  return rows;
}

TEST(RealSkyTest, AWindowMatchesTheFullFrameWithTheLightOfStarsJustOutside) {
  // Stars 2 pixels left of the window, 3 rows above it, and inside it.
  TempDir dir;
  write_file(dir.file("index.fits"),
             catalog_file(true, {{deg_atan(202e-5), 0, 6.0f}, {0, deg_atan(23e-5), 6.0f}, {0, 0, 7.0f}}));
  std::string error;
  const auto catalog = open_catalog(dir.file("index.fits"), &error);
  ASSERT_NE(catalog, nullptr) << error;
  const auto full = real_sky_rows(catalog, 0, 0, 1000, 800);
  const auto window = real_sky_rows(catalog, 300, 380, 240, 40);
  for (std::size_t y = 0; y < window.size(); ++y) {
    // The window starts at column 300 and row 380, so its rows are full-frame row 380 + y from
    // byte 600 (300 pixels of 2 bytes), 480 bytes long.
    const test::Bytes expected(full[380 + y].begin() + 600, full[380 + y].begin() + 600 + 480);
    ASSERT_EQ(window[y], expected) << "row " << y;
  }
  // The stars outside do reach it: about 150 and 35 counts over the bias.
  EXPECT_GT(window[20][0] | window[20][1] << 8, 1100);
  EXPECT_GT(window[0][2 * 200] | window[0][2 * 200 + 1] << 8, 1020);
}

}  // namespace
}  // namespace ccdsim
