#include "driver/band_loop.hpp"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "atmosphere/atmosphere_profile.hpp"
#include "atmosphere/gas_absorption.hpp"
#include "driver/double_k.hpp"
#include "driver/lbl_grid.hpp"
#include "foundation/fatal.hpp"
#include "foundation/fortran_format.hpp"
#include "foundation/numutil.hpp"
#include "foundation/timing.hpp"
#include "particle_optics/inelastic_spectra.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "scene/gas_layers.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/layer_optics_inputs.hpp"
#include "scene/rayleigh_layers.hpp"
#include "scene/scene_assembly.hpp"
#include "solver/vevoz.hpp"
#include "scene/solar_spectrum.hpp"

namespace vrt::driver {

namespace kid = kiro_instrument_design;

namespace {

// Equal-distance threshold of two k points: the single-precision 1e-6.
constexpr double repeat_threshold = static_cast<double>(1e-6f);
// Above this wavelength (um) no inelastic source is computed.
constexpr double inelastic_limit_um = static_cast<double>(0.88f);

// First index lo..hi (1-based, via f(i)) with the smallest distance; NaN
// distances are skipped; lo when all are NaN.
template <class F>
int first_argmin(int lo, int hi, F&& distance) {
  int best = lo;
  double dmin = std::numeric_limits<double>::quiet_NaN();
  for (int i = lo; i <= hi; ++i) {
    const double d = distance(i);
    if (std::isnan(d)) continue;
    if (std::isnan(dmin) || d < dmin) {
      dmin = d;
      best = i;
    }
  }
  return best;
}

}  // namespace

GasCoefficients gas_view() {
  GasCoefficients g;
  g.nwv = lbl_grid::nwv;
  g.wv = global_data::wv.data();
  g.total = global_data::gas_abs_coeff.data();
  g.h2o = global_data::gas_abs_coeff_h2o.data();
  g.co2 = global_data::gas_abs_coeff_co2.data();
  g.ch4 = global_data::gas_abs_coeff_ch4.data();
  g.o2 = global_data::gas_abs_coeff_o2.data();
  g.o3 = global_data::gas_abs_coeff_o3.data();
  g.no2 = global_data::gas_abs_coeff_no2.data();
  return g;
}

ProfileLevels profile_view() {
  using namespace atmosphere_profile;
  ProfileLevels p;
  p.npgrid = npgrid;
  p.z_field = z_field.data();
  p.p_grid = p_grid.data();
  p.tem_field = tem_field.data();
  p.numden_total_field = numden_total_field.data();
  p.vmr_co2_field = vmr_co2_field.data();
  p.vmr_h2o_field = vmr_h2o_field.data();
  return p;
}


int emission_mode(bool raman, bool fluorescence, double wavelength_um) {
  if (wavelength_um > inelastic_limit_um) return 0;
  if (raman) return fluorescence ? 5 : 2;
  return fluorescence ? 4 : 0;
}

BandRange band_range(int wv_seg_flag) {
  const int s = kid::nwv_band_seg1_hypo, s2 = kid::nwv_band_seg1p2_hypo;
  switch (wv_seg_flag) {
    case 1: return {1, s};
    case 2: return {s + 1, s2};
    case 4: return {s2 + 51, kid::nwv_band_hypo};
    default: return {1, s2};
  }
}

BandWindow band_window(double centre, double fwhm, bool wide, const double* wv, int nwv) {
  const double h = wide ? fwhm : 0.5 * fwhm;
  BandWindow w;
  w.ib0 = first_argmin(1, nwv, [&](int i) { return std::abs(centre - h - wv[i - 1]); });
  const int e = first_argmin(1, nwv, [&](int i) { return std::abs(centre + h - wv[i - 1]); });
  w.ib1 = wide ? e : e - 1;
  return w;
}

KPoints choose_k_points(const std::vector<double>& tau, double tband) {
  KPoints k;
  const int n = static_cast<int>(tau.size());
  double tmin = std::numeric_limits<double>::quiet_NaN(), tmax = tmin;
  for (double t : tau) {
    if (std::isnan(t)) continue;
    if (std::isnan(tmin) || t < tmin) tmin = t;
    if (std::isnan(tmax) || t > tmax) tmax = t;
  }
  k.taumin = tmin;
  k.taumax = tmax;
  if (!(std::log(tband) < -0.01 && tmin < 1.0 && tmax - tmin > 0.2)) return k;
  const int nk = tmax < 0.5 ? 3 : (tmax < 5.0 ? 5 : 7);
  static constexpr double offsets[7] = {0.0, 0.1, 0.5, 1.0, 3.0, 5.0, 10.0};
  std::vector<double> v;
  for (int s = 0; s < nk; ++s) {
    const double target = tmin + offsets[s];
    std::vector<bool> excluded(static_cast<std::size_t>(n), false);
    auto nearest = [&]() {
      return first_argmin(1, n, [&](int i) {
        return excluded[static_cast<std::size_t>(i - 1)]
                   ? std::numeric_limits<double>::quiet_NaN()
                   : std::abs(target - tau[static_cast<std::size_t>(i - 1)]);
      });
    };
    int a = nearest();
    double val = tau[static_cast<std::size_t>(a - 1)];
    if (s > 0 && std::abs(val - v.back()) < repeat_threshold) {
      bool accepted = false;
      for (int retry = 0; retry < 2 && !accepted; ++retry) {
        excluded[static_cast<std::size_t>(a - 1)] = true;
        if (std::all_of(excluded.begin(), excluded.end(), [](bool e) { return e; })) break;
        a = nearest();
        val = tau[static_cast<std::size_t>(a - 1)];
        accepted = std::abs(val - v.back()) > repeat_threshold;
      }
      if (!accepted) return k;  // one k point for the whole band
    }
    v.push_back(val);
  }
  k.nk = nk;
  k.tau = v;
  return k;
}

KPointBuffers::KPointBuffers(int natm, int ndet, int n_mu_out, int n_phi_out)
    : tau_ray(static_cast<std::size_t>(natm), 0.0),
      depol(tau_ray),
      tau_gas(tau_ray),
      tau_ext(tau_ray),
      tau_sca(tau_ray) {
  dirad.allocate(ndet, 2);
  dstokes.allocate(ndet, n_mu_out, n_phi_out, 4);
}

KPointRun KPointBuffers::run(int inelastic_mode, int index, double wavelength_um, int nquada,
                             int nquado, int maxlord, int maxmord) {
  dirad.fill(0.0);
  dstokes.fill(0.0);
  std::fill(tau_ext.begin(), tau_ext.end(), 0.0);
  std::fill(tau_sca.begin(), tau_sca.end(), 0.0);
  KPointRun r;
  r.inelastic_mode = inelastic_mode;
  r.index = index;
  r.wavelength_um = wavelength_um;
  r.nquada = nquada;
  r.nquado = nquado;
  r.maxlord = maxlord;
  r.maxmord = maxmord;
  r.tau_ray_layer = tau_ray.data();
  r.depol_layer = depol.data();
  r.tau_gas_layer = tau_gas.data();
  r.tau_aer_ext_layer = tau_ext.data();
  r.tau_aer_sca_layer = tau_sca.data();
  r.dirad = dirad.data();
  r.dstokes = dstokes.data();
  return r;
}

void SceneSolverPort::run(const RunState& st, const KPointRun& k) {
  const RunConfig& cfg = st.config;
  const RunCounts& c = st.counts;
  // The assembly builds the column of this wavelength (and creates the
  // coefficient store); the solver solves it and releases the store.
  double bottom_albedo = st.bottom_albedo;
  rtsosinit(k.inelastic_mode, k.index, k.wavelength_um, c.nrec, c.natm, c.nocean,
            st.aer_amount_layer.data(), st.aer_type_layer.data(), k.tau_ray_layer, k.depol_layer,
            k.tau_gas_layer, k.tau_aer_ext_layer, k.tau_aer_sca_layer, sosi_, c.natm + c.nocean,
            c.nummie, k.maxlord, phase_.nscatang, phase_.phmx, 2, bottom_albedo,
            lambertian_fraction, cfg.chla_concentration, water_temperature, salinity,
            cfg.land_pbrdf);
  SolverCall call;
  call.nrec = c.nrec;
  call.ndet = c.ndet;
  call.sosi = sosi_.data();
  call.ncol = cfg.ncol;
  call.nquada = k.nquada;
  call.nquado = k.nquado;
  call.deltataua = deltataua;
  call.deltatauo = deltatauo;
  call.nummie = c.nummie;
  call.maxlord = k.maxlord;
  call.maxmord = k.maxmord;
  call.nscatang = phase_.nscatang.data();
  call.phmx = phase_.phmx.data();
  call.mu0 = st.mu0;
  call.n_mu_out = cfg.n_mu_out;
  call.n_phi_out = cfg.n_phi_out;
  call.phi_out = st.phi_out.data();
  call.mu_out = st.mu_out.data();
  call.dirad = k.dirad;
  call.dstokes = k.dstokes;
  call.wlr_flag = 0;
  call.wcflg = 1;
  call.deltam = 2;
  call.dirad_direct = k.dirad_direct;
  vevoz(call);
}

void run_band_loop(const RunState& st, SolverPort& port, BandLoopResults& out) {
  const RunConfig& cfg = st.config;
  const RunCounts& c = st.counts;
  const int natm = c.natm, ndet = c.ndet, nmu = cfg.n_mu_out, nphi = cfg.n_phi_out;
  const int nwv = lbl_grid::nwv;
  const double* wv = global_data::wv.data();
  const double* alt = global_data::alt_lyra.data();
  const int gas_abs = (cfg.gas_abs_flag == 1 && cfg.atmos_zero == 0) ? 1 : 0;
  const GasCoefficients g = gas_view();
  const ProfileLevels prof = profile_view();
  const bool fl = st.fchla || st.fcdom;
  const int maxmord = std::min({cfg.nquada, 30, cfg.maxmord_input});

  out.range = band_range(cfg.wv_seg_flag);
  out.monochromatic = cfg.monochromatic_flag == 1;
  const int first = out.range.first, nb = out.range.count();
  if (out.monochromatic) {
    out.diradfull_save.allocate(ndet, std::max(nb, 1), 2);
    out.dstokesfull_save.allocate(ndet, std::max(nb, 1), nmu, nphi, 4);
  } else {
    out.diradfull.allocate(ndet, nwv, 2);
    out.dstokesfull.allocate(ndet, nwv, nmu, nphi, 4);
  }
  out.band_wavelength.assign(static_cast<std::size_t>(nb), 0.0);
  for (auto& t : out.layer_tables) t.allocate(std::max(nb, 1), natm);
  for (auto& t : out.gas_tables) t.allocate(nwv, natm);
  out.nk.assign(static_cast<std::size_t>(nb), 0);

  const std::size_t na = static_cast<std::size_t>(natm);
  KPointBuffers buf(natm, ndet, nmu, nphi);
  std::vector<double>& tau_ray = buf.tau_ray;
  std::vector<double>& depol = buf.depol;
  std::vector<double>& tau_gas = buf.tau_gas;
  const FArray<double, 2>& dirad = buf.dirad;
  const FArray<double, 4>& dstokes = buf.dstokes;
  std::array<std::vector<double>, 7> layer_gas;
  for (auto& v : layer_gas) v.assign(na, 0.0);

  const int s_hypo = kid::nwv_band_seg1_hypo;
  for (int b = first; b <= out.range.last; ++b) {
    const int bi = b - first + 1;
    const double centre = kid::wv_band_hypo(b), width = kid::kiro_fwhm_hypo(b);
    // Response of the nearest instrument band.
    const bool seg4 = cfg.wv_seg_flag == 4;
    const int lo = seg4 ? 342 : 1, hi = seg4 ? kid::nwv_band : 291;
    const int ib = first_argmin(lo, hi, [&](int i) { return std::abs(kid::wv_band(i) - centre); });
    const int nils = ib <= 291 ? kid::nils_kiro(ib) : (ib <= 341 ? kid::nsample_melu : kid::nsample_tavo2);
    std::vector<double> xk(static_cast<std::size_t>(nils)), yk(static_cast<std::size_t>(nils));
    for (int j = 1; j <= nils; ++j) {
      xk[static_cast<std::size_t>(j - 1)] = kid::ils_deltawavelength(ib, j);
      yk[static_cast<std::size_t>(j - 1)] = kid::ils_kiro(ib, j);
    }
    // Window.
    const bool wide = centre >= kid::wv_band_hypo(s_hypo) || centre <= kid::wv_band_hypo(1) || seg4;
    const BandWindow w = band_window(centre, width, wide, wv, nwv);
    const int n = w.size();
    if (n < 1) fatal_stop("EMPTY BAND WINDOW OF SIMULATION BAND " + std::to_string(b));
    std::cout << "WV_BAND_HYPO,WV_SUB_START,WV_SUB_END=" << fmt_f(centre, 9, 2) << ' '
              << fmt_f(wv[w.ib0 - 1], 9, 2) << ' ' << fmt_f(wv[w.ib1 - 1], 9, 2) << ' '
              << std::endl;
    // Gas optical depths at every window point.
    const std::size_t nn = static_cast<std::size_t>(n);
    std::vector<double> tau_col(nn, 0.0), dwv(nn, 0.0), ils(nn, 0.0), fsun(nn, 0.0), zu(nn, 0.0);
    for (int i = w.ib0; i <= w.ib1; ++i) {
      tau_tg_init_point(gas_abs, natm, i, alt, prof.npgrid, prof.z_field, g, layer_gas[0].data(),
                        layer_gas[1].data(), layer_gas[2].data(), layer_gas[3].data(),
                        layer_gas[4].data(), layer_gas[5].data(), layer_gas[6].data());
      double sum = 0.0;
      for (int l = 1; l <= natm; ++l) sum += layer_gas[0][static_cast<std::size_t>(l - 1)];
      tau_col[static_cast<std::size_t>(i - w.ib0)] = sum;
      for (int q = 0; q < 7; ++q)
        for (int l = 1; l <= natm; ++l)
          out.gas_tables[static_cast<std::size_t>(q)](i, l) =
              layer_gas[static_cast<std::size_t>(q)][static_cast<std::size_t>(l - 1)];
    }
    // Response and solar irradiance on the window; the solar irradiance at
    // every point, so that a k point beyond the response still scales.
    for (std::size_t j = 0; j < nn; ++j) {
      const double lam = wv[w.ib0 - 1 + static_cast<int>(j)];
      dwv[j] = lam - centre;
      if (dwv[j] >= xk.front() && dwv[j] <= xk.back())
        ils[j] = std::max(0.0, func_uvip3p(nils, xk.data(), yk.data(), dwv[j], 2));
      fsun[j] = func_uvip3p(irradsunl::nsunl, irradsunl::wvsun.data(), irradsunl::fsun.data(),
                            lam / 1000.0, 1);
    }
    const double area = trapzoid(n, dwv.data(), ils.data());
    if (!(area != 0.0) || !std::isfinite(area))
      fatal_stop("ZERO RESPONSE AREA OF SIMULATION BAND " + std::to_string(b) + " (" +
                 fmt_f(centre, 9, 2) + " NM)");
    for (std::size_t j = 0; j < nn; ++j) zu[j] = ils[j] * fsun[j];
    const double f0_band = trapzoid(n, dwv.data(), zu.data()) / area;
    for (std::size_t j = 0; j < nn; ++j) zu[j] = std::exp(-tau_col[j]) * ils[j];
    const double tband = trapzoid(n, dwv.data(), zu.data()) / area;

    KPoints kp = choose_k_points(tau_col, tband);
    if (out.monochromatic) kp.nk = 1;
    const int nk = kp.nk;
    out.nk[static_cast<std::size_t>(bi - 1)] = nk;
    std::cout << "NWV_SUB_CAL=" << free_format(static_cast<long>(nk)) << std::endl;
    std::vector<int> sub(static_cast<std::size_t>(nk));
    if (nk == 1) {
      sub[0] = first_argmin(1, nwv, [&](int i) { return std::abs(centre - wv[i - 1]); });
    } else {
      for (int s = 0; s < nk; ++s)
        sub[static_cast<std::size_t>(s)] = w.ib0 - 1 + first_argmin(1, n, [&](int j) {
          return std::abs(kp.tau[static_cast<std::size_t>(s)] - tau_col[static_cast<std::size_t>(j - 1)]);
        });
    }
    FArray<double, 3> dirad_sub("dirad_sub");
    FArray<double, 5> dstokes_sub("dstokes_sub");
    dirad_sub.allocate(ndet, nk, 2);
    dstokes_sub.allocate(ndet, nk, nmu, nphi, 4);
    auto in_window = [&](int i) { return i >= w.ib0 && i <= w.ib1; };

    for (int s = 1; s <= nk; ++s) {
      const int i = sub[static_cast<std::size_t>(s - 1)];
      const double lam = wv[i - 1], lam_um = lam / 1000.0;
      const double tau_here = in_window(i) ? tau_col[static_cast<std::size_t>(i - w.ib0)] : 0.0;
      std::cout << "SUB WAVELENGTH INFO" << fmt_i(s, 4) << "  " << fmt_f(lam, 9, 2) << "  "
                << fmt_e(tau_here, 12, 6) << std::endl;
      if (fl) {
        fflrfuncjexcal(cfg.ocean_fchla_flag, cfg.ocean_fcdom_flag, lam);
        sourcef_fluorescence_integration(cfg.ocean_fchla_flag, cfg.ocean_fcdom_flag);
        if (st.fcdom) fluorescencedata::fcdomfuncjex.deallocate();
        if (st.fchla) fluorescencedata::fchlafuncjex.deallocate();
      }
      if (st.raman) {
        frfuncjcal(lam);
        sourcef_em_integration(cfg.nquado, cfg.maxmord_input);
      }
      taurcal(lam_um, natm, alt, prof, cfg.atmos_zero == 1, tau_ray.data(), depol.data());
      for (int l = 1; l <= natm; ++l) {
        const std::size_t li = static_cast<std::size_t>(l - 1);
        if (nk == 1) {
          for (std::size_t j = 0; j < nn; ++j)
            zu[j] = ils[j] * out.gas_tables[0](w.ib0 + static_cast<int>(j), l);
          tau_gas[li] = trapzoid(n, dwv.data(), zu.data()) / area;
        } else {
          tau_gas[li] = out.gas_tables[0](i, l);
        }
      }
      const KPointRun run = buf.run(emission_mode(st.raman, fl, lam_um), i, lam_um, cfg.nquada,
                                    cfg.nquado, cfg.nquada, maxmord);
      const StepTimer timer;
      port.run(st, run);
      out.solver_seconds += timer.seconds();
      ++out.solver_runs;
      timer.print("vevoz");
      if (s == 1) {
        out.band_wavelength[static_cast<std::size_t>(bi - 1)] = lam;
        for (int l = 1; l <= natm; ++l) {
          const std::size_t li = static_cast<std::size_t>(l - 1);
          out.layer_tables[0](bi, l) = buf.tau_ext[li];
          out.layer_tables[1](bi, l) = buf.tau_sca[li];
          out.layer_tables[2](bi, l) = tau_ray[li];
          out.layer_tables[3](bi, l) = depol[li];
        }
      }
      // Scale to the solar irradiance of the band (one k point) or of the
      // k point, through the run's own downward irradiance at the top.
      const double f = nk == 1 ? f0_band : fsun[static_cast<std::size_t>(i - w.ib0)];
      const double top = dirad(1, 1);
      if (!(top != 0.0) || !std::isfinite(top))
        fatal_stop("THE SOLVER GAVE NO DOWNWARD IRRADIANCE AT THE TOP OF THE ATMOSPHERE (BAND " +
                   std::to_string(b) + ", " + fmt_f(lam, 9, 2) + " NM)");
      const double scale = f / top * std::fabs(st.mu0);
      const double cut = global_data::tau_reduce_atmos_preserve.allocated()
                             ? std::exp(-global_data::tau_reduce_atmos_preserve(natm + 1))
                             : 1.0;
      for (int d = 1; d <= ndet; ++d) {
        const double a = d == 1 ? scale : scale * cut;
        for (int k = 1; k <= 2; ++k) dirad_sub(d, s, k) = dirad(d, k) * a;
        for (int q = 1; q <= 4; ++q)
          for (int p = 1; p <= nphi; ++p)
            for (int m = 1; m <= nmu; ++m) dstokes_sub(d, s, m, p, q) = dstokes(d, m, p, q) * a;
      }
    }

    // Spreading over the window.
    if (out.monochromatic) {
      for (int d = 1; d <= ndet; ++d) {
        for (int k = 1; k <= 2; ++k) out.diradfull_save(d, bi, k) = dirad_sub(d, 1, k);
        for (int q = 1; q <= 4; ++q)
          for (int p = 1; p <= nphi; ++p)
            for (int m = 1; m <= nmu; ++m)
              out.dstokesfull_save(d, bi, m, p, q) = dstokes_sub(d, 1, m, p, q);
      }
    } else if (nk == 1) {
      for (int i = w.ib0; i <= w.ib1; ++i)
        for (int d = 1; d <= ndet; ++d) {
          for (int k = 1; k <= 2; ++k) out.diradfull(d, i, k) = dirad_sub(d, 1, k);
          for (int q = 1; q <= 4; ++q)
            for (int p = 1; p <= nphi; ++p)
              for (int m = 1; m <= nmu; ++m)
                out.dstokesfull(d, i, m, p, q) = dstokes_sub(d, 1, m, p, q);
        }
    } else {
      // The sun at the top of the atmosphere does not depend on the gases:
      // the band's solar irradiance across the window, as with one k point.
      for (int i = w.ib0; i <= w.ib1; ++i) out.diradfull(1, i, 1) = f0_band * std::fabs(st.mu0);
      for (int s = 1; s <= nk; ++s)
        zaveduvpara::dk[static_cast<std::size_t>(s - 1)] =
            tau_col[static_cast<std::size_t>(sub[static_cast<std::size_t>(s - 1)] - w.ib0)];
      for (int d = 1; d <= ndet; ++d)
        for (int k = 1; k <= 2; ++k) {
          if (d == 1 && k == 1) continue;
          for (int s = 1; s <= nk; ++s) zaveduvpara::ims[static_cast<std::size_t>(s - 1)] = dirad_sub(d, s, k);
          zaveduvpara::zaveduvpara_evaluation(nk, kp.taumax);
          for (int i = w.ib0; i <= w.ib1; ++i)
            out.diradfull(d, i, k) =
                zaveduvpara::zaveduvfunc_evaluation(nk, tau_col[static_cast<std::size_t>(i - w.ib0)]);
        }
      for (int d = 1; d <= ndet; ++d)
        for (int m = 1; m <= nmu; ++m)
          for (int p = 1; p <= nphi; ++p) {
            for (int s = 1; s <= nk; ++s)
              zaveduvpara::ims[static_cast<std::size_t>(s - 1)] = dstokes_sub(d, s, m, p, 1);
            zaveduvpara::zaveduvpara_evaluation(nk, kp.taumax);
            for (int q = 1; q <= 4; ++q) {
              for (int s = 1; s <= nk; ++s)
                zaveduvpara::ims[static_cast<std::size_t>(s - 1)] = dstokes_sub(d, s, m, p, q);
              for (int i = w.ib0; i <= w.ib1; ++i)
                out.dstokesfull(d, i, m, p, q) = zaveduvpara::zaveduvfunc_evaluation(
                    nk, tau_col[static_cast<std::size_t>(i - w.ib0)]);
            }
          }
    }
  }
}

}  // namespace vrt::driver
