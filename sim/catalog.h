// The real sky: stars of an astrometry.net index file (a FITS file holding
// the Tycho-2 stars in Debian's astrometry-data-tycho2 packages), the bright
// stars such a file leaves out taken from a bright-star list (the Yale Bright
// Star Catalogue as Debian's xplanet package ships it), and their gnomonic
// projection onto the sensor for a telescope pointing.
//
// Catalog file: FITS binary tables, each known by the name of its one column:
//   kdtree_data_stars   three unsigned 32-bit integers per star;
//   kdtree_range_stars  seven doubles: the low x, y, z, the high x, y, z and
//                       the scale;
//   MAG_VT              one 32-bit IEEE float per star (big-endian, as FITS
//                       stores it), in the order of kdtree_data_stars.
// The two kdtree tables are in the byte order the file's ENDIAN keyword
// names ("04:03:02:01" little-endian, "01:02:03:04" big-endian). Component d
// of a star's unit vector (x towards RA 0, Dec 0; z towards the north pole)
// is low[d] + n / scale. Every number is decoded byte by byte. No size the
// file declares is trusted: every table must lie inside the file and hold
// data there (no hole of a sparse file), and every star is read and checked
// when the file is opened: its vector of unit length, its magnitude one a
// star of the night sky can have, or NaN for a star without one (never
// drawn).
//
// Bright-star list: a text file, one star a line: declination in degrees,
// right ascension in hours and V magnitude, separated by blanks, then
// anything (the Yale catalogue's file has the name in quotes and its
// numbers); lines that are empty or start with '#' are comments.
//
// Sensor coordinates: pixel centres at whole numbers, x along a row, y from
// the first row read. The pointing is at the sensor's centre
// ((width - 1) / 2, (height - 1) / 2). At rotation 0 the first row is north
// and the first pixel of a row is east; a rotation of R degrees turns the
// direction of the first row (image "up") R degrees from north through east.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ccdsim {

struct SensorConfig;

struct Vec3 {
  double x, y, z;
};

// The unit vector towards right ascension ra and declination dec (degrees).
Vec3 unit_vector(double ra_deg, double dec_deg);

struct Pointing {
  double ra = 0.0;               // degrees, J2000
  double dec = 0.0;              // degrees, J2000
  double focal_length = 400.0;   // millimetres
  double rotation = 0.0;         // degrees
};

// The projection of one pointing onto one sensor.
struct Plate {
  Vec3 centre, east, north;      // the pointing and the tangent plane's axes
  double cx = 0.0, cy = 0.0;     // sensor coordinates of the pointing
  double x_scale = 0.0;          // radians of the tangent plane per pixel
  double y_scale = 0.0;
  double cos_rotation = 1.0, sin_rotation = 0.0;
};

Plate make_plate(const Pointing& pointing, const SensorConfig& sensor);

// Sensor coordinates of direction v (a unit vector); false, with x and y
// untouched, when v is 90 degrees or more from the pointing.
bool project(const Plate& plate, const Vec3& v, double* x, double* y);

// A star held in memory: its direction and V magnitude.
struct ListedStar {
  Vec3 v;
  double magnitude;
};

// Limits that keep a frame's memory bounded whatever a file holds.
// Stars kept for one frame: the brightest, far more than any real field has.
inline constexpr std::size_t MAX_FRAME_STARS = 100000;
// Stars of a bright-star list, and its size in bytes (the Yale catalogue
// holds 9,096 stars in 500 kB).
inline constexpr std::size_t MAX_BRIGHT_STARS = 100000;
inline constexpr uint64_t MAX_BRIGHT_FILE_BYTES = 16u << 20;
// Magnitudes a star of the night sky can have (Sirius is -1.46).
inline constexpr double BRIGHTEST_MAGNITUDE = -2.0;
inline constexpr double FAINTEST_MAGNITUDE = 30.0;

// A bright-star list's star is the index's star, and is left out, when the
// index holds a star at most MATCH_ARCSEC away whose magnitude differs by at
// most MATCH_MAGNITUDES. The two files place one star up to half a minute
// apart: the index's positions are those observed around 1991, the list's
// those of 2000, and the fastest bright stars moved that far in between
// (Arcturus 20", alpha Centauri 29"); the list's right ascension, rounded to
// 0.0001 hours, adds up to 2.7". Stars of other magnitudes that near are
// other stars (the companion of a double, a faint neighbour) and keep the
// list's star.
inline constexpr double MATCH_ARCSEC = 30.0;
inline constexpr double MATCH_MAGNITUDES = 1.0;

// An open catalog file and the bright stars it lacks. Shared read-only: the
// index's stars are read with pread.
struct StarCatalog {
  int fd = -1;
  std::string path;
  uint64_t stars = 0;
  uint64_t positions_offset = 0;  // byte offset of kdtree_data_stars's data
  uint64_t magnitudes_offset = 0; // byte offset of MAG_VT's data
  bool little_endian = true;      // byte order of the kdtree tables
  double low[3] = {0, 0, 0};
  double scale = 1.0;
  std::vector<ListedStar> added;  // the bright-star list's stars the index lacks

  StarCatalog() = default;
  StarCatalog(const StarCatalog&) = delete;
  StarCatalog& operator=(const StarCatalog&) = delete;
  ~StarCatalog();
};

// Reads a bright-star list: false, with a one-line reason in error, when it
// cannot be read or a line is not a star as described above, or it holds no
// star, more than MAX_BRIGHT_STARS or more than MAX_BRIGHT_FILE_BYTES.
bool read_bright_stars(const std::string& path, std::vector<ListedStar>* out, std::string* error);

// Opens and checks a catalog file, reading every star once, and keeps the
// stars of bright that it lacks: nullptr with a one-line reason in error
// when it cannot be opened or read or is not a catalog as described above.
std::shared_ptr<const StarCatalog> open_catalog(const std::string& path, std::string* error,
                                                const std::vector<ListedStar>& bright = {});

struct CatalogStar {
  double x;  // sensor coordinates
  double y;
  double magnitude;
};

// The catalog's stars, the added bright stars among them, that project
// inside the sensor rectangle [x_low, x_high] x [y_low, y_high]: the index
// read in one pass and selected with a cone around the pointing first, and
// only the `limit` brightest kept. False, with a reason in error, when the
// file cannot be read or no longer holds stars.
bool select_stars(const StarCatalog& catalog, const Plate& plate, double x_low, double x_high, double y_low,
                  double y_high, std::vector<CatalogStar>* out, std::string* error,
                  std::size_t limit = MAX_FRAME_STARS);

}  // namespace ccdsim
