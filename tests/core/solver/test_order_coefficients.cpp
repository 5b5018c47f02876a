// The two coefficient sets of one medium's m > 0 steps, followed over
// orders of scattering and solver runs: whichever way the set an order
// reads was formed (in place by its m = 0 integration, or ahead of the
// order into the other set), its Fourier orders m > 0 read the coefficients
// of that order's own m = 0 source, as forming them in place gives.
#include <gtest/gtest.h>

#include "solver/order_coefficients.hpp"

namespace {

using vrt::OrderCoefficientSet;
using vrt::OrderCoefficientSets;

// A medium's sets with a stand-in for the forming: the coefficients formed
// from a source carry the source's value, and every forming is counted.
struct Medium {
  OrderCoefficientSets sets;
  int formed = 0;

  auto form_from(double source) {
    return [this, source](OrderCoefficientSet& s) {
      for (vrt::SweepCoefficients* t : {&s.down, &s.up}) {
        t->shape(1, 1, 1, 1);
        t->at(1, 1) = {source, 0.0, 0.0, 0.0};
      }
      ++formed;
    };
  }
  // The m = 0 integration of an order on the source: it forms the set read
  // in place unless that was formed ahead.
  void fourier_zero(double source) {
    if (OrderCoefficientSet* in_place = sets.form_in_place()) form_from(source)(*in_place);
  }
  // What the m > 0 integrations read: the source of the coefficients of
  // both sweeps (NaN where they disagree or nothing was formed).
  double read() const {
    const OrderCoefficientSet& s = sets.read();
    if (!s.down.shaped_for(1, 1, 1, 1) || !s.up.shaped_for(1, 1, 1, 1)) return std::nan("");
    const double d = s.down.at(1, 1).f, u = s.up.at(1, 1).f;
    return d == u ? d : std::nan("");
  }
};

// The source of order n of run r.
double source(int r, int n) { return 100.0 * r + n; }

// Orders 1..orders of run r, each order's next set formed ahead by its
// m = 0 item (as the order step does where the steps can form ahead) unless
// `ahead` is false; every order's m > 0 read its own source's coefficients.
void run_orders(Medium& md, int r, int orders, bool ahead) {
  for (int n = 1; n <= orders; ++n) {
    SCOPED_TRACE("run " + std::to_string(r) + ", order " + std::to_string(n));
    if (ahead && n > 1) md.sets.start_next_order(md.form_from(source(r, n)));
    md.fourier_zero(source(r, n));
    if (ahead && n < orders) md.sets.form_next(md.form_from(source(r, n + 1)));
    EXPECT_EQ(md.read(), source(r, n));
  }
}

// Formed ahead or in place, every order reads its own source's set, each
// set formed once per order; a second m = 0 integration of an order (its
// source formed again) forms the set again, also where the order's set was
// formed ahead; a run that formed its next order's set ahead and then ended
// leaves nothing behind its reset: the next run's order started without a
// set formed ahead for it forms its own, not the old run's.
TEST(OrderCoefficientSets, TheSetReadIsTheOneOfTheOrdersOwnSource) {
  Medium md;
  md.sets.reset();
  run_orders(md, 1, 4, true);
  EXPECT_EQ(md.formed, 4);
  md.sets.reset();
  run_orders(md, 2, 3, false);
  EXPECT_EQ(md.formed, 7);

  // A second m = 0 integration in an order formed ahead, and in one formed
  // in place.
  md.sets.reset();
  run_orders(md, 3, 1, true);
  md.sets.form_next(md.form_from(source(3, 2)));
  md.sets.start_next_order(md.form_from(source(3, 2)));
  md.fourier_zero(source(3, 2));
  EXPECT_EQ(md.read(), source(3, 2));
  md.fourier_zero(source(3, 2) + 0.5);
  EXPECT_EQ(md.read(), source(3, 2) + 0.5);
  md.fourier_zero(source(3, 2) + 0.75);
  EXPECT_EQ(md.read(), source(3, 2) + 0.75);

  // The run ends with its next order's set formed ahead and never read.
  md.sets.form_next(md.form_from(source(3, 3)));
  md.sets.reset();
  EXPECT_TRUE(std::isnan(md.read()));
  md.fourier_zero(source(4, 1));
  EXPECT_EQ(md.read(), source(4, 1));
  const int before = md.formed;
  md.sets.start_next_order(md.form_from(source(4, 2)));
  EXPECT_EQ(md.formed, before + 1);
  md.fourier_zero(source(4, 2));
  EXPECT_EQ(md.read(), source(4, 2));
}

}  // namespace
