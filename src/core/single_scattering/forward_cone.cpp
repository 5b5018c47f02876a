#include "single_scattering/forward_cone.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "single_scattering/exact_single_scattering.hpp"
#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {

namespace rt = rtutility;
namespace pmt = phase_matrix_truncation;

constexpr double pi = 3.141592653589793;
constexpr double two_pi = 2.0 * pi;
constexpr double four_pi = 12.566370614359172;
constexpr double deg = 0.017453292519943295;
constexpr int npolar = 38;
constexpr int nazim = 37;

// Computational level of the bottom of atmosphere layer i: the first level
// of the next layer, or the last level of the atmosphere for the last layer.
int bottom_level(int i) {
  return i < rt::nalyr ? rt::alyr(i).last_level + 1 : rt::alyr(i).last_level;
}

// Untruncated optical thickness of atmosphere layer i.
double untruncated_thickness(int i) {
  return rt::tau_prsv(bottom_level(i)) - rt::tau_prsv(rt::alyr(i).first_level);
}

// Cosine of the angle between the beam (mu0, azimuth 0) and the direction
// (mu, phi).
double beam_cosine(double mu0, double mu, double phi) {
  return std::sqrt(1.0 - mu0 * mu0) * std::sqrt(1.0 - mu * mu) * std::cos(phi) + mu * mu0;
}

// Whether detector d is the first of the detectors 1..d on its boundary.
bool first_on_boundary(const FArray<int, 1>& boundary, int d) {
  for (int e = 1; e < d; ++e)
    if (boundary(e) == boundary(d)) return false;
  return true;
}

// (1 + e^r (r - 1)) / r^2 with r = tau (1/|mu1| - 1/|mu2|): xifunc is
// tau^2 exp(-tau/|mu1|) times it. Its series sum_n (n + 1) r^n / (n + 2)!,
// to the last bit for |r| < 1e-2, avoids the cancellation of the closed
// form when the two cosines are close.
double xi_series(double r) {
  double term = 0.5;  // (n + 1) r^n / (n + 2)! at n = 0
  double sum = term;
  double fact = 2.0;  // (n + 2)!
  double rn = 1.0;
  for (int n = 1; n <= 12; ++n) {
    rn *= r;
    fact *= static_cast<double>(n + 2);
    term = static_cast<double>(n + 1) * rn / fact;
    sum += term;
  }
  return sum;
}

// The highest valid untruncated moment over all slots.
int highest_moment(const pmt::CoefficientStore& store) {
  int lmax = 0;
  for (int s = 1; s <= store.nummie; ++s) lmax = std::max(lmax, store.numordfullbetal(s));
  return lmax;
}

// What the second-order term needs of the layers 1..nl above a boundary:
// the untruncated depth v of the boundary, the truncated share w of its
// scattering and, where that scattering is deep enough, the bracket
// 2 F_l - F_l^2 of the peak's moments F_l above the solver's highest order.
struct PeakMoments {
  bool zero = true;
  double v = 0.0;
  double w = 0.0;
  std::vector<double> bracket;  // orders 0..lmax; empty when they do not enter
};

PeakMoments peak_moments(const pmt::CoefficientStore& store, int nl, int lmax) {
  using namespace rtutility;
  PeakMoments m;
  if (nl < 1) return m;
  double ssum = 0.0;
  double tsum = 0.0;
  for (int i = 1; i <= nl; ++i) {
    const double dw = untruncated_thickness(i) * lbdo_a_prsv(i);
    ssum += dw;
    tsum += dw * store.ftrunc(alyr(i).ipt);
  }
  if (std::fabs(ssum) < 1e-32) return m;
  m.zero = false;
  m.v = tau_prsv(bottom_level(nl));
  m.w = (tsum / ssum) * (ssum / m.v);
  if (!(m.w * m.v < 1e-4)) {
    m.bracket.assign(static_cast<std::size_t>(lmax) + 1, 0.0);
    for (int l = maxlord + 1; l <= lmax; ++l) {
      double num = 0.0;
      for (int i = 1; i <= nl; ++i)
        num += untruncated_thickness(i) * lbdo_a_prsv(i) * store.fullbetal(alyr(i).ipt, l);
      const double f = num / tsum;
      m.bracket[static_cast<std::size_t>(l)] = 2.0 * f - f * f;
    }
  }
  return m;
}

// The second-order term for the moments m, the Legendre polynomials
// p[0..lmax] at the cosine of the scattering angle and the view cosine mu.
double second_order_term(const PeakMoments& m, const double* p, int lmax, double mu0, double mu) {
  if (m.zero) return 0.0;
  const int maxlord = rtutility::maxlord;
  double sigma = 0.0;
  for (int l = 0; l <= maxlord; ++l) sigma += (2.0 * l + 1.0) * p[l];
  if (!m.bracket.empty())
    for (int l = maxlord + 1; l <= lmax; ++l)
      sigma += (2.0 * l + 1.0) * m.bracket[static_cast<std::size_t>(l)] * p[l];
  const double w = m.w;
  return sigma * w * w / (1.0 - w) / four_pi * rtutility::esun[0] *
         xifunc(m.v, mu, mu0 / (1.0 - w));
}

// Legendre polynomials P_0..P_lmax at the cosine of the scattering angle
// between (mu0, phi0) and (mu, phi), pushed back into [-1, 1].
void scattering_legendre(double mu0, double phi0, double mu, double phi, int lmax,
                         std::vector<double>& p) {
  double x = std::cos(phi - phi0) * std::sqrt(1.0 - mu0 * mu0) * std::sqrt(1.0 - mu * mu) +
             mu0 * mu;
  if (std::fabs(x) > 1.0) x = x / std::fabs(x);
  p.assign(static_cast<std::size_t>(lmax) + 1, 0.0);
  poly_leg(x, p.data(), lmax + 1);
}

}  // namespace

double phi_updt(const double v[2]) {
  const double x = v[0];
  const double y = v[1];
  double a;
  if (std::fabs(x) < 1e-12) {
    if (std::fabs(y) < 1e-12)
      a = 0.0;
    else
      a = y > 0.0 ? 0.5 * pi : 1.5 * pi;
  } else if (x < 0.0) {
    a = std::atan(y / x) + pi;
  } else if (y >= 0.0) {
    a = std::atan(y / x);
  } else {
    a = std::atan(y / x) + two_pi;
  }
  if (a > two_pi) a -= two_pi;
  if (std::fabs(a - two_pi) < 1e-12) a = 0.0;
  return a;
}

void fwdcn_config(double mu0) {
  using namespace rtutility;
  if (!mufwdcn_lcl.allocated()) mufwdcn_lcl.allocate(Dim(npolar));
  if (!phifwdcn_lcl.allocated()) phifwdcn_lcl.allocate(Dim(nazim));
  if (!mufwdcn.allocated()) mufwdcn.allocate(Dim(npolar), Dim(nazim));
  if (!phifwdcn.allocated()) phifwdcn.allocate(Dim(npolar), Dim(nazim));

  // Polar offsets in degrees, each the previous one plus its step: 0, ten
  // steps of 0.01, fifteen of 0.02, three of 0.2 and nine of 1.
  double offset = 0.0;
  int k = 1;
  mufwdcn_lcl(k) = std::cos(offset * deg);
  const struct {
    int count;
    double step;
  } runs[] = {{10, 0.01}, {15, 0.02}, {3, 0.2}, {9, 1.0}};
  for (const auto& r : runs)
    for (int n = 0; n < r.count; ++n) {
      offset += r.step;
      mufwdcn_lcl(++k) = std::cos(offset * deg);
    }
  minmufwdcn = mufwdcn_lcl(npolar);
  for (int j = 1; j <= nazim; ++j) phifwdcn_lcl(j) = (j - 1) * two_pi / nazim;

  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  for (int j = 1; j <= nazim; ++j) {
    const double ca = std::cos(phifwdcn_lcl(j));
    const double sa = std::sin(phifwdcn_lcl(j));
    for (int i = 1; i <= npolar; ++i) {
      const double cd = mufwdcn_lcl(i);
      const double sd = std::sqrt(std::fabs(1.0 - cd * cd));
      const double v[2] = {mu0 * sd * ca + s0 * cd, sd * sa};
      mufwdcn(i, j) = -s0 * sd * ca + mu0 * cd;
      phifwdcn(i, j) = phi_updt(v);
    }
  }
  lrada_fwdcn_sng.allocate(Dim(npolar), Dim(0, nalyr), Dim(nazim));
}

void sngl_fwdcn_crrct_atmos(const pmt::CoefficientStore& store, double mu0) {
  using namespace rtutility;
  const PhaseSlotTable table = slot_table(store);
  lrada_fwdcn_sng.fill(Array4{});
  Array4 e_sun;
  for (int c = 0; c < 4; ++c) e_sun.s[c] = esun[c] / four_pi;

  for (int j = 1; j <= nazim; ++j)
    for (int k = 1; k <= npolar; ++k) {
      const double mu = mufwdcn(k, j);
      if (!(mu < 0.0)) continue;
      const double phi = phifwdcn(k, j);
      for (int i = 1; i <= nalyr; ++i) {
        const Pixel& lay = alyr(i);
        const int s = lay.ipt;
        const double dtau = lay.tau_bottom - lay.tau_top;
        const double omega = lbdo_a_prsv(i);
        const double af = omega / (1.0 - store.ftrunc(s) * omega);
        Matrix44 p;
        phase_matrix_calc(mu0, 0.0, mu, phi, s, table, p);
        for (double& e : p.a) e *= af;
        const Array4 src = exact_source(p, e_sun);
        const double t = std::exp(-dtau / std::fabs(mu));
        const double g =
            sngl_scat_down_weight(mu0, mu, lay.tau_bottom, secant_thetal_prsv(i), dtau);
        const Array4& old = lrada_fwdcn_sng(k, i - 1, j);
        Array4 next;
        for (int c = 0; c < 4; ++c) next.s[c] = old.s[c] * t + src.s[c] * g;
        lrada_fwdcn_sng(k, i, j) = next;
      }
    }

  // The second-order term: the moments of each boundary once, the
  // Legendre polynomials of each cone direction once.
  if (sec_rad_corr != 0 && fwdcn_corr_flag != 0) {
    const int lmax = highest_moment(store);
    if (lmax <= maxlord) return;
    std::vector<PeakMoments> moments(static_cast<std::size_t>(nalyr) + 1);
    for (int b = 1; b <= nalyr; ++b)
      moments[static_cast<std::size_t>(b)] = peak_moments(store, b, lmax);
    std::vector<double> p;
    for (int j = 1; j <= nazim; ++j)
      for (int k = 1; k <= npolar; ++k) {
        const double mu = mufwdcn(k, j);
        scattering_legendre(mu0, 0.0, mu, phifwdcn(k, j), lmax, p);
        for (int b = 1; b <= nalyr; ++b)
          lrada_fwdcn_sng(k, b, j).I() -=
              second_order_term(moments[static_cast<std::size_t>(b)], p.data(), lmax, mu0, mu);
      }
  }
}

void dble_scat_corr_fwdcn(const pmt::CoefficientStore& store, int nl, double mu0, double phi0,
                          double mu, double phi, double& out) {
  out = 0.0;
  const int lmax = highest_moment(store);
  if (lmax <= rtutility::maxlord) return;
  std::vector<double> p;
  scattering_legendre(mu0, phi0, mu, phi, lmax, p);
  out = second_order_term(peak_moments(store, nl, lmax), p.data(), lmax, mu0, mu);
}

double xifunc(double tau, double mu1, double mu2) {
  const double a1 = std::fabs(mu1);
  const double a2 = std::fabs(mu2);
  const double e1 = std::exp(-tau / a1);
  if (std::fabs(a1 - a2) < 1e-6) return 0.5 * tau * tau * e1;
  const double b = 1.0 / (1.0 / a1 - 1.0 / a2);
  const double r = tau / b;
  // Close cosines: the closed form is a difference of nearly equal terms of
  // size b^2; its series in r = tau / b keeps full precision.
  if (std::fabs(r) < 1e-2) return tau * tau * e1 * xi_series(r);
  const double e2 = std::exp(-tau / a2);
  return b * (b * e1 + (tau - b) * e2);
}

void rad_fwdcn_search(double mu0, double mu, double phi, Array4& out) {
  using namespace rtutility;
  const double s0 = std::sqrt(1.0 - mu0 * mu0);
  const double s = std::sqrt(1.0 - mu * mu);
  const double e = mu0 * s * std::cos(phi) - s0 * mu;
  const double b = s * std::sin(phi);
  const double c = std::min(s0 * s * std::cos(phi) + mu0 * mu, 1.0);

  const double step = two_pi / nazim;
  const double v[2] = {e, b};
  double h = phi_updt(v);
  int f = static_cast<int>(std::trunc(h / step)) + 1;
  if ((std::fabs(e) < 1e-12 && std::fabs(b) < 1e-12) || std::fabs(h - two_pi) < 1e-12) {
    f = 1;
    h = 0.0;
  }
  f = std::clamp(f, 1, nazim);
  const int t = f == nazim ? 1 : f + 1;
  const double alpha_up = f == nazim ? two_pi : phifwdcn_lcl(t);
  const double wa = std::fabs((h - phifwdcn_lcl(f)) / (alpha_up - phifwdcn_lcl(f)));

  int i = npolar;
  for (int n = 1; n <= npolar - 1; ++n)
    if (c > mufwdcn_lcl(n)) {
      i = n;
      break;
    }
  // Node 1 lies on the axis, and c is at most 1: i is at least 2.
  i = std::max(i, 2);
  const double wp = std::fabs(c - mufwdcn_lcl(i)) / std::fabs(mufwdcn_lcl(i - 1) - mufwdcn_lcl(i));

  const int nb = nalyr;
  const double a00 = std::fabs(1.0 - wp) * std::fabs(1.0 - wa);
  const double a10 = wp * std::fabs(1.0 - wa);
  const double a01 = std::fabs(1.0 - wp) * wa;
  const double a11 = wp * wa;
  for (int comp = 1; comp <= 4; ++comp)
    out(comp) = a00 * lrada_fwdcn_sng(i, nb, f)(comp) + a10 * lrada_fwdcn_sng(i - 1, nb, f)(comp) +
                a01 * lrada_fwdcn_sng(i, nb, t)(comp) + a11 * lrada_fwdcn_sng(i - 1, nb, t)(comp);
}

void fwdcn_correct_user_field(const pmt::CoefficientStore& store, double mu0, int nmu, int nphi,
                              const double* phi, const double* mu) {
  using namespace rtutility;
  for (int d = 1; d <= ndtaua; ++d) {
    const int b = indxdeta_sngscat(d);
    if (b <= 0 || !first_on_boundary(indxdeta_sngscat, d)) continue;
    for (int j = 1; j <= nphi; ++j)
      for (int k = 1; k <= nmu; ++k) {
        if (!(beam_cosine(mu0, mu[k - 1], phi[j - 1]) > minmufwdcn)) continue;
        double corr = 0.0;
        dble_scat_corr_fwdcn(store, b, mu0, 0.0, mu[k - 1], phi[j - 1], corr);
        lrada_sng(k, b, j).I() -= corr;
      }
  }
}

void fwdcn_sky_lookup_terms(double mu0, int nphi, const double* phi) {
  using namespace rtutility;
  const bool sea_specular = ocean != 0 && flato != 0;
  const bool ground_specular = ocean == 0 && lamb != 0 && flam < 1.0;
  const bool sea_transmits = sea_specular && has_water();
  if (!(sea_specular || ground_specular) || nphi <= 0) return;
  if (sng_rad_corr == 0 && !sea_transmits) return;

  // The solver's first-order downward field at the bottom of the
  // atmosphere, synthesised at the user azimuths on the down-going streams.
  const int nh = nqdad2;
  const int mm = maxmord;
  const int lb = alyr(nalyr).last_level;
  const std::size_t nnh = static_cast<std::size_t>(nh);
  std::vector<Array4> coef(nnh * static_cast<std::size_t>(mm >= 0 ? mm + 1 : 0));
  for (int m = 0; m <= mm; ++m)
    for (int s = 1; s <= nh; ++s)
      coef[static_cast<std::size_t>(s - 1) + nnh * static_cast<std::size_t>(m)] =
          lspmna_sng(s, lb, m);
  std::vector<Array4> synth(nnh * static_cast<std::size_t>(nphi));
  rad_fourier_inverse(nh, mm, nphi, phi, coef.data(), synth.data());

  // The excess of the cone table over the stream field in the incident sky
  // direction (mu_i, phi(j)); zero outside the cone.
  std::vector<double> column(nnh * 4);
  auto excess = [&](double mu_i, int j, Array4& d) {
    d = Array4{};
    if (!(beam_cosine(mu0, mu_i, phi[j - 1]) > minmufwdcn)) return false;
    for (int c = 1; c <= 4; ++c)
      for (int s = 1; s <= nh; ++s)
        column[static_cast<std::size_t>(s - 1) + nnh * static_cast<std::size_t>(c - 1)] =
            synth[static_cast<std::size_t>(s - 1) + nnh * static_cast<std::size_t>(j - 1)](c);
    double si[4];
    radintpl2(2, nh, xja.data(), column.data(), 1, &mu_i, si);
    Array4 cone;
    rad_fwdcn_search(mu0, mu_i, phi[j - 1], cone);
    for (int c = 0; c < 4; ++c) d.s[c] = cone.s[c] - si[c];
    return true;
  };

  // Reflection into the up-going user directions of the air.
  if (sng_rad_corr != 0 && deta != 0) {
    const double t0 = sea_specular ? oitau : totaltau;
    for (int k = 1; k <= nmuoutshfla; ++k) {
      const double u = muoutshfla(k);
      if (!(u > 0.0)) continue;
      Matrix44 r;
      if (sea_specular) {
        frsnl_r2(nwre, nwim, std::acos(u), r);
      } else {
        frsnl_r2(nmbre, nmbim, std::acos(u), r);
        for (double& e : r.a) e *= 1.0 - flam;
      }
      for (int j = 1; j <= nphi; ++j) {
        Array4 d;
        if (!excess(-u, j, d)) continue;
        const Array4 rd = r * d;
        for (int det = 1; det <= ndtaua; ++det) {
          if (!first_on_boundary(indxdeta_sngscat, det)) continue;
          const double att = std::exp(-std::fabs((tau(indxdeta(det)) - t0) / u));
          lrada_sng(k, indxdeta_sngscat(det), j) += rd * att;
        }
      }
    }
  }

  // Transmission into the down-going user directions of the water.
  if (sea_transmits && deto != 0) {
    for (int k = 1; k <= nmuoutshflo; ++k) {
      const double u = muoutshflo(k);
      if (!(u < 0.0)) continue;
      const double s = std::sqrt(1.0 - u * u) * nwre;
      if (!(s <= 1.0)) continue;
      const double theta_a = std::asin(s);
      Matrix44 tr;
      frsnl_t2(nwre, nwim, theta_a, tr);
      const double mu_i = -std::cos(theta_a);
      for (int j = 1; j <= nphi; ++j) {
        Array4 d;
        if (!excess(mu_i, j, d)) continue;
        const Array4 td = (tr * d) * nsqw;
        for (int det = 1; det <= ndtauo; ++det) {
          if (!first_on_boundary(indxdeto_sngscat, det)) continue;
          const double att = std::exp(-std::fabs((tau(indxdeto(det)) - oitau) / u));
          lrado_sng(k, indxdeto_sngscat(det), j) += td * att;
        }
      }
    }
  }
}

void fwdcn_deallo() { rtutility::lrada_fwdcn_sng.deallocate(); }

void fwdcn_reset() {
  using namespace rtutility;
  for (auto* a : {&mufwdcn_lcl, &phifwdcn_lcl}) a->release_if_allocated();
  for (auto* a : {&mufwdcn, &phifwdcn}) a->release_if_allocated();
  lrada_fwdcn_sng.release_if_allocated();
  minmufwdcn = 0.0;
  fwdcn_corr_flag = 0;
  sec_rad_corr = 1;
}

}  // namespace vrt
