// Orders of scattering that have not converged, through the real executable:
// a turbid coastal water (the case-3 water of the ocean example with a
// particle backscattering of 0.2 m-1 at 660 nm, some 13 m-1 of scattering)
// at the example's 20 orders. Its orders fall off slowly in the water (300
// orders raise its upwelling irradiance just below the surface by 23 % in
// the blue band, 14 % in the green one, 0.2 % in the red one and not at all
// in the near infrared, where the water absorbs the light within a few
// orders), so the log must say so once for each band that is not converged
// and stay quiet for the other, the run must still end with its result, and
// no level of the result may return more light upward than comes down
// (there is no source in the water). The atmosphere streams and Fourier
// orders are cut down so that the run takes a few seconds (to 10 streams:
// fewer give light no light can have, which stops the run); the ocean keeps
// the example's 16 streams, on which its series conserves light (on 12 it
// scatters more than it receives, and every band's orders grow without
// bound).
#include <gtest/gtest.h>
#include <hdf5.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "executable_run.hpp"
#include "whole_run_fixture.hpp"

namespace fs = std::filesystem;

namespace {

using vrt::test::ProcessResult;
using vrt::test::ScenarioRun;

// A one-dimensional double dataset of the result file (empty when missing).
std::vector<double> read_vector(const fs::path& file, const std::string& name) {
  std::vector<double> v;
  const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
  if (f < 0) return v;
  const hid_t d = H5Dopen2(f, name.c_str(), H5P_DEFAULT);
  if (d >= 0) {
    const hid_t space = H5Dget_space(d);
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    if (n > 0) {
      v.resize(static_cast<std::size_t>(n));
      if (H5Dread(d, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data()) < 0) v.clear();
    }
    H5Sclose(space);
    H5Dclose(d);
  }
  H5Fclose(f);
  return v;
}

TEST(OrdersOfScattering, TurbidWaterAtTwentyOrdersWarnsOncePerBand) {
  if (!vrt::test::have_simulator()) GTEST_SKIP() << "no simulator executable";
  if (!fs::exists(vrt::test::example_dir() / "inputs" / "ocean_seg4.inp"))
    GTEST_SKIP() << "no example data";
  ScenarioRun run("ocean_seg4.inp");
  run.line(run.line_starting("1          ocean case")) = "3          ocean case";
  run.line(run.line_starting("0.005      case 3: bbp660")) = "0.2        case 3: bbp660";
  ASSERT_NO_THROW(run.line_starting("20         orders of scattering"));  // the example's count
  run.line(run.line_starting("12         atmosphere streams")) = "10         atmosphere streams";
  run.line(run.line_starting("12         highest Fourier order")) = "4          highest Fourier order";
  const ProcessResult r = run.run();
  ASSERT_TRUE(r.exited) << r.out;
  ASSERT_EQ(r.status, 0) << r.out;

  // One WARNING line per band at most, each after the band's solver run and
  // naming its band, the order count and what raising them may still
  // change (an irradiance or the radiances of a level); the blue, green and
  // red bands warn, the near-infrared one, whose orders have ended, does not.
  std::istringstream lines(r.out);
  std::map<std::string, int> per_band;
  std::string band;
  for (std::string l; std::getline(lines, l);) {
    if (l.rfind("WV_BAND_HYPO", 0) == 0) {
      std::istringstream w(l.substr(l.find('=') + 1));
      w >> band;
    }
    // The orders' warnings (the water's series and streams warn too).
    if (l.find("WARNING") == std::string::npos ||
        l.find("; RAISE THE ORDERS OF SCATTERING") == std::string::npos)
      continue;
    ++per_band[band];
    EXPECT_EQ(l.rfind(" WARNING: BAND " + band + " NM: ", 0), 0u) << l;
    EXPECT_NE(l.find("THE ORDERS OF SCATTERING AFTER THE 20 COMPUTED MAY STILL CHANGE THE "),
              std::string::npos)
        << l;
    EXPECT_TRUE(l.find(" IRRADIANCE ") != std::string::npos ||
                l.find(" RADIANCES ") != std::string::npos)
        << l;
    EXPECT_NE(l.find("; RAISE THE ORDERS OF SCATTERING"), std::string::npos) << l;
  }
  for (const auto& [b, n] : per_band) EXPECT_EQ(n, 1) << "band " << b;
  EXPECT_EQ(per_band.count("440.16"), 1u) << r.out;
  EXPECT_EQ(per_band.count("549.47"), 1u) << r.out;
  EXPECT_EQ(per_band.count("664.56"), 1u) << r.out;
  EXPECT_EQ(per_band.count("865.28"), 0u) << r.out;

  // The result: at every level and band the upward irradiance stays below
  // the downward one.
  for (const char* level : {"TOA", "AirSensor", "BOA", "TOO"}) {
    const std::vector<double> down =
        read_vector(run.result_file(), std::string("/Irradiance_") + level + "_Downwelling");
    const std::vector<double> up =
        read_vector(run.result_file(), std::string("/Irradiance_") + level + "_Upwelling");
    ASSERT_EQ(down.size(), 4u) << level;
    ASSERT_EQ(up.size(), 4u) << level;
    for (std::size_t b = 0; b < 4; ++b) EXPECT_LT(up[b], down[b]) << level << " band " << b + 1;
  }
}

}  // namespace
