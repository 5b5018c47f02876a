#include "particle_optics/inelastic_spectra.hpp"

#include <cmath>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"

namespace vrt {

namespace {

// 4 ln 2: a Gaussian exp(-4 ln 2 (k - c)^2 / w^2) has full width w at half
// maximum.
const double four_ln2 = 4.0 * std::log(2.0);

// 1 / (10.6 sqrt(2 pi)): the chlorophyll emission band, a Gaussian at
// 685 nm with standard deviation 10.6 nm, has unit area.
constexpr double chla_band_norm = 0.037636064188814405;
constexpr double chla_band_centre = 685.0;
constexpr double chla_band_sigma = 10.6;

// Quantum-yield table: PAR irradiance and the saturation parameter at it.
constexpr int npar_et = 12;
constexpr double par_et_table[npar_et] = {71.414, 109.34, 125.88, 169.63, 188.4,  262.55,
                                          329.53, 515.89, 733.2,  1028.4, 1090.8, 1186.5};
constexpr double et_table[npar_et] = {506.36, 858.89, 822.06, 932.55, 987.8,  1295.6,
                                      1253.5, 1240.4, 1150.9, 1158.8, 1182.5, 1190.4};

}  // namespace

double raman_band_shape(double k) {
  using namespace ramandata;
  double sum = 0.0;
  for (int j = 0; j < nband; ++j) {
    const double d = k - kj[j];
    sum += (aj[j] / deltakj[j]) * std::exp(-four_ln2 * (d * d) / (deltakj[j] * deltakj[j]));
  }
  return sum / band_area_divisor;
}

void frfuncjcal(double lambda_em, RamanExcitation& out) {
  using namespace ramandata;
  const double nu_em = 1e7 / lambda_em;  // emission wavenumber (cm-1)
  for (int i = 0; i < nkpp; ++i) {
    out.lambdaex[i] = 1e7 / (kppgrid[i] + nu_em);
    out.frfuncjex[i] = raman_band_shape(kppgrid[i]);
  }
}

void fflrwvrgcal(InelasticSpectra& sp, int fchla, int fcdom, int raman, int hyspectral) {
  using namespace fluorescencedata;
  if (fchla == 0 && fcdom == 0 && raman == 0)
    fatal_stop("FFLRWVRGCAL: NO INELASTIC PROCESS IS SWITCHED ON");

  sp.deltalambdaexflrsc = (raman != 0 && hyspectral != 0) ? 5.0 : 10.0;
  sp.lambdaex_cdom_beg = 300.0;
  sp.lambdaex_cdom_end = 490.0;
  sp.lambdaex_chla_beg = 370.0;
  sp.lambdaex_chla_end = 690.0;

  // Raman scattering and the two fluorescences together need the span from
  // the start of the CDOM band to the end of the chlorophyll band; a single
  // fluorescence needs only its own band.
  double first, last;
  if (fcdom != 0 && fchla == 0 && raman == 0) {
    first = sp.lambdaex_cdom_beg;
    last = sp.lambdaex_cdom_end;
  } else if (fcdom == 0 && fchla != 0 && raman == 0) {
    first = sp.lambdaex_chla_beg;
    last = sp.lambdaex_chla_end;
  } else {
    first = sp.lambdaex_cdom_beg;
    last = sp.lambdaex_chla_end;
  }
  const int count = static_cast<int>((last - first) / sp.deltalambdaexflrsc) + 1;

  sp.lambdaexflrsc.allocate(count);
  sp.nflrscgrid = count;
  for (int k = 1; k <= count; ++k)
    sp.lambdaexflrsc(k) = first + static_cast<double>(k - 1) * sp.deltalambdaexflrsc;
  sp.lambdaex_flrsc_beg = first;
  sp.lambdaex_flrsc_end = last;

  for (int t = 0; t < ncdom_type; ++t)
    for (int i = 0; i < nfcdom_table; ++i) sp.a0_cdom[t][i] = a0_cdom_table[t][i];

  if (fchla != 0) quantum_yield_chla_model(sp);
}

void quantum_yield_chla_model(InelasticSpectra& sp) {
  sp.quantum_yield_chla_qi = 0.35;
  sp.quantum_yield_chla_min = 0.03;
  sp.quantum_yield_chla_max = 0.09;
  sp.quantum_yield_chla_ek = 55.0;
  sp.quantum_yield_chla_et = 634.0;
  sp.quantum_yield_chla_mld = 30.0;
}

void fflrfuncjexcal(const InelasticSpectra& sp, int fchla, int fcdom, double lambda_em,
                    FluorescenceExcitation& out) {
  using namespace fluorescencedata;
  const int nflrscgrid = sp.nflrscgrid;
  const FArray<double, 1>& lambdaexflrsc = sp.lambdaexflrsc;
  if (fcdom != 0) {
    FArray<double, 1>& fcdomfuncjex = out.fcdomfuncjex;
    fcdomfuncjex.allocate(nflrscgrid);
    for (int t = 0; t < ncdom_type; ++t) {
      for (int k = 1; k <= nflrscgrid; ++k) {
        const double x = lambdaexflrsc(k);
        if (x < sp.lambdaex_cdom_beg || x > sp.lambdaex_cdom_end) continue;
        const double a = func_uvip3p(nfcdom_table, wavelength_fcdom_table, sp.a0_cdom[t], x, 2);
        // Emission band Gaussian in wavenumber (nm-1): centre a1/x + b1,
        // width 0.6 (a2/x + b2).
        const double y =
            (1.0 / lambda_em - a1_cdom[t] / x - b1_cdom[t]) / (0.6 * (a2_cdom[t] / x + b2_cdom[t]));
        fcdomfuncjex(k) += a * sp.weight_cdom_type[t] * std::exp(-(y * y)) * x / lambda_em;
      }
    }
  }

  if (fchla != 0) {
    FArray<double, 1>& fchlafuncjex = out.fchlafuncjex;
    fchlafuncjex.allocate(nflrscgrid);
    const double u = (lambda_em - chla_band_centre) / chla_band_sigma;
    const double g = std::exp(-(u * u) / 2.0) * chla_band_norm;
    for (int k = 1; k <= nflrscgrid; ++k) {
      const double x = lambdaexflrsc(k);
      fchlafuncjex(k) =
          (x > sp.lambdaex_chla_beg && x < sp.lambdaex_chla_end) ? x * g / lambda_em : 0.0;
    }
  }
}

void photochemical_quenching_ipar_avg_cal(const InelasticSpectra& sp, int n, const double* z,
                                          const double* e, double& avg) {
  if (n < 2) {
    avg = 0.0;
    return;
  }
  const double mld = sp.quantum_yield_chla_mld;
  if (!(mld > 0.0)) fatal_stop("QUANTUM_YIELD_CHLA_MLD is not assigned");
  // Whole intervals from the surface down, the one that passes the
  // mixed-layer depth included; a column shallower than the mixed layer
  // ends at its last level.
  double integral = 0.5 * (e[0] + e[1]) * (z[1] - z[0]);
  int deeper = 1;  // 0-based index of the deeper end of the last interval
  while (z[deeper] <= mld && deeper + 1 < n) {
    integral += 0.5 * (e[deeper] + e[deeper + 1]) * (z[deeper + 1] - z[deeper]);
    ++deeper;
  }
  avg = integral / mld;
}

double photochemical_quenching_et_cal(double e) {
  if (!(e > 0.0) || !std::isfinite(e))
    fatal_stop("PHOTOCHEMICAL_QUENCHING_ET_CAL: PAR IRRADIANCE MUST BE POSITIVE");
  double ln_par[npar_et];
  for (int i = 0; i < npar_et; ++i) ln_par[i] = std::log(par_et_table[i]);
  return func_uvip3p(npar_et, ln_par, et_table, std::log(e), 2);
}

}  // namespace vrt
