// The small value records shared by the whole solver and the two tables that
// carry one wavelength's column to it.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/farray.hpp"

namespace vrt {

// Stokes vector (I, Q, U, V); index 1..4 through operator().
struct Array4 {
  double s[4] = {0.0, 0.0, 0.0, 0.0};

  double& operator()(int k) { return s[k - 1]; }
  double operator()(int k) const { return s[k - 1]; }
  double& I() { return s[0]; }
  double& Q() { return s[1]; }
  double& U() { return s[2]; }
  double& V() { return s[3]; }
  double I() const { return s[0]; }
  double Q() const { return s[1]; }
  double U() const { return s[2]; }
  double V() const { return s[3]; }

  Array4& operator+=(const Array4& o) {
    for (int k = 0; k < 4; ++k) s[k] += o.s[k];
    return *this;
  }
  Array4& operator-=(const Array4& o) {
    for (int k = 0; k < 4; ++k) s[k] -= o.s[k];
    return *this;
  }
  Array4& operator*=(double f) {
    for (int k = 0; k < 4; ++k) s[k] *= f;
    return *this;
  }
};

inline Array4 operator+(Array4 a, const Array4& b) { return a += b; }
inline Array4 operator-(Array4 a, const Array4& b) { return a -= b; }
inline Array4 operator*(Array4 a, double f) { return a *= f; }
inline Array4 operator*(double f, Array4 a) { return a *= f; }

// 4x4 Mueller, phase, reflection or transmission matrix, stored column by
// column: element (r, c), r and c from 1 to 4, is value (c - 1) * 4 + r.
struct Matrix44 {
  double a[16] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                  0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};

  double& operator()(int r, int c) { return a[(c - 1) * 4 + (r - 1)]; }
  double operator()(int r, int c) const { return a[(c - 1) * 4 + (r - 1)]; }

  static Matrix44 identity() {
    Matrix44 m;
    m(1, 1) = m(2, 2) = m(3, 3) = m(4, 4) = 1.0;
    return m;
  }
  void set_zero() {
    for (double& v : a) v = 0.0;
  }
};

// The distinct elements of a scattering matrix in its scattering plane, for
// a medium of randomly oriented particles with a plane of symmetry: P11, P22,
// P33, P44, P12 = P21 and P34 = -P43; the other eight elements are zero.
struct ScatteringElements {
  double p11 = 0.0, p22 = 0.0, p33 = 0.0, p44 = 0.0, p12 = 0.0, p34 = 0.0;

  // Element (r, c) of the 4 x 4 matrix, r and c from 1 to 4.
  double operator()(int r, int c) const {
    switch (4 * (r - 1) + (c - 1)) {
      case 0: return p11;
      case 1: case 4: return p12;
      case 5: return p22;
      case 10: return p33;
      case 11: return p34;
      case 14: return -p34;
      case 15: return p44;
      default: return 0.0;
    }
  }
  Matrix44 matrix() const {
    Matrix44 m;
    for (int c = 1; c <= 4; ++c)
      for (int r = 1; r <= 4; ++r) m(r, c) = (*this)(r, c);
    return m;
  }
};

// M S: rows of M times the column S, each row summed over c = 1..4 in order.
inline Array4 operator*(const Matrix44& m, const Array4& v) {
  Array4 r;
  for (int i = 1; i <= 4; ++i) {
    double sum = 0.0;
    for (int c = 1; c <= 4; ++c) sum += m(i, c) * v(c);
    r(i) = sum;
  }
  return r;
}

// A B, each element summed over k = 1..4 in order.
inline Matrix44 operator*(const Matrix44& x, const Matrix44& y) {
  Matrix44 r;
  for (int c = 1; c <= 4; ++c)
    for (int i = 1; i <= 4; ++i) {
      double sum = 0.0;
      for (int k = 1; k <= 4; ++k) sum += x(i, k) * y(k, c);
      r(i, c) = sum;
    }
  return r;
}

inline Matrix44 transpose(const Matrix44& m) {
  Matrix44 t;
  for (int r = 1; r <= 4; ++r)
    for (int c = 1; c <= 4; ++c) t(c, r) = m(r, c);
  return t;
}

// The record of one scattering layer of the atmosphere or the ocean.
struct Pixel {
  std::int32_t ipt = 0;          // phase-matrix slot
  std::int32_t nsub = 0;         // number of sub-layers, even
  std::int32_t first_level = 0;  // computational level at the layer top
  std::int32_t last_level = 0;   // last computational level owned by the layer
  double tau_top = 0.0;          // cumulative optical depth at the top
  double tau_bottom = 0.0;       // cumulative optical depth at the bottom
  double dtau = 0.0;             // optical thickness of one sub-layer
  double wavelength = 0.0;       // micrometres
  double temperature = 0.0;      // Celsius or kelvin, decided per table
  double ssa = 0.0;              // single-scattering albedo
  double inelastic_mode = 0.0;   // ocean layers only
};

// Row codes of the record table.
namespace rowcode {
constexpr int detector = -1000;
constexpr int air_sea_interface = -100;
constexpr int lambertian_bottom = -200;
constexpr int pbrdf_bottom = -201;
constexpr int snow_bottom = -202;
constexpr int rossli_bottom = -203;
}  // namespace rowcode

// The column of one wavelength: NREC rows of seven values, top down, stored
// column by column. Its messages call it "SOSI.DAT".
class RecordTable {
 public:
  RecordTable() : values_("sosi") {}
  RecordTable(int nrec, int ndet) : values_("sosi"), ndet_(ndet) { resize(nrec); }

  void resize(int nrec) {
    values_.release_if_allocated();
    values_.allocate(Dim(nrec), Dim(7));
    nrec_ = nrec;
  }
  int nrec() const { return nrec_; }
  int ndet() const { return ndet_; }
  void set_ndet(int n) { ndet_ = n; }

  double& operator()(int row, int col) { return values_(row, col); }
  double operator()(int row, int col) const { return values_(row, col); }

  // Value of column 1 truncated toward zero. A value that is not finite or
  // lies outside the 32-bit range stops the run: it is no row code.
  int row_code(int row) const;

  const double* data() const { return values_.data(); }
  double* data() { return values_.data(); }

 private:
  FArray<double, 2> values_;
  int nrec_ = 0;
  int ndet_ = 0;
};

// Truncation toward zero of a value read from a table into a 32-bit integer;
// a value that is not finite or does not fit stops the run with a message
// naming what was read.
int checked_int(double value, const std::string& what);

// The tabulated phase matrix of every slot: phmx(slot, angle row, column)
// with the slot index fastest; columns 1 angle in degrees, 2 P11, 3 P22,
// 4 P33, 5 P44, 6 P12, 7 P34; nscatang(slot) rows in use, at most 4200.
class PhaseMatrixTable {
 public:
  static constexpr int max_angles = 4200;

  PhaseMatrixTable() : phmx("phmx"), nscatang("nscatang") {}
  explicit PhaseMatrixTable(int nslot) : PhaseMatrixTable() { resize(nslot); }

  void resize(int nslot) {
    phmx.release_if_allocated();
    nscatang.release_if_allocated();
    phmx.allocate(Dim(nslot), Dim(max_angles), Dim(7));
    nscatang.allocate(Dim(nslot));
    nummie = nslot;
  }

  int nummie = 0;
  FArray<double, 3> phmx;
  FArray<int, 1> nscatang;
};

}  // namespace vrt
