/*
 * Turns the fields a solver run has summed over its orders into irradiances and Stokes radiances
 * per detector, atmosphere rows first and ocean rows after them. Nearly all data travels through
 * the shared arrays of rtutility, so the order of calls matters: the fluxes are totalled before
 * the mapping receives them, and the exact single scattering is tabulated before the rows merge
 * it. The low-order path changes the summed fields in place and so can run only once per call.
 * convergence_report then reads the finished irradiances back, and release_run_arrays comes last,
 * when nothing needs the arrays any more.
 */
#include "solver/output_assembly.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "surface/azimuth_expansion.hpp"
#include "surface/direct_beam_terms.hpp"
#include "single_scattering/exact_phase_matrix.hpp"
#include "single_scattering/exact_single_scattering.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "single_scattering/forward_cone.hpp"
#include "surface/hemispherical_tables.hpp"
#include "foundation/numutil.hpp"
#include "foundation/timing.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "single_scattering/radout_mapping.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "foundation/stokes_fresnel.hpp"
#include "solver/first_order.hpp"
#include "solver/order_driver.hpp"
#include "solver/source_integration.hpp"

namespace vrt {

namespace {

using namespace rtutility;

constexpr double pi = std::numbers::pi;

// The two results of the call, column-major: dirad(ndet, 2) and
// dstokes(ndet, n_mu_out, n_phi_out, 4).
struct Results {
  // Only a reference is held, so the call must outlive this view. The methods are const yet write
  // results, because the call carries pointers to the caller's buffers.
  const SolverCall& c;
  // Row and column count from 1, and the row runs fastest: with ndet = 5, dirad(2, 2) is element 1
  // * 5 + 1 = 6. Column 1 is the downward irradiance, column 2 the upward one.
  double& dirad(int r, int col) const {
    return c.dirad[static_cast<std::size_t>(col - 1) * static_cast<std::size_t>(c.ndet) +
                   static_cast<std::size_t>(r - 1)];
  }
  void set_stokes(int r, int i, int k, const Array4& v) const {
    const std::size_t nd = static_cast<std::size_t>(c.ndet);
    const std::size_t nmu = static_cast<std::size_t>(c.n_mu_out);
    const std::size_t nphi = static_cast<std::size_t>(c.n_phi_out);
    // Offset of the first Stokes component; the other three follow at strides of nd * nmu * nphi.
    // With nd = 2, nmu = 3 and nphi = 4, the indices r = 2, i = 3, k = 1 give 1 + 2 * 2 = 5, so
    // the components land at 5, 29, 53 and 77.
    const std::size_t base = static_cast<std::size_t>(r - 1) +
                             nd * (static_cast<std::size_t>(i - 1) +
                                   nmu * static_cast<std::size_t>(k - 1));
    for (std::size_t s = 0; s < 4; ++s) c.dstokes[base + nd * nmu * nphi * s] = v.s[s];
  }
  double stokes(int r, int i, int k, int s) const {
    const std::size_t nd = static_cast<std::size_t>(c.ndet);
    const std::size_t nmu = static_cast<std::size_t>(c.n_mu_out);
    const std::size_t nphi = static_cast<std::size_t>(c.n_phi_out);
    return c.dstokes[static_cast<std::size_t>(r - 1) +
                     nd * (static_cast<std::size_t>(i - 1) +
                           nmu * (static_cast<std::size_t>(k - 1) +
                                  nphi * static_cast<std::size_t>(s - 1)))];
  }
};

// The direct-beam boundary terms of an atmosphere detector at level l in the
// user direction (mu, phi): the sun glint over a sea surface (up-going
// directions, with the direct-beam switch on), or the beam reflected by a
// land, snow or Ross-Li bottom. The glint is kept apart at (d, i, k) when
// surface_glint_flag asks for it.
void add_atmosphere_direct_terms(double mu0, int l, double mu, double phi, Array4& b, int d,
                                 int i, int k) {
  Array4 term;
  if (ocean != 0 && direct_beam_switch != 0 && mu > 0.0) {
    radacmdrct(mu0, tau(l), mu, phi, term, 1);
    term *= view_direct_beam_factor();
    // The glint is stored after the view factor but before the (1 - fwc) weight, so the stored
    // copy is larger than the part added to b whenever fwc is positive. Moving this call below the
    // weighting would change what is kept.
    surface_glint::surface_glint_store(d, i, k, term);
    if (wcflg != 0) term *= (1.0 - fwc);
    b += term;
  }
  // At most one bottom contributes, with pbrdf taking precedence over snow and snow over Ross-Li.
  // Unlike the glint, these terms are not restricted to positive mu here, and neither the view
  // factor nor the fwc weight is applied to them.
  if (pbrdf != 0) {
    radalanddrct(mu0, tau(l), mu, phi, term, 1);
    b += term;
  } else if (snowbrdf::fsnowbrdf != 0) {
    radasnowdrct(mu0, tau(l), mu, phi, term, 1);
    b += term;
  } else if (rosslibrdf::frosslibrdf != 0) {
    radarosslidrct(mu0, tau(l), mu, phi, term, 1);
    b += term;
  }
}

// The direct beam transmitted into the water, at an ocean detector at level
// l in the down-going user direction (mu, phi), with the direct-beam switch
// on.
void add_ocean_direct_term(double mu0, int l, double mu, double phi, Array4& b) {
  // Written as a negated comparison so that a horizontal direction (mu = 0) and a NaN cosine are
  // turned away together with the up-going ones.
  if (direct_beam_switch == 0 || !(mu < 0.0)) return;
  Array4 term;
  radocmdrct(mu0, tau(l), mu, phi, term, 1);
  term *= view_direct_beam_factor();
  if (wcflg != 0) term *= (1.0 - fwc);
  b += term;
}

// Step 1: the underwater field of an excitation run.
void inelastic_saves(double mu0, const OutputServices& services) {
  if (save_raman_flag == 0 && save_fluorescence_flag == 0) return;
  // Reached once when either flag is set, ahead of both saves, so a run that saves both fields
  // still makes this call a single time.
  save_ocean_mod::tau_ex_allo();
  if (save_raman_flag != 0) services.save_raman_source(mu0);
  if (save_fluorescence_flag != 0) save_ocean_mod::save_ocean_scalar_irrad(mu0);
}

// Step 3: the exact single scattering at every layer boundary.
void exact_single_scattering(const SolverCall& call, const OutputServices& services) {
  const int nphi = call.n_phi_out;
  // The second index is a layer boundary counted from 0, so 3 layers give the 4 boundaries 0 to 3.
  // The services take no output pointer, which is why the tables must exist before they are
  // called. release_run_arrays frees them under these same conditions.
  lrada_sng.allocate(Dim(nmuoutshfla), Dim(0, nalyr), Dim(nphi));
  if (spherical_shell_singlescattering_correction != 0)
    lrada_sng_spsh.allocate(Dim(nmuoutshfla), Dim(0, nalyr), Dim(nphi));
  const phase_matrix_truncation::CoefficientStore& store = *call.coefficients;
  services.single_scattering_atmosphere(store, call.mu0, nmuoutshfla, nphi, call.phi_out,
                                        muoutshfla.data(), 3);
  if (has_water()) {
    lrado_sng.allocate(Dim(nmuoutshflo), Dim(0, nolyr), Dim(nphi));
    services.single_scattering_ocean(store, call.mu0, nmuoutshflo, nphi, call.phi_out,
                                     muoutshflo.data());
  }
}

// Step 6: the low-order path of the atmosphere rows. The summed field less
// the solver's first order (direct beam and reflected beam scattered once)
// is synthesised in azimuth at the streams of every detector level,
// interpolated in cosine to the user directions and merged with the exact
// single scattering at the detector's layer boundary.
void atmosphere_rows_low_order(const SolverCall& call, const Results& res, StokesColumns& b) {
  const int na = nquada;
  const int mm = maxmord;
  const int nphi = call.n_phi_out;
  const int nmu = call.n_mu_out;
  const int la = alyr(nalyr).last_level;

  // On this path the first index of lrada is a quadrature stream. With the mapping on, the same
  // array is indexed by output direction instead, so code reading it has to know which path ran.
  lrada.allocate(Dim(na), Dim(ndtaua), Dim(nphi));
  StokesColumns nodes(na);

  // Works in place: afterwards lspa no longer holds the full field down to level la, and a second
  // pass would subtract the first order twice. The irradiances are unaffected, since
  // atmosphere_rows takes them from lspairad.
  for (int m = 0; m <= mm; ++m)
    for (int j = 1; j <= la; ++j)
      for (int s = 1; s <= na; ++s)
        lspa(s, j, m) = (lspa(s, j, m) - lspmna_sng(s, j, m)) - lspa_sng_ro(s, j, m);

  {
    const std::size_t nna = static_cast<std::size_t>(na);
    std::vector<Array4> table, synth;
    for (int d = 1; d <= ndtaua; ++d) {
      // synth comes back with the stream running fastest and the azimuth outside it: with 8
      // streams, stream 3 at azimuth 2 is element 2 + 8 * 1 = 10. The two vectors live outside the
      // loop so that their storage can be reused from one detector to the next.
      synthesise_at_level(lspa, na, indxdeta(d), nphi, call.phi_out, table, synth);
      for (int k = 1; k <= nphi; ++k)
        for (int s = 1; s <= na; ++s)
          lrada(s, d, k) =
              synth[static_cast<std::size_t>(s - 1) + nna * static_cast<std::size_t>(k - 1)];
    }
  }

  const bool spsh = spherical_shell_singlescattering_correction != 0;
  for (int d = 1; d <= ndtaua; ++d) {
    const int l = indxdeta(d);
    const int boundary = indxdeta_sngscat(d);
    for (int k = 1; k <= nphi; ++k) {
      for (int s = 1; s <= na; ++s) nodes.put(s, lrada(s, d, k));
      // b holds all user cosines for one detector and one azimuth, and is overwritten on the next
      // pass over k. The merge and the direct terms below must therefore finish within this pass.
      radintpl2(3, na, xja.data(), nodes.v.data(), nmu, call.mu_out, b.v.data());
      for (int i = 1; i <= nmu; ++i) {
        // The exact single scattering is tabulated on the cosines of muoutshfla, not on the
        // caller's list, so each user cosine is first translated into an index of that grid.
        const int n = nearest_cosine(call.mu_out[i - 1], nmuoutshfla, muoutshfla.data());
        Array4 bi = b.get(i);
        const Array4& s = lrada_sng(n, boundary, k);
        if (spsh) {
          const Array4& p = lrada_sng_spsh(n, boundary, k);
          merge_single_scattering(bi, s, &p);
        } else {
          merge_single_scattering(bi, s, nullptr);
        }
        b.put(i, bi);
      }
      // The direct terms are added only after interpolation and merging. They are evaluated at the
      // exact user direction, so a sharp peak such as the glint is never smeared by interpolation
      // between streams.
      for (int i = 1; i <= nmu; ++i) {
        Array4 bi = b.get(i);
        add_atmosphere_direct_terms(call.mu0, l, call.mu_out[i - 1], call.phi_out[k - 1], bi, d, i,
                                    k);
        res.set_stokes(d, i, k, bi);
      }
    }
  }
}

// Step 4: atmosphere rows.
void atmosphere_rows(const SolverCall& call, const Results& res) {
  // Without atmosphere detectors nothing may be touched here: lrada is not created, and
  // release_run_arrays skips it and the detector index arrays under the same test.
  if (deta == 0) return;
  const int nmu = call.n_mu_out;
  const int nphi = call.n_phi_out;
  const double amu0 = std::fabs(call.mu0);
  StokesColumns b(nmu);

  for (int d = 1; d <= ndtaua; ++d) {
    const int l = indxdeta(d);
    double down = 0.0;
    // The first nqdad2 streams point down and have negative cosines, hence the absolute value; the
    // rest point up. Each sum is weight times cosine times intensity, and the factor 2 pi below
    // supplies the azimuth integral. A single stream of weight 1, cosine -0.5 and intensity 2
    // gives 1, hence an irradiance of 2 pi.
    for (int i = 1; i <= nqdad2; ++i) down += wta(i) * std::fabs(xja(i)) * lspairad(i, d).I();
    double up = 0.0;
    for (int i = nqdad2 + 1; i <= nquada; ++i) up += wta(i) * xja(i) * lspairad(i, d).I();
    // Attenuated solar beam on a horizontal plane, with the slant path given by the secant at the
    // detector's level. For esun[0] = 1, amu0 = 0.5, a secant of 2 and an optical depth of 0.1 it
    // is 0.5 * exp(-0.2), about 0.409.
    const double direct = esun[0] * amu0 * std::exp(-secant_thetal(l) * taudeta(d));
    if (call.dirad_direct != nullptr) call.dirad_direct[d - 1] = direct;
    res.dirad(d, 1) = direct + 2.0 * pi * down;
    // engglarea is already an irradiance, so it is added outside the 2 pi factor, and to the
    // upward column alone.
    res.dirad(d, 2) = 2.0 * pi * up + engglarea(d);
  }

  // With the mapping on, lrada already holds radiances at the output directions, so only the
  // direct terms remain to be added. This relies on services.mapping having run earlier in
  // output_assembly.
  if (rad_map != 0) {
    for (int d = 1; d <= ndtaua; ++d) {
      const int l = indxdeta(d);
      for (int k = 1; k <= nphi; ++k)
        for (int i = 1; i <= nmu; ++i) {
          Array4 bi;
          add_atmosphere_direct_terms(call.mu0, l, call.mu_out[i - 1], call.phi_out[k - 1], bi, d, i,
                                    k);
          const int n = nearest_cosine(call.mu_out[i - 1], nmuoutshfla, muoutshfla.data(),
                                       "CHECK IMU SEARCH 1");
          bi += lrada(n, d, k);
          res.set_stokes(d, i, k, bi);
        }
    }
  } else {
    atmosphere_rows_low_order(call, res, b);
  }
}

// Step 5: ocean rows.
void ocean_rows(const SolverCall& call, const Results& res) {
  if (deto == 0) return;
  const int nmu = call.n_mu_out;
  const int nphi = call.n_phi_out;
  const int no = nquado;
  const int da = ndtaua;
  StokesColumns b(nmu);

  for (int d = 1; d <= ndtauo; ++d) {
    // Ocean detectors follow the atmosphere's in both result arrays: with ndtaua = 3, the second
    // ocean detector is row 5.
    const int r = da + d;
    double down = 0.0;
    for (int i = 1; i <= nqdod2; ++i) down += wto(i) * std::fabs(xjo(i)) * lspoirad(i, d).I();
    double up = 0.0;
    for (int i = nqdod2 + 1; i <= no; ++i) up += wto(i) * std::fabs(xjo(i)) * lspoirad(i, d).I();
    // In the water the extra term engglareo belongs to the downward column, the reverse of the
    // atmosphere. No separate direct part is recorded, so dirad_direct keeps the zero that
    // output_assembly put there for these rows.
    res.dirad(r, 1) = 2.0 * pi * down + engglareo(d);
    res.dirad(r, 2) = 2.0 * pi * up;
  }

  if (rad_map != 0) {
    for (int i = 1; i <= nmu; ++i) {
      const int n = nearest_cosine(call.mu_out[i - 1], nmuoutshflo, muoutshflo.data(),
                                   "CHECK IMU SEARCH 3");
      for (int d = 1; d <= ndtauo; ++d)
        for (int k = 1; k <= nphi; ++k) {
          Array4 bi = lrado(n, d, k);
          add_ocean_direct_term(call.mu0, indxdeto(d), call.mu_out[i - 1], call.phi_out[k - 1],
                                bi);
          res.set_stokes(da + d, i, k, bi);
        }
    }
    return;
  }

  // Low-order path: the summed water field less the solver's first order
  // (and the first order of an inelastic source), synthesised in azimuth at
  // the streams, interpolated in cosine and merged with the exact single
  // scattering of the water.
  const int mm = maxmord;
  const int fo = olyr(1).first_level;
  lrado.allocate(Dim(no), Dim(ndtauo), Dim(nphi));
  StokesColumns nodes(no);

  // As in the atmosphere, the subtraction is made in place and must happen exactly once, before
  // the synthesis below reads lspo. It starts at the first level of the first water layer, leaving
  // the atmosphere's levels out.
  for (int m = 0; m <= mm; ++m)
    for (int j = fo; j <= nttau; ++j)
      for (int s = 1; s <= no; ++s) lspo(s, j, m) -= lspmno_sng(s, j, m);
  if (raman_source_flag != 0 || fluorescence_source_flag != 0) {
    // The inelastic first order is removed for azimuth orders 0 to 2 at most, or fewer when the
    // run stops earlier: mm = 1 gives 1, mm = 16 gives 2.
    const int mi = mm < 2 ? mm : 2;
    for (int m = 0; m <= mi; ++m)
      for (int j = fo; j <= nttau; ++j)
        for (int s = 1; s <= no; ++s) lspo(s, j, m) -= lspmno_inelastic_sng(s, j, m);
  }

  for (int d = 1; d <= ndtauo; ++d) {
    const int l = indxdeto(d);
    for (int k = 1; k <= nphi; ++k) {
      const double phi = call.phi_out[k - 1];
      for (int s = 1; s <= no; ++s) {
        double si = 0.0, sq = 0.0, su = 0.0, sv = 0.0;
        for (int m = 1; m <= mm; ++m) {
          const Array4& c = lspo(s, l, m);
          const double cs = std::cos(m * phi);
          const double sn = std::sin(m * phi);
          si += c.I() * cs;
          sq += c.Q() * cs;
          su += c.U() * sn;
          sv += c.V() * sn;
        }
        const Array4& c0 = lspo(s, l, 0);
        lrado(s, d, k) = Array4{{c0.I() + 2.0 * si, c0.Q() + 2.0 * sq, 2.0 * su, 2.0 * sv}};
      }
    }
  }

  for (int d = 1; d <= ndtauo; ++d) {
    const int boundary = indxdeto_sngscat(d);
    for (int k = 1; k <= nphi; ++k) {
      for (int s = 1; s <= no; ++s) nodes.put(s, lrado(s, d, k));
      radintpl2(2, no, xjo.data(), nodes.v.data(), nmu, call.mu_out, b.v.data());
      for (int i = 1; i <= nmu; ++i) {
        const int n = nearest_cosine(call.mu_out[i - 1], nmuoutshflo, muoutshflo.data(),
                                     "CHECK IMU SEARCH 4");
        Array4 bi = b.get(i);
        // The exact single scattering is simply added here, whereas the atmosphere goes through
        // merge_single_scattering, which also takes the spherical-shell table.
        bi += lrado_sng(n, boundary, k);
        b.put(i, bi);
      }
      for (int i = 1; i <= nmu; ++i) {
        Array4 bi = b.get(i);
        add_ocean_direct_term(call.mu0, indxdeto(d), call.mu_out[i - 1], call.phi_out[k - 1], bi);
        res.set_stokes(da + d, i, k, bi);
      }
    }
  }
}

}  // namespace

namespace {

// The arrays of a run are released keeping their memory: the next solver
// run creates them again at the same sizes on pages already mapped (and
// clears them once there) instead of faulting in fresh zero pages. A
// release of an array that does not exist still stops the run.
template <class A>
void release(A& a) {
  a.deallocate_keep_storage();
}

// The arrays of the output alone are created after the orders' arrays are
// released and take their memory; they give it back to the heap in turn,
// where the next run's orders find it again.
template <class A>
void release_to_heap(A& a) {
  a.deallocate();
}

}  // namespace

OutputServices solver_output_services() {
  // The functions are matched to the fields by position. The four signatures differ, so an
  // exchanged pair does not compile.
  return OutputServices{sngl_scat_crrct_atmos, sngl_scat_crrct_ocean, radout_mapping,
                        save_ocean_mod::save_ocean_rad};
}

void output_assembly(const SolverCall& call, const BoundaryFluxes& saved, BoundaryFluxes& fluxes,
                     const OutputServices& services) {
  const Results res{call};
  // From here on nothing may read the fields or source functions of single orders; the rest of the
  // assembly works from the summed fields and the kept first orders.
  release_order_arrays();
  // Every row is cleared because atmosphere_rows fills only its own; the remaining entries would
  // otherwise keep whatever the caller's buffer held.
  if (call.dirad_direct != nullptr) std::fill(call.dirad_direct, call.dirad_direct + call.ndet, 0.0);

  // The saves come before the low-order path of ocean_rows subtracts the first order from lspo, so
  // they run while the summed water field is still complete.
  inelastic_saves(call.mu0, services);
  // Combines the direct-beam fluxes in saved with those in fluxes and leaves the totals in fluxes.
  // It has to precede the mapping, which is handed these totals.
  irrad_update(saved.fb, saved.fd, saved.fu, fluxes.fb, fluxes.fd, fluxes.fu);
  if (fwdcn_corr_flag != 0) {
    const StepTimer timer;
    sngl_fwdcn_crrct_atmos(*call.coefficients, call.mu0);
    if (verbose_flag != 0) timer.print("SNGL_FWDCN_CRRCT_ATMOS");
  }
  exact_single_scattering(call, services);
  // On the low-order path the sky light that a specular bottom reflects or
  // transmits takes the forward cone of the direct beam from the cone table.
  if (fwdcn_corr_flag != 0 && rad_map == 0) fwdcn_sky_lookup_terms(call.mu0, call.n_phi_out, call.phi_out);
  if (rad_map != 0)
    services.mapping(*call.coefficients, call.mu0, fluxes.fb, fluxes.fd, fluxes.fu, nmuoutshfla,
                     muoutshfla.data(), nmuoutshflo, muoutshflo.data(), call.n_phi_out,
                     call.phi_out, 3);

  atmosphere_rows(call, res);
  ocean_rows(call, res);
}

void output_assembly(const SolverCall& call, const BoundaryFluxes& saved, BoundaryFluxes& fluxes) {
  output_assembly(call, saved, fluxes, solver_output_services());
}

void convergence_report(const SolverCall& call, const TailFluxes& tail) {
  if (call.convergence == nullptr) return;
  ConvergenceReport& r = *call.convergence;
  // Resetting first means that the early return below leaves no results of a previous call behind.
  // The order count and the emission flag are filled in even then.
  r = ConvergenceReport{};
  r.orders = ncol;
  // One positive boundary or layer term is enough to mark the run as emitting, as is either
  // inelastic source.
  bool thermal = cmb_rad > 0.0 || surface_rad > 0.0;
  for (int k = 1; k <= nalyr; ++k) thermal = thermal || bt_planck(k) > 0.0;
  r.emission = thermal || raman_source_flag != 0 || fluorescence_source_flag != 0;
  const int rows = ndtaua + ndtauo;
  const auto holds_rows = [rows](const std::vector<LevelFluxes>& v) {
    return static_cast<int>(v.size()) == rows;
  };
  // The loop below indexes all four tables and both columns of dirad by the same row, so each
  // table must have exactly one entry per detector and the rows must fit into ndet. Otherwise the
  // report is left unjudged.
  if (!tail.kept || !holds_rows(tail.last_order) || !holds_rows(tail.tail) ||
      !holds_rows(tail.remaining) || !holds_rows(tail.remaining_radiance) || rows > call.ndet)
    return;
  r.judged = true;
  const Results res{call};
  // Irradiances at or below this fraction of the incident solar flux are not judged, since
  // dividing by a nearly vanishing total would let an irrelevant detector dominate the report.
  const double floor = convergence_flux_floor * esun[0] * std::fabs(call.mu0);
  auto judge = [&](FluxShare& worst, double part, int d, int col) {
    const double total = res.dirad(d, col);
    // The negated test also skips a NaN total, and a zero total when the floor itself is zero, so
    // the division below has a positive denominator.
    if (!(total > floor)) return;
    // The parts are scaled by pi to compare them with the irradiance: a part of 0.01 against a
    // total of pi is a share of 0.01. The strict comparison below keeps the first detector when
    // two shares are equal.
    const double share = std::fabs(pi * part) / total;
    if (share > worst.share) worst = FluxShare{share, d, col};
  };
  // Radiances are judged where their hemisphere's irradiance is.
  auto judge_radiance = [&](FluxShare& worst, double share, int d, int col) {
    // The radiance share arrives as a finished ratio and is not divided again; the irradiance
    // serves only as the threshold.
    if (!(res.dirad(d, col) > floor)) return;
    if (share > worst.share) worst = FluxShare{share, d, col};
  };
  for (int d = 1; d <= rows; ++d) {
    const std::size_t k = static_cast<std::size_t>(d - 1);
    const LevelFluxes& last = tail.last_order[k];
    const LevelFluxes& added = tail.tail[k];
    const LevelFluxes& open = tail.remaining[k];
    const LevelFluxes& open_radiance = tail.remaining_radiance[k];
    judge(r.last_order, last.down, d, 1);
    judge(r.last_order, last.up, d, 2);
    judge(r.tail, added.down, d, 1);
    judge(r.tail, added.up, d, 2);
    judge(r.remaining, open.down, d, 1);
    judge(r.remaining, open.up, d, 2);
    judge_radiance(r.remaining_radiance, open_radiance.down, d, 1);
    judge_radiance(r.remaining_radiance, open_radiance.up, d, 2);
  }
}

void release_order_arrays() {
  for (auto* a : {&lspmna, &sourcefa, &srcfap, &lspanm2, &lspanm1}) a->deallocate();
  pma.deallocate();
  // The water arrays are named only when there is water, because releasing an array that does not
  // exist stops the run.
  if (has_water()) {
    for (auto* a : {&lspmno, &sourcefo, &srcfop, &lsponm2, &lsponm1}) a->deallocate();
    pmo.deallocate();
  }
}

void release_run_arrays(phase_matrix_truncation::CoefficientStore& store) {
  // The conditions are evaluated once, before anything is freed, and must mirror those under which
  // the arrays were created. An array added to the run needs its release here under the same
  // condition: too wide a test stops the run, too narrow a one leaves the array allocated for the
  // next call.
  const bool water = has_water();
  const bool flat = flato != 0;
  const bool rough_sea = ocean != 0 && flato == 0;
  const bool brdf = brdf_bottom();
  const bool inelastic_source = raman_source_flag != 0 || fluorescence_source_flag != 0;

  for (auto* a : {&sdml0, &sdml2p, &sdml2n}) release(*a);
  if (water) {
    release(spmo);
    release(xjso);
    release(wtso);
    release(sfres_trana);
    for (auto* a : {&dml0so, &dml2pso, &dml2nso}) release(*a);
  }
  if (flat)
    for (auto* a : {&srdml0, &srdml2p, &srdml2n}) release(*a);
  if (rough_sea || brdf) release(sfres_refla);
  if (deta != 0) release_to_heap(lrada);
  if (spherical_shell_singlescattering_correction != 0) release_to_heap(lrada_sng_spsh);
  release_to_heap(lrada_sng);
  if (deto != 0) release_to_heap(lrado);
  if (water) release_to_heap(lrado_sng);
  release(muoutshfla);
  release(muoutshflo);
  if (rough_sea) release(shdwxja);
  release_hemispherical_tables();
  release_expansion_arrays();
  if (fwdcn_corr_flag != 0) fwdcn_deallo();
  store.phmx_coeff_deallo();

  release(bt_planck);
  release(alyr);
  for (auto* a : {&dml0a, &dml2pa, &dml2na}) release(*a);
  release(spma);
  release(tau);
  for (auto* a : {&dtaumuadw, &dtaumuaup, &exptauadw, &exptauaup}) release(*a);
  for (auto* a : {&coefaldw, &coefalup, &tau_prsv, &lbdo_a_prsv, &lbdo_o_prsv,
                  &height_atmosphere, &secant_thetal, &secant_thetal_prsv})
    release(*a);
  if (first_order_direct_kept()) release(lspmna_sng);
  if (first_order_reflected_kept()) release(lspa_sng_ro);
  if (first_order_bottom_kept()) release(lspa_sng_bottom);

  if (rad_map != 0) {
    release_to_heap(pmax);
    for (auto* a : {&dml0xa, &dml2pxa, &dml2nxa}) release(*a);
    if (water)
      for (auto* a : {&dml0xo, &dml2pxo, &dml2nxo}) release(*a);
  }

  if (water) {
    release(xjo);
    release(wto);
    release(olyr);
    for (auto* a : {&dml0o, &dml2po, &dml2no}) release(*a);
    release(xjad2);
    release(xjod2);
    for (auto* a : {&dtaumuodw, &dtaumuoup, &exptauodw, &exptauoup}) release(*a);
    release(radotmp);
    release(radotmp1);
    release(lspmno_sng);
    if (inelastic_source) release(lspmno_inelastic_sng);
    if (rad_map != 0) release_to_heap(pmox);
    // Asked of the array itself rather than derived from the scene, unlike the other releases
    // here.
    if (pmo_conserving.allocated()) release(pmo_conserving);
    if (!flat) {
      for (auto* a : {&fres_trana, &fres_trano, &fres_reflo}) release(*a);
      for (auto* a : {&xjat, &wtat, &xjot, &wtot}) release(*a);
    }
  }

  if (flat) {
    release(srpma);
    for (auto* a : {&frsnlar, &frsnlwr, &frsnlat, &frsnlwt}) release(*a);
  }
  if (rough_sea || brdf) release(fres_refla);

  for (auto* a : {&dmm0fctr, &dmm2fctr, &coef1, &coef2, &coef3, &coef4, &coef5, &coef6})
    release(*a);
  release(xja);
  release(wta);
  release(radatmp);
  release(radatmp1);
  release(lspa);
  for (auto* a : {&lspairad, &lspairadnm3, &lspairadnm2, &lspairadnm1, &lspairadn}) release(*a);

  if (deta != 0) {
    release(indxdeta);
    release(indxreva);
    release(taudeta);
    release(indxdeta_sngscat);
    release(engglarea);
  }
  // The summed water field depends on the presence of water, not on ocean detectors, so it is
  // released even when deto is zero; the detector arrays follow their own test below.
  if (water) {
    release(lspo);
    for (auto* a : {&lspoirad, &lspoiradn, &lspoiradnm1, &lspoiradnm2, &lspoiradnm3}) release(*a);
  }
  if (deto != 0) {
    release(indxdeto);
    release(taudeto);
    release(indxdeto_sngscat);
    release(engglareo);
  }
}

}  // namespace vrt
