#include "foundation/numutil.hpp"

#include <cmath>
#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"

namespace vrt {

namespace {

// Small tables are handled in a fixed buffer on the stack; larger ones get a
// vector (whose failed allocation stops the run).
constexpr int kStackPoints = 64;

class WorkBuffer {
 public:
  explicit WorkBuffer(int n) {
    if (n <= kStackPoints) {
      ptr_ = local_;
    } else {
      try {
        heap_.resize(static_cast<std::size_t>(n));
      } catch (const std::bad_alloc&) {
        fatal_stop("Allocation would exceed memory limit");
      } catch (const std::length_error&) {
        fatal_stop("Allocation would exceed memory limit");
      }
      ptr_ = heap_.data();
    }
  }
  WorkBuffer(const WorkBuffer&) = delete;
  WorkBuffer& operator=(const WorkBuffer&) = delete;
  double* data() { return ptr_; }

 private:
  double local_[kStackPoints];
  std::vector<double> heap_;
  double* ptr_ = nullptr;
};

void uvip3p_count_message(const char* what, const char* label, int value) {
  std::cout << " \n"
            << what << "       " << label << fmt_i(value, 3) << '\n'
            << " Error detected in the UVIP3P subroutine\n"
            << '\n'
            << std::flush;
}

// Slope at the origin of the cubic through (0, 0) and the three points
// (x1, y1), (x2, y2), (x3, y3).
inline double end_slope(double x1, double x2, double x3, double y1, double y2, double y3) {
  const double x23 = x2 * x3;
  const double x31 = x3 * x1;
  const double x12 = x1 * x2;
  const double num = x23 * x23 * (x3 - x2) * y1 + x31 * x31 * (x1 - x3) * y2 +
                     x12 * x12 * (x2 - x1) * y3;
  const double q = x1 * x2 * x3 * (x2 - x1) * (x3 - x2) * (x3 - x1);
  return num / q;
}

// First derivative at table point e (1-based) of the ascending table (xd, yd)
// of nd >= 5 points: the volatility-weighted mean of the end slopes of up to
// four cubics through e and three neighbours.
double akima_derivative(int nd, const double* xd, const double* yd, int e) {
  const double x0 = xd[e - 1];
  const double y0 = yd[e - 1];
  const int triples[4][3] = {
      {e - 3, e - 2, e - 1}, {e + 1, e - 2, e - 1}, {e + 1, e + 2, e - 1}, {e + 1, e + 2, e + 3}};
  double sum_w = 0.0;
  double sum_wp = 0.0;
  double sum_inf = 0.0;
  int n_inf = 0;
  for (const auto& tr : triples) {
    const int i1 = tr[0], i2 = tr[1], i3 = tr[2];
    if (i1 < 1 || i2 < 1 || i3 < 1 || i1 > nd || i2 > nd || i3 > nd) continue;
    const double x1 = xd[i1 - 1] - x0, x2 = xd[i2 - 1] - x0, x3 = xd[i3 - 1] - x0;
    const double y1 = yd[i1 - 1] - y0, y2 = yd[i2 - 1] - y0, y3 = yd[i3 - 1] - y0;
    const double p = end_slope(x1, x2, x3, y1, y2, y3);
    const double sx = x1 + x2 + x3;
    const double sy = y1 + y2 + y3;
    const double sxx = x1 * x1 + x2 * x2 + x3 * x3;
    const double sxy = x1 * y1 + x2 * y2 + x3 * y3;
    const double d = 4.0 * sxx - sx * sx;
    const double b0 = (sxx * sy - sx * sxy) / d;
    const double b1 = (4.0 * sxy - sx * sy) / d;
    const double r1 = y1 - b0 - b1 * x1;
    const double r2 = y2 - b0 - b1 * x2;
    const double r3 = y3 - b0 - b1 * x3;
    const double v = b0 * b0 + r1 * r1 + r2 * r2 + r3 * r3;
    const double ye = yd[e - 1], ya = yd[i1 - 1], yb = yd[i2 - 1], yc = yd[i3 - 1];
    double eps = 1e-12 * (ye * ye + ya * ya + yb * yb + yc * yc);
    if (!(eps >= 1e-100)) eps = 1e-100;  // also catches NaN
    const double vs = v * sxx;
    if (vs > eps) {
      const double w = 1.0 / vs;
      sum_w += w;
      sum_wp += w * p;
    } else {
      sum_inf += p;
      ++n_inf;
    }
  }
  if (n_inf > 0) return sum_inf / n_inf;
  return sum_wp / sum_w;
}

// u^n for n >= 1 by repeated squaring.
inline double int_power(double u, int n) {
  double result = 1.0;
  double base = u;
  bool first = true;
  while (n > 0) {
    if (n & 1) {
      result = first ? base : result * base;
      first = false;
    }
    n >>= 1;
    if (n > 0) base *= base;
  }
  return result;
}

// Whether the abscissae increase strictly (a NaN abscissa fails this too);
// prints the first pair out of sequence otherwise.
bool strictly_increasing(int nd, const double* xd) {
  for (int id = 2; id <= nd; ++id) {
    if (!(xd[id - 1] > xd[id - 2])) {
      std::cout << " \n"
                << " ***   Two data points identical or out of sequence.\n"
                << "       ND,XD(1),XD(2),ID, XD(ID-1), XD(ID) =" << fmt_i(nd, 5)
                << fmt_f(xd[0], 10, 3) << fmt_f(xd[1], 10, 3) << fmt_i(id, 5)
                << fmt_f(xd[id - 2], 10, 3) << fmt_f(xd[id - 1], 10, 3) << '\n'
                << " Error detected in the UVIP3P subroutine\n"
                << '\n'
                << std::flush;
      return false;
    }
  }
  return true;
}

// Two points: the line through them.
void line_through_two(const double* xd, const double* yd, int ni, const double* xi, double* yi) {
  const double x1 = xd[1] - xd[0];
  const double y1 = yd[1] - yd[0];
  for (int ii = 0; ii < ni; ++ii) {
    const double t = xi[ii] - xd[0];
    yi[ii] = yd[0] + t * y1 / x1;
  }
}

// Three points: the quadratic through them, straight lines beyond the ends.
void quadratic_through_three(const double* xd, const double* yd, int ni, const double* xi,
                             double* yi) {
  const double x1 = xd[1] - xd[0], x2 = xd[2] - xd[0];
  const double y1 = yd[1] - yd[0], y2 = yd[2] - yd[0];
  const double den = x1 * x2 * (x2 - x1);
  const double a2 = (x1 * y2 - x2 * y1) / den;
  const double a1 = (x2 * x2 * y1 - x1 * x1 * y2) / den;
  const double slope_end = 2.0 * a2 * x2 + a1;
  for (int ii = 0; ii < ni; ++ii) {
    const double t = xi[ii] - xd[0];
    if (t <= 0.0) {
      yi[ii] = yd[0] + a1 * t;
    } else if (t < x2) {
      yi[ii] = yd[0] + a1 * t + a2 * (t * t);
    } else {
      yi[ii] = yd[2] + slope_end * (t - x2);
    }
  }
}

// Four points: the cubic through them, straight lines beyond the ends.
void cubic_through_four(const double* xd, const double* yd, int ni, const double* xi,
                        double* yi) {
  const double x1 = xd[1] - xd[0], x2 = xd[2] - xd[0], x3 = xd[3] - xd[0];
  const double y1 = yd[1] - yd[0], y2 = yd[2] - yd[0], y3 = yd[3] - yd[0];
  const double q = x1 * x2 * x3 * (x2 - x1) * (x3 - x2) * (x3 - x1);
  const double a1 = end_slope(x1, x2, x3, y1, y2, y3);
  const double a2 = ((x2 * x2 - x3 * x3) * x2 * x3 * y1 + (x3 * x3 - x1 * x1) * x1 * x3 * y2 +
                     (x1 * x1 - x2 * x2) * x1 * x2 * y3) /
                    q;
  const double a3 = (x2 * x3 * (x3 - x2) * y1 + x1 * x3 * (x1 - x3) * y2 +
                     x1 * x2 * (x2 - x1) * y3) /
                    q;
  const double slope_end = a1 + 2.0 * a2 * x3 + 3.0 * a3 * (x3 * x3);
  for (int ii = 0; ii < ni; ++ii) {
    const double t = xi[ii] - xd[0];
    if (t <= 0.0) {
      yi[ii] = yd[0] + a1 * t;
    } else if (t < x3) {
      const double t2 = t * t;
      yi[ii] = yd[0] + a1 * t + a2 * t2 + a3 * (t2 * t);
    } else {
      yi[ii] = yd[3] + slope_end * (t - x3);
    }
  }
}

// The interval of x in a table of nd >= 5 points: 0 below the first point,
// nd from the last on, else k with xd(k) <= x < xd(k+1).
int interval_of(double x, int nd, const double* xd) {
  if (x <= xd[0]) return 0;
  if (!(x < xd[nd - 1])) return nd;
  int lo = 1, hi = nd;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    if (x >= xd[mid - 1])
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// The piecewise polynomial of one interval k (degree npe): the end slope
// (c0) beyond either end; inside, the cubic with the table derivatives at
// both ends (npe <= 3: c0, c2, c3) or the polynomial of degree npe in the
// interval's own coordinate (c0 = dx, c1 = dy, c2, c3). The derivative of
// the last table point asked is kept for the next interval.
struct IntervalPolynomial {
  int npe = 3;
  double c0 = 0.0, c1 = 0.0, c2 = 0.0, c3 = 0.0;
  int cached_e = 0;
  double cached_d = 0.0;

  double derivative(int nd, const double* xd, const double* yd, int e) {
    if (e != cached_e) {
      cached_d = akima_derivative(nd, xd, yd, e);
      cached_e = e;
    }
    return cached_d;
  }

  void fit(int k, int nd, const double* xd, const double* yd) {
    if (k == 0) {
      c0 = end_slope(xd[1] - xd[0], xd[2] - xd[0], xd[3] - xd[0], yd[1] - yd[0], yd[2] - yd[0],
                     yd[3] - yd[0]);
      return;
    }
    if (k == nd) {
      const double xe = xd[nd - 1], ye = yd[nd - 1];
      c0 = end_slope(xd[nd - 2] - xe, xd[nd - 3] - xe, xd[nd - 4] - xe, yd[nd - 2] - ye,
                     yd[nd - 3] - ye, yd[nd - 4] - ye);
      return;
    }
    const double d0 = derivative(nd, xd, yd, k);
    const double d1 = derivative(nd, xd, yd, k + 1);
    const double dx = xd[k] - xd[k - 1];
    const double dy = yd[k] - yd[k - 1];
    if (npe <= 3) {
      const double q0 = d0 - dy / dx;
      const double q1 = d1 - d0;
      c0 = d0;
      c2 = -(3.0 * q0 + q1) / dx;
      c3 = (2.0 * q0 + q1) / (dx * dx);
    } else {
      const double t0 = d0 * dx - dy;
      const double t1 = d1 * dx - dy;
      const double den = static_cast<double>(npe) * static_cast<double>(npe - 2);
      c0 = dx;
      c1 = dy;
      c2 = (static_cast<double>(npe - 1) * t1 + t0) / den;
      c3 = -(t1 + static_cast<double>(npe - 1) * t0) / den;
    }
  }

  double value(double x, int k, int nd, const double* xd, const double* yd) const {
    if (k == 0) return yd[0] + c0 * (x - xd[0]);
    if (k == nd) return yd[nd - 1] + c0 * (x - xd[nd - 1]);
    if (npe <= 3) {
      const double t = x - xd[k - 1];
      return yd[k - 1] + t * (c0 + t * (c2 + t * c3));
    }
    const double u = (x - xd[k - 1]) / c0;
    const double v = 1.0 - u;
    return yd[k - 1] + c1 * u + c2 * (int_power(u, npe) - u) + c3 * (int_power(v, npe) - v);
  }
};

// Five or more points: local piecewise polynomials, each interval fitted
// when the first wanted point falls into it.
void piecewise_polynomials(int np, int nd, const double* xd, const double* yd, int ni,
                           const double* xi, double* yi) {
  IntervalPolynomial poly;
  poly.npe = np < 3 ? 3 : np;
  int current = -1;  // interval whose coefficients are held
  for (int ii = 0; ii < ni; ++ii) {
    const double x = xi[ii];
    const int k = interval_of(x, nd, xd);
    if (k != current) {
      current = k;
      poly.fit(k, nd, xd, yd);
    }
    yi[ii] = poly.value(x, k, nd, xd, yd);
  }
}

// The interpolation proper on a strictly increasing table; returns false
// (after its message) when the table or the wanted points are rejected,
// leaving yi untouched. Fewer than two points stop the run.
bool uvip3p_impl(int np, int nd, const double* xd_in, const double* yd_in, int ni,
                 const double* xi, double* yi) {
  if (nd < 2) {
    uvip3p_count_message(" ***   Insufficient data points.", "ND =", nd);
    fatal_stop("UVIP3P: INSUFFICIENT DATA POINTS");
  }
  if (ni <= 0) {
    uvip3p_count_message(" ***   No desired points.", "NI =", ni);
    return false;
  }

  // A descending table is reversed into work copies so that it gives the
  // same values as the same points in ascending order. An ascending table is
  // used as it stands (its copies would be identical).
  const double* xd = xd_in;
  const double* yd = yd_in;
  WorkBuffer wx(xd_in[0] > xd_in[1] ? nd : 0);
  WorkBuffer wy(xd_in[0] > xd_in[1] ? nd : 0);
  if (xd_in[0] > xd_in[1]) {
    double* cx = wx.data();
    double* cy = wy.data();
    for (int i = 0; i < nd; ++i) {
      cx[i] = xd_in[nd - 1 - i];
      cy[i] = yd_in[nd - 1 - i];
    }
    xd = cx;
    yd = cy;
  }

  if (!strictly_increasing(nd, xd)) return false;
  if (nd == 2)
    line_through_two(xd, yd, ni, xi, yi);
  else if (nd == 3)
    quadratic_through_three(xd, yd, ni, xi, yi);
  else if (nd == 4)
    cubic_through_four(xd, yd, ni, xi, yi);
  else
    piecewise_polynomials(np, nd, xd, yd, ni, xi, yi);
  return true;
}

// Bracketing search shared by bisearch and func_uvip3p (n >= 1).
inline int bracket(int n, const double* xx, double x) {
  const bool ascending = xx[n - 1] > xx[0];
  int lo = 0;
  int hi = n + 1;
  if (ascending) {
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (x >= xx[mid - 1])
        lo = mid;
      else
        hi = mid;
    }
  } else {
    while (hi - lo > 1) {
      const int mid = (lo + hi) / 2;
      if (x < xx[mid - 1])
        lo = mid;
      else
        hi = mid;
    }
  }
  if (x == xx[0]) lo = 1;
  if (x == xx[n - 1]) lo = n - 1;
  return lo;
}

// func_uvip3p on ordinates read with a stride (1 for a plain array, the
// leading extent for a row of a column-major table).
double func_uvip3p_strided(int nxx, const double* xx, const double* yy, long stride, double x,
                           int np) {
  if (nxx < 1) fatal_stop("FUNC_UVIP3P: NO DATA POINTS");
  auto y = [&](int i) { return yy[static_cast<long>(i - 1) * stride]; };  // Y(i), 1-based
  if (nxx == 1) return y(1);

  // End tests: the direction is taken from the first two abscissae.
  const double x1 = xx[0], x2 = xx[1];
  const double xn1 = xx[nxx - 2], xn = xx[nxx - 1];
  bool before = false, beyond = false;
  if (x2 > x1) {
    before = x <= x1;
    beyond = x >= xn;
  } else if (x2 < x1) {
    before = x >= x1;
    beyond = x <= xn;
  }
  if (before) {
    if (x == x1) return y(1);
    if (std::fabs(x2 - x1) >= std::fabs(x - x1)) return y(1) + (x - x1) * (y(2) - y(1)) / (x2 - x1);
    std::cout << "Warning: Func_UVIP3P, X=" << free_format(x) << " OUT OF XX RANGE,XX(1),XX(2)="
              << free_format(x1) << free_format(x2) << '\n'
              << "Use nearest point approximation\n"
              << std::flush;
    return y(1);
  }
  if (beyond) {
    if (x == xn) return y(nxx);
    if (std::fabs(xn1 - xn) >= std::fabs(x - xn))
      return y(nxx) + (x - xn) * (y(nxx) - y(nxx - 1)) / (xn - xn1);
    std::cout << "Func_UVIP3P, X=" << free_format(x) << " OUT OF XX RANGE,XX(NXX-1),XX(NXX)="
              << free_format(xn1) << free_format(xn) << '\n'
              << "Use nearest point approximation\n"
              << std::flush;
    return y(nxx);
  }

  // A table shorter than the window gets the highest degree it supports.
  const int npw = np < nxx - 1 ? np : nxx - 1;
  const int lo = bracket(nxx, xx, x);
  int s = lo - npw / 2;
  if (s < 1) s = 1;
  if (s > nxx - npw) s = nxx - npw;
  const int nw = npw + 1;
  if (nw < 2) {
    // A degree below 1 leaves a window of fewer than two points: uvip3p
    // reports it and stops the run.
    double unused = 0.0;
    uvip3p_impl(npw, nw, xx, yy, 1, &x, &unused);
  }

  double result;
  bool ok;
  if (stride == 1) {
    ok = uvip3p_impl(npw, nw, xx + (s - 1), yy + (s - 1), 1, &x, &result);
  } else {
    WorkBuffer wy(nw);
    double* w = wy.data();
    for (int i = 0; i < nw; ++i) w[i] = y(s + i);
    ok = uvip3p_impl(npw, nw, xx + (s - 1), w, 1, &x, &result);
  }
  if (!ok) {
    // The window holds a repeated or out-of-order abscissa (uvip3p has
    // reported it): fall back on the ordinate of the window point nearest
    // X, the first of equally near ones.
    int best = s;
    double dist = std::fabs(xx[s - 1] - x);
    for (int i = s + 1; i < s + nw; ++i) {
      const double di = std::fabs(xx[i - 1] - x);
      if (di < dist) {
        dist = di;
        best = i;
      }
    }
    result = y(best);
  }
  return result;
}

}  // namespace

void uvip3p(int np, int nd, const double* xd, const double* yd, int ni, const double* xi,
            double* yi) {
  uvip3p_impl(np, nd, xd, yd, ni, xi, yi);
}

PreparedTable::PreparedTable(int np, int nd, const double* xd, const double* yd)
    : np_(np), x_(xd, xd + (nd > 0 ? nd : 0)), y_(yd, yd + (nd > 0 ? nd : 0)) {
  if (nd < 5 || np > 3) return;
  for (int i = 1; i < nd; ++i)
    if (!(x_[static_cast<std::size_t>(i)] > x_[static_cast<std::size_t>(i - 1)])) return;
  IntervalPolynomial poly;
  poly.npe = 3;
  c_.resize(3 * static_cast<std::size_t>(nd + 1));
  for (int k = 0; k <= nd; ++k) {
    poly.fit(k, nd, x_.data(), y_.data());
    c_[3 * static_cast<std::size_t>(k)] = poly.c0;
    c_[3 * static_cast<std::size_t>(k) + 1] = poly.c2;
    c_[3 * static_cast<std::size_t>(k) + 2] = poly.c3;
  }
}

double PreparedTable::value(double x) const { return value_in(interval(x), x); }

int PreparedTable::interval(double x) const {
  if (c_.empty()) return -1;
  return interval_of(x, static_cast<int>(x_.size()), x_.data());
}

double PreparedTable::value_in(int k, double x) const {
  const int nd = static_cast<int>(x_.size());
  if (k < 0) {
    double v = 0.0;
    uvip3p_impl(np_, nd, x_.data(), y_.data(), 1, &x, &v);
    return v;
  }
  const double* c = c_.data() + 3 * static_cast<std::size_t>(k);
  if (k == 0) return y_[0] + c[0] * (x - x_[0]);
  if (k == nd) return y_[static_cast<std::size_t>(nd - 1)] + c[0] * (x - x_[static_cast<std::size_t>(nd - 1)]);
  const double t = x - x_[static_cast<std::size_t>(k - 1)];
  return y_[static_cast<std::size_t>(k - 1)] + t * (c[0] + t * (c[1] + t * c[2]));
}

double func_uvip3p(int nxx, const double* xx, const double* yy, double x, int np) {
  return func_uvip3p_strided(nxx, xx, yy, 1, x, np);
}

namespace {

// Where func_uvip3p_strided's end tests place X: 0 inside, -1 at or before
// the first point, 1 at or beyond the last (direction from the first two
// abscissae).
int end_zone(int nxx, const double* xx, double x) {
  const double x1 = xx[0], x2 = xx[1], xn = xx[nxx - 1];
  if (x2 > x1) return x <= x1 ? -1 : (x >= xn ? 1 : 0);
  if (x2 < x1) return x >= x1 ? -1 : (x <= xn ? 1 : 0);
  return 0;
}

}  // namespace

PreparedInterpolation::PreparedInterpolation(int nxx, const double* xx, double x, int np)
    : nxx_(nxx), np_(np), xx_(xx), x_(x) {
  if (nxx < 3) return;  // direct
  const int zone = end_zone(nxx, xx, x);
  if (zone != 0) {
    const int e = zone < 0 ? 0 : nxx - 1;    // the end point
    const int n = zone < 0 ? 1 : nxx - 2;    // its neighbour
    if (x == xx[e]) {
      kind_ = Kind::table_point;
      i0_ = e;
    } else if (std::fabs(xx[n] - xx[e]) >= std::fabs(x - xx[e])) {
      // before: y(1) + (x - x1) * (y(2) - y(1)) / (x2 - x1);
      // beyond: y(n) + (x - xn) * (y(n) - y(n-1)) / (xn - xn1).
      kind_ = Kind::end_line;
      i0_ = e;
      i1_ = zone < 0 ? 1 : nxx - 1;
      i2_ = zone < 0 ? 0 : nxx - 2;
      dx_ = x - xx[e];
      den_ = zone < 0 ? xx[1] - xx[0] : xx[nxx - 1] - xx[nxx - 2];
    }
    return;  // farther out: direct, with its warning
  }
  const int npw = np < nxx - 1 ? np : nxx - 1;
  const int nw = npw + 1;
  if (nw < 2 || nw > 3) return;  // direct
  int s = bracket(nxx, xx, x) - npw / 2;
  if (s < 1) s = 1;
  if (s > nxx - npw) s = nxx - npw;
  // The window in ascending order of abscissae, as uvip3p reverses it.
  const double* w = xx + (s - 1);
  const bool descending = w[0] > w[1];
  int idx[3] = {0, 0, 0};
  double xd[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < nw; ++i) {
    const int k = descending ? nw - 1 - i : i;
    idx[i] = s - 1 + k;
    xd[i] = w[k];
  }
  for (int i = 1; i < nw; ++i)
    if (!(xd[i] > xd[i - 1])) return;  // direct, with uvip3p's message
  i0_ = idx[0];
  i1_ = idx[1];
  i2_ = idx[2];
  x1_ = xd[1] - xd[0];
  t_ = x - xd[0];
  if (nw == 2) {
    kind_ = Kind::line;
    return;
  }
  kind_ = Kind::quadratic;
  x2_ = xd[2] - xd[0];
  den_ = x1_ * x2_ * (x2_ - x1_);
  x1sq_ = x1_ * x1_;
  x2sq_ = x2_ * x2_;
  tt_ = t_ * t_;
  beyond_ = t_ - x2_;
  branch_ = t_ <= 0.0 ? -1 : (t_ < x2_ ? 0 : 1);
}

double PreparedInterpolation::value(const double* yy) const {
  switch (kind_) {
    case Kind::table_point:
      return yy[i0_];
    case Kind::end_line:
      return yy[i0_] + dx_ * (yy[i1_] - yy[i2_]) / den_;
    case Kind::line: {
      const double y1 = yy[i1_] - yy[i0_];
      return yy[i0_] + t_ * y1 / x1_;
    }
    case Kind::quadratic: {
      // quadratic_through_three with the abscissa parts at hand.
      const double y0 = yy[i0_];
      const double y1 = yy[i1_] - y0, y2 = yy[i2_] - y0;
      const double a2 = (x1_ * y2 - x2_ * y1) / den_;
      const double a1 = (x2sq_ * y1 - x1sq_ * y2) / den_;
      if (branch_ < 0) return y0 + a1 * t_;
      if (branch_ == 0) return y0 + a1 * t_ + a2 * tt_;
      const double slope_end = 2.0 * a2 * x2_ + a1;
      return yy[i2_] + slope_end * beyond_;
    }
    case Kind::direct:
      break;
  }
  return func_uvip3p(nxx_, xx_, yy, x_, np_);
}

double interpl2d(const double* g1, const double* g2, const double* z, int n1, int n2, double x1,
                 double x2) {
  if (n1 < 1 || n2 < 1) fatal_stop("INTERPL2D: EMPTY TABLE");
  WorkBuffer along_first(n1);
  double* v = along_first.data();
  for (int i = 1; i <= n1; ++i)
    v[i - 1] = func_uvip3p_strided(n2, g2, z + (i - 1), n1, x2, 2);
  return func_uvip3p_strided(n1, g1, v, 1, x1, 2);
}

int bisearch(int n, const double* xx, double x) {
  if (n < 1) fatal_stop("BISEARCH: EMPTY TABLE");
  return bracket(n, xx, x);
}

int nearest_cosine(double u, int n, const double* t, const char* message, double* distance) {
  int best = 1;
  double dist = std::fabs(u - t[0]);
  for (int j = 2; j <= n; ++j) {
    const double dj = std::fabs(u - t[j - 1]);
    if (dj < dist) {
      dist = dj;
      best = j;
    }
  }
  if (message != nullptr && dist > single(1e-5f)) fatal_stop(message);
  if (distance != nullptr) *distance = dist;
  return best;
}

namespace detail {

void gauss_legendre_capped(double x1, double x2, double* x, double* w, int n, int max_steps) {
  const double pi = 3.14159265358979323846;
  const double c = (x1 + x2) / 2.0;
  const double h = (x2 - x1) / 2.0;
  const double dn = static_cast<double>(n);
  const int m = (n + 1) / 2;
  for (int i = 1; i <= m; ++i) {
    double z = std::cos(pi * (static_cast<double>(i) - 0.25) / (dn + 0.5));
    double pp = 0.0;
    for (int step = 1;; ++step) {
      double p1 = 1.0;  // P_j
      double p2 = 0.0;  // P_(j-1)
      for (int j = 1; j <= n; ++j) {
        const double p3 = p2;
        p2 = p1;
        const double dj = static_cast<double>(j);
        p1 = ((2.0 * dj - 1.0) * z * p2 - (dj - 1.0) * p3) / dj;
      }
      pp = dn * (z * p1 - p2) / (z * z - 1.0);
      const double z1 = z;
      z = z1 - p1 / pp;
      if (std::fabs(z - z1) <= 2e-14) break;
      if (step >= max_steps)
        fatal_stop("GAUSS_LEGENDRE: NEWTON ITERATION DID NOT CONVERGE");
    }
    const double wi = 2.0 * h / ((1.0 - z * z) * (pp * pp));
    x[i - 1] = c - h * z;
    x[n - i] = c + h * z;
    w[i - 1] = wi;
    w[n - i] = wi;
  }
}

}  // namespace detail

void gauss_legendre(double x1, double x2, double* x, double* w, int n) {
  detail::gauss_legendre_capped(x1, x2, x, w, n, 100);
}

double trapzoid(int n, const double* x, const double* y) {
  double sum = 0.0;
  for (int i = 1; i <= n - 1; ++i) sum += (y[i - 1] + y[i]) / 2.0 * (x[i] - x[i - 1]);
  return sum;
}

namespace {
// Strictly opposite signs: the sign test of the product f1 f2 < 0 without
// its underflow (two tiny values of opposite sign) and treating NaN as no
// sign.
inline bool opposite_signs(double f1, double f2) {
  return (f1 < 0.0 && f2 > 0.0) || (f1 > 0.0 && f2 < 0.0);
}
}  // namespace

void bisection(const std::function<double(double)>& f, double& a, double& b, double& root,
               double tol) {
  double fa = f(a);
  const double fb = f(b);
  if (!opposite_signs(fa, fb)) fatal_stop("Root not bracketed");
  for (int iter = 1; iter <= 100; ++iter) {
    const double m = (a + b) / 2.0;
    const double fm = f(m);
    // An exact zero is a root whatever the tolerance: taking it as the new
    // lower end would leave a bracket without a sign change.
    if (std::fabs(fm) < tol || fm == 0.0) {
      root = m;
      return;
    }
    if (opposite_signs(fa, fm)) {
      b = m;
    } else {
      a = m;
      fa = fm;
    }
  }
  std::cout << "Max iterations reached\n" << std::flush;
}

namespace detail {

template <class C>
void qsort2a_stack(int n, double* key_in, C* comp_in, int nstack) {
  constexpr int kInsertion = 7;
  // 1-based views of the two arrays and of the bound stack.
  auto key = [key_in](int i) -> double& { return key_in[i - 1]; };
  auto comp = [comp_in](int i) -> C& { return comp_in[i - 1]; };
  std::vector<int> stack_heap;
  int stack_local[64];
  int* istack = stack_local;
  if (nstack > 63) {
    stack_heap.resize(static_cast<std::size_t>(nstack) + 1);
    istack = stack_heap.data();
  }
  int jstack = 0;
  int l = 1;
  int ir = n;
  auto swap = [&](int p, int q) {
    const double tk = key(p);
    key(p) = key(q);
    key(q) = tk;
    const C tc = comp(p);
    comp(p) = comp(q);
    comp(q) = tc;
  };
  for (;;) {
    if (ir - l < kInsertion) {
      // Straight insertion; everything left of the piece is no greater than
      // its elements, so the scan never runs past it.
      for (int j = l + 1; j <= ir; ++j) {
        const double a = key(j);
        const C b = comp(j);
        int i = j - 1;
        for (; i >= 1; --i) {
          if (key(i) <= a) break;
          key(i + 1) = key(i);
          comp(i + 1) = comp(i);
        }
        key(i + 1) = a;
        comp(i + 1) = b;
      }
      if (jstack == 0) return;
      ir = istack[jstack];
      l = istack[jstack - 1];
      jstack -= 2;
    } else {
      // Median of three as pivot, which also leaves sentinels at l+1 and ir
      // for the two scans.
      const int k = (l + ir) / 2;
      swap(k, l + 1);
      if (key(l + 1) > key(ir)) swap(l + 1, ir);
      if (key(l) > key(ir)) swap(l, ir);
      if (key(l + 1) > key(l)) swap(l + 1, l);
      int i = l + 1;
      int j = ir;
      const double a = key(l);
      const C b = comp(l);
      for (;;) {
        do ++i;
        while (key(i) < a);
        do --j;
        while (key(j) > a);
        if (j < i) break;
        swap(i, j);
      }
      key(l) = key(j);
      key(j) = a;
      comp(l) = comp(j);
      comp(j) = b;
      jstack += 2;
      if (jstack > nstack) fatal_stop("NSTACK is too small in qsort2a");
      // Push the larger piece, go on with the smaller one.
      if (ir - i + 1 >= j - l) {
        istack[jstack] = ir;
        istack[jstack - 1] = i;
        ir = j - 1;
      } else {
        istack[jstack] = j - 1;
        istack[jstack - 1] = l;
        l = i;
      }
    }
  }
}

template void qsort2a_stack<double>(int, double*, double*, int);
template void qsort2a_stack<int>(int, double*, int*, int);

}  // namespace detail

void qsort2a(int n, double* key, double* comp) { detail::qsort2a_stack(n, key, comp, 50); }
void qsort2a(int n, double* key, int* comp) { detail::qsort2a_stack(n, key, comp, 50); }

void remove_dup(int n, double* a, int& nout, double* x) {
  if (n < 1) {
    nout = 0;
    return;
  }
  for (int i = 0; i < n; ++i) a[i] = x[i];
  nout = 1;
  for (int i = 2; i <= n; ++i) {
    const double v = a[i - 1];
    bool dup = false;
    for (int j = 1; j <= nout; ++j) {
      if (std::fabs(v - x[j - 1]) < 1e-6) {
        dup = true;
        break;
      }
    }
    if (!dup) {
      ++nout;
      x[nout - 1] = v;
    }
  }
}

void poly_leg(double x, double* p, int n) {
  if (n < 2) fatal_stop("POLY_LEG: AT LEAST 2 ORDERS NEEDED");
  p[0] = 1.0;
  p[1] = x;
  for (int j = 3; j <= n; ++j) {
    const double dl = static_cast<double>(j - 1);  // order l of P(j)
    p[j - 1] = ((2.0 * dl - 1.0) * x * p[j - 2] - (dl - 1.0) * p[j - 3]) / dl;
  }
}

}  // namespace vrt
