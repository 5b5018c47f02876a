// Scene set-up of a solver call from the record table.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "foundation/fortran_format.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "record_tables.hpp"
#include "state/rtutility.hpp"
#include "solver/call_size.hpp"
#include "solver/solar_service.hpp"
#include "test_support.hpp"
#include "solver/vevoz.hpp"
#include "surface/whitecap_table.hpp"

namespace rt = rtutility;
namespace pmt = phase_matrix_truncation;
using vrt::test::land_table;
using vrt::test::ocean_table;
using vrt::test::RecordTableBuilder;
using vrt::test::Row;
using vrt::test::SolverCallFixture;

namespace {

// Stands for an undefined table entry or argument. A NaN makes ordered comparisons false, so a
// range check stops it only when written as "stop unless the value is in range"; the stop cases
// below pin that down for thicknesses, indices and arguments.
constexpr double qnan = std::numeric_limits<double>::quiet_NaN();
constexpr double pinf = std::numeric_limits<double>::infinity();

// Row indices (from 0) of the two layouts.
constexpr std::size_t land_bottom = 8;
// These indices count from 0, while the column argument of `set` and the row numbers in the stop
// messages count from 1. An undefined wind set with `b.set(interface_row, 2, qnan)` is therefore
// reported for ROW 9.
constexpr std::size_t interface_row = 8;
// The three water layers occupy rows 10 to 12, so `first_water_layer + 2` and `sea_floor - 1` name
// the same row, the deepest layer.
constexpr std::size_t first_water_layer = 10;
constexpr std::size_t sea_floor = 13;

// The set-up writes its results into the globals of `rtutility`, `snowbrdf` and `rosslibrdf`, and
// some switches survive a call by design. Resetting both before and after keeps a latched switch
// or an allocated array from reaching the next test, even when an assertion ends a test early.
class SceneSetup : public ::testing::Test {
 protected:
  void SetUp() override { vrt::test::reset_solver_state(); }
  void TearDown() override { vrt::test::reset_solver_state(); }
};

// The builder is taken by value, so the edit changes a private copy. Cases can derive several
// variants from one `land` or `ocean` table without disturbing each other.
RecordTableBuilder with(RecordTableBuilder b,
                        const std::function<void(RecordTableBuilder&)>& edit) {
  edit(b);
  return b;
}

// The same layout with every layer at the given wavelength.
RecordTableBuilder at_wavelength(RecordTableBuilder b, double lambda) {
  // Layer rows are the ones whose code is a slot number of 1 or more. Detector, interface and
  // bottom rows carry negative codes and keep their column 4, which holds something else there,
  // such as the index of a bottom.
  for (Row& r : b.rows)
    if (r[0] >= 1.0) r[3] = lambda;
  return b;
}

// A land layout ending in another bottom row.
RecordTableBuilder land_with_bottom(const Row& bottom) {
  // Relies on the bottom being the last row of the land layout, so the detectors and layers above
  // it stay as they are.
  RecordTableBuilder b = land_table();
  b.rows.back() = bottom;
  return b;
}

// Column 2 of a snow row ends up in `glbdo`, which the latching test checks as 0.7.
const Row snow_row{-202.0, 0.7, 0, 0, 0, 0, 0};
// The columns after the code arrive in `pbrdfa`, `pbrdfk`, `pbrdfb`, `pbrdfe`, `nmbre` and
// `nmbim`, in this order. The values differ enough that most swapped columns would show; 1.5 does
// appear twice.
const Row pbrdf_row{-201.0, 0.155, 1.5, -0.5, 0.2, 1.5, 0.01};
// The columns after the code arrive in `fiso`, `fvol`, `fgeo`, `bpol`, `nmbre` and `nmbim`. The
// index sits in column 6 as in the pBRDF row, but in column 4 for a Lambertian bottom.
const Row rossli_row{-203.0, 0.3, 0.05, 0.02, 0.1, 1.5, 0.01};

// Quadratic through the first three points of the whitecap table.
double whitecap_quadratic(double x) {
  const double* w = vrt::whitecap::wavelength_table;
  const double* a = vrt::whitecap::awc;
  // Lagrange weights: each one is 1 at its own node and 0 at the other two, so the sum passes
  // through all three points. The caller has to choose a wavelength for which the set-up also uses
  // these three nodes, as the tests do with 0.55.
  const double l0 = (x - w[1]) * (x - w[2]) / ((w[0] - w[1]) * (w[0] - w[2]));
  const double l1 = (x - w[0]) * (x - w[2]) / ((w[1] - w[0]) * (w[1] - w[2]));
  const double l2 = (x - w[0]) * (x - w[1]) / ((w[2] - w[0]) * (w[2] - w[1]));
  // The table holds percent, and the result is compared with an albedo given as a fraction.
  return (a[0] * l0 + a[1] * l1 + a[2] * l2) / 100.0;
}

}  // namespace

// Runs the plain land table through the set-up and checks the whole result: layers, level numbers,
// detectors, bottom values, stream counts and output cosines. The other tests vary one aspect at a
// time against this layout.
TEST_F(SceneSetup, LandLayoutLayersLevelsDetectorsAndBottom) {
  SolverCallFixture f(land_table());
  vrt::scene_setup(f.args());

  EXPECT_EQ(rt::nalyr, 5);
  EXPECT_EQ(rt::nolyr, 0);
  EXPECT_EQ(rt::ndtaua, 3);
  EXPECT_EQ(rt::ndtauo, 0);
  EXPECT_EQ(rt::deta, 1);
  EXPECT_EQ(rt::deto, 0);
  EXPECT_EQ(rt::ocean, 0);
  EXPECT_EQ(rt::lamb, 1);
  EXPECT_EQ(rt::pbrdf, 0);
  EXPECT_EQ(rt::ocean_no_tran, 0);
  // A land scene creates no water array.
  EXPECT_FALSE(rt::olyr.allocated());
  EXPECT_FALSE(rt::indxdeto.allocated());
  EXPECT_FALSE(rt::taudeto.allocated());

  // Sub-layers: the three thin layers are halved; 0.1 gives two of 0.05 and
  // 0.15 three, made even.
  const double tau[5] = {0.01, 0.02, 0.05, 0.1, 0.15};
  const double ssa[5] = {1.0, 0.999, 0.995, 0.99, 0.99};
  // The sub-layer counts sum to 12, which gives 13 levels. A layer owns the levels at the tops of
  // its sub-layers, so layer 4 has levels 7 and 8. The lowest layer also owns the closing level,
  // hence 9 to 13 for four sub-layers.
  const int nsub[5] = {2, 2, 2, 2, 4};
  const int first[5] = {1, 3, 5, 7, 9};
  const int last[5] = {2, 4, 6, 8, 13};
  const double top[6] = {100.0, 20.0, 10.0, 4.0, 1.0, 0.0};
  // The expected depth is summed from the top down, one layer at a time, so that it rounds as the
  // running depth of the set-up does. That is why the depths can be compared exactly; another
  // order of summation could differ in the last bit.
  double t = 0.0;
  for (int j = 1; j <= 5; ++j) {
    const vrt::Pixel& p = rt::alyr(j);
    EXPECT_EQ(p.ipt, j);
    EXPECT_EQ(p.tau_top, t) << j;
    t += tau[j - 1];
    EXPECT_EQ(p.tau_bottom, t) << j;
    EXPECT_EQ(p.nsub, nsub[j - 1]) << j;
    EXPECT_EQ(p.first_level, first[j - 1]) << j;
    EXPECT_EQ(p.last_level, last[j - 1]) << j;
    EXPECT_EQ(p.ssa, ssa[j - 1]);
    EXPECT_EQ(p.wavelength, 0.55);
    // Temperatures keep the unit of the table.
    EXPECT_EQ(p.temperature, 20.0);
  }
  // Five layers have six boundaries. Index 0 is the top of the atmosphere and index j the lower
  // boundary of layer j.
  for (int j = 0; j <= 5; ++j) EXPECT_EQ(rt::height_atmosphere(j), top[j]) << j;
  EXPECT_EQ(rt::secant_thetal_prsv.lbound(1), 0);
  EXPECT_EQ(rt::secant_thetal_prsv.ubound(1), 5);
  // The last level belongs to the lowest layer.
  EXPECT_EQ(rt::nttau, 13);

  // Detectors at the top, at the sensor below layer 4 and at the ground.
  const int level[3] = {1, 9, 13};
  const int above[3] = {0, 4, 5};
  for (int d = 1; d <= 3; ++d) {
    EXPECT_EQ(rt::indxdeta(d), level[d - 1]);
    EXPECT_EQ(rt::indxdeta_sngscat(d), above[d - 1]);
    EXPECT_EQ(rt::engglarea(d), 0.0);
  }
  EXPECT_EQ(rt::taudeta.extent(1), 3);

  EXPECT_EQ(rt::glbdo, 0.1);
  EXPECT_EQ(rt::surface_emissivity, 0.9);
  EXPECT_EQ(rt::flam, 1.0);
  EXPECT_EQ(rt::nmbre, 1.5);
  EXPECT_EQ(rt::nmbim, 0.0);
  EXPECT_EQ(rt::surface_temperature, 20.0);
  EXPECT_EQ(rt::totaltau, t);

  EXPECT_EQ(rt::ncol, 20);
  EXPECT_EQ(rt::nquada, 26);
  EXPECT_EQ(rt::nqdad2, 13);
  EXPECT_EQ(rt::nquado, 26);
  EXPECT_EQ(rt::maxlord, 24);
  EXPECT_EQ(rt::maxmord, 24);
  EXPECT_EQ(rt::maxsord, 24);
  EXPECT_EQ(rt::maxkord, 24);
  EXPECT_EQ(f.store.nummie, 8);
  EXPECT_EQ(rt::wcflg, 0);
  EXPECT_EQ(rt::esun[0], std::numbers::pi);
  // The four output cosines are two magnitudes mirrored about 0, in ascending order, so the first
  // is -1 and the last is 1.
  EXPECT_EQ(rt::nmuoutshfla, 4);
  EXPECT_EQ(rt::muoutshfla(1), -1.0);
  EXPECT_EQ(rt::muoutshfla(4), 1.0);
  // A Lambertian land bottom gets by without surface operators; the BRDF bottoms and the rough sea
  // further down need them.
  EXPECT_FALSE(vrt::needs_surface_operators());
}

// The size of a call, found from its record table alone before it runs,
// counts the levels and slots the set-up makes of it: the land and ocean
// layouts, a water 1000 deep (sub-layers of the deep limit) and one whose
// layers share a slot.
TEST_F(SceneSetup, CallSizeCountsTheLevelsAndSlotsTheSetUpMakes) {
  // The expected slots and depths are written by hand. The levels are instead compared with what
  // the set-up produces afterwards, so the size estimate and the set-up must follow the same
  // sub-layer rules and have to be changed together.
  const struct {
    const char* what;
    RecordTableBuilder table;
    int water_slots;
    double water_depth;
  } cases[] = {
      {"land", land_table(), 0, 0.0},
      {"ocean", ocean_table(), 3, 3.5},
      {"deep water", with(ocean_table(), [](RecordTableBuilder& b) { b.set(first_water_layer + 1, 2, 1000.0); }), 3,
       1002.5},
      {"water layers of one slot",
       with(ocean_table(),
            [](RecordTableBuilder& b) {
              // All three water layers point at slot 6, so one water slot is counted instead of
              // three. The depth stays 0.5 + 1 + 2 = 3.5, because sharing a slot merges
              // coefficients and not layers.
              for (std::size_t i = first_water_layer; i < first_water_layer + 3; ++i) b.set(i, 1, 6.0);
            }),
       1, 3.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vrt::test::reset_solver_state();
    SolverCallFixture f(c.table);
    // The size is taken before `scene_setup` runs, straight after a reset, so it cannot draw on
    // levels or layers left in the globals by an earlier case.
    const vrt::CallSize size = vrt::solver_call_size(f.args());
    vrt::scene_setup(f.args());
    EXPECT_EQ(size.air_levels, rt::alyr(rt::nalyr).last_level);
    EXPECT_EQ(size.air_slots, 5);
    EXPECT_EQ(size.water_slots, c.water_slots);
    EXPECT_NEAR(size.water_optical_depth, c.water_depth, 1e-12);
    if (rt::ocean == 1) {
      // The levels of the water run from the first one below the surface to the last of the scene.
      // For the plain ocean layout that is 50 - 14 + 1 = 37: 36 sub-layers and the closing level.
      EXPECT_EQ(size.water_levels, rt::nttau - rt::olyr(1).first_level + 1);
      EXPECT_GT(size.water_levels, 10.0 * c.water_depth - 1.0);  // sub-layers of at most 0.1
    } else {
      EXPECT_EQ(size.water_levels, 0.0);
      EXPECT_EQ(size.water_field_bytes + size.water_component_bytes, 0.0);
    }
    // The bytes follow from the counts: 5 and 6 fields of 32 bytes per
    // stream, level and Fourier order, the step tables, and the components
    // of 128 bytes per pair of streams, slot and order.
    const double orders = f.args().maxmord + 1.0, na = f.args().nquada, no = f.args().nquado;
    EXPECT_EQ(size.air_component_bytes, na * na * 5 * orders * 128.0);
    EXPECT_EQ(size.air_field_bytes, 5.0 * na * size.air_levels * orders * 32.0 + 32.0 * na * size.air_levels);
    if (rt::ocean == 1) {
      // The sea of the layout is rough (5 m/s): the in-water sun's
      // components (no + 2 directions) come on top.
      EXPECT_EQ(size.water_component_bytes, (no + no + 2.0) * no * c.water_slots * orders * 128.0);
      EXPECT_EQ(size.water_field_bytes,
                6.0 * no * size.water_levels * orders * 32.0 + 32.0 * no * size.water_levels);
    }
  }
}

// Runs the ocean table and checks what the sea adds to the land layout: water layers numbered on
// from the air, the two sides of the interface, the refractive indices, roughness, whitecaps and
// the water stream counts.
TEST_F(SceneSetup, OceanLayoutWaterLayersInterfaceAndWhitecaps) {
  SolverCallFixture f(ocean_table());
  vrt::scene_setup(f.args());

  EXPECT_EQ(rt::nalyr, 5);
  EXPECT_EQ(rt::nolyr, 3);
  EXPECT_EQ(rt::ndtaua, 3);
  EXPECT_EQ(rt::ndtauo, 1);
  EXPECT_EQ(rt::deto, 1);
  EXPECT_EQ(rt::ocean, 1);
  EXPECT_EQ(rt::lamb, 1);
  EXPECT_EQ(rt::ocean_no_tran, 0);

  // Water layers by the ocean limit 0.1; the deepest ends below optical
  // depth 3, where the limit D3 = 0.1 applies.
  const double tau[3] = {0.5, 1.0, 2.0};
  // At a limit of 0.1 the thicknesses give 5, 10 and 20 sub-layers, and the odd 5 becomes 6.
  // Numbering continues from air level 13, so the first layer covers 14 to 19 and the last, with
  // the closing level, 30 to 50.
  const int nsub[3] = {6, 10, 20};
  const int first[3] = {14, 20, 30};
  const int last[3] = {19, 29, 50};
  const double air = rt::alyr(5).tau_bottom;
  // The surface is kept apart from both media by a tiny optical depth: it lies 1e-12 below the air
  // and the water begins 2e-12 below it. The tolerance of 1e-16 allows for rounding at a depth of
  // 0.33, where doubles are about 6e-17 apart.
  EXPECT_NEAR(rt::oitau - air, 1e-12, 1e-16);
  EXPECT_NEAR(rt::olyr(1).tau_top - air, 2e-12, 1e-16);
  // Starts from the shifted top of the water and not from the bottom of the air, so the exact
  // comparisons include the 2e-12 of the interface.
  double t = rt::olyr(1).tau_top;
  for (int j = 1; j <= 3; ++j) {
    const vrt::Pixel& p = rt::olyr(j);
    EXPECT_EQ(p.ipt, 5 + j);
    EXPECT_EQ(p.tau_top, t);
    t += tau[j - 1];
    EXPECT_EQ(p.tau_bottom, t);
    EXPECT_EQ(p.nsub, nsub[j - 1]) << j;
    EXPECT_EQ(p.first_level, first[j - 1]) << j;
    EXPECT_EQ(p.last_level, last[j - 1]) << j;
    EXPECT_EQ(p.ssa, 0.8);
    EXPECT_EQ(p.inelastic_mode, 0.0);
  }
  EXPECT_EQ(rt::nttau, 50);
  EXPECT_EQ(rt::totaltau, t);
  // The detector just below the sea surface sits on the first water level.
  EXPECT_EQ(rt::indxdeto(1), 14);
  EXPECT_EQ(rt::indxdeto_sngscat(1), 0);
  EXPECT_EQ(rt::indxdeta(3), 13);

  EXPECT_EQ(rt::wndspd, 5.0);
  EXPECT_EQ(rt::nwre, 1.34);
  // `nsqw` and `nsqa` are reciprocal, as are the index of the water and the relative index
  // `nrelre`. Code that changes one of a pair has to change the other.
  EXPECT_NEAR(rt::nsqw * rt::nsqa, 1.0, 1e-15);
  EXPECT_NEAR(rt::nrelre, 1.0 / 1.34, 1e-16);
  EXPECT_EQ(rt::nrelim, 0.0);
  EXPECT_EQ(rt::direct_beam_switch, 1);
  // The slope variance at the winds used in these tests lies on 0.003 + 0.00512 times the wind
  // speed: 0.003 + 0.00512 * 5 = 0.0286.
  EXPECT_NEAR(rt::sigmasq, 0.0286, 1e-16);
  EXPECT_EQ(rt::flato, 0);
  EXPECT_EQ(rt::wcflg, 1);
  // The expected fraction follows the wind to the power 3.52: 2.95e-6 * 5^3.52 is about 8.515e-4.
  EXPECT_NEAR(rt::fwc, 8.51523e-4, 1e-9);
  EXPECT_NEAR(rt::wclbdo, whitecap_quadratic(0.55), 1e-14);
  EXPECT_EQ(rt::nquadso, 26);
  EXPECT_EQ(rt::nquaddif, 0);
  EXPECT_EQ(rt::nquado, 26);
  EXPECT_EQ(rt::nqdod2, 13);
  EXPECT_EQ(rt::save_raman_flag + rt::raman_source_flag + rt::save_fluorescence_flag +
                rt::fluorescence_source_flag,
            0);
  // A rough sea is accepted here and needs the surface operators later.
  EXPECT_TRUE(vrt::needs_surface_operators());
}

// A small scene with two layers on each side and detectors directly above and below the surface,
// so that the level numbers can be counted by hand across the interface.
TEST_F(SceneSetup, LevelNumbersAcrossTheSeaSurface) {
  RecordTableBuilder b;
  b.detector()
      .layer(1, 0.02, 1.0, 0.55, 20, 0, 10)
      .layer(1, 0.02, 1.0, 0.55, 20, 0, 5)
      .detector()
      .interface(0.0)
      .detector()
      .layer(2, 0.02, 0.5, 0.55, 20, 0, 0)
      .layer(2, 0.02, 0.5, 0.55, 20, 0, 0)
      .lambertian(0.0);
  SolverCallFixture f(b);
  vrt::scene_setup(f.args());
  // Each medium has four sub-layers and therefore five levels: 1 to 5 in the air and 6 to 10 in
  // the water. The lowest air layer takes the closing level 5, so the surface has a level of its
  // own on either side.
  const int afirst[2] = {1, 3}, alast[2] = {2, 5}, ofirst[2] = {6, 8}, olast[2] = {7, 10};
  for (int j = 1; j <= 2; ++j) {
    EXPECT_EQ(rt::alyr(j).nsub, 2);
    EXPECT_EQ(rt::olyr(j).nsub, 2);
    EXPECT_EQ(rt::alyr(j).first_level, afirst[j - 1]);
    EXPECT_EQ(rt::alyr(j).last_level, alast[j - 1]);
    EXPECT_EQ(rt::olyr(j).first_level, ofirst[j - 1]);
    EXPECT_EQ(rt::olyr(j).last_level, olast[j - 1]);
  }
  EXPECT_EQ(rt::nttau, 10);
  EXPECT_EQ(rt::indxdeta(1), 1);
  // Which side a detector belongs to depends on its place in the table: the row before the
  // interface gets air level 5, the row after it water level 6. The single-scattering index starts
  // again at 0 in the water.
  EXPECT_EQ(rt::indxdeta(2), 5);
  EXPECT_EQ(rt::indxdeto(1), 6);
  EXPECT_EQ(rt::indxdeta_sngscat(1), 0);
  EXPECT_EQ(rt::indxdeta_sngscat(2), 2);
  EXPECT_EQ(rt::indxdeto_sngscat(1), 0);
  // The interface lies halfway between the air and the water sides.
  const double gap = rt::olyr(1).tau_top - rt::alyr(2).tau_bottom;
  // The air here is only 0.04 thick, where doubles are about 7e-18 apart. That allows a tolerance
  // of 1e-17, ten times tighter than in the ocean layout.
  EXPECT_NEAR(gap, 2e-12, 1e-17);
  EXPECT_NEAR(rt::oitau - rt::alyr(2).tau_bottom, gap / 2.0, 1e-17);
  EXPECT_EQ(rt::flato, 1);
  EXPECT_FALSE(vrt::needs_surface_operators());
}

// Pins the rule for cutting a layer: divide the thickness by the limit, round to the nearest
// integer, then raise the result to an even number of at least 2. The limit grows with the optical
// depth of the layer's bottom.
TEST_F(SceneSetup, SubLayerCounts) {
  struct Case {
    const char* what;
    RecordTableBuilder table;
    double deltataua, deltatauo;
    std::vector<int> atmosphere, water;
  };
  // One layer directly on the ground keeps the running depth equal to the thickness, so the deep
  // limits stay out of these cases.
  const auto one = [](double t) {
    RecordTableBuilder b;
    return b.layer(1, t, 1.0).lambertian(0.0);
  };
  // Rounding goes to the nearest integer and not up, so a sub-layer may exceed the limit: 0.12 at
  // 0.05 gives two of 0.06. In the deep case the layers end at 2, 3, 4 and 7, giving 2 / 0.02 =
  // 100, 1 / 0.02 = 50, 1 / 0.05 = 20 and 3 / 0.1 = 30. In the last case the water ends 2e-12
  // below 3 and gets 2 / 0.05 = 40 instead of 100.
  const Case cases[] = {
      {"0.3 near the top", one(0.3), 0.05, 0.1, {6}, {}},
      {"0.12: 2.4 rounds to 2", one(0.12), 0.05, 0.1, {2}, {}},
      {"0.25: 5 is odd", one(0.25), 0.05, 0.1, {6}, {}},
      {"0.07: half the layer", one(0.07), 0.05, 0.1, {2}, {}},
      {"0.35 at 0.1: 3.4999999999999996 rounds to 3", one(0.35), 0.1, 0.1, {4}, {}},
      {"0.35 in the water at 0.1",
       RecordTableBuilder().layer(1, 0.1, 1).interface(0).layer(2, 0.35, 1).lambertian(0),
       0.05,
       0.1,
       {2},
       {4}},
      // With 0.02 for both media the deep limits are D3 = 0.05 below
      // optical depth 3 and D6 = 0.1 below 6; depth 3 itself is not deeper.
      {"deep limits",
       RecordTableBuilder()
           .layer(1, 2.0, 1)
           .layer(1, 1.0, 1)
           .layer(1, 1.0, 1)
           .layer(1, 3.0, 1)
           .lambertian(0),
       0.02,
       0.02,
       {100, 50, 20, 30},
       {}},
      // The sea surface adds 2e-12 to the running depth: a water layer whose
      // bottom would lie at exactly 3 lies below it.
      {"interface depth counts",
       RecordTableBuilder().layer(1, 1.0, 1).interface(0).layer(2, 2.0, 1).lambertian(0),
       0.02,
       0.02,
       {50},
       {40}},
  };
  for (const Case& c : cases) {
    vrt::test::reset_solver_state();
    SolverCallFixture f(c.table);
    f.call.deltataua = c.deltataua;
    f.call.deltatauo = c.deltatauo;
    vrt::scene_setup(f.args());
    // ASSERT and not EXPECT, because the loops below index the expected vectors by the layer
    // counts of the scene; with a wrong count they would read past the end.
    ASSERT_EQ(rt::nalyr, static_cast<int>(c.atmosphere.size())) << c.what;
    ASSERT_EQ(rt::nolyr, static_cast<int>(c.water.size())) << c.what;
    for (int j = 1; j <= rt::nalyr; ++j)
      EXPECT_EQ(rt::alyr(j).nsub, c.atmosphere[j - 1]) << c.what << " layer " << j;
    for (int j = 1; j <= rt::nolyr; ++j)
      EXPECT_EQ(rt::olyr(j).nsub, c.water[j - 1]) << c.what << " water layer " << j;
  }
}

// Checks that a fractional row code is cut, not rounded, before it is looked up, and that rows
// with codes of no meaning leave layers, levels and detectors untouched.
TEST_F(SceneSetup, RowCodesTruncateTowardZero) {
  RecordTableBuilder b;
  // -1000.7 becomes the detector code -1000, and 1.9 and 2.999 become slots 1 and 2. Further down,
  // -99.5 becomes -99 and is skipped; rounding it would give -100, the code of a sea surface.
  b.row({-1000.7, 0, 0, 0, 0, 0, 0})
      .layer(1.9, 0.1, 1.0, 0.55, 20, 0, 10)
      // Codes outside the format mark rows that are not read, whatever
      // they hold.
      .row({-99.5, qnan, qnan, qnan, qnan, qnan, qnan})
      .row({0.0, -1, -1, -1, -1, -1, -1})
      .row({-1.0, 0, 0, 0, 0, 0, 0})
      .row({-300.0, 0, 0, 0, 0, 0, 0})
      .layer(2.999, 0.1, 1.0, 0.55, 20, 0, 5)
      .detector()
      .lambertian(0.2);
  SolverCallFixture f(b);
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::ndtaua, 2);
  EXPECT_EQ(rt::nalyr, 2);
  EXPECT_EQ(rt::alyr(1).ipt, 1);
  EXPECT_EQ(rt::alyr(2).ipt, 2);
  EXPECT_EQ(rt::alyr(2).first_level, 3);
  // The two layers of two sub-layers each give five levels, so the detector at the ground sits on
  // level 5. An ignored row that counted as a layer or a detector would shift these numbers.
  EXPECT_EQ(rt::indxdeta(2), 5);
  EXPECT_EQ(rt::glbdo, 0.2);
}

// Every stop of the table tests and argument contracts, with cases that
// show the order in which they are met.
TEST_F(SceneSetup, StopsInTheOrderOfTheChecks) {
  // `tweak` may be null and then the fixture keeps its default arguments. `message` is the
  // expected text of the stop, so a change of wording in the solver has to be made here too.
  struct Case {
    const char* what;
    RecordTableBuilder table;
    int ndet;  // -1: the number of detector rows
    std::function<void(SolverCallFixture&)> tweak;
    std::string message;
  };
  const auto land = land_table();
  const auto ocean = ocean_table();
  // Sets the switch as an earlier snow call would have left it. This reaches the conflict checks
  // without running a first scene.
  const auto snow_on = [](SolverCallFixture&) { snowbrdf::fsnowbrdf = 1; };
  const auto rossli_on = [](SolverCallFixture&) { rosslibrdf::frosslibrdf = 1; };
  // Puts a second interface row right behind the first part of the sea, above the water layers. It
  // is also used as a second fault, to show that argument checks and this stop come before others.
  const auto second_interface = with(ocean, [](RecordTableBuilder& b) {
    b.insert(first_water_layer, {-100.0, 1, 1.34, 0, 0, 0, 0});
  });
  // Inserts a Lambertian bottom between the layers, so that rows follow it. The bottom has to be
  // the last row of the table.
  const auto mid_bottom = with(land, [](RecordTableBuilder& b) {
    b.insert(5, {-200.0, 0.1, 1, 1.5, 0, 20, 0});
  });
  const auto nmre_one = with(ocean, [](RecordTableBuilder& b) { b.set(interface_row, 3, 1.0); });
  const auto nmbre_one = with(land, [](RecordTableBuilder& b) { b.set(land_bottom, 4, 1.0); });
  const auto floor_nmbre_one = with(ocean, [](RecordTableBuilder& b) { b.set(sea_floor, 4, 1.0); });
  // Edits row index 2, which the messages report as ROW 3. The inner lambda holds `t` by value and
  // is used up within the call; `land` itself is not changed.
  const auto thickness = [&](double t) {
    return with(land, [t](RecordTableBuilder& b) { b.set(2, 2, t); });
  };
  // Edits the code in row index 3, hence ROW 4 in the messages.
  const auto code = [&](double c) {
    return with(land, [c](RecordTableBuilder& b) { b.set(3, 1, c); });
  };
  // Adds a detector below the given bottom, which makes the bottom no longer the last row.
  const auto after = [&](const Row& bottom) {
    RecordTableBuilder b = land_with_bottom(bottom);
    b.detector();
    return b;
  };
  // Replaces the Lambertian sea floor by a bottom that is allowed under an atmosphere alone.
  const auto below_surface = [&](const Row& bottom) {
    RecordTableBuilder b = ocean;
    b.rows.back() = bottom;
    return b;
  };
  // Lets a case be written as an edit of the call arguments, while the table stores edits of the
  // whole fixture. `g` is captured by value because the returned lambda outlives this call.
  const auto args = [](std::function<void(vrt::SolverCall&)> g) {
    return [g](SolverCallFixture& f) { g(f.call); };
  };
  const std::string no_atmosphere = "ERROR: NO ATMOSPHERE LAYER IN SOSI.DAT";
  const std::string land_below = "ERROR: LAND SYSTEM BOTTOM BELOW AIR-SEA INTERFACE IN SOSI.DAT";

  // Cases with two faults fix the order: the message of the earlier check must win.
  // `second_interface` with 23 streams has to report the streams, and with 9 detectors the
  // interface. Moving a check in the set-up can therefore fail a case whose single-fault
  // neighbours still pass.
  const Case cases[] = {
      // Argument contracts, before the table is read.
      {"odd atmosphere streams", second_interface, -1,
       args([](vrt::SolverCall& c) { c.nquada = 23; }),
       "ERROR: ATMOSPHERE QUADRATURE NUMBER 23 IS NOT EVEN AND AT LEAST 2"},
      {"no atmosphere streams", land, -1, args([](vrt::SolverCall& c) { c.nquada = 0; }),
       "ERROR: ATMOSPHERE QUADRATURE NUMBER 0 IS NOT EVEN AND AT LEAST 2"},
      {"one ocean stream", land, -1, args([](vrt::SolverCall& c) { c.nquado = 1; }),
       "ERROR: OCEAN QUADRATURE NUMBER 1 IS BELOW 2"},
      {"zero sub-layer limit", land, -1, args([](vrt::SolverCall& c) { c.deltataua = 0.0; }),
       "ERROR: DELTATAUA 0 IS NOT A POSITIVE OPTICAL THICKNESS"},
      {"undefined water sub-layer limit", land, -1,
       args([](vrt::SolverCall& c) { c.deltatauo = qnan; }),
       "ERROR: DELTATAUO nan IS NOT A POSITIVE OPTICAL THICKNESS"},
      {"no coefficient store", land, -1,
       [](SolverCallFixture& f) { f.store = pmt::CoefficientStore{}; },
       "ERROR: THE EXPANSION-COEFFICIENT STORE DOES NOT EXIST"},
      {"more slots than the store", land, -1, args([](vrt::SolverCall& c) { c.nummie = 9; }),
       "ERROR: NUMMIE 9 EXCEEDS THE 8 SLOTS OF THE EXPANSION-COEFFICIENT STORE"},
      {"expansion order 1", land, -1, args([](vrt::SolverCall& c) { c.maxlord = 1; }),
       "ERROR: MAXLORD 1 IS BELOW 2"},
      {"expansion order beyond the store", land, -1,
       args([](vrt::SolverCall& c) { c.maxlord = 25; }),
       "ERROR: MAXLORD 25 EXCEEDS THE HIGHEST ORDER 24 OF THE EXPANSION-COEFFICIENT STORE"},
      {"sun at the horizon", land, -1, args([](vrt::SolverCall& c) { c.mu0 = 0.0; }),
       "ERROR: SOLAR COSINE MU0 0 IS NOT IN [-1, 0)"},
      {"sun going up", land, -1, args([](vrt::SolverCall& c) { c.mu0 = 0.6; }),
       "ERROR: SOLAR COSINE MU0 0.6 IS NOT IN [-1, 0)"},
      {"solar cosine beyond -1", land, -1,
       args([](vrt::SolverCall& c) { c.mu0 = -1.0000000000000002; }),
       "ERROR: SOLAR COSINE MU0 -1.0000000000000002 IS NOT IN [-1, 0)"},
      {"undefined solar cosine", land, -1, args([](vrt::SolverCall& c) { c.mu0 = qnan; }),
       "ERROR: SOLAR COSINE MU0 nan IS NOT IN [-1, 0)"},
      {"no user cosine", land, -1, [](SolverCallFixture& f) { f.mu_out.clear(); },
       "ERROR: NUMBER OF USER VIEW COSINES N_MU_OUT = 0 IS BELOW 1"},
      {"horizontal user direction", land, -1,
       [](SolverCallFixture& f) {
         f.mu_out = {1.0, 0.0, -1.0};
       },
       "ERROR: USER VIEW COSINE MU_OUT(2) = 0 IS NOT A NON-ZERO COSINE"},

      // Pass 1, row by row.
      {"second sea surface", second_interface, -1, nullptr, "ERROR: MULTIPLE AIR-SEA INTERFACE"},
      {"second sea surface before the detector count", second_interface, 9, nullptr,
       "ERROR: MULTIPLE AIR-SEA INTERFACE"},
      {"Lambertian bottom after snow", land, -1, snow_on, "ERROR: 2 TWO SYSTEM BOTTOM ASSIGNED"},
      {"snow is tested before Ross-Li", land, -1,
       [](SolverCallFixture&) { snowbrdf::fsnowbrdf = rosslibrdf::frosslibrdf = 1; },
       "ERROR: 2 TWO SYSTEM BOTTOM ASSIGNED"},
      {"Lambertian bottom after Ross-Li", land, -1, rossli_on,
       "Both fRossLiBRDF and Lamb SYSTEM BOTTOM ASSIGNED"},
      {"Lambertian bottom in mid table", mid_bottom, -1, nullptr, "CHECK NREC INPUT"},
      {"bottom switches before the row count", mid_bottom, -1, snow_on,
       "ERROR: 2 TWO SYSTEM BOTTOM ASSIGNED"},
      {"pBRDF bottom after snow", land_with_bottom(pbrdf_row), -1, snow_on,
       "ERROR: 3 TWO SYSTEM BOTTOM ASSIGNED"},
      {"pBRDF bottom after Ross-Li", land_with_bottom(pbrdf_row), -1, rossli_on,
       "both pBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED"},
      {"snow bottom after Ross-Li", land_with_bottom(snow_row), -1, rossli_on,
       "Error 4: both fSnowBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED"},
      {"Ross-Li bottom after snow", land_with_bottom(rossli_row), -1, snow_on,
       "Error 5: both fSnowBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED"},
      // Tables outside the format.
      {"zero thickness", thickness(0.0), -1, nullptr,
       "ERROR: OPTICAL THICKNESS 0 OF SOSI.DAT ROW 3 IS NOT FINITE AND POSITIVE"},
      {"negative thickness", thickness(-0.1), -1, nullptr,
       "ERROR: OPTICAL THICKNESS -0.1 OF SOSI.DAT ROW 3 IS NOT FINITE AND POSITIVE"},
      {"undefined thickness", thickness(qnan), -1, nullptr,
       "ERROR: OPTICAL THICKNESS nan OF SOSI.DAT ROW 3 IS NOT FINITE AND POSITIVE"},
      {"infinite thickness", thickness(pinf), -1, nullptr,
       "ERROR: OPTICAL THICKNESS inf OF SOSI.DAT ROW 3 IS NOT FINITE AND POSITIVE"},
      {"undefined wavelength", with(land, [](RecordTableBuilder& b) { b.set(1, 4, qnan); }), -1,
       nullptr, "ERROR: WAVELENGTH nan OF SOSI.DAT ROW 2 IS NOT FINITE AND POSITIVE"},
      {"undefined code", code(qnan), -1, nullptr,
       "INVALID INTEGER VALUE nan FOR ROW CODE OF SOSI.DAT ROW 4"},
      {"slot code beyond the integers", code(1e12), -1, nullptr,
       "INVALID INTEGER VALUE 1e+12 FOR ROW CODE OF SOSI.DAT ROW 4"},
      {"infinite negative code", code(-pinf), -1, nullptr,
       "INVALID INTEGER VALUE -inf FOR ROW CODE OF SOSI.DAT ROW 4"},
      {"undefined wind", with(ocean, [](RecordTableBuilder& b) { b.set(interface_row, 2, qnan); }),
       -1, nullptr, "ERROR: WIND SPEED nan OF SOSI.DAT ROW 9 IS NOT FINITE"},
      {"sea surface without atmosphere",
       RecordTableBuilder().detector().interface(0).layer(1, 1, 1).lambertian(0), -1, nullptr,
       no_atmosphere},
      {"land without atmosphere", RecordTableBuilder().detector().detector().lambertian(0), -1,
       nullptr, no_atmosphere},
      {"sea surface without water",
       RecordTableBuilder().layer(1, 1, 1).interface(0).detector().lambertian(0), -1, nullptr,
       "ERROR: NO OCEAN LAYER BELOW AIR-SEA INTERFACE IN SOSI.DAT"},
      {"no bottom", with(land, [](RecordTableBuilder& b) { b.cut_from(land_bottom); }), -1, nullptr,
       "ERROR: NO SYSTEM BOTTOM IN SOSI.DAT"},
      {"empty table", RecordTableBuilder(), -1, nullptr, "ERROR: NO SYSTEM BOTTOM IN SOSI.DAT"},
      {"row after a pBRDF bottom", after(pbrdf_row), -1, nullptr, "CHECK NREC INPUT"},
      {"row after a snow bottom", after(snow_row), -1, nullptr, "CHECK NREC INPUT"},
      {"row after a Ross-Li bottom", after(rossli_row), -1, nullptr, "CHECK NREC INPUT"},
      {"pBRDF bottom below the sea surface", below_surface(pbrdf_row), -1, nullptr, land_below},
      {"snow bottom below the sea surface", below_surface(snow_row), -1, nullptr, land_below},
      {"Ross-Li bottom below the sea surface", below_surface(rossli_row), -1, nullptr, land_below},

      // The detector count, before pass 2.
      {"one detector too many", land, 4, nullptr, "NDET NOT EQUAL TO NDTAUA + NDTAUO"},
      {"one detector too few", ocean, 3, nullptr, "NDET NOT EQUAL TO NDTAUA + NDTAUO"},
      {"bad interface index and wrong detector count", nmre_one, 3, nullptr,
       "NDET NOT EQUAL TO NDTAUA + NDTAUO"},

      // Pass 2, row by row.
      {"interface index 1", nmre_one, -1, nullptr, "check nmre"},
      {"interface index below 1",
       with(ocean, [](RecordTableBuilder& b) { b.set(interface_row, 3, 0.9); }), -1, nullptr,
       "check nmre"},
      {"interface before floor",
       with(nmre_one, [](RecordTableBuilder& b) { b.set(sea_floor, 4, 1.0); }), -1, nullptr,
       "check nmre"},
      {"bottom index 1", nmbre_one, -1, nullptr, "check nmbre"},
      // An undefined value fails the same tests as a value out of range.
      {"undefined interface index",
       with(ocean, [](RecordTableBuilder& b) { b.set(interface_row, 3, qnan); }), -1, nullptr,
       "check nmre"},
      {"undefined bottom index",
       with(land, [](RecordTableBuilder& b) { b.set(land_bottom, 4, qnan); }), -1, nullptr,
       "check nmbre"},
      {"undefined Lambertian fraction of the sea floor",
       with(ocean, [](RecordTableBuilder& b) { b.set(sea_floor, 3, qnan); }), -1, nullptr,
       "ERROR: MIXING LAMBERT AND SPECULAR REFLECTION IS NOT SUPPORTED FOR OCEAN BOTTOM"},
      {"undefined Ross-Li index", land_with_bottom({-203.0, 0.3, 0, 0, 0, qnan, 0}), -1, nullptr,
       "check nmbre in Ross-Li option"},
      {"bottom index above 2",
       with(land, [](RecordTableBuilder& b) { b.set(land_bottom, 4, 2.0000000000000004); }), -1,
       nullptr, "check nmbre"},
      {"sea floor partly specular",
       with(ocean, [](RecordTableBuilder& b) { b.set(sea_floor, 3, 0.999); }), -1, nullptr,
       "ERROR: MIXING LAMBERT AND SPECULAR REFLECTION IS NOT SUPPORTED FOR OCEAN BOTTOM"},
      {"pBRDF index 1", land_with_bottom({-201.0, 0.155, 1.5, -0.5, 0.0, 1.0, 0.0}), -1, nullptr,
       "check nmbre in pBRDF option"},
      {"pBRDF index 2.5", land_with_bottom({-201.0, 0.155, 1.5, -0.5, 0.0, 2.5, 0.0}), -1, nullptr,
       "check nmbre in pBRDF option"},
      {"Ross-Li index 1", land_with_bottom({-203.0, 0.3, 0, 0, 0, 1.0, 0}), -1, nullptr,
       "check nmbre in Ross-Li option"},
      {"sub-layers beyond the level numbers", thickness(1e12), -1, nullptr,
       "ERROR: TOO MANY SUB-LAYERS IN SOSI.DAT ROW 3"},
      {"levels beyond the level numbers",
       with(land,
            [](RecordTableBuilder& b) {
              // Each layer alone would fit: 6e7 / 0.1 is 6e8 sub-layers. The running total passes
              // the largest 32-bit integer, 2147483647, at the fourth layer with 2.4e9, which is
              // why the stop names ROW 5.
              for (std::size_t i : {1, 2, 3, 4, 6}) b.set(i, 2, 6e7);
            }),
       -1, nullptr, "ERROR: TOO MANY SUB-LAYERS IN SOSI.DAT ROW 5"},

      // Stream counts, then slots.
      {"fewer ocean than atmosphere streams", ocean, -1,
       args([](vrt::SolverCall& c) { c.nquado = 22; }),
       "ERROR: QUADRATURE NUMBER OCEAN < ATMOSPEHRE"},
      {"pass 2 before the stream counts", floor_nmbre_one, -1,
       args([](vrt::SolverCall& c) { c.nquado = 22; }), "check nmbre"},
      {"slot above nummie", land, -1, args([](vrt::SolverCall& c) { c.nummie = 4; }),
       "MAX IPT INPUT IS LARGER THAN NUMMIE"},
      {"no slot at all", land, -1, args([](vrt::SolverCall& c) { c.nummie = 0; }),
       "MAX IPT INPUT IS LARGER THAN NUMMIE"},
      {"stream counts before slots", ocean, -1, args([](vrt::SolverCall& c) {
         // Both values are out of bounds here: 22 is below the atmosphere's stream count and slot
         // 8 of the deepest water layer is above 7. The stream message has to come first.
         c.nquado = 22;
         c.nummie = 7;
       }),
       "ERROR: QUADRATURE NUMBER OCEAN < ATMOSPEHRE"},
      {"slots after pass 2", nmbre_one, -1, args([](vrt::SolverCall& c) { c.nummie = 4; }),
       "check nmbre"},
  };
  for (const Case& c : cases) {
    // Needed between the cases because the snow and Ross-Li switches latch. One left on would turn
    // the next Lambertian case into a stop about two bottoms.
    vrt::test::reset_solver_state();
    SolverCallFixture f(c.table);
    // Replaces the matching detector count that the fixture derives from the table by the wrong
    // one of the case.
    if (c.ndet >= 0) f.set_table(c.table, c.ndet);
    if (c.tweak) c.tweak(f);
    EXPECT_FATAL(vrt::scene_setup(f.args()), c.message) << c.what;
  }
}

// The counterpart of the stops: values exactly on an allowed limit must pass, so that a strict
// comparison is not exchanged for an inclusive one unnoticed.
TEST_F(SceneSetup, AcceptedEdgesOfTheTableTests) {
  struct Case {
    const char* what;
    RecordTableBuilder table;
    std::function<void(vrt::SolverCall&)> tweak;
  };
  const auto ocean = ocean_table();
  // Several cases pair with a stop above: index 2.0 passes and 2.0000000000000004 stops, and the
  // solar cosine -1 passes while the next double beyond it stops. A Lambertian fraction of 0.999
  // is accepted on land but not on the sea floor, and an odd stream count in the water but not in
  // the air.
  const Case cases[] = {
      {"bottom index exactly 2",
       with(land_table(), [](RecordTableBuilder& b) { b.set(land_bottom, 4, 2.0); }), nullptr},
      {"sea floor with Lambertian fraction 1", ocean, nullptr},
      {"land bottom with Lambertian fraction 0.999",
       with(land_table(), [](RecordTableBuilder& b) { b.set(land_bottom, 3, 0.999); }), nullptr},
      {"odd ocean stream count", ocean, [](vrt::SolverCall& c) { c.nquado = 27; }},
      {"sun at the zenith", land_table(), [](vrt::SolverCall& c) { c.mu0 = -1.0; }},
      {"a single expansion slot",
       with(land_table(),
            [](RecordTableBuilder& b) {
              // Sends all the layers to slot 1, so that `nummie` = 1 just covers the highest slot
              // in the table.
              for (Row& r : b.rows)
                if (r[0] >= 1.0) r[0] = 1.0;
            }),
       [](vrt::SolverCall& c) { c.nummie = 1; }},
      {"lowest expansion order", land_table(), [](vrt::SolverCall& c) { c.maxlord = 2; }},
  };
  for (const Case& c : cases) {
    vrt::test::reset_solver_state();
    SolverCallFixture f(c.table);
    // The edit acts on a copy of the arguments, which is then what the set-up receives; `f.call`
    // keeps its defaults.
    vrt::SolverCall call = f.args();
    if (c.tweak) c.tweak(call);
    EXPECT_NO_THROW(vrt::scene_setup(call)) << c.what;
  }
}

// The limit is set by the highest slot in the table and not by the number of layers: eight layers
// fit into `nummie` = 5 when they share slots.
TEST_F(SceneSetup, SharedSlotAgainstNummie) {
  RecordTableBuilder b = ocean_table();
  b.set(6, 1, 4.0);  // the lowest air layer leaves slot 5 to the water
  // Two water layers share slot 5 and the deepest one uses slot 2, which an air layer uses as
  // well. Slots may thus be shared within the water and across the surface.
  b.set(first_water_layer, 1, 5.0).set(first_water_layer + 1, 1, 5.0).set(sea_floor - 1, 1, 2.0);
  SolverCallFixture f(b);
  f.call.nummie = 5;
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::olyr(1).ipt, 5);
  EXPECT_EQ(rt::olyr(2).ipt, 5);
  // The set-up writes the slot count of the call into the coefficient store.
  EXPECT_EQ(f.store.nummie, 5);

  // The scene arrays belong to one call, so they have to be released before the set-up runs again.
  vrt::test::release_scene_arrays();
  f.call.nummie = 4;
  EXPECT_FATAL(vrt::scene_setup(f.args()), "MAX IPT INPUT IS LARGER THAN NUMMIE");
}

// Pass 1 reads the whole table before anything is created or latched. A rejected table therefore
// leaves nothing to release, and the process can go on with the next one.
TEST_F(SceneSetup, StopsOfPassOneCreateNothingAndSetNoSwitch) {
  RecordTableBuilder b = ocean_table();
  b.rows.back() = snow_row;
  SolverCallFixture f(b);
  EXPECT_FATAL(vrt::scene_setup(f.args()),
               "ERROR: LAND SYSTEM BOTTOM BELOW AIR-SEA INTERFACE IN SOSI.DAT");
  // Had the rejected snow row latched its switch, the Lambertian table below would stop as a
  // second bottom.
  EXPECT_EQ(snowbrdf::fsnowbrdf, 0);
  EXPECT_FALSE(rt::alyr.allocated());
  EXPECT_FALSE(rt::indxdeta.allocated());
  EXPECT_FALSE(rt::muoutshfla.allocated());

  // After the stop a valid table of the same process goes through.
  f.set_table(land_table());
  // There is no release step before this call; it passes because the stop allocated nothing.
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::lamb, 1);
}

// Covers two settings of the interface row: the complex index in columns 3 and 4 and the direct
// beam switch in column 5.
TEST_F(SceneSetup, InterfaceIndexAndDirectBeamSwitch) {
  SolverCallFixture f(with(ocean_table(), [](RecordTableBuilder& b) {
    b.set(interface_row, 3, 1.34).set(interface_row, 4, 0.01);
  }));
  vrt::scene_setup(f.args());
  // The index of air relative to water is 1 / (n + ik).
  const std::complex<double> rel = 1.0 / std::complex<double>(1.34, 0.01);
  // For 1.34 + 0.01i the relative index is (1.34 - 0.01i) / 1.7957, about 0.7462 - 0.0056i. The
  // imaginary part is negative, and the real part is not simply 1 / 1.34.
  EXPECT_NEAR(rt::nrelre, rel.real(), 1e-16);
  EXPECT_NEAR(rt::nrelim, rel.imag(), 1e-18);
  // The square uses the real index alone; the imaginary part does not enter it.
  EXPECT_EQ(rt::nsqw, 1.34 * 1.34);
  EXPECT_EQ(rt::nwim, 0.01);

  // On when |column 5| lies below the single-precision 1e-6.
  struct Case {
    double column5;
    int on;
  };
  // The float nearest to 1e-6 is 9.999999974752427e-07 as a double. That value itself gives 0, so
  // the comparison is strict. The double 1e-6 is slightly larger and also gives 0.
  const Case cases[] = {{0.0, 1},  {9.9e-7, 1}, {-9.9e-7, 1}, {9.999999974752427e-07, 0},
                        {1e-6, 0}, {1.0, 0},    {-1.0, 0}};
  for (const Case& c : cases) {
    vrt::test::release_scene_arrays();
    f.set_table(
        with(ocean_table(), [&](RecordTableBuilder& t) { t.set(interface_row, 5, c.column5); }));
    vrt::scene_setup(f.args());
    EXPECT_EQ(rt::direct_beam_switch, c.on) << c.column5;
  }
}

// The mode in column 6 of the first water layer chooses which inelastic quantities are saved and
// which act as sources. The provider counts its calls, to show that sources alone ask for the
// solar irradiance.
TEST_F(SceneSetup, InelasticModesOfTheFirstWaterLayer) {
  int solar_calls = 0;
  vrt::set_solar_irradiance_provider([&](double) {
    ++solar_calls;
    return 1875.0;
  });
  struct Case {
    double mode;
    int save_raman, raman_source, save_fluorescence, fluorescence_source;
  };
  // Modes 1 to 4 switch one flag each, 5 both sources, 6 both savings and 7 all four. The mode is
  // compared exactly and not truncated like a row code: 4.5 and the double just above 5 select
  // nothing.
  const Case cases[] = {{0, 0, 0, 0, 0},
                        {1, 1, 0, 0, 0},
                        {2, 0, 1, 0, 0},
                        {3, 0, 0, 1, 0},
                        {4, 0, 0, 0, 1},
                        {5, 0, 1, 0, 1},
                        {6, 1, 0, 1, 0},
                        {7, 1, 1, 1, 1},
                        {8, 0, 0, 0, 0},
                        {-1, 0, 0, 0, 0},
                        {5.000000000000001, 0, 0, 0, 0},
                        {4.5, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    // The irradiance written by a source mode stays in `esun` after the call, so it is put back to
    // pi before each case; otherwise a later mode without a source would show 1875.
    rt::esun[0] = std::numbers::pi;
    solar_calls = 0;
    vrt::test::release_scene_arrays();
    SolverCallFixture f(
        with(ocean_table(), [&](RecordTableBuilder& b) { b.set(first_water_layer, 6, c.mode); }));
    vrt::scene_setup(f.args());
    EXPECT_EQ(rt::save_raman_flag, c.save_raman) << c.mode;
    EXPECT_EQ(rt::raman_source_flag, c.raman_source) << c.mode;
    EXPECT_EQ(rt::save_fluorescence_flag, c.save_fluorescence) << c.mode;
    EXPECT_EQ(rt::fluorescence_source_flag, c.fluorescence_source) << c.mode;
    EXPECT_EQ(rt::olyr(1).inelastic_mode, c.mode);
    // A source needs the solar irradiance even in the visible.
    const bool source = c.raman_source != 0 || c.fluorescence_source != 0;
    // The layers are at 0.55, where the wavelength alone does not call for the service. Modes 5
    // and 7 have two sources and still ask for it once.
    EXPECT_EQ(solar_calls, source ? 1 : 0) << c.mode;
    EXPECT_EQ(rt::esun[0], source ? 1875.0 : std::numbers::pi) << c.mode;
  }

  // A mode on a deeper water layer has no effect.
  vrt::test::release_scene_arrays();
  solar_calls = 0;
  // The modes are still stored with their layers, as the check of 7 below shows, but the flags
  // follow the first water layer.
  SolverCallFixture f(with(ocean_table(), [](RecordTableBuilder& b) {
    b.set(first_water_layer + 1, 6, 7.0).set(first_water_layer + 2, 6, 5.0);
  }));
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::save_raman_flag + rt::raman_source_flag + rt::save_fluorescence_flag +
                rt::fluorescence_source_flag,
            0);
  EXPECT_EQ(rt::olyr(2).inelastic_mode, 7.0);
  EXPECT_EQ(solar_calls, 0);
}

// Tests the limits in wavelength: up to and including 3 the irradiance stays as it was, above 3
// the provider is asked, and from 15 on the solar term is zero whatever the provider returns.
TEST_F(SceneSetup, SolarTermAtThermalWavelengths) {
  std::vector<double> asked;
  const auto provider = [&](double lambda) {
    asked.push_back(lambda);
    return 12.5 / lambda;
  };
  struct Case {
    double lambda;
    bool called;
    double esun1;  // expected first element
  };
  // The next double above 3, to show that the comparison is strict at exactly 3.
  const double above3 = std::nextafter(3.0, 4.0);
  // At 15 the provider is still called and would return about 0.83, but the expected term is 0. At
  // 14.999 its value is taken unchanged.
  const Case cases[] = {{3.0, false, std::numbers::pi},
                        {above3, true, 12.5 / above3},
                        {10.0, true, 1.25},
                        {14.999, true, 12.5 / 14.999},
                        {15.0, true, 0.0},
                        {20.0, true, 0.0}};
  for (const Case& c : cases) {
    vrt::test::reset_solver_state();
    // Has to come after the reset, which also removes the provider; the end of this test depends
    // on that.
    vrt::set_solar_irradiance_provider(provider);
    asked.clear();
    // A mark in the second element, to show that the set-up changes the first one alone.
    rt::esun[1] = 0.25;
    // The scene wavelength is the first atmosphere layer's.
    SolverCallFixture f(with(land_table(), [&](RecordTableBuilder& b) { b.set(1, 4, c.lambda); }));
    vrt::scene_setup(f.args());
    // Comparing the whole list checks both that there was at most one call and that it was made
    // with the exact wavelength of the scene.
    EXPECT_EQ(asked, c.called ? std::vector<double>{c.lambda} : std::vector<double>{}) << c.lambda;
    EXPECT_EQ(rt::esun[0], c.esun1) << c.lambda;
    EXPECT_EQ(rt::esun[1], 0.25) << c.lambda;
  }

  // Without a provider the run stops where the irradiance is needed, and
  // runs where it is not.
  vrt::test::reset_solver_state();
  SolverCallFixture f(at_wavelength(land_table(), above3));
  EXPECT_FATAL(vrt::scene_setup(f.args()),
               "SOLAR IRRADIANCE SERVICE NOT AVAILABLE FOR WAVELENGTH 3.0000000000000004 UM");
  vrt::test::release_scene_arrays();
  f.set_table(at_wavelength(land_table(), 3.0));
  EXPECT_NO_THROW(vrt::scene_setup(f.args()));
}

// `esun` is written when a call needs it and is not restored afterwards, so a result can depend on
// the calls before it. A caller that mixes thermal and visible scenes has to set it back to the
// value it wants.
TEST_F(SceneSetup, SolarTermCarriesIntoLaterCalls) {
  vrt::set_solar_irradiance_provider([](double) { return 7.5; });
  SolverCallFixture f(at_wavelength(land_table(), 15.0));
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::esun[0], 0.0);
  // A visible elastic call does not restore the incident irradiance.
  vrt::test::release_scene_arrays();
  f.set_table(land_table());
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::esun[0], 0.0);

  vrt::test::release_scene_arrays();
  // At 10 the provider's 7.5 is taken, and the visible call that follows keeps it, just as the
  // zero was kept above.
  f.set_table(at_wavelength(land_table(), 10.0));
  vrt::scene_setup(f.args());
  vrt::test::release_scene_arrays();
  f.set_table(land_table());
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::esun[0], 7.5);
}

// A call with `ncol` = 2 turns off `rad_map` and `geosr`, and later calls with higher orders do
// not turn them on again. The size of the atmosphere cosine set shows when the switch takes
// effect.
TEST_F(SceneSetup, LowOrderCallSwitchesTheMappingOffForGood) {
  // A flat sea: the output cosine sets show which mapping switch they saw.
  RecordTableBuilder flat =
      with(ocean_table(), [](RecordTableBuilder& b) { b.set(interface_row, 2, 0.0); });
  SolverCallFixture f(flat);
  // The plain set has the magnitudes 0.5 and 0.9, mirrored to 4. With the images, -0.9 adds sqrt(1
  // - 1.34^2 * 0.19), about 0.81, and the up-going 0.5 adds 1, which makes 8.
  f.mu_out = {-0.9, 0.5};
  struct Step {
    int ncol;
    int xa;  // atmosphere set size: 8 with the refracted images, 4 without
    int switches_after;
  };
  // The second step still gives 8 cosines although it ends with the switches at 0: the sets are
  // formed before the low order turns the mapping off. The loss shows from the third step on, even
  // at order 20.
  const Step steps[] = {{20, 8, 1}, {2, 8, 0}, {20, 4, 0}, {3, 4, 0}};
  for (const Step& s : steps) {
    f.call.ncol = s.ncol;
    vrt::scene_setup(f.args());
    EXPECT_EQ(rt::ncol, s.ncol);
    EXPECT_EQ(rt::nmuoutshfla, s.xa) << s.ncol;
    EXPECT_EQ(rt::rad_map, s.switches_after) << s.ncol;
    EXPECT_EQ(rt::geosr, s.switches_after) << s.ncol;
    vrt::test::release_scene_arrays();
  }
}

TEST_F(SceneSetup, StreamCounts) {
  struct Case {
    int atmosphere, water;
    bool sea;
    int nquada, nqdad2, nquado, nquadso, nquaddif, nqdod2;
  };
  // Both media get two streams more than requested. `nquadso` keeps this number for the water, and
  // `nquado` raises it to an even one: 27 gives 29 and then 30. `nquaddif` is the excess over the
  // air, 30 - 26 = 4, and `nqdod2` is half of `nquado`. Without a sea the 29 is not made even.
  const Case cases[] = {{24, 27, true, 26, 13, 30, 29, 4, 15},
                        {24, 24, true, 26, 13, 26, 26, 0, 13},
                        {12, 24, true, 14, 7, 26, 26, 12, 13},
                        {2, 3, true, 4, 2, 6, 5, 2, 3},
                        // Without a sea only the plain counts are set.
                        {24, 27, false, 26, 13, 29, -5, -5, -5}};
  for (const Case& c : cases) {
    vrt::test::reset_solver_state();
    // Marks that cannot come out of the computation, so the land case can show that these three
    // counts are not written.
    rt::nquadso = rt::nquaddif = rt::nqdod2 = -5;
    SolverCallFixture f(c.sea ? ocean_table() : land_table());
    f.call.nquada = c.atmosphere;
    f.call.nquado = c.water;
    vrt::scene_setup(f.args());
    const std::string what = std::to_string(c.atmosphere) + "/" + std::to_string(c.water);
    EXPECT_EQ(rt::nquada, c.nquada) << what;
    EXPECT_EQ(rt::nqdad2, c.nqdad2) << what;
    EXPECT_EQ(rt::nquado, c.nquado) << what;
    EXPECT_EQ(rt::nquadso, c.nquadso) << what;
    EXPECT_EQ(rt::nquaddif, c.nquaddif) << what;
    EXPECT_EQ(rt::nqdod2, c.nqdod2) << what;
  }
}

// Separates what the wind alone decides (flat or rough, slope variance) from what also needs the
// whitecap argument and the wavelength (fraction and albedo).
TEST_F(SceneSetup, SeaSurfaceRoughnessAndWhitecaps) {
  struct Case {
    const char* what;
    double wind, lambda;
    int wcflg_argument;
    int flato, wcflg;
    double sigmasq, fwc, wclbdo;  // fwc and wclbdo -1: left as they were
    double tol;
  };
  // Wavelengths exactly on table nodes, where the interpolation has to return the table value
  // itself.
  const double w1 = vrt::whitecap::wavelength_table[0];
  const double w10 = vrt::whitecap::wavelength_table[9];
  // The sea turns rough at 0.5 m/s inclusive. Below that the whitecaps are off even if the
  // argument asks for them, but the slope variance is still set. The fractions lie on 2.95e-6
  // times the wind to the power 3.52, which gives 0.0097684 at 10 m/s.
  const Case cases[] = {
      {"0.49 m/s is flat", 0.49, 0.55, 1, 1, 0, 0.0055088, -1, -1, 1e-16},
      {"0.5 m/s is rough", 0.5, 0.55, 1, 0, 1, 0.00556, 2.5716e-7, whitecap_quadratic(0.55), 1e-11},
      {"10 m/s", 10.0, 0.55, 1, 0, 1, 0.0542, 0.0097684, whitecap_quadratic(0.55), 1e-7},
      {"below the table", 10.0, 0.5, 1, 0, 1, 0.0542, 0.0097684, 0.21956684112548827, 1e-7},
      {"at the first node", 10.0, w1, 1, 0, 1, 0.0542, 0.0097684, vrt::whitecap::awc[0] / 100,
       1e-7},
      {"at an inner node", 10.0, w10, 1, 0, 1, 0.0542, 0.0097684, vrt::whitecap::awc[9] / 100,
       1e-7},
      {"above the table", 10.0, 2.6, 1, 0, 1, 0.0542, 0.0097684, 0.031147589683532716, 1e-7},
      {"whitecaps switched off", 10.0, 0.55, 0, 0, 0, 0.0542, -1, -1, 1e-16},
  };
  for (const Case& c : cases) {
    vrt::test::reset_solver_state();
    // The marks show whether the set-up wrote the two values: without whitecaps both must still be
    // -1 afterwards.
    rt::fwc = rt::wclbdo = -1.0;
    // Changes all layer rows, because the scene wavelength comes from the first atmosphere layer
    // and not from the interface row.
    SolverCallFixture f(at_wavelength(
        with(ocean_table(), [&](RecordTableBuilder& b) { b.set(interface_row, 2, c.wind); }),
        c.lambda));
    f.call.wcflg = c.wcflg_argument;
    vrt::scene_setup(f.args());
    EXPECT_EQ(rt::flato, c.flato) << c.what;
    EXPECT_EQ(rt::wcflg, c.wcflg) << c.what;
    EXPECT_EQ(vrt::needs_surface_operators(), c.flato == 0) << c.what;
    EXPECT_NEAR(rt::sigmasq, c.sigmasq, 1e-16) << c.what;
    // `tol` belongs to the fraction alone, whose expected values are rounded in the table above.
    EXPECT_NEAR(rt::fwc, c.fwc, c.tol) << c.what;
    if (c.wclbdo < 0)
      EXPECT_EQ(rt::wclbdo, -1.0) << c.what;
    else
      EXPECT_NEAR(rt::wclbdo, c.wclbdo, 1e-14) << c.what;
  }
  // Below the table the first value is taken as it stands.
  EXPECT_EQ(vrt::whitecap::awc[0] / 100.0, 0.21956684112548827);
}

// The power law exceeds 1 at high winds: 2.95e-6 * 40^3.52 is about 1.2855. The fraction is then
// limited to 1, with a note on standard output, and the run goes on.
TEST_F(SceneSetup, WhitecapFractionIsLimitedToTheWholeSurface) {
  SolverCallFixture f(
      with(ocean_table(), [](RecordTableBuilder& b) { b.set(interface_row, 2, 40.0); }));
  const std::string out = vrt::test::captured_stdout([&] { vrt::scene_setup(f.args()); });
  EXPECT_EQ(rt::fwc, 1.0);
  EXPECT_NE(out.find("Whitecap fraction 1.2855"), std::string::npos) << out;
  EXPECT_NE(out.find(" at wind speed 40 m/s is limited to 1\n"), std::string::npos) << out;

  // Just below the limit nothing is changed and nothing printed.
  vrt::test::release_scene_arrays();
  // At 37 m/s the law gives about 0.977, close enough to 1 to show that the limit does not act
  // early.
  f.set_table(with(ocean_table(), [](RecordTableBuilder& b) { b.set(interface_row, 2, 37.0); }));
  const std::string quiet = vrt::test::captured_stdout([&] { vrt::scene_setup(f.args()); });
  EXPECT_EQ(quiet, "");
  EXPECT_GT(rt::fwc, 0.97);
  EXPECT_LT(rt::fwc, 1.0);
}

// Runs each of the three land BRDF bottoms and then other bottoms in the same process. Snow and
// Ross-Li latch a switch that makes later calls with another bottom stop; the pBRDF bottom does
// not.
TEST_F(SceneSetup, BrdfBottomsAndTheirLatchingSwitches) {
  SolverCallFixture f(land_with_bottom(snow_row));
  vrt::scene_setup(f.args());
  EXPECT_EQ(snowbrdf::fsnowbrdf, 1);
  EXPECT_EQ(rt::ocean_no_tran, 1);
  EXPECT_EQ(rt::lamb, 0);
  EXPECT_EQ(rt::glbdo, 0.7);
  EXPECT_EQ(rt::totaltau, rt::alyr(5).tau_bottom);
  EXPECT_EQ(rt::wcflg, 0);
  EXPECT_TRUE(vrt::needs_surface_operators());
  // A second snow table passes; any other bottom now meets the switch.
  vrt::test::release_scene_arrays();
  // The switch is already on here. A bottom is tested against the switches of the other kinds and
  // not against its own, so scenes of one kind can follow each other.
  EXPECT_NO_THROW(vrt::scene_setup(f.args()));
  vrt::test::release_scene_arrays();
  f.set_table(land_table());
  EXPECT_FATAL(vrt::scene_setup(f.args()), "ERROR: 2 TWO SYSTEM BOTTOM ASSIGNED");
  // No release is needed after the stop above: the bottom conflict is found in pass 1, before
  // arrays are created.
  f.set_table(land_with_bottom(rossli_row));
  EXPECT_FATAL(vrt::scene_setup(f.args()),
               "Error 5: both fSnowBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED");

  // The full reset clears the snow switch. Releasing the arrays alone would leave it on, and the
  // Ross-Li table would stop.
  vrt::test::reset_solver_state();
  SolverCallFixture g(land_with_bottom(rossli_row));
  vrt::scene_setup(g.args());
  EXPECT_EQ(rosslibrdf::frosslibrdf, 1);
  EXPECT_EQ(rosslibrdf::fiso, 0.3);
  EXPECT_EQ(rosslibrdf::fvol, 0.05);
  EXPECT_EQ(rosslibrdf::fgeo, 0.02);
  EXPECT_EQ(rosslibrdf::bpol, 0.1);
  EXPECT_EQ(rt::nmbre, 1.5);
  EXPECT_EQ(rt::nmbim, 0.01);
  EXPECT_EQ(rt::ocean_no_tran, 1);
  EXPECT_TRUE(vrt::needs_surface_operators());
  vrt::test::release_scene_arrays();
  EXPECT_NO_THROW(vrt::scene_setup(g.args()));
  vrt::test::release_scene_arrays();
  g.set_table(land_table());
  EXPECT_FATAL(vrt::scene_setup(g.args()), "Both fRossLiBRDF and Lamb SYSTEM BOTTOM ASSIGNED");
  g.set_table(land_with_bottom(snow_row));
  EXPECT_FATAL(vrt::scene_setup(g.args()),
               "Error 4: both fSnowBRDF and fRossLiBRDF SYSTEM BOTTOM ASSIGNED");

  // The land pBRDF bottom sets no switch beyond its call.
  vrt::test::reset_solver_state();
  SolverCallFixture h(land_with_bottom(pbrdf_row));
  vrt::scene_setup(h.args());
  EXPECT_EQ(rt::pbrdf, 1);
  EXPECT_EQ(rt::ocean_no_tran, 1);
  EXPECT_EQ(rt::pbrdfa, 0.155);
  EXPECT_EQ(rt::pbrdfk, 1.5);
  EXPECT_EQ(rt::pbrdfb, -0.5);
  EXPECT_EQ(rt::pbrdfe, 0.2);
  EXPECT_EQ(rt::nmbre, 1.5);
  EXPECT_EQ(rt::nmbim, 0.01);
  EXPECT_TRUE(vrt::needs_surface_operators());
  vrt::test::release_scene_arrays();
  // The Lambertian table passes without a reset, which shows that `pbrdf` and `ocean_no_tran` are
  // set anew in each call.
  h.set_table(land_table());
  vrt::scene_setup(h.args());
  EXPECT_EQ(rt::pbrdf, 0);
  EXPECT_EQ(rt::ocean_no_tran, 0);
  EXPECT_EQ(rt::lamb, 1);
  EXPECT_FALSE(vrt::needs_surface_operators());
}

// The caller has to release the scene arrays between two set-ups. A second call without it stops
// at the first allocation instead of overwriting the scene.
TEST_F(SceneSetup, ArraysLiveForOneCall) {
  SolverCallFixture f(ocean_table());
  vrt::scene_setup(f.args());
  // A second call before the release step of the first one.
  EXPECT_FATAL(vrt::scene_setup(f.args()),
               "Attempting to allocate already allocated variable 'alyr'");
  vrt::test::release_scene_arrays();
  vrt::scene_setup(f.args());
  // The same count as for a first call, so the level numbers start afresh and do not continue from
  // the earlier scene.
  EXPECT_EQ(rt::nttau, 50);
}

// The caller sets the correction switch and the set-up turns on the pseudo-spherical paths by
// itself. The first call, without the correction, shows that they are off otherwise.
TEST_F(SceneSetup, SphericalShellCorrectionImpliesPseudoSphericalPaths) {
  SolverCallFixture f(land_table());
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::pseudo_spherical_shell, 0);
  vrt::test::release_scene_arrays();
  // Set after the first release, which leaves the switches alone and frees the arrays for the
  // second call.
  rt::spherical_shell_singlescattering_correction = 1;
  vrt::scene_setup(f.args());
  EXPECT_EQ(rt::pseudo_spherical_shell, 1);
}
