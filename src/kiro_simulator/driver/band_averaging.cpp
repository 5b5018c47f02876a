#include "driver/band_averaging.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"

namespace vrt {

namespace {

// The first index 1..n of xx minimising |xx(i) - x| (NaN distances skipped;
// 1 when every distance is NaN).
int nearest(int n, const double* xx, double x) {
  int best = 1;
  double dmin = 0.0;
  bool found = false;
  for (int i = 1; i <= n; ++i) {
    const double d = std::fabs(xx[i - 1] - x);
    if (std::isnan(d)) continue;
    if (!found || d < dmin) {
      dmin = d;
      best = i;
      found = true;
    }
  }
  return best;
}

// Optical properties of the top ocean layer on the line-by-line grid,
// computed at the points the windows need.
struct LblOcean {
  std::vector<char> done;
  std::vector<double> aw, bw, rindx, aptc, bptc, bbptc, bstc, bbstc, astc, acdm;
};

void ocean_point(const BandAveragingInput& in, LblOcean& o, int i) {
  const auto k = static_cast<std::size_t>(i - 1);
  if (o.done[k]) return;
  o.done[k] = 1;
  const double wl_um = in.wv[k] / 1000.0;
  const HydrosolIops h = in.water.hydrosol(wl_um);
  o.aw[k] = h.aw;
  o.bw[k] = h.bw;
  o.rindx[k] = h.rindx;
  o.aptc[k] = h.ap;
  o.acdm[k] = h.acdm;
  o.bptc[k] = h.bp;
  if (in.ocean_case_select == 2) {
    const SedimentIops s = in.water.sediment(wl_um);
    // Band fractions of the Mie optics of the nearest instrument band.
    const int nband = static_cast<int>(in.bands->size());
    int kn = 1;
    double dmin = 0.0;
    for (int j = 1; j <= nband; ++j) {
      const double d = std::fabs((*in.bands)[static_cast<std::size_t>(j - 1)].centre - in.wv[k]);
      if (j == 1 || d < dmin) {
        dmin = d;
        kn = j;
      }
    }
    const auto b = static_cast<std::size_t>(kn - 1);
    const double fp = b < in.water.bbfrac_plankton_band.size() ? in.water.bbfrac_plankton_band[b] : 0.0;
    const double fm = b < in.water.bbfrac_mineral_band.size() ? in.water.bbfrac_mineral_band[b] : 0.0;
    o.bbptc[k] = fp * h.bp;
    o.bbstc[k] = fm * s.b;
    o.astc[k] = s.a;
    o.bstc[k] = s.b;
  } else {
    o.bbptc[k] = h.bp_ratio * h.bp;
    o.bbstc[k] = o.astc[k] = o.bstc[k] = 0.0;
  }
}

void warn(const std::string& line) { notice(" WARNING: " + line); }

}  // namespace

ReportedBands reported_bands(int wv_seg_flag, int nwv_band, const double* wv_band) {
  ReportedBands r;
  switch (wv_seg_flag) {
    case 0: r.first = 1; r.count = nwv_band; break;
    case 1:
      r.first = 1;
      r.count = 341;
      r.skip_above = wv_band[281];
      break;
    case 3: r.first = 1; r.count = 341; break;
    case 2: r.first = 283; r.count = 9; break;
    case 4: r.first = 342; r.count = nwv_band - 341; break;
    default: fatal_stop("CHECK WV_SEG_FLAG INPUT");
  }
  if (r.first < 1 || r.count < 0 || r.first + r.count - 1 > nwv_band)
    fatal_stop("BAND SET OF " + std::to_string(nwv_band) + " BANDS HAS NO BANDS " +
               std::to_string(r.first) + " TO " + std::to_string(r.first + r.count - 1) +
               " FOR WV_SEG_FLAG " + std::to_string(wv_seg_flag));
  return r;
}

int response_sample_count(int band, int nils_kiro) {
  if (band <= 291) return nils_kiro;
  if (band <= 341) return 2001;
  return 163;
}

namespace {

// Stops when a field, table or model the averaging reads is missing.
void check_inputs(const BandAveragingInput& in) {
  if (in.wv == nullptr || in.nwv < 1 || in.bands == nullptr)
    fatal_stop("BAND AVERAGING: NO LINE-BY-LINE GRID OR NO BAND SET");
  const bool mono = in.monochromatic_flag != 0;
  if (mono ? (in.diradfull_save == nullptr || in.dstokesfull_save == nullptr)
           : (in.diradfull == nullptr || in.dstokesfull == nullptr))
    fatal_stop("BAND AVERAGING: THE RESULTS OF THE BAND LOOP ARE MISSING");
  for (const auto* t : in.gas_tables)
    if (t == nullptr) fatal_stop("BAND AVERAGING: A LAYER GAS TABLE IS MISSING");
  if (in.nb > 0) {
    if (in.band_wavelength == nullptr) fatal_stop("BAND AVERAGING: THE BAND WAVELENGTHS ARE MISSING");
    for (const auto* t : in.layer_tables)
      if (t == nullptr) fatal_stop("BAND AVERAGING: A LAYER OPTICS TABLE IS MISSING");
  }
  if (in.ocean_case_select > 0 &&
      (!in.water.hydrosol || (in.ocean_case_select == 2 && !in.water.sediment)))
    fatal_stop("BAND AVERAGING: THE SEA-WATER MODEL IS MISSING");
}

// The result arrays, one row per instrument band, all zero.
BandAverages allocated_averages(const BandAveragingInput& in) {
  const int nband = static_cast<int>(in.bands->size());
  BandAverages out;
  out.irradiance.allocate(in.ndet, nband, 2);
  out.stokes.allocate(in.ndet, nband, in.n_mu_out, in.n_phi_out, 4);
  out.gas.allocate(nband, 7);
  out.layer.allocate(nband, in.natm, 4);
  out.land.allocate(nband, 4);
  out.ocean.allocate(nband, 12);
  out.limited.assign(static_cast<std::size_t>(nband), 0);
  return out;
}

// Room for the top-layer water optics at every grid point (none computed
// yet); empty without water.
LblOcean lbl_ocean(const BandAveragingInput& in) {
  LblOcean lo;
  if (in.ocean_case_select <= 0) return lo;
  const auto n = static_cast<std::size_t>(in.nwv);
  lo.done.assign(n, 0);
  for (auto* v : {&lo.aw, &lo.bw, &lo.rindx, &lo.aptc, &lo.bptc, &lo.bbptc, &lo.bstc, &lo.bbstc,
                  &lo.astc, &lo.acdm})
    v->assign(n, 0.0);
  return lo;
}

// Whether the simulated bands have two distinct wavelengths.
bool distinct_band_wavelengths(const BandAveragingInput& in) {
  for (int b = 2; b <= in.nb; ++b)
    if (in.band_wavelength[b - 1] != in.band_wavelength[0]) return true;
  return false;
}

// Column gas optical depths of each table at the grid points of the
// reported windows, summed over the layers from the top as the windows come
// (the gas tables hold the whole line-by-line grid, of which the reported
// windows read a small part).
struct ColumnGasDepths {
  explicit ColumnGasDepths(int nwv) : done(static_cast<std::size_t>(nwv), 0) {
    for (auto& t : tau) t.assign(static_cast<std::size_t>(nwv), 0.0);
  }
  std::array<std::vector<double>, 7> tau;
  std::vector<char> done;
};

// Adds the column depths of the points ilo..ihi not summed yet (layer by
// layer, so that each table is read in its storage order).
void sum_columns(const BandAveragingInput& in, int ilo, int ihi, ColumnGasDepths& col) {
  std::vector<int> todo;
  for (int i = ilo; i <= ihi; ++i) {
    auto& done = col.done[static_cast<std::size_t>(i - 1)];
    if (!done) todo.push_back(i), done = 1;
  }
  for (std::size_t g = 0; g < 7; ++g) {
    const FArray<double, 2>& t = *in.gas_tables[g];
    std::vector<double>& tau = col.tau[g];
    for (int l = 1; l <= in.natm; ++l)
      for (int i : todo) tau[static_cast<std::size_t>(i - 1)] += t(i, l);
  }
}

// Land kernels of band j at its centre c.
void land_kernels(const LandSpectra* ls, int j, double c, BandAverages& out) {
  const int n = ls ? static_cast<int>(ls->wavelength.size()) : 0;
  if (n == 0) {
    warn("NO LAND REFLECTANCE SPECTRA: THE KERNELS OF BAND " + std::to_string(j) +
         " ARE SET TO -999");
    for (int q = 1; q <= 4; ++q) out.land(j, q) = no_value;
    return;
  }
  const std::vector<double>* cols[4] = {&ls->fiso, &ls->fgeo, &ls->fvol, &ls->bpol};
  for (int q = 1; q <= 4; ++q)
    out.land(j, q) = func_uvip3p(n, ls->wavelength.data(), cols[q - 1]->data(), c, 1);
}

// The window of a reported band on the line-by-line grid (the points
// nearest to centre -+ 1 FWHM) with the band's response there, and response
// means over it.
class ResponseWindow {
 public:
  ResponseWindow(const BandAveragingInput& in, const BandResponse& band, int j)
      : ilo(nearest(in.nwv, in.wv, band.centre - band.fwhm)),
        ihi(nearest(in.nwv, in.wv, band.centre + band.fwhm)),
        n(ihi >= ilo ? ihi - ilo + 1 : 0),
        x_(static_cast<std::size_t>(n), 0.0),
        resp_(static_cast<std::size_t>(n), 0.0),
        z_(static_cast<std::size_t>(n), 0.0) {
    const int nils = static_cast<int>(std::min(band.dx.size(), band.r.size()));
    for (int k = 1; k <= n; ++k) {
      const auto kk = static_cast<std::size_t>(k - 1);
      x_[kk] = in.wv[ilo + k - 2] - band.centre;
      if (nils < 1 || x_[kk] < band.dx[0] || x_[kk] > band.dx[static_cast<std::size_t>(nils - 1)])
        continue;
      const double r = func_uvip3p(nils, band.dx.data(), band.r.data(), x_[kk], 2);
      resp_[kk] = r < 0.0 ? 0.0 : r;
    }
    s_ = trapzoid(n, x_.data(), resp_.data());
    empty = !(s_ != 0.0) || !std::isfinite(s_);
    if (empty)
      warn("THE RESPONSE OF BAND " + std::to_string(j) + " (" + fmt_f(band.centre, 9, 2) +
           " nm) VANISHES OVER ITS WINDOW; ITS RESPONSE MEANS ARE SET TO -999");
  }

  // Response mean of f(point index); no_value when the response vanishes.
  template <class F>
  double mean(F f) const {
    if (empty) return no_value;
    for (int k = 1; k <= n; ++k)
      z_[static_cast<std::size_t>(k - 1)] = resp_[static_cast<std::size_t>(k - 1)] * f(ilo + k - 1);
    return trapzoid(n, x_.data(), z_.data()) / s_;
  }

  const int ilo, ihi, n;  // grid points ilo..ihi, n of them
  bool empty = true;      // the response integral vanishes (or is not finite)

 private:
  std::vector<double> x_, resp_;  // offsets from the centre (nm), response
  mutable std::vector<double> z_;  // the weighted values of the mean in hand
  double s_ = 0.0;                 // the response integral
};

// Gas optical depths of band j: the depth of the mean transmittance.
void gas_depths(const BandAveragingInput& in, const ResponseWindow& win, ColumnGasDepths& col, int j,
                BandAverages& out) {
  if (win.empty) {
    for (int g = 1; g <= 7; ++g) out.gas(j, g) = no_value;
    return;
  }
  sum_columns(in, win.ilo, win.ihi, col);
  for (int g = 1; g <= 7; ++g) {
    const std::vector<double>& tau = col.tau[static_cast<std::size_t>(g - 1)];
    const double tr = win.mean([&](int i) { return std::exp(-tau[static_cast<std::size_t>(i - 1)]); });
    out.gas(j, g) = -std::log(tr);
  }
}

// Layer optics of band j carried from the simulated bands to its centre c:
// a power law through the two simulated bands around c for the depths, the
// lower band's depolarisation; the nearest band's values where the bands
// give no slope.
void layer_optics(const BandAveragingInput& in, int j, double c, BandAverages& out) {
  if (in.nb < 1) {
    warn("NO SIMULATED BAND: THE LAYER OPTICS OF BAND " + std::to_string(j) + " ARE SET TO -999");
    for (int l = 1; l <= in.natm; ++l)
      for (int q = 1; q <= 4; ++q) out.layer(j, l, q) = no_value;
    return;
  }
  const int bs = nearest(in.nb, in.band_wavelength, c);
  const int lob = bs == in.nb ? bs - 1 : bs;
  const bool copy = (in.wv_seg_flag == 4 && in.monochromatic_flag != 0) || c > 900.0 || in.nb < 2 ||
                    in.band_wavelength[lob - 1] == in.band_wavelength[lob];
  for (int l = 1; l <= in.natm; ++l) {
    if (copy) {
      for (int q = 1; q <= 4; ++q) out.layer(j, l, q) = (*in.layer_tables[static_cast<std::size_t>(q - 1)])(bs, l);
      continue;
    }
    const double l0 = in.band_wavelength[lob - 1], l1 = in.band_wavelength[lob];
    for (int q = 1; q <= 3; ++q) {
      const FArray<double, 2>& t = *in.layer_tables[static_cast<std::size_t>(q - 1)];
      const double lower = t(lob, l), upper = t(lob + 1, l);
      // A power law through the two bands; a vanishing value at the
      // lower band is copied, and so is one with no positive partner.
      if (lower < 1e-6 || !(upper > 0.0)) {
        out.layer(j, l, q) = lower;
      } else {
        const double p = std::log(upper / lower) / std::log(l1 / l0);
        out.layer(j, l, q) = lower * std::pow(c / l0, p);
      }
    }
    out.layer(j, l, 4) = (*in.layer_tables[3])(lob, l);
  }
}

// Monochromatic mode: how the fields of a reported band at centre c are
// carried from the simulated bands. Copied from the nearest band (bs) above
// 900 nm, in the second polarimeter's segment and when the bands have no two
// distinct wavelengths; otherwise interpolated through all of them, and
// held to the two bands lo and hi that c lies between (neighbours in the
// table), of which t is hi's linear weight; beyond the ends of the table
// (lo = hi = 0; no reported band of the mission's segments lies there) the
// value of the line through the two end bands, unbounded.
struct Carry {
  bool copy = false;
  int bs = 1, lo = 0, hi = 0;
  double t = 0.0;
  bool bounded() const { return !copy && lo > 0; }
};

Carry carry_of(const BandAveragingInput& in, double c, bool distinct) {
  Carry k;
  k.bs = nearest(in.nb, in.band_wavelength, c);
  k.copy = in.wv_seg_flag == 4 || c > 900.0 || !distinct;
  if (k.copy) return k;
  const double* w = in.band_wavelength;
  for (int b = 1; b < in.nb; ++b) {
    const double w0 = w[b - 1], w1 = w[b];
    if (w0 != w1 && ((w0 <= c && c <= w1) || (w1 <= c && c <= w0))) {
      k.lo = b;
      k.hi = b + 1;
      k.t = (c - w0) / (w1 - w0);
      return k;
    }
  }
  // Beyond the table no two bands lie around c: the cubic's own end line.
  k.lo = k.hi = 0;
  return k;
}

// One field element carried to c: value(b) its value at simulated band b.
// The piecewise cubic through the simulated bands overshoots next to a
// saturated absorption band (a band of almost no light beside bands of much
// light), where it can turn negative or exceed both neighbours; where it
// leaves the range of the two bands c lies between, the element takes the
// straight line between them, which creates no new extremum. limited
// counts those elements.
template <class F>
double carried_value(const BandAveragingInput& in, const Carry& k, double c,
                     std::vector<double>& series, int& limited, F value) {
  if (k.copy) return value(k.bs);
  for (int b = 1; b <= in.nb; ++b) series[static_cast<std::size_t>(b - 1)] = value(b);
  const double v = func_uvip3p(in.nb, in.band_wavelength, series.data(), c, 2);
  if (!k.bounded()) return v;
  const double y0 = series[static_cast<std::size_t>(k.lo - 1)];
  const double y1 = series[static_cast<std::size_t>(k.hi - 1)];
  // A cubic that leaves the range by rounding only (1e-9 of its ends; along
  // bands of equal values) stands: that is no extremum, and its sign is the
  // end's.
  const double lo = std::min(y0, y1), hi = std::max(y0, y1);
  if (v >= lo - 1e-9 * std::fabs(lo) && v <= hi + 1e-9 * std::fabs(hi)) return v;
  ++limited;
  return (1.0 - k.t) * y0 + k.t * y1;
}

// The straight line between the two bands around c of one element.
template <class F>
double linear_value(const Carry& k, F value) {
  return (1.0 - k.t) * value(k.lo) + k.t * value(k.hi);
}

// The linear bounds of a band's irradiances e(detector, 1 down / 2 up),
// each not negative in a column that creates no light: per detector the
// net flux, down less up (a plane albedo not above 1), then per detector
// its net flux less that of the next detector down (a net flux that does
// not grow downward).
template <class E>
std::vector<double> irradiance_bounds(int ndet, E e) {
  std::vector<double> b;
  for (int d = 1; d <= ndet; ++d) b.push_back(e(d, 1) - e(d, 2));
  for (int d = 1; d < ndet; ++d) b.push_back((e(d, 1) - e(d, 2)) - (e(d + 1, 1) - e(d + 1, 2)));
  return b;
}

// Monochromatic mode: the irradiances and Stokes vectors of band j carried
// from the simulated bands to its centre c, each element by carried_value.
// A straight line between two bands keeps every linear bound that holds at
// both (an irradiance not negative, an upwelling irradiance not above the
// downwelling one, a net flux that does not grow downward) and the bound of
// the degree of polarisation (the Stokes vectors of at most full
// polarisation form a convex cone); the elements limited one by one need
// not. So where the carried values break such a bound that both bands
// keep, the irradiances of the band, or the Stokes vector of the direction,
// take the straight line whole. Returns the number of elements that took it.
int carried_fields(const BandAveragingInput& in, int j, double c, bool distinct, BandAverages& out) {
  const FArray<double, 3>& fs = *in.diradfull_save;
  const FArray<double, 5>& ss = *in.dstokesfull_save;
  if (in.nb < 1) {
    for (int d = 1; d <= in.ndet; ++d) {
      for (int k = 1; k <= 2; ++k) out.irradiance(d, j, k) = no_value;
      for (int m = 1; m <= in.n_mu_out; ++m)
        for (int p = 1; p <= in.n_phi_out; ++p)
          for (int q = 1; q <= 4; ++q) out.stokes(d, j, m, p, q) = no_value;
    }
    return 0;
  }
  const Carry k = carry_of(in, c, distinct);
  std::vector<double> series(static_cast<std::size_t>(in.nb), 0.0);
  int limited = 0;  // irradiances, then Stokes elements, on the straight line
  for (int d = 1; d <= in.ndet; ++d)
    for (int w = 1; w <= 2; ++w)
      out.irradiance(d, j, w) =
          carried_value(in, k, c, series, limited, [&](int b) { return fs(d, b, w); });
  if (k.bounded()) {
    const std::vector<double> lo = irradiance_bounds(in.ndet, [&](int d, int w) { return fs(d, k.lo, w); });
    const std::vector<double> hi = irradiance_bounds(in.ndet, [&](int d, int w) { return fs(d, k.hi, w); });
    const std::vector<double> at = irradiance_bounds(in.ndet, [&](int d, int w) { return out.irradiance(d, j, w); });
    // A bound that the cubic misses by rounding (a net flux that stays the
    // same through a layer without absorption, through the sea surface) is
    // not broken: it must miss by more than 1e-6 of the sun at the top.
    const double tol = 1e-6 * std::fabs(out.irradiance(1, j, 1));
    bool broken = false;
    for (std::size_t i = 0; i < at.size(); ++i)
      if (lo[i] >= 0.0 && hi[i] >= 0.0 && !(at[i] >= -tol)) broken = true;
    if (broken) {
      for (int d = 1; d <= in.ndet; ++d)
        for (int w = 1; w <= 2; ++w)
          out.irradiance(d, j, w) = linear_value(k, [&](int b) { return fs(d, b, w); });
      limited = 2 * in.ndet;
    }
  }
  for (int d = 1; d <= in.ndet; ++d)
    for (int m = 1; m <= in.n_mu_out; ++m)
      for (int p = 1; p <= in.n_phi_out; ++p) {
        double v[4];
        int on_line = 0;
        for (int q = 1; q <= 4; ++q)
          v[q - 1] = carried_value(in, k, c, series, on_line,
                                   [&](int b) { return ss(d, b, m, p, q); });
        if (k.bounded()) {
          auto excess = [](double i, double q, double u, double vv) {
            return std::sqrt(q * q + u * u + vv * vv) - i;
          };
          auto band_excess = [&](int b) {
            return excess(ss(d, b, m, p, 1), ss(d, b, m, p, 2), ss(d, b, m, p, 3), ss(d, b, m, p, 4));
          };
          if (band_excess(k.lo) <= 0.0 && band_excess(k.hi) <= 0.0 &&
              !(excess(v[0], v[1], v[2], v[3]) <= 0.0)) {
            for (int q = 1; q <= 4; ++q)
              v[q - 1] = linear_value(k, [&](int b) { return ss(d, b, m, p, q); });
            on_line = 4;
          }
        }
        limited += on_line;
        for (int q = 1; q <= 4; ++q) out.stokes(d, j, m, p, q) = v[q - 1];
      }
  return limited;
}

// Normal mode: the response means of the line-by-line irradiances and
// Stokes vectors over the window of band j.
// A reported band that is a simulated band whose own fields were kept
// reads them over the points they hold.
void averaged_fields(const BandAveragingInput& in, const ResponseWindow& win, const BandResponse& band,
                     int j, BandAverages& out) {
  const FArray<double, 3>& f = *in.diradfull;
  const FArray<double, 5>& s = *in.dstokesfull;
  const WindowFields* own = nullptr;
  if (in.own_windows != nullptr)
    for (const WindowFields& w : *in.own_windows)
      if (w.centre == band.centre && w.fwhm == band.fwhm) own = &w;
  auto mine = [&](int i) {
    return own != nullptr && i >= own->irradiance.lbound(2) && i <= own->irradiance.ubound(2);
  };
  for (int d = 1; d <= in.ndet; ++d) {
    for (int k = 1; k <= 2; ++k)
      out.irradiance(d, j, k) =
          win.mean([&](int i) { return mine(i) ? own->irradiance(d, i, k) : f(d, i, k); });
    for (int m = 1; m <= in.n_mu_out; ++m)
      for (int p = 1; p <= in.n_phi_out; ++p)
        for (int q = 1; q <= 4; ++q)
          out.stokes(d, j, m, p, q) = win.mean(
              [&](int i) { return mine(i) ? own->stokes(d, i, m, p, q) : s(d, i, m, p, q); });
  }
}

// Top-layer ocean optics of band j: response means of the water's optics
// over the window, and the backscattering fractions of their means.
void ocean_optics(const BandAveragingInput& in, const ResponseWindow& win, LblOcean& lo, int j,
                  BandAverages& out) {
  if (in.ocean_case_select <= 0) {
    for (int q : {1, 2, 3, 4, 5, 8, 11, 12}) out.ocean(j, q) = no_value;
    // No water: the backscattering means are those of zero arrays, the
    // fractions 0.
    for (int q : {6, 9}) out.ocean(j, q) = win.empty ? no_value : 0.0;
    for (int q : {7, 10}) out.ocean(j, q) = 0.0;
    return;
  }
  for (int i = win.ilo; i <= win.ihi; ++i) ocean_point(in, lo, i);
  auto m = [&](const std::vector<double>& a) {
    return win.mean([&](int i) { return a[static_cast<std::size_t>(i - 1)]; });
  };
  out.ocean(j, 1) = m(lo.aw);
  out.ocean(j, 2) = m(lo.bw);
  out.ocean(j, 3) = m(lo.rindx);
  out.ocean(j, 4) = m(lo.aptc);
  out.ocean(j, 5) = m(lo.bptc);
  out.ocean(j, 6) = m(lo.bbptc);
  out.ocean(j, 8) = m(lo.bstc);
  out.ocean(j, 9) = m(lo.bbstc);
  out.ocean(j, 11) = m(lo.astc);
  out.ocean(j, 12) = m(lo.acdm);
  out.ocean(j, 7) = out.ocean(j, 5) > 0.0 ? out.ocean(j, 6) / out.ocean(j, 5) : 0.0;
  out.ocean(j, 10) = out.ocean(j, 8) > 0.0 ? out.ocean(j, 9) / out.ocean(j, 8) : 0.0;
}

}  // namespace

BandAverages band_averaging(const BandAveragingInput& in) {
  check_inputs(in);
  BandAverages out = allocated_averages(in);
  LblOcean lo = lbl_ocean(in);
  const bool distinct = distinct_band_wavelengths(in);
  ColumnGasDepths column(in.nwv);
  for (int j = in.reported.first; j < in.reported.first + in.reported.count; ++j) {
    const BandResponse& band = (*in.bands)[static_cast<std::size_t>(j - 1)];
    if (band.centre > in.reported.skip_above) continue;
    if (in.ocean_case_select < 0) land_kernels(in.land, j, band.centre, out);
    const ResponseWindow win(in, band, j);
    gas_depths(in, win, column, j, out);
    layer_optics(in, j, band.centre, out);
    if (in.monochromatic_flag != 0)
      out.limited[static_cast<std::size_t>(j - 1)] = carried_fields(in, j, band.centre, distinct, out);
    else
      averaged_fields(in, win, band, j, out);
    ocean_optics(in, win, lo, j, out);
  }
  // Where the straight line was taken: the reported bands by number, runs
  // of consecutive bands as first-last.
  long values = 0, bands = 0;
  std::string which;
  const int nband = static_cast<int>(out.limited.size());
  for (int j = 1; j <= nband; ++j) {
    if (out.limited[static_cast<std::size_t>(j - 1)] == 0) continue;
    int last = j;
    while (last < nband && out.limited[static_cast<std::size_t>(last)] > 0) ++last;
    for (int k = j; k <= last; ++k) values += out.limited[static_cast<std::size_t>(k - 1)], ++bands;
    if (!which.empty()) which += ' ';
    which += std::to_string(j);
    if (last > j) {
      which += '-';
      which += std::to_string(last);
    }
    j = last;
  }
  if (bands > 0)
    notice(" THE INTERPOLATION ACROSS THE SIMULATED BANDS TOOK THE STRAIGHT LINE BETWEEN THE TWO "
           "BANDS AROUND THE CENTRE, WHERE THE CUBIC LEFT THEIR RANGE, FOR " + std::to_string(values) +
           " VALUES OF " + std::to_string(bands) + " REPORTED BANDS: " + which);
  return out;
}

}  // namespace vrt
