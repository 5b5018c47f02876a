#include "foundation/phase_renormalisation.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace vrt {

namespace {

// The forward delta of light d of a direction of cosine mu, shared between
// the bracketing weighted streams: 2 d t / w at each.
std::vector<ForwardTerm> shared_delta(int n, const double* x, const double* w, double mu,
                                      double d) {
  std::vector<ForwardTerm> t;
  const ForwardShare s = forward_share(n, x, w, mu);
  if (s.a >= 0) t.push_back({s.a, 2.0 * d * s.ta / w[s.a]});
  if (s.b >= 0) t.push_back({s.b, 2.0 * d * s.tb / w[s.b]});
  return t;
}

}  // namespace

bool streams_span_both_hemispheres(int n, const double* x, const double* w) {
  double down = 0.0, up = 0.0;
  for (int i = 0; i < n; ++i) (x[i] < 0.0 ? down : up) += w[i];
  return std::fabs(down - 1.0) <= 1e-3 && std::fabs(up - 1.0) <= 1e-3;
}

double scattering_defect(int n, const double* w, const double* p, double beta0) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += 0.5 * w[i] * p[i];
  return beta0 - s;
}

ForwardShare forward_share(int n, const double* x, const double* w, double mu) {
  ForwardShare s;
  const bool down = mu < 0.0;
  // The nearest weighted stream of the hemisphere, then the nearest on the
  // other side of mu.
  for (int j = 0; j < n; ++j) {
    if (!(w[j] > 0.0) || (x[j] < 0.0) != down) continue;
    if (s.a < 0 || std::fabs(x[j] - mu) < std::fabs(x[s.a] - mu)) s.a = j;
  }
  if (s.a < 0) return s;
  s.ta = 1.0;
  if (x[s.a] == mu) return s;
  for (int j = 0; j < n; ++j) {
    if (!(w[j] > 0.0) || (x[j] < 0.0) != down || j == s.a) continue;
    if ((x[j] - mu) * (x[s.a] - mu) >= 0.0) continue;
    if (s.b < 0 || std::fabs(x[j] - mu) < std::fabs(x[s.b] - mu)) s.b = j;
  }
  if (s.b >= 0) {
    s.ta = (x[s.b] - mu) / (x[s.b] - x[s.a]);
    s.tb = 1.0 - s.ta;
  }
  return s;
}

namespace {

// The couplings line[0..n-1] of one direction of cosine mu with the streams
// give up the light `excess` nearest first: the weighted streams of its
// hemisphere on its side of the cosine `edge` (the cone of the refracted
// sky, across whose edge the light of a sea changes abruptly) by their
// distance in cosine from mu, each coupling lowered at most to zero (the
// forward lobe of the direction, where a series that over-integrates its
// peak has the light too many). Returns what it takes from each coupling
// (a forward delta to subtract), and subtracts it from line.
std::vector<std::pair<int, double>> lower_nearest_first(int n, const double* x, const double* w,
                                                        double* line, double mu, double excess,
                                                        double edge) {
  const bool inside = std::fabs(mu) >= edge;
  std::vector<int> order;
  for (int i = 0; i < n; ++i)
    if (w[i] > 0.0 && (x[i] < 0.0) == (mu < 0.0) && (std::fabs(x[i]) >= edge) == inside)
      order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return std::fabs(x[a] - mu) < std::fabs(x[b] - mu);
  });
  std::vector<std::pair<int, double>> lowered;
  for (const int i : order) {
    if (!(excess > 0.0)) break;
    const double available = 0.5 * w[i] * line[i];
    if (!(available > 0.0)) continue;
    const double take = std::fmin(available, excess);
    const double v = take < available ? 2.0 * take / w[i] : line[i];
    line[i] -= v;
    excess -= take;
    lowered.push_back({i, v});
  }
  return lowered;
}

}  // namespace

StreamCorrection stream_correction(int n, const double* x, const double* w, const double* p,
                                   double beta0, double edge) {
  StreamCorrection c;
  if (n < 1 || !(beta0 > 0.0)) return c;
  const std::size_t nn = static_cast<std::size_t>(n);
  // The light of every stream: what it scatters into the streams (its
  // column) for a weighted stream, what it receives from them (its row)
  // for one of weight 0.
  std::vector<double> q(p, p + nn * nn), d(nn), line(nn);
  const auto light_of = [&](std::size_t j) {
    const bool weighted = w[j] > 0.0;
    for (std::size_t i = 0; i < nn; ++i) line[i] = weighted ? q[i * nn + j] : q[j * nn + i];
    return scattering_defect(n, w, line.data(), beta0);
  };
  bool holds = true;
  for (std::size_t j = 0; j < nn; ++j) {
    d[j] = light_of(j);
    c.largest_defect = std::fmax(c.largest_defect, std::fabs(d[j]) / beta0);
    if (std::fabs(d[j]) > conserving_tolerance * beta0) holds = false;
  }
  if (holds || !streams_span_both_hemispheres(n, x, w)) return c;
  // The streams whose forward delta would make a coupling negative give up
  // their excess from their forward lobes first, the pair (i, j) and
  // (j, i) lowered alike; lowering one stream's couplings only takes light
  // from the others, so a second round finds nothing more (a few at most).
  for (int round = 0; round < 8; ++round) {
    bool changed = false;
    for (std::size_t j = 0; j < nn; ++j) {
      d[j] = light_of(j);
      if (!(d[j] < 0.0)) continue;
      bool negative = false;
      if (w[j] > 0.0) {
        negative = q[j * nn + j] + 2.0 * d[j] / w[j] < 0.0;
      } else {
        const ForwardShare sh = forward_share(n, x, w, x[j]);
        if (sh.a >= 0) negative = negative || line[sh.a] + 2.0 * d[j] * sh.ta / w[sh.a] < 0.0;
        if (sh.b >= 0) negative = negative || line[sh.b] + 2.0 * d[j] * sh.tb / w[sh.b] < 0.0;
      }
      if (!negative) continue;
      const int jj = static_cast<int>(j);
      for (const auto& [i, v] : lower_nearest_first(n, x, w, line.data(), x[j], -d[j], edge)) {
        const std::size_t ii = static_cast<std::size_t>(i);
        q[ii * nn + j] -= v;
        if (ii != j) q[j * nn + ii] -= v;
        c.lowered.push_back({w[j] > 0.0 ? i : jj, w[j] > 0.0 ? jj : i, v});
      }
      changed = true;
    }
    if (!changed) break;
  }
  c.terms.resize(nn);
  for (std::size_t j = 0; j < nn; ++j) {
    d[j] = light_of(j);
    if (w[j] > 0.0)
      c.terms[j].push_back({static_cast<int>(j), 2.0 * d[j] / w[j]});
    else
      c.terms[j] = shared_delta(n, x, w, x[j], d[j]);
  }
  return c;
}

DirectionCorrection direction_correction(int n, const double* x, const double* w,
                                         const double* p_v, double mu, double beta0, double edge) {
  DirectionCorrection c;
  if (!streams_span_both_hemispheres(n, x, w)) return c;
  const double d = scattering_defect(n, w, p_v, beta0);
  c.terms = shared_delta(n, x, w, mu, d);
  bool negative = false;
  for (const ForwardTerm& t : c.terms)
    negative = negative || p_v[static_cast<std::size_t>(t.stream)] + t.value < 0.0;
  if (negative) {
    std::vector<double> line(p_v, p_v + n);
    c.terms.clear();
    c.lowered = lower_nearest_first(n, x, w, line.data(), mu, -d, edge);
  }
  return c;
}

void apply_direction_correction(const DirectionCorrection& c, double* p_v) {
  for (const auto& [i, v] : c.lowered) p_v[i] -= v;
  for (const ForwardTerm& t : c.terms) p_v[t.stream] += t.value;
}

void apply_stream_correction(const StreamCorrection& c, int n, const double* w, double* p) {
  if (c.empty()) return;
  const std::size_t nn = static_cast<std::size_t>(n);
  for (const LoweredCoupling& l : c.lowered) {
    const std::size_t i = static_cast<std::size_t>(l.out), j = static_cast<std::size_t>(l.in);
    p[i * nn + j] -= l.value;
    if (i != j) p[j * nn + i] -= l.value;
  }
  for (std::size_t j = 0; j < nn; ++j)
    for (const ForwardTerm& t : c.terms[j]) {
      const std::size_t s = static_cast<std::size_t>(t.stream);
      // A weighted stream's own diagonal; the row of a stream of weight 0.
      if (w[j] > 0.0)
        p[j * nn + j] += t.value;
      else
        p[j * nn + s] += t.value;
    }
}

}  // namespace vrt
