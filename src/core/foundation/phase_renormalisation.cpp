#include "foundation/phase_renormalisation.hpp"

#include <cmath>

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

StreamCorrection stream_correction(int n, const double* x, const double* w, const double* p,
                                   double beta0) {
  StreamCorrection c;
  if (n < 1 || !(beta0 > 0.0)) return c;
  const std::size_t nn = static_cast<std::size_t>(n);
  // The light of every stream: what it scatters into the streams (its
  // column) for a weighted stream, what it receives from them (its row)
  // for one of weight 0.
  std::vector<double> d(nn), line(nn);
  bool holds = true;
  for (std::size_t j = 0; j < nn; ++j) {
    const bool weighted = w[j] > 0.0;
    for (std::size_t i = 0; i < nn; ++i) line[i] = weighted ? p[i * nn + j] : p[j * nn + i];
    d[j] = scattering_defect(n, w, line.data(), beta0);
    c.largest_defect = std::fmax(c.largest_defect, std::fabs(d[j]) / beta0);
    if (std::fabs(d[j]) > conserving_tolerance * beta0) holds = false;
  }
  if (holds || !streams_span_both_hemispheres(n, x, w)) return c;
  c.terms.resize(nn);
  for (std::size_t j = 0; j < nn; ++j) {
    if (w[j] > 0.0)
      c.terms[j].push_back({static_cast<int>(j), 2.0 * d[j] / w[j]});
    else
      c.terms[j] = shared_delta(n, x, w, x[j], d[j]);
  }
  return c;
}

std::vector<ForwardTerm> direction_correction(int n, const double* x, const double* w,
                                              const double* p_v, double mu, double beta0) {
  if (!streams_span_both_hemispheres(n, x, w)) return {};
  return shared_delta(n, x, w, mu, scattering_defect(n, w, p_v, beta0));
}

void apply_stream_correction(const StreamCorrection& c, int n, const double* w, double* p) {
  if (c.empty()) return;
  const std::size_t nn = static_cast<std::size_t>(n);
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
