// The vector kernel of the source function against the plain sum it stands
// for: the same bits for every stream count and number of levels at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "solver/scattering_source_kernel.hpp"

using namespace vrt;

namespace {

// Values over many binades and both signs, with signed zeros and subnormals
// among them, so that a lane that rounds, cancels or signs a zero otherwise
// than the scalar sum shows.
double awkward_value(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> kind(0, 19);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_int_distribution<int> binade(-40, 40);
  switch (kind(rng)) {
    case 0: return 0.0;
    case 1: return -0.0;
    case 2: return unit(rng) * 1e-310;  // subnormal
    case 3: return 1.0;
    default: return std::ldexp(unit(rng), binade(rng));
  }
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// sum_j ((h w_j) P(i, j)) field(j), from zero, j in increasing order, with
// the scalar product of the records.
Array4 plain_sum(int ns, const std::vector<Matrix44>& p, double h, const std::vector<double>& w,
                 const std::vector<Array4>& field, int i) {
  Array4 s;
  for (int j = 0; j < ns; ++j) {
    Matrix44 cp;
    const double c = h * w[j];
    for (int e = 0; e < 16; ++e) cp.a[e] = c * p[static_cast<std::size_t>(j) * ns + i].a[e];
    s += cp * field[j];
  }
  return s;
}

// Blocks of awkward values, P(i, j) at i + stride j (stride >= ns; the
// blocks between the columns are filled too and must not be read into the
// sums); with v_apart, rows 1-3 of column 4 and row 4 of columns 1-3 are
// zeros of either sign.
std::vector<Matrix44> awkward_blocks(int ns, int stride, bool v_apart, std::mt19937_64& rng) {
  std::vector<Matrix44> p(static_cast<std::size_t>(stride) * ns);
  for (Matrix44& m : p) {
    for (double& v : m.a) v = awkward_value(rng);
    if (v_apart)
      for (int e : {3, 7, 11, 12, 13, 14}) m.a[e] = (rng() & 1) ? 0.0 : -0.0;
  }
  return p;
}

std::vector<Matrix44> awkward_blocks(int ns, bool v_apart, std::mt19937_64& rng) {
  return awkward_blocks(ns, ns, v_apart, rng);
}

using Kernel = void (*)(int, const Matrix44*, std::ptrdiff_t, double, const double*, int,
                        const Array4* const*, Array4* const*, bool);

// A form of the kernel and the most levels it takes at once.
struct Form {
  const char* name;
  Kernel kernel;
  int levels;
};

// Runs every form on awkward blocks, weights and radiances for every stream
// count of the table (odd and even, so that streams taken in pairs meet a
// last one alone; and more than the 64 incident streams whose factors the
// eight-lane form keeps at hand), every number of levels at once the form
// takes and a column distance equal to and larger than the stream count,
// and compares every component with the plain sum bit for bit.
void expect_plain_sum_bits(const std::vector<Form>& forms) {
  constexpr int most = scattering_source_detail::eight_lane_levels;
  int max_levels = 0;
  for (const Form& f : forms) {
    ASSERT_LE(f.levels, most) << f.name;
    max_levels = std::max(max_levels, f.levels);
  }
  std::mt19937_64 rng(20261216);
  for (bool v_apart : {false, true})
    for (int ns : {1, 2, 3, 5, 8, 16, 17, 33, 67})
      for (int extra : {0, 3})
        for (int nb = 1; nb <= max_levels; ++nb) {
          const int stride = ns + extra;
          const std::vector<Matrix44> p = awkward_blocks(ns, stride, v_apart, rng);
          ASSERT_EQ(v_apart_blocks(ns, p.data(), stride), v_apart);
          std::vector<double> w(ns);
          for (double& x : w) x = awkward_value(rng);
          const double h = 0.5 * awkward_value(rng);
          std::vector<std::vector<Array4>> field(nb, std::vector<Array4>(ns));
          const Array4* fp[most];
          for (int b = 0; b < nb; ++b) {
            for (Array4& l : field[b])
              for (double& v : l.s) v = awkward_value(rng);
            fp[b] = field[b].data();
          }
          // The plain sums, over the blocks packed without the gaps between
          // the columns.
          std::vector<Matrix44> packed(static_cast<std::size_t>(ns) * ns);
          for (int j = 0; j < ns; ++j)
            for (int k = 0; k < ns; ++k)
              packed[static_cast<std::size_t>(j) * ns + k] =
                  p[static_cast<std::size_t>(j) * stride + k];
          std::vector<std::vector<Array4>> want(nb, std::vector<Array4>(ns));
          for (int b = 0; b < nb; ++b)
            for (int i = 0; i < ns; ++i) want[b][i] = plain_sum(ns, packed, h, w, field[b], i);
          for (const Form& f : forms) {
            if (nb > f.levels) continue;
            std::vector<std::vector<Array4>> out(nb, std::vector<Array4>(ns));
            Array4* op[most];
            for (int b = 0; b < nb; ++b) {
              for (Array4& o : out[b]) o.s[0] = o.s[1] = o.s[2] = o.s[3] = 7.0;  // overwritten
              op[b] = out[b].data();
            }
            f.kernel(ns, p.data(), stride, h, w.data(), nb, fp, op, v_apart);
            for (int b = 0; b < nb; ++b)
              for (int i = 0; i < ns; ++i)
                for (int c = 0; c < 4; ++c)
                  EXPECT_TRUE(same_bits(out[b][i].s[c], want[b][i].s[c]))
                      << f.name << (v_apart ? ", V apart" : "") << ", ns " << ns << " stride "
                      << stride << " level " << b << " of " << nb << " stream " << i
                      << " component " << c << ": " << out[b][i].s[c] << " vs "
                      << want[b][i].s[c];
          }
        }
}

// Every form of the kernel against the plain sum: the one the build runs,
// and both lane widths called directly, in every build (a portable build
// runs the eight-lane form on vectors the compiler splits, the same
// operations per lane), so that the form a processor with eight-double
// vectors takes and the one every other processor takes are both checked
// on any machine.
TEST(ScatteringSourceKernel, EveryLaneWidthGivesThePlainSumBits) {
  using namespace scattering_source_detail;
  expect_plain_sum_bits({
      {"the build's form", scattering_source, scattering_source_levels},
      {"the four-lane form",
       [](int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w, int nb,
          const Array4* const* field, Array4* const* out, bool v_apart) {
         if (v_apart)
           levels4<true>(ns, p, stride, h, w, nb, field, out);
         else
           levels4<false>(ns, p, stride, h, w, nb, field, out);
       },
       four_lane_levels},
      {"the eight-lane form",
       [](int ns, const Matrix44* p, std::ptrdiff_t stride, double h, const double* w, int nb,
          const Array4* const* field, Array4* const* out, bool v_apart) {
         if (v_apart)
           levels8<true>(ns, p, stride, h, w, nb, field, out);
         else
           levels8<false>(ns, p, stride, h, w, nb, field, out);
       },
       eight_lane_levels},
  });
}

// A single coupling of V with I, Q or U anywhere, through any of the six
// elements, is no V-apart set of blocks, be it subnormal or NaN; zeros of
// either sign are.
TEST(ScatteringSourceKernel, VApartNeedsEveryCouplingElementZero) {
  std::mt19937_64 rng(7);
  const int ns = 4;
  for (int e : {3, 7, 11, 12, 13, 14}) {
    std::vector<Matrix44> p = awkward_blocks(ns, true, rng);
    EXPECT_TRUE(v_apart_blocks(ns, p.data(), ns));
    for (double coupling : {1e-300, -4.9e-324, std::numeric_limits<double>::quiet_NaN()}) {
      std::vector<Matrix44> q = p;
      q[static_cast<std::size_t>(ns) * ns - 1].a[e] = coupling;
      EXPECT_FALSE(v_apart_blocks(ns, q.data(), ns)) << "element " << e << " " << coupling;
    }
  }
}

// Products that are all negative zeros sum to +0 in the scalar form (it
// starts from +0); a column that meets a zero Stokes component adds nothing
// and an identity block passes the incident vector through: the source of
// identity blocks is the plain sum of the incident vectors.
TEST(ScatteringSourceKernel, SignedZerosAndIdentityBlocks) {
  const int ns = 3;
  std::vector<Matrix44> p(ns * ns);
  for (Matrix44& m : p)
    for (double& v : m.a) v = -0.0;
  const std::vector<double> w(ns, 1.0);
  std::vector<Array4> field(ns, Array4{{0.0, 0.0, 0.0, 0.0}});
  std::vector<Array4> out(ns);
  const Array4* fp[1] = {field.data()};
  Array4* op[1] = {out.data()};
  scattering_source(ns, p.data(), ns, 1.0, w.data(), 1, fp, op, false);
  for (const Array4& o : out)
    for (double v : o.s) EXPECT_TRUE(same_bits(v, 0.0)) << v;

  for (Matrix44& m : p) m = Matrix44::identity();
  field = {Array4{{1.0, -2.0, 0.5, 0.25}}, Array4{{3.0, 4.0, -0.5, 0.0}},
           Array4{{-1.0, 1.0, 2.0, -0.25}}};
  fp[0] = field.data();
  scattering_source(ns, p.data(), ns, 1.0, w.data(), 1, fp, op, false);
  for (const Array4& o : out) {
    EXPECT_EQ(o.I(), 3.0);
    EXPECT_EQ(o.Q(), 3.0);
    EXPECT_EQ(o.U(), 2.0);
    EXPECT_EQ(o.V(), 0.0);
  }
}

}  // namespace
