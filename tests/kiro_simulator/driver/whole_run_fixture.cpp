#include "whole_run_fixture.hpp"

#include <fstream>
#include <sstream>

#include "driver/lbl_grid.hpp"
#include "driver/startup.hpp"
#include "particle_optics/inelastic_stores.hpp"
#include "particle_optics/pure_water.hpp"
#include "scene/instrument_bands.hpp"
#include "scene/solar_spectrum.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"

namespace fs = std::filesystem;

namespace vrt::test {

fs::path example_dir() { return fs::path(VRT_EXAMPLE_DATA_DIR); }

void release_run_stores() {
  if (save_ocean_mod::tau_inelastic_agd.allocated()) vrt::inelastic_stores_deallo();
  save_ocean_mod::xjo_main.release_if_allocated();
  // A solver service of its own, not the released run's spectrum.
  vrt::install_solar_service();
  save_ocean_mod::water_depth.release_if_allocated();
  save_ocean_mod::chla_vertical_profile.release_if_allocated();
  // The solver keeps the snow and Ross-Li bottom switches for the rest of a
  // process (a run has one bottom kind); each test starts as a new process.
  snowbrdf::fsnowbrdf = 0;
  rosslibrdf::frosslibrdf = 0;
  // So do the switches of the low-order path once a call of 1 or 2 orders
  // has turned them off, and the solar factor a thermal or inelastic call
  // leaves: the solver's scalars start again as at the start of a process.
  rtutility::reset();
}

fs::path example_input(const TempDir& dir, const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& replace) {
  std::ifstream in(example_dir() / "inputs" / name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  const std::string out_old = (example_dir() / "output").string();
  for (std::size_t p = text.find(out_old); p != std::string::npos; p = text.find(out_old))
    text.replace(p, out_old.size(), dir.path().string());
  for (const auto& [from, to] : replace) {
    const std::size_t p = text.find(from);
    EXPECT_NE(p, std::string::npos) << from;
    if (p != std::string::npos) text.replace(p, from.size(), to);
  }
  return dir.write(name, text);
}

fs::path flat_sun_aux(const TempDir& dir, double irradiance) {
  const fs::path aux = dir.path() / "aux";
  fs::create_directories(aux);
  for (const auto& e : fs::directory_iterator(example_dir() / "aux"))
    if (e.path().filename() != "tsis1_hsrs_binned_fs.csv") fs::copy(e.path(), aux / e.path().filename());
  std::ofstream f(aux / "tsis1_hsrs_binned_fs.csv");
  f << "wavelength (nm),irradiance (W m-2 nm-1),placeholder\n";
  for (int k = 0; k <= 2600; ++k) f << 200.0 + k << ',' << irradiance << ",0\n";
  return aux;
}

void WholeRunFixture::SetUp() {
  if (!fs::exists(example_dir() / "inputs" / "land_seg4.inp")) GTEST_SKIP() << "no example data";
  release_run_stores();
}

void WholeRunFixture::TearDown() { release_run_stores(); }

}  // namespace vrt::test
