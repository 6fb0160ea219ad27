// The synthetic sky: a fixed field of Gaussian stars and hot pixels for a
// seed, exposed for the frame's time and read out with bias, dark current
// and Gaussian read noise, one row at a time.
#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <numbers>

#include "sim/sky.h"

namespace ccdsim {
namespace detail {
namespace {

// Inverse of the standard normal distribution function (rational
// approximation, relative error below 1.2e-9).
double normal_quantile(double p) {
  // Three regions. The central one, p in [0.02425, 0.97575], is a ratio of polynomials in r = (p -
  // 0.5)^2, times q. Each tail uses q = sqrt(-2 ln p) of the nearer tail, with the upper tail the
  // negated lower one. At p = 0.5, q is 0 and so is the result. A p of 0 or 1 would take the log
  // of 0.
  static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                 1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
  static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                 6.680131188771972e+01,  -1.328068155288572e+01};
  static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                 -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
  static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                 3.754408661907416e+00};
  constexpr double low = 0.02425;
  if (p < low || p > 1.0 - low) {
    const double q = std::sqrt(-2.0 * std::log(p < low ? p : 1.0 - p));
    const double x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
                     ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1.0);
    return p < low ? x : -x;
  }
  const double q = p - 0.5;
  const double r = q * q;
  return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
         (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1.0);
}

// Entries are the quantiles at the midpoints (k + 0.5) / 65536. The smallest p is 0.5 / 65536,
// about 7.6e-6, so no entry reaches 0 or 1. Entries k and 65535 - k are negatives of each other,
// and float keeps the table at 256 KiB.
struct QuantileTable {
  std::array<float, 65536> values;
  QuantileTable() {
    for (std::size_t k = 0; k < values.size(); ++k) {
      values[k] = static_cast<float>(normal_quantile((static_cast<double>(k) + 0.5) / 65536.0));
    }
  }
};

// Keys that keep the hashes of different uses apart.
constexpr uint64_t STAR_KEY = 0x5354415253ull;
constexpr uint64_t HOT_KEY = 0x484F5450ull;
constexpr uint64_t NOISE_KEY = 0x4E4F495345ull;

// Chains mix64 so that seed with key, then index, then part are each mixed before the next is
// added. The hash depends only on these four values, so a star or hot pixel stays the same however
// many others are drawn.
uint64_t draw(uint64_t seed, uint64_t key, uint64_t index, uint64_t part) {
  return mix64(mix64(mix64(seed ^ key) + index) + part);
}

// The light of a Moffat profile of unit total, alpha (ax, ay) pixels, centred
// at (cx, cy), that falls on the pixel whose centre is (px, py): integrated
// on a 5 x 5 grid near the centre, where the profile is steep, sampled at
// the pixel's centre farther out.
double moffat_share(double px, double py, double cx, double cy, double ax, double ay) {
  // norm makes the profile integrate to 1 over the plane. The integral of (1 + x^2/ax^2 +
  // y^2/ay^2)^-beta is pi ax ay / (beta - 1).
  const double norm = (MOFFAT_BETA - 1.0) / (std::numbers::pi * ax * ay);
  const auto density = [&](double dx, double dy) {
    const double q = 1.0 + (dx * dx) / (ax * ax) + (dy * dy) / (ay * ay);
    return norm / (q * q * std::sqrt(q));  // q^-2.5
  };
  const double dx = px - cx;
  const double dy = py - cy;
  // Pixels more than 2 + 2 alpha away in either axis take the density at their centre as their
  // share (unit pixel area). Closer pixels average 25 samples at offsets -0.4, -0.2, 0, 0.2 and
  // 0.4 in each axis, spread over the pixel's square.
  if (std::fabs(dx) > 2.0 + 2.0 * ax || std::fabs(dy) > 2.0 + 2.0 * ay) return density(dx, dy);
  constexpr int N = 5;
  double sum = 0.0;
  for (int i = 0; i < N; ++i) {
    for (int j = 0; j < N; ++j) sum += density(dx + (i + 0.5) / N - 0.5, dy + (j + 0.5) / N - 0.5);
  }
  return sum / (N * N);
}

}  // namespace

// The top 16 bits of the hash index the table, giving 65536 equally likely values. As a
// function-local static, the table is built once, on the first call.
float gaussian(uint64_t hash) {
  static const QuantileTable table;
  return table.values[hash >> 48];
}

SkyField make_sky_field(const SensorConfig& sensor, const SkyConfig& sky, uint64_t seed) {
  SkyField field;
  field.stars = sky_stars(sensor, sky, seed);
  field.hot = sky_hot_pixels(sensor, sky, seed);
  // Sorting by y lets render_sky_row find the first star or hot pixel near a row with lower_bound
  // instead of scanning all of them.
  std::sort(field.stars.begin(), field.stars.end(), [](const Star& a, const Star& b) { return a.y < b.y; });
  std::sort(field.hot.begin(), field.hot.end(), [](const HotPixel& a, const HotPixel& b) { return a.y < b.y; });
  // Gaussian light is followed out to 6 sigma, with sigma floored at 0.1. A star_sigma of 1.5
  // gives radius 9, and any sigma up to 1/6 gives 1.
  field.radius = std::ceil(6.0 * std::max(sky.star_sigma, 0.1));
  return field;
}

namespace {

// select_real_sky without its guard; the field changes only on success.
bool select_real_sky_stars(const SensorConfig& sensor, const RealSky& real, const ExposeMessage& e, SkyField* field,
                           std::string* error) {
  static_assert(MOFFAT_BETA == 2.5, "moffat_share computes q^-2.5");
  const Plate plate = make_plate(real.pointing, sensor);
  // Full width at half maximum to the profile's alpha: FWHM = 2 alpha
  // sqrt(2^(1/beta) - 1).
  const double alpha = real.seeing / 3600.0 * std::numbers::pi / 180.0 /
                       (2.0 * std::sqrt(std::pow(2.0, 1.0 / MOFFAT_BETA) - 1.0));
  // alpha is an angle in radians: the seeing in arcseconds, divided by 3600, then converted from
  // degrees. Dividing by the plate's scale gives pixels, floored at 0.05 so norm stays finite.
  // With beta 2.5, FWHM is about 1.13 alpha, so 2 arcsec of seeing gives alpha of about 1.77
  // arcsec.
  const double alpha_x = std::max(alpha / plate.x_scale, 0.05);
  const double alpha_y = std::max(alpha / plate.y_scale, 0.05);
  // A star's light is followed out to where a pixel would get a hundredth
  // of a count in this exposure, at most 100 pixels (and the search for
  // the stars touching the window reaches that far).
  constexpr double MAX_RADIUS = 100.0;
  const double t = e.exposure_ms / 1000.0;
  const double alpha_max = std::max(alpha_x, alpha_y);
  const double norm = (MOFFAT_BETA - 1.0) / (std::numbers::pi * alpha_x * alpha_y);
  // Solves light × norm × q^-2.5 = 0.01 for q, giving q = (rate t norm / 0.01)^(1/2.5) and r =
  // alpha_max sqrt(q - 1). r is rounded up, one is added, and the result is clamped to [2, 100].
  // For rate t norm of 100 and alpha_max of 2: q = 10^1.6 ≈ 39.8, r ≈ 12.5, reach 14. A faint star
  // takes q = 1 and the minimum, 2.
  const auto reach = [&](double rate) {
    const double q = std::pow(std::max(rate * t * norm / 0.01, 1.0), 1.0 / MOFFAT_BETA);
    return std::clamp(std::ceil(alpha_max * std::sqrt(q - 1.0)) + 1.0, 2.0, MAX_RADIUS);
  };
  // Only whole binned pixels are covered: width 1001 with x_bin 2 gives 500 × 2 = 1000 columns. An
  // x_bin of 0 gives no columns rather than a division by zero.
  const double columns = e.x_bin == 0 ? 0.0 : static_cast<double>(e.width / e.x_bin) * e.x_bin;
  const double rows = static_cast<double>(expose_rows(e)) * e.y_bin;
  std::vector<CatalogStar> found;
  // The catalog is searched over the window widened by MAX_RADIUS on every side, the largest reach
  // any star can have. On failure, select_stars's error is passed on and the field is not touched.
  if (!select_stars(*real.catalog, plate, e.x_origin - MAX_RADIUS, e.x_origin + columns - 1.0 + MAX_RADIUS,
                    e.y_origin - MAX_RADIUS, e.y_origin + rows - 1.0 + MAX_RADIUS, &found, error)) {
    return false;
  }
  std::vector<LitStar> lit;
  double radius = 0.0;
  for (const CatalogStar& star : found) {
    // Magnitudes become counts per second relative to the zero point. A star at the zero point
    // gives 1; one five magnitudes fainter gives 0.01.
    const double rate = std::pow(10.0, -0.4 * (star.magnitude - real.zero_point));
    const LitStar one = {star.x, star.y, rate, reach(rate)};
    // The window was searched out to the largest reach; a fainter star
    // beyond its own reach of the window sends it nothing.
    if (one.x < e.x_origin - one.radius || one.x > e.x_origin + columns - 1.0 + one.radius ||
        one.y < e.y_origin - one.radius || one.y > e.y_origin + rows - 1.0 + one.radius) {
      continue;
    }
    lit.push_back(one);
    radius = std::max(radius, one.radius);
  }
  std::sort(lit.begin(), lit.end(), [](const LitStar& a, const LitStar& b) { return a.y < b.y; });
  // The field is written only after every allocation above has succeeded, so a failure or
  // bad_alloc leaves it as it was. field->stars stays, but real makes render_sky_row use lit
  // instead.
  field->real = true;
  field->alpha_x = alpha_x;
  field->alpha_y = alpha_y;
  field->lit = std::move(lit);
  field->radius = radius;
  return true;
}

}  // namespace

bool select_real_sky(const SensorConfig& sensor, const RealSky& real, const ExposeMessage& e, SkyField* field,
                     std::string* error) {
  // Memory runs out only on a frame that cannot be rendered, never in the
  // server that asked for it: the exposure fails instead.
  try {
    return select_real_sky_stars(sensor, real, e, field, error);
  } catch (const std::bad_alloc&) {
    *error = "out of memory for the stars of the frame";
    return false;
  }
}

void render_sky_row(const SkyField& field, const SkyConfig& sky, uint64_t seed, const FrameContext& frame,
                    uint32_t row, std::span<uint32_t> values, std::span<double> charge) {
  const ExposeMessage& e = frame.expose;
  const double t = e.exposure_ms / 1000.0;
  const int64_t xb = e.x_bin;
  const int64_t yb = e.y_bin;
  const int64_t x0 = e.x_origin;
  const int64_t x_end = x0 + static_cast<int64_t>(values.size()) * xb;  // one past the last column
  // Sensor rows y0 to y_end - 1 are summed into this output row. With y_origin 10, y_bin 2 and row
  // 3, they are sensor rows 16 and 17.
  const int64_t y0 = e.y_origin + static_cast<int64_t>(row) * yb;
  const int64_t y_end = y0 + yb;
  // Charge accumulates from every star and hot pixel, so it must start at zero for each row. It
  // needs at least as many entries as values.
  std::fill(charge.begin(), charge.end(), 0.0);

  // Dark frames get no starlight, only hot pixels, dark current, bias and noise.
  if ((e.flags & EXPOSE_DARK) == 0 && field.real) {
    // lower_bound skips stars whose centre lies more than the largest reach above the band. Each
    // remaining star is then checked against its own radius, and the loop stops at the first star
    // more than the largest reach below the band.
    auto star = std::lower_bound(field.lit.begin(), field.lit.end(), static_cast<double>(y0) - field.radius,
                                 [](const LitStar& s, double y) { return s.y < y; });
    for (; star != field.lit.end() && star->y <= static_cast<double>(y_end - 1) + field.radius; ++star) {
      const double radius = star->radius;
      if (star->y < static_cast<double>(y0) - radius || star->y > static_cast<double>(y_end - 1) + radius) continue;
      const int64_t first = std::max<int64_t>(x0, static_cast<int64_t>(std::ceil(star->x - radius)));
      const int64_t last = std::min<int64_t>(x_end - 1, static_cast<int64_t>(std::floor(star->x + radius)));
      const double light = star->rate * t;
      for (int64_t sy = y0; sy < y_end; ++sy) {
        if (std::fabs(static_cast<double>(sy) - star->y) > radius) continue;
        for (int64_t sx = first; sx <= last; ++sx) {
          // Sensor column sx lands in output pixel (sx - x0) / xb. With x0 10 and xb 2, columns 10
          // and 11 go to pixel 0 and column 12 to pixel 1. first and last keep sx inside the
          // window, so the index stays below values.size().
          charge[static_cast<std::size_t>((sx - x0) / xb)] +=
              light * moffat_share(static_cast<double>(sx), static_cast<double>(sy), star->x, star->y,
                                   field.alpha_x, field.alpha_y);
        }
      }
    }
  } else if ((e.flags & EXPOSE_DARK) == 0 && !field.stars.empty()) {
    // Synthetic stars are circular Gaussians with peak as the centre's count rate. Being
    // separable, the row factor row_peak is computed once per sensor row and only the column
    // factor per pixel.
    const double sigma = std::max(sky.star_sigma, 0.1);
    const double inv_two_var = 1.0 / (2.0 * sigma * sigma);
    const double radius = field.radius;
    auto star = std::lower_bound(field.stars.begin(), field.stars.end(), static_cast<double>(y0) - radius,
                                 [](const Star& s, double y) { return s.y < y; });
    for (; star != field.stars.end() && star->y <= static_cast<double>(y_end - 1) + radius; ++star) {
      const int64_t first = std::max<int64_t>(x0, static_cast<int64_t>(std::ceil(star->x - radius)));
      const int64_t last = std::min<int64_t>(x_end - 1, static_cast<int64_t>(std::floor(star->x + radius)));
      // first exceeds last when the star's reach lies wholly left or right of the window.
      if (first > last) continue;
      for (int64_t sy = y0; sy < y_end; ++sy) {
        const double dy = static_cast<double>(sy) - star->y;
        if (std::fabs(dy) > radius) continue;
        const double row_peak = star->peak * t * std::exp(-dy * dy * inv_two_var);
        for (int64_t sx = first; sx <= last; ++sx) {
          const double dx = static_cast<double>(sx) - star->x;
          charge[static_cast<std::size_t>((sx - x0) / xb)] += row_peak * std::exp(-dx * dx * inv_two_var);
        }
      }
    }
  }

  // Every hot pixel gets the same charge, a fixed level plus a rate times the exposure time, added
  // to whichever output pixel bins its column.
  const double hot_charge = sky.hot_pixel_level + sky.hot_pixel_rate * t;
  auto hot = std::lower_bound(field.hot.begin(), field.hot.end(), y0,
                              [](const HotPixel& h, int64_t y) { return static_cast<int64_t>(h.y) < y; });
  for (; hot != field.hot.end() && static_cast<int64_t>(hot->y) < y_end; ++hot) {
    const auto hx = static_cast<int64_t>(hot->x);
    if (hx >= x0 && hx < x_end) charge[static_cast<std::size_t>((hx - x0) / xb)] += hot_charge;
  }

  // Bias is added once per output pixel, while dark current scales with the xb × yb sensor pixels
  // binned into it.
  const double pedestal = sky.bias + sky.dark_current * t * static_cast<double>(xb * yb);
  // The noise hash mixes the seed, the frame number, the band's first sensor row (high 32 bits)
  // and each bin's first column (low 32 bits). A pixel's noise therefore repeats for the same
  // frame number and changes from frame to frame.
  const uint64_t frame_key = mix64(mix64(seed ^ NOISE_KEY) + frame.frame);
  const auto noise_y = static_cast<uint64_t>(y0) << 32;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto sx = static_cast<uint64_t>(x0 + static_cast<int64_t>(i) * xb);
    const double noise = sky.read_noise * gaussian(mix64(frame_key ^ (noise_y | sx)));
    const double v = std::nearbyint(pedestal + charge[i] + noise);
    // Rounds to the nearest count and clamps to 0..65535. Negative noise on a low pedestal gives
    // 0, and a saturated star gives 65535.
    values[i] = v <= 0.0 ? 0u : v >= 65535.0 ? 65535u : static_cast<uint32_t>(v);
  }
}

}  // namespace detail

// Each star's position and brightness depend only on the seed and its index, so raising star_count
// adds stars and keeps the earlier ones.
std::vector<Star> sky_stars(const SensorConfig& sensor, const SkyConfig& sky, uint64_t seed) {
  using detail::draw;
  using detail::unit;
  const double w = sensor.width;
  const double h = sensor.height;
  std::vector<Star> stars;
  stars.reserve(sky.star_count);
  for (unsigned i = 0; i < sky.star_count; ++i) {
    const double u = unit(draw(seed, detail::STAR_KEY, i, 0));
    const double v = unit(draw(seed, detail::STAR_KEY, i, 1));
    const double b = unit(draw(seed, detail::STAR_KEY, i, 2));
    // Star 0 always has the full star_peak, a half-integer x and an integer y inside the middle
    // half of the sensor. For width 1392 and u = 0, its x is floor(348) + 0.5 = 348.5.
    if (i == 0) {
      // Centred between two pixels of one row, in the middle half of the sensor.
      stars.push_back({std::floor(w * 0.25 + u * w * 0.5) + 0.5, std::floor(h * 0.25 + v * h * 0.5), sky.star_peak});
    } else {
      // The other stars are uniform over [-0.5, w - 0.5) and [-0.5, h - 0.5), with peaks from 0.03
      // to 0.55 of star_peak; squaring b makes faint stars more common.
      stars.push_back({u * w - 0.5, v * h - 0.5, sky.star_peak * (0.03 + 0.52 * b * b)});
    }
  }
  return stars;
}

// Placed by trial: attempt k draws from index k. A candidate within 9 pixels in x and y of an
// accepted hot pixel, or within 6 sigma + 3 of a star (12 for sigma 1.5), is rejected. After 100
// attempts per requested pixel it stops, possibly short. The stars are redrawn from the same seed,
// so they match make_sky_field's.
std::vector<HotPixel> sky_hot_pixels(const SensorConfig& sensor, const SkyConfig& sky, uint64_t seed) {
  using detail::draw;
  using detail::unit;
  const std::vector<Star> stars = sky_stars(sensor, sky, seed);
  const double clearance = 6.0 * std::max(sky.star_sigma, 0.1) + 3.0;
  std::vector<HotPixel> hot;
  uint64_t attempt = 0;
  for (unsigned i = 0; i < sky.hot_pixels && attempt < 100ull * sky.hot_pixels; ++attempt) {
    const auto x = static_cast<uint32_t>(unit(draw(seed, detail::HOT_KEY, attempt, 0)) * sensor.width);
    const auto y = static_cast<uint32_t>(unit(draw(seed, detail::HOT_KEY, attempt, 1)) * sensor.height);
    const bool near_hot = std::any_of(hot.begin(), hot.end(), [&](const HotPixel& p) {
      return std::max(std::abs(static_cast<int64_t>(p.x) - x), std::abs(static_cast<int64_t>(p.y) - y)) < 10;
    });
    const bool near_star = std::any_of(stars.begin(), stars.end(), [&](const Star& s) {
      return std::hypot(s.x - x, s.y - y) < clearance;
    });
    if (near_hot || near_star) continue;
    hot.push_back({x, y});
    ++i;
  }
  return hot;
}

}  // namespace ccdsim
