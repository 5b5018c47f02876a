// The particle-optics driver: the model path fills both components alike and
// writes the fixed fine-mode fraction back, ocean case 2 adds the hydrosol
// tables and leaves the aerosol tables as case 1 makes them, a band count
// that differs from the band set stops before anything exists, and the
// results do not depend on the number of threads.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "particle_optics/aerosol_model.hpp"
#include "particle_setup/mie_phmx_kiro.hpp"
#include "particle_setup/particle_driver.hpp"
#include "test_support.hpp"
#include "thread_setting.hpp"

using namespace vrt::particle_setup;

namespace {

const std::vector<double> kBands = {340.0, 443.0, 550.0, 670.0, 865.0, 1240.0, 1640.0, 2260.0};

// The bytes of the store's tables: every table, or the aerosol tables only.
std::vector<unsigned char> snapshot(const vrt::ParticleStore& st,
                                    bool aerosol_only = false) {
  std::vector<unsigned char> out;
  auto add = [&](const auto& a) {
    const auto* p = reinterpret_cast<const unsigned char*>(a.data());
    out.insert(out.end(), p, p + a.size() * sizeof(*a.data()));
  };
  add(st.numbetal);
  add(st.cext_arsl_band);
  add(st.cscat_arsl_band);
  add(st.phmxmie_arsl);
  add(st.coeffmie_arsl);
  for (int k = 1; k <= 2; ++k) add(std::vector<int>{st.num_scat_ang(k)});
  if (aerosol_only) return out;
  add(st.num_scat_ang);
  for (auto* t : {&st.cext_plankton_band, &st.cscat_plankton_band, &st.bbfrac_plankton_band,
                  &st.cext_mineral_band, &st.cscat_mineral_band, &st.bbfrac_mineral_band})
    add(*t);
  add(st.phmxmie_plankton_kiro);
  add(st.phmxmie_mineral_kiro);
  add(st.ftrunc_arsl);
  for (auto* t : {&st.betal_arsl, &st.alphal_arsl, &st.zetal_arsl, &st.deltal_arsl,
                  &st.gammal_arsl, &st.epsilonl_arsl})
    add(*t);
  return out;
}

class ParticleDriver : public ::testing::Test {
 protected:
  vrt::ParticleStore st;  // each test's own store
};

TEST_F(ParticleDriver, ModelPathFillsBothComponentsAlike) {
  ParticleRunConfig cfg;
  cfg.iaerosol = 15;
  cfg.rh_simu = 0.8;
  cfg.max_order = 24;
  AerosolMicrophysics micro;
  double fmf = 0.77;
  const std::vector<double> wv = {550.0, 865.0};
  particle_phmx_assign(st, 2, wv, fmf, cfg, micro);
  EXPECT_EQ(fmf, 0.10000000149011612);
  EXPECT_EQ(st.ncomp, 2);
  EXPECT_EQ(micro.rf[0], micro.rf[1]);
  EXPECT_EQ(micro.rc[0], micro.rc[1]);
  EXPECT_EQ(micro.ndf[0], micro.ndf[1]);
  EXPECT_NEAR(micro.ndf[0] + micro.ndc[0], 1.0, 1e-15);
  EXPECT_EQ(micro.ndd, 0.0);
  EXPECT_EQ(micro.rd, 0.0);
  EXPECT_EQ(micro.vd, 0.0);
  for (int b = 1; b <= 2; ++b) {
    EXPECT_EQ(micro.at(micro.mrf, 1, b), micro.at(micro.mrf, 2, b));
    EXPECT_EQ(micro.at(micro.mic, 1, b), micro.at(micro.mic, 2, b));
    EXPECT_GT(micro.at(micro.mrc, 1, b), 1.3);
    EXPECT_EQ(micro.mrd[static_cast<std::size_t>(b - 1)], 0.0);
    EXPECT_EQ(micro.mid[static_cast<std::size_t>(b - 1)], 0.0);
    EXPECT_EQ(st.cext_arsl_band(1, b), st.cext_arsl_band(2, b));
    EXPECT_EQ(st.cext_arsl_band(0, b), 0.0);
    EXPECT_EQ(st.cscat_arsl_band(0, b), 0.0);
  }
  // The hydrosol tables are not filled outside ocean case 2.
  EXPECT_EQ(st.num_scat_ang(3), 0);
  EXPECT_EQ(st.cext_plankton_band(1), 0.0);
}

TEST_F(ParticleDriver, BandCountMismatchStopsBeforeAnything) {
  ParticleRunConfig cfg;
  AerosolMicrophysics micro;
  double fmf = 0.5;
  EXPECT_FATAL(particle_phmx_assign(st, 3, kBands, fmf, cfg, micro), "CHECK NWV_PHMX");
  EXPECT_FALSE(st.allocated());
}

// Ocean case 2 adds the phytoplankton and mineral tables (401 angles) and
// leaves every aerosol table bit for bit as case 1 makes it; the whole
// set-up, truncation included, gives the same bytes on 1 and on 4 threads
// (every helper of a region running items, however loaded the machine).
TEST_F(ParticleDriver, OceanCase2AndThreadCountLeaveTheAerosolTables) {
  ParticleRunConfig cfg;
  cfg.iaerosol = 7;
  cfg.rh_simu = 0.9;
  cfg.max_order = 16;
  const int nwl = static_cast<int>(kBands.size());
  AerosolMicrophysics micro;
  double fmf = 0.5;

  std::string printed;
  {
    const vrt::test::ThreadSetting one_thread(1);
    printed = vrt::test::captured_stdout(
        [&] { particle_optics_setup(st, nwl, kBands, fmf, cfg, 16, 2, micro); });
    vrt::test::expect_helpers_ran(one_thread, 1, "particle optics set-up");
  }
  EXPECT_NE(printed.find("Particle_PHMX_Assign elapsed time ="), std::string::npos) << printed;
  const std::vector<unsigned char> one = snapshot(st);
  const std::vector<unsigned char> case1 = snapshot(st, true);
  st.phmxmie_kiro_deallo();

  {
    const vrt::test::ThreadSetting four_threads(4);
    particle_optics_setup(st, nwl, kBands, fmf, cfg, 16, 2, micro);
    vrt::test::expect_helpers_ran(four_threads, 4, "particle optics set-up");
  }
  const std::vector<unsigned char> four = snapshot(st);
  ASSERT_EQ(one.size(), four.size());
  EXPECT_EQ(std::memcmp(one.data(), four.data(), one.size()), 0);
  st.phmxmie_kiro_deallo();

  cfg.ocean_case_select = 2;
  particle_phmx_assign(st, nwl, kBands, fmf, cfg, micro);
  const std::vector<unsigned char> case2 = snapshot(st, true);
  ASSERT_EQ(case1.size(), case2.size());
  EXPECT_EQ(std::memcmp(case1.data(), case2.data(), case1.size()), 0);
  EXPECT_EQ(st.num_scat_ang(3), 401);
  EXPECT_EQ(st.num_scat_ang(4), 401);
  for (int b = 1; b <= nwl; ++b) {
    EXPECT_GT(st.cscat_plankton_band(b), 0.0);
    EXPECT_GT(st.cscat_mineral_band(b), st.cscat_plankton_band(b));  // higher index
    EXPECT_EQ(st.phmxmie_plankton_kiro(b, 1, 0), 0.0);
    EXPECT_NEAR(st.phmxmie_plankton_kiro(b, 202, 0), 5.875, 1e-12);
    EXPECT_GT(st.bbfrac_plankton_band(b), 0.0);
    EXPECT_LT(st.bbfrac_plankton_band(b), st.bbfrac_mineral_band(b));
  }
}

}  // namespace
