// The solar slant paths and Planck radiances of a solver run on its working
// state (rtutility::alyr, nalyr, height_atmosphere and tau): the solver's
// entry points to the kernels of foundation/slant_planck.hpp. They write into
// the arrays the solver has created.
#pragma once

#include <vector>

#include "foundation/slant_planck.hpp"

namespace vrt {

// The solver's atmosphere (rtutility::alyr, height_atmosphere) as a shell
// column; it owns the layer optical thicknesses the column points to.
struct SolverShell {
  std::vector<double> dtau;
  const double* height = nullptr;
  ShellColumn column() const {
    return ShellColumn{static_cast<int>(dtau.size()), height, dtau.data()};
  }
};
// Stops the run naming `who` when the atmosphere or its arrays are missing.
SolverShell solver_shell(const char* who);

// Stops the run unless rtutility::ipss_viewangle_ground holds 0 (view angles
// at the ground) or 1 (at the top of the atmosphere).
void check_viewangle_switch();

// rtutility::secant_thetal_prsv(0:A) at the boundaries and
// rtutility::secant_thetal(1:alyr(A).last_level) at the levels, interpolated
// in optical depth.
void slant_path_pss(double mu0);

// Optical path of the sun (cosine mu) from the point at height z in layer k
// on the line of sight whose zenith cosine at the ground is muv, phi the
// solar azimuth relative to the line of sight.
void slant_path_surf_fss(double z, int k, double mu, double muv, double phi, double& path);

// The same for the line of sight of an up-going direction. With
// rtutility::ipss_viewangle_ground = 0 muv is taken at the ground and upflag
// is not used; with 1 muv is taken at the top of the atmosphere and upflag
// (1 or 0) selects the crossing of the point's altitude before or after the
// line's tangent point; any other switch value stops the run.
void slant_path_toa_fss(double z, int k, double mu, double muv, double phi, double& path,
                        int upflag);

// rtutility::bt_planck(1:A), surface_rad and cmb_rad at the wavelength of
// the run, alyr(1).wavelength.
void bt_planck_init();

// Slant-path factors of the direct solar beam at the layer boundaries and
// levels of the atmosphere: those of slant_path_pss with the pseudo-spherical
// shell on, 1/|mu0| everywhere otherwise.
void solar_slant_paths(double mu0);

}  // namespace vrt
