#include "radout_mapping.hpp"

#include <cmath>
#include <numbers>

#include "rtutility.hpp"
#include "source_integration.hpp"

namespace vrt {

namespace {

// The arrays and counts of one medium along the output directions.
struct UserMedium {
  int ncos;
  const double* mu;
  int nstream;
  int nlyr;
  const FArray<double, 1>& wt;
  const FArray<Pixel, 1>& lyr;
  const FArray<Matrix44, 4>& pm;  // (output cosine, stream, slot, m)
  const FArray<Array4, 3>& field;  // sum over the orders, at the streams
  FArray<Array4, 3>& out;
  bool upward_sweep;  // whether the up-going directions are integrated
};

// Bottom boundary level of layer k: the first level of the next layer, or the
// medium's last level for its last layer.
inline int bottom_level(const UserMedium& md, int k) {
  return k < md.nlyr ? md.lyr(k).last_level + 1 : md.lyr(k).last_level;
}

// Level of layer boundary b = 0..nlyr (0 the top of the medium).
inline int boundary_level(const FArray<Pixel, 1>& lyr, int nlyr, int b) {
  if (b == 0) return lyr(1).first_level;
  return b < nlyr ? lyr(b).last_level + 1 : lyr(nlyr).last_level;
}

// Source at the output cosines and its integration along them, all Fourier
// orders. The scratch arrays are created before the loops and released after.
void integrate_medium(const UserMedium& md) {
  using namespace rtutility;
  const int top = md.lyr(1).first_level;
  const int last = md.lyr(md.nlyr).last_level;
  const int mmax = maxmord;

  FArray<Array4, 3> src("src");    // (output cosine, level, m)
  FArray<Array4, 3> srcb("srcb");  // (output cosine, layer, m)
  FArray<double, 2> trans("trans");  // (output cosine, level): sub-layer ending at the level
  src.allocate(Dim(md.ncos), Dim(top, last), Dim(0, mmax));
  srcb.allocate(Dim(md.ncos), Dim(md.nlyr), Dim(0, mmax));
  trans.allocate(Dim(md.ncos), Dim(top, last));
  src.fill(Array4{});
  srcb.fill(Array4{});
  trans.fill(0.0);

  for (int i = 1; i <= md.ncos; ++i) {
    const double amu = std::fabs(md.mu[i - 1]);
    if (amu == 0.0) continue;
    for (int l = top + 1; l <= last; ++l) trans(i, l) = std::exp(-std::fabs(tau(l) - tau(l - 1)) / amu);
  }

  // The source of the summed field: (w/2) sum_j w_j P(i, j) L_j, the sum over
  // the streams in increasing order, and at each layer's bottom boundary with
  // the layer's own optics.
  for (int m = 0; m <= mmax; ++m)
    for (int i = 1; i <= md.ncos; ++i)
      for (int j = 1; j <= md.nstream; ++j)
        for (int k = 1; k <= md.nlyr; ++k) {
          const Pixel& layer = md.lyr(k);
          const double c = 0.5 * layer.ssa * md.wt(j);
          const Matrix44& p = md.pm(i, j, layer.ipt, m);
          for (int l = layer.first_level; l <= layer.last_level; ++l)
            src(i, l, m) += p * md.field(j, l, m) * c;
          srcb(i, k, m) += p * md.field(j, bottom_level(md, k), m) * c;
        }

  auto& coefaldw = rtutility::coefaldw;
  auto& coefalup = rtutility::coefalup;
  for (int m = 0; m <= mmax; ++m) {
    for (int i = 1; i <= md.ncos; ++i) {
      const double mu = md.mu[i - 1];
      if (mu == 0.0) continue;
      if (mu < 0.0) {
        // Downward sweep from the top of the medium, pairs ending at l2.
        for (int k = 1; k <= md.nlyr; ++k) {
          const int lb = bottom_level(md, k);
          for (int l2 = md.lyr(k).first_level + 2; l2 <= lb; l2 += 2) {
            const int l0 = l2 - 2, l1 = l0 + 1;
            const double d = tau(l1) - tau(l0);
            const Array4& j0 = src(i, l0, m);
            const Array4& j2 = l2 == lb ? srcb(i, k, m) : src(i, l2, m);
            if (m == 0) coefaldw(l2) = linexp_rate_down(j0.I(), src(i, l1, m).I(), j2.I(), d);
            Array4 mid, bottom;
            linexp_step_down(j0, j2, d, mu, coefaldw(l2), trans(i, l1), trans(i, l2),
                             md.out(i, l0, m), mid, bottom);
            md.out(i, l1, m) = mid;
            md.out(i, l2, m) = bottom;
          }
        }
      } else if (md.upward_sweep) {
        // Upward sweep from the bottom of the medium, pairs starting at l0.
        for (int k = md.nlyr; k >= 1; --k) {
          const int lb = bottom_level(md, k);
          for (int l0 = lb - 2; l0 >= md.lyr(k).first_level; l0 -= 2) {
            const int l1 = l0 + 1, l2 = l0 + 2;
            const double d = tau(l1) - tau(l0);
            const Array4& j0 = src(i, l0, m);
            const Array4& j2 = l2 == lb ? srcb(i, k, m) : src(i, l2, m);
            if (m == 0) coefalup(l0) = linexp_rate_up(j0.I(), src(i, l1, m).I(), j2.I(), d).rate;
            Array4 mid, upper;
            linexp_step_up(j0, j2, d, mu, coefalup(l0), trans(i, l1), trans(i, l2),
                           md.out(i, l2, m), mid, upper);
            md.out(i, l1, m) = mid;
            md.out(i, l0, m) = upper;
          }
        }
      }
    }
  }
}

// Adds s exp(-|tau_b - t|/|mu|) to the intensity at Fourier order 0 at every
// layer boundary, for the up-going (up) or down-going directions.
void add_boundary_term(FArray<Array4, 3>& out, int ncos, const double* mu,
                       const FArray<Pixel, 1>& lyr, int nlyr, bool up, double s, double t) {
  for (int i = 1; i <= ncos; ++i) {
    const double x = mu[i - 1];
    if (x == 0.0) continue;
    if (up ? x < 0.0 : x > 0.0) continue;
    for (int b = 0; b <= nlyr; ++b) {
      const int l = boundary_level(lyr, nlyr, b);
      out(i, l, 0).I() += s * std::exp(-std::fabs(rtutility::tau(l) - t) / std::fabs(x));
    }
  }
}

}  // namespace

void mapping_user_angle_fields(const Array4& el, const Array4& ed, const Array4& eu, int n_a,
                               const double* mu_a, int n_o, const double* mu_o) {
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  lspa_out.allocate(Dim(n_a), Dim(la), Dim(0, maxmord));
  lspa_out.fill(Array4{});

  const bool atmosphere_runs = (deta != 0 && !(wlr_flag != 0 && ocean != 0)) ||
                               (deto != 0 && flato != 0);
  if (atmosphere_runs)
    integrate_medium(UserMedium{n_a, mu_a, nquada, nalyr, wta, alyr, pmax, lspa, lspa_out,
                                wlr_flag == 0});

  if (deta != 0) {
    if (ocean != 0) {
      if (wcflg != 0) {
        const double s = wlr_flag != 0 ? fwc * (1.0 - wclbdo) * eu.I()
                                       : fwc * (wclbdo * ed.I() + (1.0 - wclbdo) * eu.I());
        add_boundary_term(lspa_out, n_a, mu_a, alyr, nalyr, true, s, oitau);
      }
      if (rsraddflg != 0)
        add_boundary_term(lspa_out, n_a, mu_a, alyr, nalyr, true,
                          std::numbers::pi * rsr0p * ed.I(), oitau);
    } else if (lamb != 0) {
      add_boundary_term(lspa_out, n_a, mu_a, alyr, nalyr, true, el.I(), totaltau);
    }
  }

  if (has_water()) {
    const int fo = olyr(1).first_level;
    lspo_out.allocate(Dim(n_o), Dim(fo, nttau), Dim(0, maxmord));
    lspo_out.fill(Array4{});
    if (deto != 0 || flato != 0) {
      integrate_medium(UserMedium{n_o, mu_o, nquado, nolyr, wto, olyr, pmox, lspo, lspo_out, true});
      if (lamb != 0) add_boundary_term(lspo_out, n_o, mu_o, olyr, nolyr, true, el.I(), totaltau);
    }
    if (wcflg != 0)
      add_boundary_term(lspo_out, n_o, mu_o, olyr, nolyr, false,
                        fwc * ((1.0 - wclbdo) * ed.I() + wclbdo * eu.I()), oitau);
  }
}

void release_mapping_work_fields() {
  lspa_out.release_if_allocated();
  lspo_out.release_if_allocated();
}

}  // namespace vrt
