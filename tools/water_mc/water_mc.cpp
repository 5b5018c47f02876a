// The photon transport of the water Monte Carlo (see water_mc.hpp for the
// geometry, the units and the Stokes frame).
//
// A photon enters the water as the refracted sun's beam with the Stokes
// vector of the transmitted power; the reflected part of the beam is known
// in closed form and is not followed. Free paths are drawn with the
// extinction (optical path -ln xi). At a collision the photon first adds its
// local estimate to every view, then scatters: the scattering angle and the
// azimuth of the scattering plane are drawn from the angular distribution of
// the intensity scattered by its Stokes vector (P11 and a uniform azimuth,
// with a rejection on the polarised part), so that its weight I is kept and
// only its state of polarisation changes; the weight is multiplied by omega
// (absorption by weight) and played at Russian roulette below a threshold.
// A photon reaching the interface from below is split by the Fresnel matrices: the
// transmitted part leaves (water-leaving light), the reflected part goes on
// down. The bottom absorbs, or reflects as a Lambertian surface that
// depolarises.
#include "water_mc.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace water_mc {

namespace {

constexpr double pi = std::numbers::pi;

struct Vec3 {
  double x = 0.0, y = 0.0, z = 0.0;
};
inline double dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// The meridian frame (e_t, e_p) of a direction of travel u.
struct Frame {
  Vec3 et, ep;
};
Frame meridian_frame(const Vec3& u) {
  const double s = std::sqrt(u.x * u.x + u.y * u.y);
  double cphi = 1.0, sphi = 0.0;
  if (s > 0.0) {
    cphi = u.x / s;
    sphi = u.y / s;
  }
  return {{u.z * cphi, u.z * sphi, -s}, {-sphi, cphi, 0.0}};
}

// Turns the reference frame of a Stokes vector by the angle a about the
// direction of travel, from (e1, e2) to (cos a e1 + sin a e2, -sin a e1 +
// cos a e2), given cos 2a and sin 2a.
inline void rotate(Stokes& s, double c2, double s2) {
  const double q = c2 * s[1] + s2 * s[2];
  const double u = -s2 * s[1] + c2 * s[2];
  s[1] = q;
  s[2] = u;
}

// cos 2a and sin 2a of the angle a with cos a : sin a = ca : sa (not normalised).
inline void double_angle(double ca, double sa, double& c2, double& s2) {
  const double r = ca * ca + sa * sa;
  c2 = (ca * ca - sa * sa) / r;
  s2 = 2.0 * ca * sa / r;
}

// cos and sin of an azimuth uniform in [0, 2 pi): the direction of a point
// drawn uniformly in the unit disc.
inline void uniform_azimuth(std::mt19937_64& gen, double& c, double& s) {
  for (;;) {
    const double x = 2.0 * unit_uniform(gen) - 1.0, y = 2.0 * unit_uniform(gen) - 1.0;
    const double rr = x * x + y * y;
    if (rr > 1.0 || rr < 1e-200) continue;
    const double r = std::sqrt(rr);
    c = x / r;
    s = y / r;
    return;
  }
}

inline Stokes times(const PhaseMatrix& p, const Stokes& s) {
  return {p.p11 * s[0] + p.p12 * s[1], p.p12 * s[0] + p.p22 * s[1], p.p33 * s[2] + p.p34 * s[3],
          -p.p34 * s[2] + p.p44 * s[3]};
}

// The scattering from the direction u (meridian frame f) into v (meridian
// frame fv) of the Stokes vector s given in the frame f: into the scattering
// plane, through the phase matrix, out into the frame fv. The scattering
// plane's normal is along u x v; its first axis is e_par = nrm x u before and
// nrm x v after the scattering, so that the rotation angles have
//   cos a = nrm . e_p, sin a = -nrm . e_t   (meridian of u -> scattering plane)
//   cos b = nrm . e_p', sin b = nrm . e_t'  (scattering plane -> meridian of v).
// Along u = +-v any plane will do; the one through e_p of u is taken.
Stokes scatter_into(const Vec3& u, const Frame& f, const Vec3& v, const Frame& fv,
                    const PhaseMatrix& p, const Stokes& s) {
  Vec3 nrm = cross(u, v);
  double nn = dot(nrm, nrm);
  if (nn < 1e-24) {
    nrm = f.ep;
    nn = 1.0;
  }
  // nrm is normal to u and to v: |nrm|^2 normalises both angles.
  const double inv = 1.0 / nn;
  const double ca = dot(nrm, f.ep), sa = -dot(nrm, f.et);
  const double cb = dot(nrm, fv.ep), sb = dot(nrm, fv.et);
  Stokes t = s;
  rotate(t, (ca * ca - sa * sa) * inv, 2.0 * ca * sa * inv);
  t = times(p, t);
  rotate(t, (cb * cb - sb * sb) * inv, 2.0 * cb * sb * inv);
  return t;
}

// The phase matrix with its constants worked out once (Phase::at states the
// formulas).
struct PhaseTable {
  PhaseKind kind;
  double a11 = 0.0, b11 = 0.0, k12 = 0.0, k22 = 0.0, k33 = 0.0, k44 = 0.0;
  double hg_num = 0.0, hg_sum = 0.0, hg_twice = 0.0;
  explicit PhaseTable(const Phase& ph) : kind(ph.kind) {
    if (kind == PhaseKind::molecular) {
      const double gam = ph.depolarisation / (2.0 - ph.depolarisation);
      const double k = 3.0 / (4.0 * (1.0 + 2.0 * gam));
      a11 = k * (1.0 + 3.0 * gam);
      b11 = k * (1.0 - gam);
      k12 = k * (1.0 - gam);
      k22 = k * (1.0 - gam);
      k33 = 2.0 * k * (1.0 - gam);
      k44 = 2.0 * k * (1.0 - 3.0 * gam);
    } else if (kind == PhaseKind::henyey_greenstein) {
      hg_num = 1.0 - ph.g * ph.g;
      hg_sum = 1.0 + ph.g * ph.g;
      hg_twice = 2.0 * ph.g;
    }
  }
  PhaseMatrix at(double c) const {
    PhaseMatrix p;
    if (kind == PhaseKind::molecular) {
      const double cc = c * c;
      p.p11 = a11 + b11 * cc;
      p.p12 = -k12 * (1.0 - cc);
      p.p22 = k22 * (1.0 + cc);
      p.p33 = k33 * c;
      p.p44 = k44 * c;
    } else if (kind == PhaseKind::henyey_greenstein) {
      const double den = hg_sum - hg_twice * c;
      p.p11 = hg_num / (den * std::sqrt(den));
    } else {
      p.p11 = 1.0;
    }
    return p;
  }
};

// One scattering of a photon travelling along u (meridian frame f) with the
// Stokes vector s: u and s are replaced by the new direction and the Stokes
// vector in its meridian frame, with the weight I kept (the albedo is
// applied by the caller).
void scatter_step(const Phase& phase, const PhaseTable& table, bool vector, std::mt19937_64& gen,
                  Vec3& u, const Frame& f, Stokes& s) {
  auto uniform = [&gen] { return unit_uniform(gen); };
  // The new direction: Theta from P11 and the azimuth psi of the
  // scattering plane (from e_t towards e_p) uniform, accepted with the
  // probability (I + r Q_psi) / (I + r_max sqrt(Q^2 + U^2)), where
  // r = P12 / P11 and Q_psi is Q in the scattering plane: the pair is
  // then drawn from the density of the scattered intensity of this
  // Stokes vector, and the weight I is carried unchanged.
  double ct, cp, sp;
  PhaseMatrix p;
  if (vector) {
    const double lin = std::sqrt(s[1] * s[1] + s[2] * s[2]);
    const double bound = s[0] + phase.max_polarising_ratio() * lin;
    for (;;) {
      ct = phase.sample_cos(uniform);
      uniform_azimuth(gen, cp, sp);
      p = table.at(ct);
      const double qpsi = (cp * cp - sp * sp) * s[1] + 2.0 * cp * sp * s[2];
      if (unit_uniform(gen) * bound * p.p11 < p.p11 * s[0] + p.p12 * qpsi) break;
    }
  } else {
    ct = phase.sample_cos(uniform);
    uniform_azimuth(gen, cp, sp);
  }
  const double st = std::sqrt(std::max(0.0, 1.0 - ct * ct));
  Vec3 un = {ct * u.x + st * (cp * f.et.x + sp * f.ep.x),
             ct * u.y + st * (cp * f.et.y + sp * f.ep.y),
             ct * u.z + st * (cp * f.et.z + sp * f.ep.z)};
  const double norm = std::sqrt(dot(un, un));
  un = {un.x / norm, un.y / norm, un.z / norm};
  if (vector) {
    // Into the scattering plane (angle psi), through P scaled to keep I,
    // out into the meridian frame of the new direction (see
    // scatter_into: the plane's normal is cos psi e_p - sin psi e_t).
    const double weight = s[0];
    rotate(s, cp * cp - sp * sp, 2.0 * cp * sp);
    s = times(p, s);
    const double scale = weight / s[0];
    for (double& x : s) x *= scale;
    const Vec3 nrm = {cp * f.ep.x - sp * f.et.x, cp * f.ep.y - sp * f.et.y,
                      cp * f.ep.z - sp * f.et.z};
    const Frame fn = meridian_frame(un);
    double c2b, s2b;
    double_angle(dot(nrm, fn.ep), dot(nrm, fn.et), c2b, s2b);
    rotate(s, c2b, s2b);
  }
  u = un;
}

struct ViewGeometry {
  Vec3 v;
  Frame f;
  double mu = 1.0;
  double inv_mu = 1.0;    // 1 / mu
  double estimate = 0.0;  // 1 / (4 pi mu)
};

struct Tally {
  std::uint64_t photons = 0;
  std::uint64_t collisions = 0;
  double up0 = 0.0, down_diffuse0 = 0.0, water_leaving = 0.0;
  double bottom_down = 0.0, bottom_up = 0.0, unfinished = 0.0;
  std::vector<double> all, first;  // 4 per view: sums of the local estimates
};

// Beyond this optical path to the surface a local estimate is below
// exp(-40) = 4e-18 of its weight and is left out.
constexpr double max_escape_path = 40.0;

class Transport {
 public:
  explicit Transport(const Config& c) : c_(c), phase_(c.phase) {
    mu0_ = std::cos(c.theta0_deg * pi / 180.0);
    const Interface in = fresnel(1.0, c.n, mu0_);
    mut_ = in.mu2;
    source_ = in.transmission.apply({1.0, 0.0, 0.0, 0.0});
    if (!c.vector) source_ = {source_[0], 0.0, 0.0, 0.0};
    const double sint = std::sqrt(std::max(0.0, 1.0 - mut_ * mut_));
    u0_ = {sint, 0.0, -mut_};
    for (const View& w : c.views) {
      const double th = w.theta_deg * pi / 180.0, ph = w.phi_deg * pi / 180.0;
      ViewGeometry g;
      g.v = {std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)};
      g.f = {{std::cos(th) * std::cos(ph), std::cos(th) * std::sin(ph), -std::sin(th)},
             {-std::sin(ph), std::cos(ph), 0.0}};
      g.mu = std::cos(th);
      g.inv_mu = 1.0 / g.mu;
      g.estimate = 1.0 / (4.0 * pi * g.mu);
      views_.push_back(g);
    }
  }

  void run_batch(std::uint64_t batch, std::uint64_t photons, Tally& t) const {
    std::seed_seq seq{static_cast<std::uint32_t>(c_.seed & 0xffffffffu),
                      static_cast<std::uint32_t>(c_.seed >> 32),
                      static_cast<std::uint32_t>(batch & 0xffffffffu),
                      static_cast<std::uint32_t>(batch >> 32)};
    std::mt19937_64 gen(seq);
    t = Tally{};
    t.all.assign(4 * views_.size(), 0.0);
    t.first.assign(4 * views_.size(), 0.0);
    t.photons = photons;
    for (std::uint64_t k = 0; k < photons; ++k) one_photon(gen, t);
  }

 private:
  // Adds the local estimate of a collision at depth d (photon direction u,
  // frame f, Stokes s before the collision) to the views.
  void local_estimate(double d, const Vec3& u, const Frame& f, const Stokes& s,
                      std::vector<double>& sums) const {
    for (std::size_t k = 0; k < views_.size(); ++k) {
      const ViewGeometry& g = views_[k];
      const double path = d * g.inv_mu;
      if (path > max_escape_path) continue;
      const double factor = c_.omega * g.estimate * std::exp(-path);
      const PhaseMatrix p = phase_.at(dot(u, g.v));
      double* out = &sums[4 * k];
      if (!c_.vector) {
        out[0] += factor * p.p11 * s[0];
        continue;
      }
      const Stokes t = scatter_into(u, f, g.v, g.f, p, s);
      for (int i = 0; i < 4; ++i) out[i] += factor * t[static_cast<std::size_t>(i)];
    }
  }

  // Russian roulette: false when the photon ends.
  bool survives(std::mt19937_64& gen, Stokes& s) const {
    if (!(s[0] > 0.0)) return false;
    if (s[0] >= c_.roulette_weight) return true;
    if (unit_uniform(gen) * c_.roulette_gain >= 1.0) return false;
    for (double& x : s) x *= c_.roulette_gain;
    return true;
  }

  void one_photon(std::mt19937_64& gen, Tally& t) const {
    auto uniform = [&gen] { return unit_uniform(gen); };
    Stokes s = source_;
    Vec3 u = u0_;
    double d = 0.0;
    bool first = true;
    std::uint64_t collisions = 0;
    for (;;) {
      const double path = -std::log(1.0 - uniform());
      double dn = d - path * u.z;
      if (u.z < 0.0 && dn >= c_.tau) {
        // The bottom.
        t.bottom_down += s[0];
        if (c_.bottom_albedo <= 0.0) return;
        const double w = c_.bottom_albedo * s[0];
        s = {w, 0.0, 0.0, 0.0};
        t.bottom_up += w;
        for (std::size_t k = 0; k < views_.size(); ++k) {
          const double p = c_.tau / views_[k].mu;
          if (p <= max_escape_path) t.all[4 * k] += w * std::exp(-p) / pi;
        }
        const double mu = std::sqrt(uniform());
        const double az = 2.0 * pi * uniform();
        const double sn = std::sqrt(std::max(0.0, 1.0 - mu * mu));
        u = {sn * std::cos(az), sn * std::sin(az), mu};
        d = c_.tau;
        if (!survives(gen, s)) return;
        continue;
      }
      if (u.z > 0.0 && dn <= 0.0) {
        // The interface, from below.
        t.up0 += s[0];
        const Interface in = fresnel(c_.n, 1.0, u.z);
        Stokes out;
        if (c_.vector) {
          out = in.transmission.apply(s);
          s = in.reflection.apply(s);
        } else {
          out = {in.transmission.a * s[0], 0.0, 0.0, 0.0};
          s = {in.reflection.a * s[0], 0.0, 0.0, 0.0};
        }
        t.water_leaving += out[0];
        t.down_diffuse0 += s[0];
        u.z = -u.z;
        d = 0.0;
        if (!survives(gen, s)) return;
        continue;
      }
      // A collision.
      d = dn;
      ++t.collisions;
      if (++collisions > c_.max_collisions) {
        t.unfinished += s[0];
        return;
      }
      const Frame f = meridian_frame(u);
      local_estimate(d, u, f, s, t.all);
      if (first) local_estimate(d, u, f, s, t.first);
      first = false;
      if (c_.omega <= 0.0) return;
      scatter_step(c_.phase, phase_, c_.vector, gen, u, f, s);
      for (double& x : s) x *= c_.omega;
      if (!survives(gen, s)) return;
    }
  }

  const Config& c_;
  PhaseTable phase_;
  double mu0_ = 1.0, mut_ = 1.0;
  Stokes source_{};
  Vec3 u0_;
  std::vector<ViewGeometry> views_;
};

// The standard error of value from the spread of the batch values x about it.
Estimate combine(const std::vector<double>& x, double value) {
  const std::size_t b = x.size();
  double ss = 0.0;
  for (std::size_t i = 0; i < b; ++i) ss += (x[i] - value) * (x[i] - value);
  return {value, std::sqrt(ss / (static_cast<double>(b) * static_cast<double>(b - 1)))};
}

}  // namespace

Interface fresnel(double n1, double n2, double mu1) {
  Interface r;
  if (n1 == n2) {
    r.transmission = {1.0, 0.0, 1.0, 0.0};
    r.mu2 = mu1;
    return r;
  }
  const double sin1sq = std::max(0.0, 1.0 - mu1 * mu1);
  const double sin2sq = (n1 / n2) * (n1 / n2) * sin1sq;
  if (sin2sq < 1.0) {
    const double mu2 = std::sqrt(1.0 - sin2sq);
    const double rt = (n2 * mu1 - n1 * mu2) / (n2 * mu1 + n1 * mu2);
    const double rs = (n1 * mu1 - n2 * mu2) / (n1 * mu1 + n2 * mu2);
    const double tt = 2.0 * n1 * mu1 / (n2 * mu1 + n1 * mu2);
    const double ts = 2.0 * n1 * mu1 / (n1 * mu1 + n2 * mu2);
    const double f = n2 * mu2 / (n1 * mu1);
    r.reflection = {0.5 * (rt * rt + rs * rs), 0.5 * (rt * rt - rs * rs), rt * rs, 0.0};
    r.transmission = {0.5 * f * (tt * tt + ts * ts), 0.5 * f * (tt * tt - ts * ts), f * tt * ts,
                      0.0};
    r.mu2 = mu2;
    r.total = false;
  } else {
    const double kappa = std::sqrt(sin2sq - 1.0);
    const std::complex<double> rt =
        std::complex<double>(n2 * mu1, -n1 * kappa) / std::complex<double>(n2 * mu1, n1 * kappa);
    const std::complex<double> rs =
        std::complex<double>(n1 * mu1, -n2 * kappa) / std::complex<double>(n1 * mu1, n2 * kappa);
    const std::complex<double> x = rt * std::conj(rs);
    const double a = 0.5 * (std::norm(rt) + std::norm(rs));
    const double b = 0.5 * (std::norm(rt) - std::norm(rs));
    r.reflection = {a, b, x.real(), x.imag()};
    r.transmission = {};
    r.mu2 = 0.0;
    r.total = true;
  }
  return r;
}

Photon scatter(const Phase& phase, bool vector, const Photon& p, std::mt19937_64& gen) {
  Vec3 u{p.u[0], p.u[1], p.u[2]};
  Stokes s = p.s;
  scatter_step(phase, PhaseTable(phase), vector, gen, u, meridian_frame(u), s);
  return {{u.x, u.y, u.z}, s};
}

PhaseMatrix Phase::at(double c) const { return PhaseTable(*this).at(c); }

double Phase::max_polarising_ratio() const {
  if (kind != PhaseKind::molecular) return 0.0;
  // |P12| / P11 = (1 - gamma)(1 - c^2) / ((1 + 3 gamma) + (1 - gamma) c^2),
  // largest at c = 0.
  const double gam = depolarisation / (2.0 - depolarisation);
  return (1.0 - gam) / (1.0 + 3.0 * gam);
}

std::vector<View> default_views() {
  std::vector<View> v;
  for (double phi : {0.0, 180.0, 90.0})
    for (int t = 0; t <= 85; t += 5) v.push_back({static_cast<double>(t), phi});
  return v;
}

std::string validate(const Config& c) {
  if (!(c.theta0_deg >= 0.0 && c.theta0_deg < 90.0)) return "theta0 must lie in [0, 90) degrees";
  if (!(c.n >= 1.0 && std::isfinite(c.n))) return "n must be a finite index >= 1";
  if (!(c.tau > 0.0)) return "tau must be > 0 (inf: semi-infinite)";
  if (!(c.omega >= 0.0 && c.omega <= 1.0)) return "omega must lie in [0, 1]";
  if (!(c.bottom_albedo >= 0.0 && c.bottom_albedo <= 1.0))
    return "the bottom albedo must lie in [0, 1]";
  if (c.phase.kind == PhaseKind::molecular &&
      !(c.phase.depolarisation >= 0.0 && c.phase.depolarisation < 0.5))
    return "the depolarisation ratio must lie in [0, 0.5)";
  if (c.phase.kind == PhaseKind::henyey_greenstein && !(std::fabs(c.phase.g) < 1.0))
    return "g must lie in (-1, 1)";
  if (c.batches < 2) return "at least 2 batches are needed for an error";
  if (c.photons < static_cast<std::uint64_t>(c.batches)) return "fewer photons than batches";
  if (c.threads < 1) return "threads must be >= 1";
  if (!(c.roulette_weight > 0.0) || !(c.roulette_gain > 1.0))
    return "roulette weight must be > 0 and its gain > 1";
  if (c.max_collisions < 1) return "max_collisions must be >= 1";
  for (const View& v : c.views)
    if (!(v.theta_deg >= 0.0 && v.theta_deg < 90.0) || !std::isfinite(v.phi_deg))
      return "a view zenith angle must lie in [0, 90) degrees";
  return {};
}

Result run(const Config& c) {
  if (const std::string e = validate(c); !e.empty()) throw std::invalid_argument(e);
  const Transport tr(c);
  const std::size_t nb = static_cast<std::size_t>(c.batches);
  std::vector<Tally> tallies(nb);
  // Thread t runs the batches t, t + T, t + 2 T, ... and notes itself on
  // each, so that the result can tell how many threads took part.
  const int nthreads = std::max(1, std::min<int>(c.threads, c.batches));
  std::vector<std::thread::id> ran_on(nb);
  auto worker = [&](int t) {
    for (std::size_t b = static_cast<std::size_t>(t); b < nb; b += static_cast<std::size_t>(nthreads)) {
      const std::uint64_t n = c.photons / nb + (b < c.photons % nb ? 1 : 0);
      tr.run_batch(b, n, tallies[b]);
      ran_on[b] = std::this_thread::get_id();
    }
  };
  if (nthreads <= 1) {
    worker(0);
  } else {
    std::vector<std::thread> pool;
    for (int i = 0; i < nthreads; ++i) pool.emplace_back(worker, i);
    for (std::thread& th : pool) th.join();
  }

  Result r;
  r.config = c;
  std::sort(ran_on.begin(), ran_on.end());
  r.threads_used = static_cast<int>(std::unique(ran_on.begin(), ran_on.end()) - ran_on.begin());
  r.mu0 = std::cos(c.theta0_deg * pi / 180.0);
  const Interface in = fresnel(1.0, c.n, r.mu0);
  r.mu_refracted = in.mu2;
  r.transmittance = in.transmission.a;
  r.reflectance = in.reflection.a;
  r.direct_down = r.mu0 * r.transmittance;
  r.specular = r.mu0 * r.reflectance;

  const double total = static_cast<double>(c.photons);
  std::vector<double> sizes(nb);
  for (std::size_t b = 0; b < nb; ++b) sizes[b] = static_cast<double>(tallies[b].photons);
  // A tally as an estimate: per batch mu0 * sum / photons, the value from the
  // sums of all batches (plus a constant part).
  auto estimate = [&](auto get, double offset) {
    std::vector<double> x(nb);
    double sum = 0.0;
    for (std::size_t b = 0; b < nb; ++b) {
      const double v = get(tallies[b]);
      sum += v;
      x[b] = offset + r.mu0 * v / sizes[b];
    }
    return combine(x, offset + r.mu0 * sum / total);
  };
  r.e_up = estimate([](const Tally& t) { return t.up0; }, 0.0);
  r.e_down_diffuse = estimate([](const Tally& t) { return t.down_diffuse0; }, 0.0);
  r.e_down = estimate([](const Tally& t) { return t.down_diffuse0; }, r.direct_down);
  r.water_leaving = estimate([](const Tally& t) { return t.water_leaving; }, 0.0);
  r.bottom_down = estimate([](const Tally& t) { return t.bottom_down; }, 0.0);
  r.bottom_up = estimate([](const Tally& t) { return t.bottom_up; }, 0.0);
  r.unfinished = estimate([](const Tally& t) { return t.unfinished; }, 0.0);
  {
    std::vector<double> x(nb);
    double up = 0.0, down = 0.0;
    for (std::size_t b = 0; b < nb; ++b) {
      const double db = r.direct_down + r.mu0 * tallies[b].down_diffuse0 / sizes[b];
      x[b] = r.mu0 * tallies[b].up0 / sizes[b] / db;
      up += tallies[b].up0;
      down += tallies[b].down_diffuse0;
    }
    r.ratio = combine(x, r.mu0 * up / total / (r.direct_down + r.mu0 * down / total));
  }
  for (const Tally& t : tallies) r.collisions += t.collisions;
  // pi L / F0 = pi * mu0 * sum / photons (the sums hold omega P / (4 pi) ...).
  for (std::size_t k = 0; k < c.views.size(); ++k) {
    ViewResult v;
    v.view = c.views[k];
    for (std::size_t i = 0; i < 4; ++i) {
      auto all = [&](const Tally& t) { return pi * t.all[4 * k + i]; };
      auto first = [&](const Tally& t) { return pi * t.first[4 * k + i]; };
      v.all[i] = estimate(all, 0.0);
      v.first[i] = estimate(first, 0.0);
    }
    r.views.push_back(v);
  }
  return r;
}

}  // namespace water_mc
