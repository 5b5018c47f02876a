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

double StreamCorrection::factor(int i, int j) const {
  if (scale.empty()) return 1.0;
  const std::size_t a = static_cast<std::size_t>(i), b = static_cast<std::size_t>(j);
  if (down[a] != down[b]) return 1.0;
  return a == b ? scale[a] : scale[a] * scale[b];
}

namespace {

// The factor that brings the light line[0..n-1] (the couplings of one
// direction with the streams) to beta0 by scaling those with the streams of
// the hemisphere `down` alone: (beta0 - B) / F, F and B the light within
// and beyond it; 1 where that is not a factor in (0, 1).
double lobe_factor(int n, const double* x, const double* w, const double* line, bool down,
                   double beta0) {
  double f = 0.0, b = 0.0;
  for (int i = 0; i < n; ++i) {
    if (!(w[i] > 0.0)) continue;
    ((x[i] < 0.0) == down ? f : b) += 0.5 * w[i] * line[i];
  }
  const double s = (beta0 - b) / f;
  return (f > 0.0 && s > 0.0 && s < 1.0) ? s : 1.0;
}

}  // namespace

StreamCorrection stream_correction(int n, const double* x, const double* w, const double* p,
                                   double beta0) {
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
  c.down.resize(nn);
  for (std::size_t j = 0; j < nn; ++j) c.down[j] = x[j] < 0.0;
  // The streams whose forward delta would make a coupling negative have
  // their forward lobes scaled first (a few rounds at most: scaling one
  // stream's lobe only lowers the light of the others).
  std::vector<double> scale(nn, 1.0);
  bool scaled = false;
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
      const double f = lobe_factor(n, x, w, line.data(), c.down[j], beta0);
      if (f == 1.0) continue;
      scale[j] *= f;
      for (std::size_t i = 0; i < nn; ++i) {
        if (c.down[i] != c.down[j]) continue;
        q[i * nn + j] *= f;
        if (i != j) q[j * nn + i] *= f;
      }
      changed = scaled = true;
    }
    if (!changed) break;
  }
  if (scaled) c.scale = scale;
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
                                         const double* p_v, double mu, double beta0) {
  DirectionCorrection c;
  if (!streams_span_both_hemispheres(n, x, w)) return c;
  const double d = scattering_defect(n, w, p_v, beta0);
  c.terms = shared_delta(n, x, w, mu, d);
  bool negative = false;
  for (const ForwardTerm& t : c.terms)
    negative = negative || p_v[static_cast<std::size_t>(t.stream)] + t.value < 0.0;
  if (negative) {
    const double f = lobe_factor(n, x, w, p_v, mu < 0.0, beta0);
    if (f != 1.0) {
      c.terms.clear();
      c.scale = f;
    }
  }
  return c;
}

void apply_direction_correction(const DirectionCorrection& c, int n, const double* x, double mu,
                                double* p_v) {
  if (c.scale != 1.0)
    for (int i = 0; i < n; ++i)
      if ((x[i] < 0.0) == (mu < 0.0)) p_v[i] *= c.scale;
  for (const ForwardTerm& t : c.terms) p_v[t.stream] += t.value;
}

void apply_stream_correction(const StreamCorrection& c, int n, const double* w, double* p) {
  if (c.empty()) return;
  const std::size_t nn = static_cast<std::size_t>(n);
  if (!c.scale.empty())
    for (std::size_t i = 0; i < nn; ++i)
      for (std::size_t j = 0; j < nn; ++j)
        p[i * nn + j] *= c.factor(static_cast<int>(i), static_cast<int>(j));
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
