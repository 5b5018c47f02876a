#include "state/gsf_tables.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "foundation/fatal.hpp"
#include "foundation/phase_renormalisation.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "state/rtutility.hpp"
#include "state/stream_layout.hpp"

namespace vrt {

namespace pmt = phase_matrix_truncation;

namespace {

// Orders and table coverage of the rtutility function tables of one run.
// The tables always hold order 0, also for a call that walks no Fourier
// order (a negative highest order).
int table_m() { return std::max({rtutility::maxmord, rtutility::maxsord, 0}); }
int table_l() { return std::max(rtutility::maxlord, table_m()); }

void allocate3(FArray<double, 3>& a, int l_max, int ndir, int m_max) {
  a.allocate(Dim(0, l_max), Dim(1, ndir), Dim(0, m_max));
}

std::string shape_text(const std::vector<std::pair<long, long>>& dims) {
  std::string s = "(";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(dims[i].first) + ":" + std::to_string(dims[i].second);
  }
  return s + ")";
}

// The component array must exist with exactly the shape of the run.
template <int R>
void check_shape(const SlotArray<Matrix44, R>& a, const std::vector<std::pair<long, long>>& dims,
                 const char* routine) {
  bool ok = a.allocated();
  for (int d = 1; ok && d <= R; ++d)
    // An empty range (no Fourier order) has upper bound lbound - 1.
    ok = a.lbound(d) == dims[d - 1].first &&
         a.ubound(d) == std::max(dims[d - 1].second, dims[d - 1].first - 1);
  if (!ok)
    fatal_stop(std::string(routine) + ": ARRAY '" + a.name() + "' IS NOT ALLOCATED AS " +
               shape_text(dims));
}

// A function table must cover orders 0..L, the directions 1..ndir and
// Fourier orders 0..m_top.
void check_table(const FArray<double, 3>& a, int ndir, int l_max, int m_top,
                 const char* routine) {
  const bool ok = a.allocated() && a.lbound(1) == 0 && a.ubound(1) >= l_max &&
                  a.lbound(2) == 1 && a.ubound(2) == ndir && a.lbound(3) == 0 &&
                  a.ubound(3) >= m_top;
  if (!ok)
    fatal_stop(std::string(routine) + ": FUNCTION TABLE '" + a.name() +
               "' IS MISSING OR TOO SMALL");
}

void check_table(const FArray<double, 2>& a, int l_max, int m_top, const char* routine) {
  const bool ok = a.allocated() && a.lbound(1) == 0 && a.ubound(1) >= l_max &&
                  a.lbound(2) == 0 && a.ubound(2) >= m_top;
  if (!ok)
    fatal_stop(std::string(routine) + ": FUNCTION TABLE '" + a.name() +
               "' IS MISSING OR TOO SMALL");
}

// The store must hold slots 1..P and orders 0..L of all six series.
void check_store(const pmt::CoefficientStore& cs, int nslot, int l_max, const char* routine) {
  bool ok = true;
  for (const auto* a : {&cs.betal, &cs.alphal, &cs.zetal, &cs.deltal, &cs.gammal, &cs.epsilonl})
    ok = ok && a->allocated() && a->lbound(1) <= 1 && a->ubound(1) >= nslot &&
         a->lbound(2) <= 0 && a->ubound(2) >= l_max;
  if (!ok)
    fatal_stop(std::string(routine) + ": EXPANSION COEFFICIENTS MISSING FOR SLOTS 1.." +
               std::to_string(nslot) + " OR ORDERS 0.." + std::to_string(l_max));
}

void check_tables3(const FArray<double, 3>& d, const FArray<double, 3>& p,
                   const FArray<double, 3>& n, int ndir, int l_max, int m_top,
                   const char* routine) {
  check_table(d, ndir, l_max, m_top, routine);
  check_table(p, ndir, l_max, m_top, routine);
  check_table(n, ndir, l_max, m_top, routine);
}

// The recurrence tables coef1..coef6 (0:L) and start factors (0:M) of the
// working state as one set.
GsfRecurrence state_recurrence() {
  using namespace rtutility;
  return GsfRecurrence{coef1, coef2, coef3, coef4, coef5, coef6, dmm0fctr, dmm2fctr};
}

}  // namespace

// ---------------------------------------------------------------------------
// Recurrence tables and start factors.

void dmlinit(int l, int m) { dmlinit(l, m, state_recurrence()); }
void dmm0func(int m) { dmm0func(m, rtutility::dmm0fctr); }
void dmm2func(int m) { dmm2func(m, rtutility::dmm2fctr); }

void dmlspec(double x, int l, int m, double* p0, double* pp2, double* pm2) {
  dmlspec(x, l, m, state_recurrence(), p0, pp2, pm2);
}

// ---------------------------------------------------------------------------
// Function tables.

void getdml(int xa, const double* muoutshfla, int xo, const double* muoutshflo) {
  using namespace rtutility;
  const int mt = table_m();
  const int lt = table_l();
  const bool water = has_water();
  const bool mapping = rad_map != 0;

  allocate3(dml0a, lt, nquada, mt);
  allocate3(dml2pa, lt, nquada, mt);
  allocate3(dml2na, lt, nquada, mt);
  if (water) {
    allocate3(dml0o, lt, nquado, mt);
    allocate3(dml2po, lt, nquado, mt);
    allocate3(dml2no, lt, nquado, mt);
  }
  if (mapping) {
    allocate3(dml0xa, lt, xa, mt);
    allocate3(dml2pxa, lt, xa, mt);
    allocate3(dml2nxa, lt, xa, mt);
    if (water) {
      allocate3(dml0xo, lt, xo, mt);
      allocate3(dml2pxo, lt, xo, mt);
      allocate3(dml2nxo, lt, xo, mt);
    }
  }

  dmlinit(lt, mt);
  const GsfRecurrence r = state_recurrence();
  stream_function_tables(nquada, nqdad2, xja, lt, mt, r, dml0a, dml2pa, dml2na);
  if (mapping) cosine_function_tables(xa, muoutshfla, lt, mt, r, dml0xa, dml2pxa, dml2nxa);
  if (water) {
    stream_function_tables(nquado, nqdod2, xjo, lt, mt, r, dml0o, dml2po, dml2no);
    if (mapping) cosine_function_tables(xo, muoutshflo, lt, mt, r, dml0xo, dml2pxo, dml2nxo);
  }
}

void getsdml(double mu0) {
  using namespace rtutility;
  const int mt = table_m();
  const int lt = table_l();
  sdml0.allocate(Dim(0, lt), Dim(0, mt));
  sdml2p.allocate(Dim(0, lt), Dim(0, mt));
  sdml2n.allocate(Dim(0, lt), Dim(0, mt));
  direction_function_tables(mu0, lt, mt, state_recurrence(), sdml0, sdml2p, sdml2n);
  if (flato != 0) {
    // The specular image of the sun in a flat sea travels upward.
    srdml0.allocate(Dim(0, lt), Dim(0, mt));
    srdml2p.allocate(Dim(0, lt), Dim(0, mt));
    srdml2n.allocate(Dim(0, lt), Dim(0, mt));
    direction_function_tables(-mu0, lt, mt, state_recurrence(), srdml0, srdml2p, srdml2n);
  }
}

void getsdmlo() {
  using namespace rtutility;
  const int mt = table_m();
  const int lt = table_l();
  allocate3(dml0so, lt, nquadso, mt);
  allocate3(dml2pso, lt, nquadso, mt);
  allocate3(dml2nso, lt, nquadso, mt);
  cosine_function_tables(nquadso, xjso.data(), lt, mt, state_recurrence(), dml0so, dml2pso,
                         dml2nso);
}

// ---------------------------------------------------------------------------
// The water's phase functions on the ocean streams, made to conserve the
// light they scatter (foundation/phase_renormalisation.hpp).

namespace {

// A forward delta of light v: the identity matrix times v.
inline void add_forward(Matrix44& z, double v) {
  for (int r = 1; r <= 4; ++r) z(r, r) += v;
}

// The cosine of the edge of the cone of the refracted sky in the water.
double cone_edge() { return cone_edge_cosine(rtutility::nwre); }

// Every water slot of pmo: the correction of its azimuth-averaged P11
// between the ocean streams, added at every Fourier order as a forward
// delta; the slots it corrects are marked in pmo_conserving.
void conserve_stream_components(const pmt::CoefficientStore& store) {
  using namespace rtutility;
  const int no = nquado;
  pmo_conserving.release_if_allocated();
  pmo_conserving.allocate(Dim(store.nummie));
  pmo_conserving.fill(0);
  if (maxmord < 0) return;
  const std::size_t n = static_cast<std::size_t>(no);
  std::vector<double> p(n * n);
  for (const int k : pmo.slots()) {
    for (int i = 1; i <= no; ++i)
      for (int j = 1; j <= no; ++j)
        p[static_cast<std::size_t>(i - 1) * n + static_cast<std::size_t>(j - 1)] =
            pmo(i, j, k, 0)(1, 1);
    const StreamCorrection c =
        stream_correction(no, &xjo(1), &wto(1), p.data(), store.betal(k, 0), cone_edge());
    if (c.empty()) continue;
    pmo_conserving(k) = 1;
    // The forward deltas taken from the couplings of the forward lobes
    // that a stream's own delta would take below zero; then stream j's own
    // diagonal, or (weight 0) its row at the bracketing streams.
    for (int m = 0; m <= maxmord; ++m) {
      for (const LoweredCoupling& l : c.lowered) {
        add_forward(pmo(l.out + 1, l.in + 1, k, m), -l.value);
        if (l.out != l.in) add_forward(pmo(l.in + 1, l.out + 1, k, m), -l.value);
      }
      for (int j = 1; j <= no; ++j)
        for (const ForwardTerm& t : c.terms[static_cast<std::size_t>(j - 1)])
          add_forward(pmo(j, t.stream + 1, k, m), t.value);
    }
  }
}

// One more direction of cosine mu coupled with the ocean streams of slot k
// through at(i, m) (stream i, Fourier order m): its forward delta at every
// order, where the slot's streams carry theirs.
template <class At>
void conserve_direction(const pmt::CoefficientStore& store, int k, double mu, At at) {
  using namespace rtutility;
  if (!pmo_conserving.allocated() || pmo_conserving(k) == 0) return;
  const int no = nquado;
  std::vector<double> p(static_cast<std::size_t>(no));
  for (int i = 1; i <= no; ++i) p[static_cast<std::size_t>(i - 1)] = at(i, 0)(1, 1);
  const DirectionCorrection c =
      direction_correction(no, &xjo(1), &wto(1), p.data(), mu, store.betal(k, 0), cone_edge());
  for (int m = 0; m <= maxmord; ++m) {
    for (const auto& [i, v] : c.lowered) add_forward(at(i + 1, m), -v);
    for (const ForwardTerm& t : c.terms) add_forward(at(t.stream + 1, m), t.value);
  }
}

// pmox: the light the ocean streams scatter into every output cosine
// mu_o[0..xo-1].
void conserve_user_components(const pmt::CoefficientStore& store, int xo, const double* mu_o) {
  using namespace rtutility;
  if (maxmord < 0) return;
  if (mu_o == nullptr && xo > 0) fatal_stop("GETPM: THE OCEAN OUTPUT COSINES ARE MISSING");
  for (const int k : pmox.slots())
    for (int u = 1; u <= xo; ++u)
      conserve_direction(store, k, mu_o[u - 1],
                         [u, k](int j, int m) -> Matrix44& { return pmox(u, j, k, m); });
}

// spmo: the light of every in-water sun direction scattered into the
// ocean streams.
void conserve_sun_components(const pmt::CoefficientStore& store) {
  using namespace rtutility;
  if (maxmord < 0) return;
  for (const int k : spmo.slots())
    for (int s = 1; s <= nquadso; ++s)
      conserve_direction(store, k, xjso(s),
                         [s, k](int i, int m) -> Matrix44& { return spmo(s, i, k, m); });
}

}  // namespace

// ---------------------------------------------------------------------------
// Phase-matrix Fourier components.

namespace {

std::vector<int> layer_slots(const FArray<Pixel, 1>& layers, int count) {
  std::vector<int> slots;
  if (!layers.allocated()) return slots;
  for (int k = 1; k <= count; ++k) slots.push_back(layers(k).ipt);
  std::sort(slots.begin(), slots.end());
  slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
  return slots;
}

}  // namespace

std::vector<int> atmosphere_layer_slots() {
  return layer_slots(rtutility::alyr, rtutility::nalyr);
}

std::vector<int> water_layer_slots() { return layer_slots(rtutility::olyr, rtutility::nolyr); }

namespace {

// The component arrays of the streams (pma, spma, srpma, pmo) and, when
// mapping, of the output cosines (pmax, pmox), as asked. With written_whole
// they are created uncleared: the caller has them filled by getpm and getspm
// (every element of every stored slot and Fourier order, the orders above L
// set to zero) before anything reads them.
void allocate_components(const pmt::CoefficientStore& store, bool streams, bool user, int xa,
                         int xo, const std::vector<int>& air_slots,
                         const std::vector<int>& water_slots, bool written_whole = false) {
  using namespace rtutility;
  const int np = store.nummie;
  const Dim slots(1, np);
  const Dim orders(0, maxmord);
  const bool mapping = user && rad_map != 0;
  auto create = [written_whole](auto& a, const std::vector<int>& stored, auto... dims) {
    if (written_whole)
      a.allocate_slots_written_whole(stored, dims...);
    else
      a.allocate_slots(stored, dims...);
  };
  if (streams) create(pma, air_slots, Dim(1, nquada), Dim(1, nquada), slots, orders);
  if (mapping) create(pmax, air_slots, Dim(1, xa), Dim(1, nquada), slots, orders);
  if (has_water()) {
    if (streams) create(pmo, water_slots, Dim(1, nquado), Dim(1, nquado), slots, orders);
    if (mapping) create(pmox, water_slots, Dim(1, xo), Dim(1, nquado), slots, orders);
  }
  if (streams) create(spma, air_slots, Dim(1, nquada), slots, orders);
  if (streams && flato != 0) create(srpma, air_slots, Dim(1, nquada), slots, orders);
}

// The components between the streams (pma, pmo) and, when mapping, from
// the streams to the output cosines (pmax, pmox, the ocean's at the cosines
// mu_o), as asked.
void components(const pmt::CoefficientStore& store, bool streams, bool user, int xa, int xo,
                const double* mu_o) {
  using namespace rtutility;
  static const char* routine = "GETPM";
  const int np = store.nummie;
  const int l_max = maxlord;
  const int m_max = maxmord;
  const int m_top = std::min(l_max, m_max);
  const bool water = has_water();
  const bool mapping = user && rad_map != 0;
  const long mm = m_max;

  check_store(store, np, l_max, routine);
  check_tables3(dml0a, dml2pa, dml2na, nquada, l_max, m_top, routine);
  if (streams) check_shape(pma, {{1, nquada}, {1, nquada}, {1, np}, {0, mm}}, routine);
  if (mapping) {
    check_tables3(dml0xa, dml2pxa, dml2nxa, xa, l_max, m_top, routine);
    check_shape(pmax, {{1, xa}, {1, nquada}, {1, np}, {0, mm}}, routine);
  }
  if (water) {
    check_tables3(dml0o, dml2po, dml2no, nquado, l_max, m_top, routine);
    if (streams) check_shape(pmo, {{1, nquado}, {1, nquado}, {1, np}, {0, mm}}, routine);
    if (mapping) {
      check_tables3(dml0xo, dml2pxo, dml2nxo, xo, l_max, m_top, routine);
      check_shape(pmox, {{1, xo}, {1, nquado}, {1, np}, {0, mm}}, routine);
    }
  }

  // The output cosines are a mirrored set like the streams (-u(k)..-u(1),
  // u(1)..u(k)); where the function tables of both sets are exact mirror
  // images, the components of the up-going half of either set are the
  // images of those of the down-going half, term by term, and are taken
  // from them.
  const DirectionTables sa = direction_tables(dml0a, dml2pa, dml2na, nquada, m_top);
  const bool sa_mirrored = mirrored(sa, l_max, m_top);
  if (streams) phase_components(store, sa, sa, l_max, m_max, sa_mirrored, pma);
  if (mapping) {
    const DirectionTables xta = direction_tables(dml0xa, dml2pxa, dml2nxa, xa, m_top);
    phase_components(store, xta, sa, l_max, m_max, sa_mirrored && mirrored(xta, l_max, m_top),
                     pmax);
  }
  if (water) {
    const DirectionTables so = direction_tables(dml0o, dml2po, dml2no, nquado, m_top);
    const bool so_mirrored = mirrored(so, l_max, m_top);
    if (streams) {
      phase_components(store, so, so, l_max, m_max, so_mirrored, pmo);
      conserve_stream_components(store);
    }
    if (mapping) {
      const DirectionTables xto = direction_tables(dml0xo, dml2pxo, dml2nxo, xo, m_top);
      phase_components(store, xto, so, l_max, m_max, so_mirrored && mirrored(xto, l_max, m_top),
                       pmox);
      conserve_user_components(store, xo, mu_o);
    }
  }
}

}  // namespace

void allocate_phase_components(const pmt::CoefficientStore& store, int xa, int xo) {
  allocate_phase_components(store, xa, xo, atmosphere_layer_slots(), water_layer_slots());
}

void allocate_phase_components(const pmt::CoefficientStore& store, int xa, int xo,
                               const std::vector<int>& air_slots,
                               const std::vector<int>& water_slots) {
  allocate_components(store, true, true, xa, xo, air_slots, water_slots);
}

void allocate_stream_phase_components(const pmt::CoefficientStore& store) {
  allocate_components(store, true, false, 0, 0, atmosphere_layer_slots(), water_layer_slots(),
                      true);
}

void getpm(const pmt::CoefficientStore& store, int xa, const double* /*muoutshfla*/, int xo,
           const double* muoutshflo) {
  components(store, true, true, xa, xo, muoutshflo);
}

void getpm_streams(const pmt::CoefficientStore& store) {
  components(store, true, false, 0, 0, nullptr);
}

void user_phase_components(const pmt::CoefficientStore& store, int xa, int xo) {
  if (rtutility::rad_map == 0) return;
  allocate_components(store, false, true, xa, xo, atmosphere_layer_slots(), water_layer_slots(),
                      true);
  const FArray<double, 1>& mu_o = rtutility::muoutshflo;
  components(store, false, true, xa, xo,
             mu_o.allocated() && mu_o.extent(1) >= xo ? mu_o.data() : nullptr);
}

void getspm(const pmt::CoefficientStore& store) {
  using namespace rtutility;
  static const char* routine = "GETSPM";
  const int np = store.nummie;
  const int l_max = maxlord;
  const int m_max = maxmord;
  const int m_top = std::min(l_max, m_max);
  const bool reflected = flato != 0;
  const bool in_water = has_water() && nquadso >= 1;
  const long mm = m_max;

  check_store(store, np, l_max, routine);
  check_tables3(dml0a, dml2pa, dml2na, nquada, l_max, m_top, routine);
  for (const auto* t : {&sdml0, &sdml2p, &sdml2n}) check_table(*t, l_max, m_top, routine);
  check_shape(spma, {{1, nquada}, {1, np}, {0, mm}}, routine);
  if (reflected) {
    for (const auto* t : {&srdml0, &srdml2p, &srdml2n}) check_table(*t, l_max, m_top, routine);
    check_shape(srpma, {{1, nquada}, {1, np}, {0, mm}}, routine);
  }
  if (in_water) {
    check_tables3(dml0o, dml2po, dml2no, nquado, l_max, m_top, routine);
    check_tables3(dml0so, dml2pso, dml2nso, nquadso, l_max, m_top, routine);
    check_shape(spmo, {{1, nquadso}, {1, nquado}, {1, np}, {0, mm}}, routine);
  }

  const DirectionTables sa = direction_tables(dml0a, dml2pa, dml2na, nquada, m_top);
  const DirectionTables sun = direction_tables(sdml0, sdml2p, sdml2n, m_top);
  phase_components(store, sa, sun, l_max, m_max, spma);
  if (reflected) {
    const DirectionTables image = direction_tables(srdml0, srdml2p, srdml2n, m_top);
    phase_components(store, sa, image, l_max, m_max, srpma);
  }
  if (in_water) {
    // spmo has the incident (in-water sun) direction first.
    const DirectionTables so = direction_tables(dml0o, dml2po, dml2no, nquado, m_top);
    const DirectionTables sun_o = direction_tables(dml0so, dml2pso, dml2nso, nquadso, m_top);
    phase_components_incident_first(store, so, sun_o, l_max, m_max, spmo);
    conserve_sun_components(store);
  }
}

}  // namespace vrt
