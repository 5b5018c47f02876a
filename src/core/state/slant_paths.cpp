/*
 * Fills the solar path and thermal tables of the atmosphere from the solver's shared state. The
 * functions check that the arrays they need are in place, repackage the layer records as plain
 * zero-based columns, and hand these to geometry and Planck routines that know nothing of the
 * solver. solar_slant_paths chooses between the spherical-shell and the plane-parallel secants,
 * while the two fss functions return the solar path for a single point.
 */
#include "state/slant_paths.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/numutil.hpp"
#include "state/rtutility.hpp"

namespace vrt {

namespace {

// An array with wider bounds passes; only a missing array or one that falls short of lo:hi stops
// the run. The bounds are read only once the array is known to be allocated.
template <class T>
void require_range(const FArray<T, 1>& a, long lo, long hi, const char* who) {
  if (!a.allocated() || a.lbound(1) > lo || a.ubound(1) < hi)
    fatal_stop(std::string("ARRAY ") + a.name() + "(" + std::to_string(lo) + ":" +
               std::to_string(hi) + ") IS NOT IN PLACE IN " + who);
}

void check_layer_index(int k, int a, const char* who) {
  if (k < 1 || k > a)
    fatal_stop(std::string("LAYER INDEX ") + std::to_string(k) + " OUT OF RANGE 1-" +
               std::to_string(a) + " IN " + who);
}

}  // namespace

// The thicknesses are copied, but height points straight into height_atmosphere, so the result
// must not be used after that array is released.
SolverShell solver_shell(const char* who) {
  const int a = rtutility::nalyr;
  if (a < 1) fatal_stop(std::string("NO ATMOSPHERE LAYERS IN ") + who);
  require_range(rtutility::alyr, 1, a, who);
  require_range(rtutility::height_atmosphere, 0, a, who);
  SolverShell s;
  s.dtau.resize(static_cast<std::size_t>(a));
  for (int k = 1; k <= a; ++k)
    s.dtau[k - 1] = rtutility::alyr(k).tau_bottom - rtutility::alyr(k).tau_top;
  s.height = &rtutility::height_atmosphere(0);
  return s;
}

void slant_path_pss(double mu0) {
  const char* who = "SLANT_PATH_PSS";
  const SolverShell shell = solver_shell(who);
  const ShellColumn col = shell.column();
  const int a = col.nlyr;
  require_range(rtutility::secant_thetal_prsv, 0, a, who);
  // The last level of the lowest atmosphere layer; levels further down, in the water, get no
  // secant here.
  const int last = rtutility::alyr(a).last_level;
  require_range(rtutility::secant_thetal, 1, last, who);
  require_range(rtutility::tau, 1, last, who);

  std::vector<double> tau_bottom(static_cast<std::size_t>(a));
  std::vector<double> depth(static_cast<std::size_t>(a) + 1);
  for (int k = 1; k <= a; ++k) {
    tau_bottom[k - 1] = rtutility::alyr(k).tau_bottom;
    // depth collects the a + 1 layer boundaries, the tops followed by the last bottom. Two layers
    // spanning 0 to 0.1 and 0.1 to 0.3 give depth = {0, 0.1, 0.3} and tau_bottom = {0.1, 0.3}.
    depth[k - 1] = rtutility::alyr(k).tau_top;
  }
  depth[a] = rtutility::alyr(a).tau_bottom;

  std::vector<double> factor(static_cast<std::size_t>(a) + 1);
  // factor holds one value per boundary, index 0 being the top of the atmosphere, so it pairs with
  // depth element by element in the interpolation below.
  pss_boundary_factors(col, tau_bottom.data(), mu0, factor.data());
  for (int j = 0; j <= a; ++j) rtutility::secant_thetal_prsv(j) = factor[j];

  // Levels inside the layers: local quadratic interpolation in optical depth.
  for (int i = 1; i <= last; ++i)
    rtutility::secant_thetal(i) =
        func_uvip3p(a + 1, depth.data(), factor.data(), rtutility::tau(i), 2);
}

// z and the layer index k describe the same point; only k is range-checked here, so the caller has
// to keep the two consistent.
void slant_path_surf_fss(double z, int k, double mu, double muv, double phi, double& path) {
  const SolverShell shell = solver_shell("SLANT_PATH_SURF_FSS");
  const ShellColumn col = shell.column();
  check_layer_index(k, col.nlyr, "SLANT_PATH_SURF_FSS");
  path = solar_path_from_point(col, z, k, surf_fss_local_cosine(z, mu, muv, phi));
}

void check_viewangle_switch() {
  if (rtutility::ipss_viewangle_ground != 0 && rtutility::ipss_viewangle_ground != 1)
    fatal_stop("IPSS_VIEWANGLE_GROUND NOT PROPERLY ASSIGNED");
}

void slant_path_toa_fss(double z, int k, double mu, double muv, double phi, double& path,
                        int upflag) {
  check_viewangle_switch();
  const SolverShell shell = solver_shell("SLANT_PATH_TOA_FSS");
  const ShellColumn col = shell.column();
  check_layer_index(k, col.nlyr, "SLANT_PATH_TOA_FSS");
  // With the view angle taken at the ground, upflag plays no part and is not checked.
  if (rtutility::ipss_viewangle_ground == 0) {
    path = solar_path_from_point(col, z, k, toa_fss_local_cosine(z, mu, muv, phi));
    return;
  }
  if (upflag != 0 && upflag != 1)
    fatal_stop("SIDE " + std::to_string(upflag) + " OF THE LINE OF SIGHT IS NOT 0 OR 1 IN " +
               "SLANT_PATH_TOA_FSS");
  // height[0] is the top boundary, so r_top is the distance from the Earth's centre at which the
  // view angle is defined in this mode.
  const double r_top = earth_radius + col.height[0];
  path = solar_path_from_point(col, z, k, view_line_local_cosine(z, mu, muv, phi, r_top, upflag));
}

// bt_planck must already be allocated for all layers. The wavelength of layer 1 serves the whole
// column.
void bt_planck_init() {
  const char* who = "BT_PLANCK_INIT";
  const int a = rtutility::nalyr;
  if (a < 1) fatal_stop(std::string("NO ATMOSPHERE LAYERS IN ") + who);
  require_range(rtutility::alyr, 1, a, who);
  require_range(rtutility::bt_planck, 1, a, who);
  std::vector<double> temperature(static_cast<std::size_t>(a));
  for (int k = 1; k <= a; ++k) temperature[k - 1] = rtutility::alyr(k).temperature;
  planck_column(a, temperature.data(), rtutility::surface_temperature,
                rtutility::alyr(1).wavelength, &rtutility::bt_planck(1), rtutility::surface_rad,
                rtutility::cmb_rad);
}

void solar_slant_paths(double mu0) {
  if (rtutility::pseudo_spherical_shell != 0) {
    slant_path_pss(mu0);
    return;
  }
  // In a plane-parallel atmosphere the secant is the same at every level, for example 2 for mu0 =
  // -0.5. mu0 must not be zero, and both arrays must be allocated beforehand.
  const double secant = 1.0 / std::fabs(mu0);
  rtutility::secant_thetal_prsv.fill(secant);
  rtutility::secant_thetal.fill(secant);
}

}  // namespace vrt
