/*
 * Builds the inputs of a solver call in memory, from a list of seven-column rows that chained
 * calls grow from the top down. Column 1 tells what a row is: a layer's slot number, or a negative
 * code for a detector or a surface. The list is copied into a one-based table, which the fixture
 * joins with Rayleigh coefficients, user directions and result arrays. Pointers are filled in
 * last, by args(), so it has to run after a change to the fixture. The closing functions clear
 * solver state that lives outside the fixtures.
 */
#include "record_tables.hpp"

#include <cmath>
#include <stdexcept>

#include "single_scattering/forward_cone.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "surface/snow_brdf.hpp"
#include "solver/source_integration.hpp"
#include "solver/solar_service.hpp"

namespace vrt::test {

RecordTableBuilder& RecordTableBuilder::detector() { return row({-1000.0, 0, 0, 0, 0, 0, 0}); }

RecordTableBuilder& RecordTableBuilder::layer(double slot, double tau, double ssa,
                                              double wavelength_um, double temperature, double mode,
                                              double top_km) {
  return row({slot, tau, ssa, wavelength_um, temperature, mode, top_km});
}

RecordTableBuilder& RecordTableBuilder::interface(double wind, double nre, double nim,
                                                  double direct) {
  return row({-100.0, wind, nre, nim, direct, 0, 0});
}

RecordTableBuilder& RecordTableBuilder::lambertian(double albedo, double flam, double nre,
                                                   double nim, double temperature) {
  return row({-200.0, albedo, flam, nre, nim, temperature, 0});
}

RecordTableBuilder& RecordTableBuilder::pbrdf(double a, double k, double b, double e, double nre,
                                              double nim) {
  return row({-201.0, a, k, b, e, nre, nim});
}

RecordTableBuilder& RecordTableBuilder::snow(double albedo) {
  return row({-202.0, albedo, 0, 0, 0, 0, 0});
}

RecordTableBuilder& RecordTableBuilder::rossli(double fiso, double fvol, double fgeo, double bpol,
                                               double nre, double nim) {
  return row({-203.0, fiso, fvol, fgeo, bpol, nre, nim});
}

RecordTableBuilder& RecordTableBuilder::row(const Row& r) {
  rows.push_back(r);
  return *this;
}

// Compares column 1 for exact equality and counts matches from the top, so find(-1000, 2) on the
// land table passes row 0 and returns 5. An n below 1 matches nothing and ends in the throw.
std::size_t RecordTableBuilder::find(double code, int n) const {
  int seen = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (rows[i][0] == code && ++seen == n) return i;
  throw std::out_of_range("no such row in the record table fixture");
}

RecordTableBuilder& RecordTableBuilder::cut_from(std::size_t first) {
  // first must not exceed the row count, because resize would then append rows of zeros instead of
  // cutting.
  rows.resize(first);
  return *this;
}

RecordTableBuilder& RecordTableBuilder::insert(std::size_t index, const Row& r) {
  if (index > rows.size()) throw std::out_of_range("row index beyond the record table fixture");
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(index), r);
  return *this;
}

RecordTableBuilder& RecordTableBuilder::set(std::size_t index, int column, double value) {
  // Column 0 turns into a huge unsigned index after the subtraction, so at() throws for it just as
  // for column 8.
  rows.at(index).at(static_cast<std::size_t>(column - 1)) = value;
  return *this;
}

// Truncation makes a code such as -1000.5 count as a detector too, whereas find() needs the exact
// value.
int RecordTableBuilder::detector_count() const {
  int n = 0;
  for (const Row& r : rows)
    if (std::trunc(r[0]) == -1000.0) ++n;
  return n;
}

RecordTable RecordTableBuilder::build() const { return build(detector_count()); }

// ndet is passed on without a check against the rows, so a table can carry a count that differs
// from its detector rows.
RecordTable RecordTableBuilder::build(int ndet) const {
  const int nrec = static_cast<int>(rows.size());
  RecordTable t(nrec, ndet);
  for (int i = 1; i <= nrec; ++i)
    for (int c = 1; c <= 7; ++c) t(i, c) = rows[static_cast<std::size_t>(i - 1)][c - 1];
  return t;
}

namespace {
RecordTableBuilder atmosphere() {
  RecordTableBuilder b;
  b.detector()
      .layer(1, 0.01, 1.0, 0.55, 20.0, 0.0, 100.0)
      .layer(2, 0.02, 0.999, 0.55, 20.0, 0.0, 20.0)
      .layer(3, 0.05, 0.995, 0.55, 20.0, 0.0, 10.0)
      .layer(4, 0.1, 0.99, 0.55, 20.0, 0.0, 4.0)
      .detector()
      .layer(5, 0.15, 0.99, 0.55, 20.0, 0.0, 1.0)
      .detector();
  return b;
}
}  // namespace

RecordTableBuilder land_table() {
  RecordTableBuilder b = atmosphere();
  b.lambertian(0.1, 1.0, 1.5, 0.0, 20.0);
  return b;
}

RecordTableBuilder ocean_table() {
  RecordTableBuilder b = atmosphere();
  // The interface takes row 8, where the land table has its Lambertian bottom. The water slots run
  // on to 8, so a store for this table needs at least eight slots.
  b.interface(5.0, 1.34, 0.0, 0.0)
      .detector()
      .layer(6, 0.5, 0.8, 0.55, 20.0, 0.0, 0.0)
      .layer(7, 1.0, 0.8, 0.55, 20.0, 0.0, 0.0)
      .layer(8, 2.0, 0.8, 0.55, 20.0, 0.0, 0.0)
      .lambertian(0.1, 1.0, 1.5, 0.0, 20.0);
  return b;
}

// Fills the table first, because its angle counts are passed to the store's allocation, then
// writes the coefficients and finally hands the table to the store. Both describe the same
// scattering: 1 + 0.5 P2(c) equals 0.75 (1 + c^2), which gives 1.5 at c = 1 and 0.75 at c = 0.
void create_rayleigh_store(int nslot, int maxlord, PhaseMatrixTable& phase,
                           phase_matrix_truncation::CoefficientStore& store) {
  constexpr int nang = 181;
  phase.resize(nslot);
  for (int s = 1; s <= nslot; ++s) {
    phase.nscatang(s) = nang;
    for (int k = 1; k <= nang; ++k) {
      const double theta = k - 1.0;
      const double c = std::cos(theta * 3.141592653589793 / 180.0);
      phase.phmx(s, k, 1) = theta;
      phase.phmx(s, k, 2) = 0.75 * (1.0 + c * c);
      phase.phmx(s, k, 3) = 0.75 * (1.0 + c * c);
      phase.phmx(s, k, 4) = 1.5 * c;
      phase.phmx(s, k, 5) = 1.5 * c;
      phase.phmx(s, k, 6) = -0.75 * (1.0 - c * c);
      phase.phmx(s, k, 7) = 0.0;
    }
  }
  store.phmx_coeff_allo(maxlord, nslot, phase.nscatang.data());
  for (int s = 1; s <= nslot; ++s) {
    store.ftrunc(s) = 0.0;
    store.betal(s, 0) = 1.0;
    // Orders above maxlord are skipped, as the store is created for orders 0 to maxlord.
    if (maxlord >= 2) {
      store.betal(s, 2) = 0.5;
      store.alphal(s, 2) = 3.0;
      store.gammal(s, 2) = -std::sqrt(6.0) / 2.0;
    }
    if (maxlord >= 1) store.deltal(s, 1) = 1.5;
    store.fullbetal(s, 0) = 1.0;  // the moments: coefficients over 2 l + 1
    store.fullbetal(s, 2) = 0.5 / 5.0;
    store.numordfullbetal(s) = 2;
  }
  store.phmx_assign(phase);
}

SolverCallFixture::SolverCallFixture(const RecordTableBuilder& b, int nslot, int maxlord_store) {
  set_table(b);
  create_rayleigh_store(nslot, maxlord_store, phase, store);
  call.ncol = 20;
  call.nquada = 24;
  call.nquado = 24;
  call.deltataua = 0.05;
  call.deltatauo = 0.1;
  call.nummie = nslot;
  // The call asks for no more orders than the store was created with: 10 stays 10, while 40 is
  // held to 24.
  call.maxlord = 24 <= maxlord_store ? 24 : maxlord_store;
  call.maxmord = call.maxlord;
  call.mu0 = -0.6;
  call.wlr_flag = 0;
  call.wcflg = 1;
  call.deltam = 2;
}

void SolverCallFixture::set_table(const RecordTableBuilder& b) { table = b.build(); }

void SolverCallFixture::set_table(const RecordTableBuilder& b, int ndet) { table = b.build(ndet); }

// Takes sizes and addresses afresh, since replacing the table or growing a direction vector can
// move the storage. Results are zeroed on each call, so those to be kept must be copied out first.
const SolverCall& SolverCallFixture::args() {
  call.nrec = table.nrec();
  call.ndet = table.ndet();
  call.sosi = table.data();
  call.nscatang = phase.nscatang.data();
  call.phmx = phase.phmx.data();
  call.coefficients = &store;
  call.n_mu_out = static_cast<int>(mu_out.size());
  call.n_phi_out = static_cast<int>(phi_out.size());
  call.mu_out = mu_out.data();
  call.phi_out = phi_out.data();
  // A negative ndet would become a huge unsigned size, so it counts as zero detectors. The land
  // table with the default directions needs 3 * 2 = 6 and 3 * 4 * 3 * 4 = 144 values.
  const std::size_t nd = call.ndet > 0 ? static_cast<std::size_t>(call.ndet) : 0;
  dirad.assign(nd * 2, 0.0);
  dstokes.assign(nd * mu_out.size() * phi_out.size() * 4, 0.0);
  call.dirad = dirad.data();
  call.dstokes = dstokes.data();
  return call;
}

void release_scene_arrays() {
  namespace rt = rtutility;
  rt::alyr.release_if_allocated();
  rt::olyr.release_if_allocated();
  for (auto* a : {&rt::height_atmosphere, &rt::secant_thetal_prsv, &rt::taudeta, &rt::engglarea,
                  &rt::taudeto, &rt::engglareo, &rt::muoutshfla, &rt::muoutshflo})
    a->release_if_allocated();
  for (auto* a : {&rt::indxdeta, &rt::indxdeto, &rt::indxdeta_sngscat, &rt::indxdeto_sngscat})
    a->release_if_allocated();
}

void reset_solver_state() {
  rtutility::reset();
  snowbrdf::reset();
  rosslibrdf::reset();
  fwdcn_reset();
  save_ocean_mod::reset();
  sourcefunc_integration_reset();
  clear_solar_irradiance_provider();
}

}  // namespace vrt::test
