#include "solver/grid_setup.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <iostream>
#include <numbers>
#include <string>
#include <vector>

#include "surface/azimuth_expansion.hpp"
#include "surface/bottom_brdf_matrices.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "solver/first_order.hpp"
#include "state/gsf_tables.hpp"
#include "surface/hemispherical_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "surface/rough_sea_matrices.hpp"
#include "state/slant_paths.hpp"
#include "state/stream_layout.hpp"
#include "surface/snow_brdf.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "surface/surface_services.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {

using namespace rtutility;

constexpr double pi = std::numbers::pi;

int last_atmosphere_level() { return alyr(nalyr).last_level; }
int first_ocean_level() { return olyr(1).first_level; }
int last_ocean_level() { return olyr(nolyr).last_level; }

void store_matrix(FArray<double, 3>& a, int i, const Matrix44& m) {
  for (int c = 1; c <= 4; ++c)
    for (int r = 1; r <= 4; ++r) a(i, r, c) = m(r, c);
}

// Atmosphere streams: n Gauss-Legendre nodes on (0, 1) per hemisphere,
// mirrored into the down-going half, between the two vertical streams of
// weight 0. Ascending from -1 to +1, xja(Na+1-i) = -xja(i).
void atmosphere_streams() {
  const int na = nquada;
  const int ha = nqdad2;
  const int gauss = na - 2;
  if (gauss < 0 || gauss % 2 != 0 || ha * 2 != na)
    fatal_stop("ERROR: ATMOSPHERE QUADRATURE NUMBER MUST BE EVEN");
  vertical_gauss_streams(gauss / 2, xja, wta);
}

// Ocean streams: the refracted images of the down-going atmosphere streams,
// then Gauss points inside the cone of total internal reflection (-mu_c, 0),
// mirrored into the up-going half (refracted_ocean_streams).
void ocean_streams() {
  const int na = nquada;
  const int no = nquado;
  const int ho = nqdod2;
  const int d = nquaddif;
  if (d < 0 || d % 2 != 0 || no != na + d || ho * 2 != no)
    fatal_stop("ERROR: OCEAN STREAMS DO NOT MATCH THE ATMOSPHERE STREAMS");
  refracted_ocean_streams(xja, wta, na, no, nwre, xjo, wto);
}

// Fresnel matrices of the flat sea at the streams: from the air for every
// down-going atmosphere stream (incidence angle pi - acos(xja)), and from
// the water, with the index of air relative to water, for every up-going
// ocean stream.
void flat_sea_fresnel() {
  Matrix44 m;
  for (int i = 1; i <= nqdad2; ++i) {
    const double theta = pi - std::acos(xja(i));
    frsnl_r2(nwre, nwim, theta, m);
    store_matrix(frsnlar, i, m);
  }
  if (!has_water()) return;
  for (int i = 1; i <= nqdad2; ++i) {
    const double theta = pi - std::acos(xja(i));
    frsnl_t2(nwre, nwim, theta, m);
    store_matrix(frsnlat, i, m);
  }
  for (int i = nqdod2 + 1; i <= nquado; ++i) {
    const double theta = std::acos(xjo(i));
    frsnl_r2(nrelre, nrelim, theta, m);
    store_matrix(frsnlwr, i, m);
    frsnl_t2(nrelre, nrelim, theta, m);
    store_matrix(frsnlwt, i, m);
  }
}

// Levels of one layer by the recurrence of the level grid: the first level of
// a layer lies one sub-layer of the layer above below the previous level.
template <class Layers>
void layer_levels(Layers& layers, int i, FArray<double, 1>& t, int kfrom) {
  const Pixel& p = layers(i);
  for (int k = kfrom; k <= p.last_level; ++k)
    t(k) = t(k - 1) + (k == p.first_level ? layers(i - 1).dtau : p.dtau);
}

// Delta-M scaling of one layer with the truncated fraction f of its slot:
// thickness times (1 - f omega), albedo times (1 - f)/(1 - f omega). Returns
// whether the layer is scaled; r is the removed optical depth and d the
// (new) thickness.
bool delta_m_scale(Pixel& p, double f, double& d, double& r) {
  d = p.tau_bottom - p.tau_top;
  r = 0.0;
  if (!(f > 0.0)) return false;
  const double s = 1.0 - f * p.ssa;
  p.tau_bottom = p.tau_top + s * d;
  r = d - s * d;
  p.ssa = (1.0 - f) * p.ssa / s;
  d = p.tau_bottom - p.tau_top;
  return true;
}

// Tolerance of the check that the scaled bottom of the atmosphere meets the
// scaled sea surface. The level grid puts the last atmosphere level 1e-12
// above the interface; the rest of the difference is rounding, which grows
// with the optical depth and with the number of additions behind it (one
// per level for the levels, one per layer for the record pass and for each
// shift of the delta-M scaling, at most LA + 3A/2 <= 2.5 LA in all, each
// within half an ulp of the running depth). The tolerance is the gap plus
// four times LA rounding units of the depth, and never below the fixed
// 4e-12 of small columns.
double interface_tolerance(int la, double depth) {
  return std::max(4e-12, 1e-12 + 4.0 * static_cast<double>(la) * DBL_EPSILON * depth);
}

// Tables of one medium: half optical thicknesses and transmissions of the
// steps from level k-1 to k (downward sweep, rows kfirst+1..klast) and from
// level k+1 to k (upward sweep, rows klast-1 down to kfirst).
void step_tables(const FArray<double, 1>& xj, int n, int kfirst, int klast, FArray<double, 2>& dtdw,
                 FArray<double, 2>& exdw, FArray<double, 2>& dtup, FArray<double, 2>& exup) {
  for (int i = 1; i <= n; ++i) {
    const double mu = std::fabs(xj(i));
    for (int k = kfirst + 1; k <= klast; ++k) {
      dtdw(k, i) = 0.5 * (tau(k) - tau(k - 1)) / mu;
      exdw(k, i) = std::exp(-(tau(k) - tau(k - 1)) / mu);
    }
    for (int k = klast - 1; k >= kfirst; --k) {
      dtup(k, i) = 0.5 * std::fabs(tau(k + 1) - tau(k)) / mu;
      exup(k, i) = std::exp(-std::fabs(tau(k + 1) - tau(k)) / mu);
    }
  }
}

}  // namespace

void streams_setup() {
  atmosphere_streams();
  const bool water = has_water();
  if (flato != 0) {
    frsnlar.allocate(Dim(nqdad2), Dim(4), Dim(4));
    frsnlwr.allocate(Dim(nqdod2 + 1, nquado), Dim(4), Dim(4));
    frsnlat.allocate(Dim(nqdad2), Dim(4), Dim(4));
    frsnlwt.allocate(Dim(nqdod2 + 1, nquado), Dim(4), Dim(4));
  }
  if (water) {
    ocean_streams();
    xjad2.allocate(Dim(nqdad2));
    xjod2.allocate(Dim(nqdod2));
  }
  if (flato != 0) flat_sea_fresnel();
}

void atmos_ocean_config(const pmt::CoefficientStore& store) {
  const bool water = has_water();
  tau.fill(0.0);
  tau_prsv.fill(0.0);
  lbdo_a_prsv.fill(0.0);
  lbdo_o_prsv.fill(0.0);

  // Unscaled depths.
  for (int i = 1; i <= nalyr; ++i) {
    Pixel& p = alyr(i);
    p.dtau = std::fabs(p.tau_bottom - p.tau_top) / p.nsub;
    lbdo_a_prsv(i) = p.ssa;
    layer_levels(alyr, i, tau_prsv, std::max(p.first_level, 2));
  }
  totaltau_prsv = totaltau;
  if (ocean != 0) {
    oitau_prsv = oitau;
    if (water) {
      const int fo = first_ocean_level();
      for (int i = 1; i <= nolyr; ++i) {
        Pixel& p = olyr(i);
        p.dtau = std::fabs(p.tau_bottom - p.tau_top) / p.nsub;
        lbdo_o_prsv(i) = p.ssa;
        int k = p.first_level;
        if (k == fo) {
          tau_prsv(k) = oitau + 1e-12;
          ++k;
        }
        layer_levels(olyr, i, tau_prsv, k);
      }
    }
  }

  // Delta-M scaled depths, atmosphere: the depth a layer loses shifts every
  // layer below it, the sea surface and the bottom.
  for (int i = 1; i <= nalyr; ++i) {
    Pixel& p = alyr(i);
    double d = 0.0, r = 0.0;
    if (delta_m_scale(p, store.ftrunc(p.ipt), d, r)) {
      for (int j = i + 1; j <= nalyr; ++j) {
        alyr(j).tau_top -= r;
        alyr(j).tau_bottom -= r;
      }
      if (ocean != 0) {
        oitau -= r;
        if (water)
          for (int j = 1; j <= nolyr; ++j) {
            olyr(j).tau_top -= r;
            olyr(j).tau_bottom -= r;
          }
      }
      totaltau -= r;
    }
    p.dtau = std::fabs(d) / p.nsub;
    layer_levels(alyr, i, tau, std::max(p.first_level, 2));
  }

  if (ocean != 0) {
    const int la = last_atmosphere_level();
    const double depth = std::max(std::fabs(oitau), std::fabs(tau(la)));
    if (!(std::fabs(tau(la) - oitau) <= interface_tolerance(la, depth))) {
      std::cout << "OITAU, Atmospherie TAU=" << free_format(oitau) << free_format(tau(la)) << '\n'
                << std::flush;
      fatal_stop("ERROR: CHECK ATMOSPHERE CONFIGRATION");
    }
  }

  // Delta-M scaled depths, water: only the later ocean layers and the bottom
  // move; the interface stays.
  if (water) {
    const int fo = first_ocean_level();
    for (int i = 1; i <= nolyr; ++i) {
      Pixel& p = olyr(i);
      double d = 0.0, r = 0.0;
      if (delta_m_scale(p, store.ftrunc(p.ipt), d, r)) {
        for (int j = i + 1; j <= nolyr; ++j) {
          olyr(j).tau_top -= r;
          olyr(j).tau_bottom -= r;
        }
        totaltau -= r;
      }
      p.dtau = std::fabs(d) / p.nsub;
      int k = p.first_level;
      if (k == fo) {
        tau(k) = oitau + 1e-12;
        ++k;
      }
      layer_levels(olyr, i, tau, k);
    }
  }
}

void level_grid_setup(const pmt::CoefficientStore& store) {
  const int nt = nttau;
  tau.allocate(Dim(nt));
  tau_prsv.allocate(Dim(nt));
  lbdo_a_prsv.allocate(Dim(nalyr));
  lbdo_o_prsv.allocate(Dim(nolyr));
  coefaldw.allocate(Dim(nt));
  coefalup.allocate(Dim(nt));
  secant_thetal.allocate(Dim(last_atmosphere_level()));
  atmos_ocean_config(store);
}

void optical_depth_tables() {
  const int la = last_atmosphere_level();
  for (auto* a : {&dtaumuadw, &dtaumuaup, &exptauadw, &exptauaup})
    a->allocate(Dim(la), Dim(nquada));
  step_tables(xja, nquada, alyr(1).first_level, la, dtaumuadw, exptauadw, dtaumuaup, exptauaup);

  if (deta != 0) {
    indxreva.allocate(Dim(la));
    indxreva.fill(-1);
    for (int b = 1; b <= ndtaua; ++b) {
      const int level = indxdeta(b);
      if (level < 1 || level > la) fatal_stop("ERROR: CHECK INDXDETA");
      indxreva(level) = b;
    }
  }

  if (has_water()) {
    const int fo = first_ocean_level();
    const int lo = last_ocean_level();
    for (auto* a : {&dtaumuodw, &dtaumuoup, &exptauodw, &exptauoup})
      a->allocate(Dim(fo, lo), Dim(nquado));
    step_tables(xjo, nquado, fo, lo, dtaumuodw, exptauodw, dtaumuoup, exptauoup);
  }

  if (deta != 0)
    for (int b = 1; b <= ndtaua; ++b) taudeta(b) = tau(indxdeta(b));
  if (deto != 0)
    for (int b = 1; b <= ndtauo; ++b) taudeto(b) = tau(indxdeto(b));
}

void work_arrays_allo(const pmt::CoefficientStore& store) {
  const bool water = has_water();
  const int na = nquada;
  const int la = last_atmosphere_level();
  const Dim orders(0, maxmord);

  // First the fields that the output reads (the sums, the first order's
  // kept parts), then those of the orders alone (the field of the current
  // order, its source, the kept orders) and the stream components: these
  // are released when the orders are done (release_order_arrays), and the
  // output's arrays take their memory.
  // The fields (streams x levels x Fourier orders) are created uncleared
  // and cleared together at the end.
  std::vector<FArray<Array4, 3>*> fields;
  auto create = [&fields](FArray<Array4, 3>& a, Dim streams, Dim levels, Dim fourier) {
    a.allocate_written_whole(streams, levels, fourier);
    fields.push_back(&a);
  };
  create(lspa, Dim(na), Dim(la), orders);
  for (auto* a : {&lspairad, &lspairadnm3, &lspairadnm2, &lspairadnm1, &lspairadn})
    a->allocate(Dim(na), Dim(ndtaua));
  if (first_order_direct_kept()) create(lspmna_sng, Dim(na), Dim(la), orders);
  if (first_order_reflected_kept()) create(lspa_sng_ro, Dim(na), Dim(la), orders);
  if (first_order_bottom_kept()) {
    lspa_sng_bottom.allocate(Dim(na), orders);
    lspa_sng_bottom.fill(Array4{});
  }
  const Dim levels(water ? first_ocean_level() : 1, water ? nttau : 0);
  const int no = nquado;
  if (water) {
    for (auto* a : {&lspo, &lspmno_sng}) create(*a, Dim(no), levels, orders);
    for (auto* a : {&lspoirad, &lspoiradnm3, &lspoiradnm2, &lspoiradnm1, &lspoiradn})
      a->allocate(Dim(no), Dim(ndtauo));
    if (raman_source_flag != 0 || fluorescence_source_flag != 0) {
      lspmno_inelastic_sng.allocate(Dim(no), levels, Dim(0, 2));
      lspmno_inelastic_sng.fill(Array4{});
    }
  }
  for (auto* a : {&lspmna, &sourcefa}) create(*a, Dim(na), Dim(la), orders);
  create(srcfap, Dim(na), Dim(nalyr), orders);
  for (auto* a : {&lspanm2, &lspanm1}) create(*a, Dim(na), Dim(la), orders);
  if (water) {
    for (auto* a : {&lspmno, &sourcefo}) create(*a, Dim(no), levels, orders);
    create(srcfop, Dim(no), Dim(nolyr), orders);
    for (auto* a : {&lsponm2, &lsponm1}) create(*a, Dim(no), levels, orders);
  }
  clear_together(fields);

  allocate_stream_phase_components(store);

  radatmp.allocate(Dim(nqdad2), Dim(4));
  radatmp1.allocate(Dim(nqdad2), Dim(4));
  if (water) {
    radotmp.allocate(Dim(nqdod2), Dim(4));
    radotmp1.allocate(Dim(nqdod2), Dim(4));
  }
}

// The snow tables are read from the directory the run driver names (once
// for the process); without one a snow scene cannot be computed.
void read_snow_tables() { (void)snowbrdf::snow_tables(); }

void angular_surface_setup(const pmt::CoefficientStore& store, double mu0) {
  const bool water = has_water();
  const bool rough = ocean != 0 && flato == 0;

  // Paired cosines of the rough-sea transmission sums.
  if (water && rough) {
    xjatallo();
    xjotallo();
  }

  getdml(nmuoutshfla, muoutshfla.data(), nmuoutshflo, muoutshflo.data());
  getpm_streams(store);

  // Rough-sea reflection and transmission between the streams (with the
  // hemispherical tables first when they rescale them).
  hemispherical_normalisation_setup();
  if (rough) calhkw();

  // Reflection matrices of a BRDF ground (snow reads its tables first).
  if (snowbrdf::fsnowbrdf != 0) read_snow_tables();
  if (brdf_bottom()) {
    const double lambda = alyr(1).wavelength;
    calpbrdf(lambda);
    calspbrdf(lambda, mu0);
  }

  getsdml(mu0);
  if (ocean != 0) {
    if (water) {
      xjsoallo(mu0, store.nummie);
      getsdmlo();
    }
    if (rough) calshkw(mu0);
  }
  getspm(store);
}

BoundaryFluxes direct_beam_fluxes(double mu0) {
  BoundaryFluxes flux{};
  const bool water = has_water();
  const bool rough = ocean != 0 && flato == 0;
  const double amu0 = std::fabs(mu0);
  const double theta0 = pi - std::acos(mu0);
  const double sa = secant_thetal_prsv(nalyr);
  // Direct irradiance factor at optical depth t.
  auto direct = [sa](double t) { return esun[0] * std::exp(-sa * t); };
  Array4 f;
  for (int k = 1; k <= 4; ++k) f(k) = esun[k - 1];

  // The surface matrices of a call that walks no Fourier order (a negative
  // highest order) have no order 0: no direct beam is reflected or
  // transmitted through them.
  const bool order0 = maxmord >= 0;
  // A BRDF ground or a rough sea reflects the direct beam into every
  // up-going stream through the order-0 component of its reflection matrix.
  if ((brdf_bottom() || rough) && order0) {
    const double t = ocean != 0 ? oitau : totaltau;
    if (deta != 0) {
      engglarea.fill(0.0);
      for (int i = nqdad2 + 1; i <= nquada; ++i) {
        double w = sfres_refla(i, 0)(1, 1) * wta(i) * xja(i);
        if (wcflg != 0) w = w * (1.0 - fwc);
        for (int b = 1; b <= ndtaua; ++b)
          engglarea(b) += std::exp(-std::fabs(taudeta(b) - t) / xja(i)) * w * direct(t);
      }
      for (int b = 1; b <= ndtaua; ++b) engglarea(b) = engglarea(b) * 2.0;
    }
    if (wcflg != 0) flux.fd(1) = direct(oitau) * amu0 / pi;
  }

  if (ocean != 0) {
    if (flato != 0) {
      // Flat sea: the specular reflection of the direct beam.
      Matrix44 r0;
      frsnl_r2(nwre, nwim, theta0, r0);
      if (deta != 0)
        for (int b = 1; b <= ndtaua; ++b)
          engglarea(b) =
              r0(1, 1) * direct(oitau) * amu0 * std::exp(-std::fabs(oitau - taudeta(b)) / amu0);
      if (water) {
        // The refracted beam along the Snell direction.
        Matrix44 t0;
        frsnl_t2(nwre, nwim, theta0, t0);
        const double mu_w = xjso(1);
        const double att = std::exp(-sa * oitau);
        const double ratio = std::fabs(mu0 / mu_w);
        Array4 s;
        for (int k = 1; k <= 4; ++k) s(k) = f(k) * att * ratio;
        const Array4 v = t0 * s;
        if (deto != 0) {
          engglareo.fill(0.0);
          for (int b = 1; b <= ndtauo; ++b)
            engglareo(b) =
                v(1) * std::fabs(mu_w) * std::exp(-std::fabs(taudeto(b) - oitau) / std::fabs(mu_w));
        }
        flux.fb(1) =
            std::exp(-std::fabs((totaltau - oitau) / mu_w)) * glbdo * v(1) * std::fabs(mu_w) / pi;
      }
    } else if (water && order0) {
      if (nquadso == 1) {
        // One in-water direction: sfres_trana holds the Fresnel transmission
        // of the direct beam, applied as on a flat sea.
        const Matrix44& t0 = sfres_trana(1, 0);
        const double mu_w = xjso(1);
        const double att = std::exp(-sa * oitau);
        const double ratio = std::fabs(mu0 / mu_w);
        Array4 s;
        for (int k = 1; k <= 4; ++k) s(k) = f(k) * att * ratio;
        Array4 v = t0 * s;
        if (wcflg != 0) v *= (1.0 - fwc);
        if (deto != 0) {
          engglareo.fill(0.0);
          for (int b = 1; b <= ndtauo; ++b)
            engglareo(b) =
                v(1) * std::fabs(mu_w) * std::exp(-std::fabs(taudeto(b) - oitau) / std::fabs(mu_w));
        }
        flux.fb(1) =
            std::exp(-std::fabs((totaltau - oitau) / mu_w)) * glbdo * v(1) * std::fabs(mu_w) / pi;
      } else {
        // The refracted beam spread over the in-water solar directions.
        const double att = std::exp(-sa * oitau);
        Array4 s;
        for (int k = 1; k <= 4; ++k) s(k) = f(k) * att / pi;
        flux.fb(1) = 0.0;
        if (deto != 0) engglareo.fill(0.0);
        for (int j = 1; j <= nquadso; ++j) {
          const double mu_j = xjso(j);
          const Array4 v = sfres_trana(j, 0) * s;
          flux.fb(1) += std::exp(-std::fabs((totaltau - oitau) / mu_j)) * glbdo * v(1) *
                        std::fabs(mu_j) * wtso(j);
          if (deto != 0)
            for (int b = 1; b <= ndtauo; ++b)
              engglareo(b) += std::exp(-std::fabs(taudeto(b) - oitau) / std::fabs(mu_j)) * v(1) *
                              std::fabs(mu_j) * wtso(j);
        }
        if (deto != 0)
          for (int b = 1; b <= ndtauo; ++b) engglareo(b) = engglareo(b) * (2.0 * pi);
        flux.fb(1) = flux.fb(1) * 2.0;
        if (wcflg != 0) {
          if (deto != 0)
            for (int b = 1; b <= ndtauo; ++b) engglareo(b) = engglareo(b) * (1.0 - fwc);
          flux.fb(1) = flux.fb(1) * (1.0 - fwc);
        }
      }
    }
  } else if (lamb != 0) {
    // Lambertian ground: the albedo times the direct flux at the ground.
    flux.fb(1) = glbdo * direct(totaltau) * amu0 / pi;
  }
  return flux;
}

BoundaryFluxes grid_setup(const SolverCall& call) {
  streams_setup();
  bt_planck.allocate(Dim(nalyr));
  bt_planck_init();
  const pmt::CoefficientStore& store = *call.coefficients;
  level_grid_setup(store);
  optical_depth_tables();
  work_arrays_allo(store);
  angular_surface_setup(store, call.mu0);
  solar_slant_paths(call.mu0);
  return direct_beam_fluxes(call.mu0);
}

}  // namespace vrt
