#include "solver/first_order.hpp"

#include "single_scattering/exact_single_scattering.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "foundation/farray.hpp"
#include "foundation/numutil.hpp"
#include "foundation/phase_matrix_truncation.hpp"
#include "foundation/records.hpp"
#include "state/rtutility.hpp"
#include "state/save_ocean_mod.hpp"
#include "surface/sea_emissivity.hpp"
#include "foundation/stokes_fresnel.hpp"

namespace vrt {

namespace {

constexpr double pi = 3.141592653589793;
constexpr double four_pi = 4.0 * pi;

// Two directions closer than this in cosine count as the same direction;
// the integrals then take their limit forms.
constexpr double coincidence = 1e-12;

// (w P) v: the matrix scaled element by element, then applied to v.
Array4 weighted_product(double w, const Matrix44& p, const Array4& v) {
  Matrix44 wp;
  for (int e = 0; e < 16; ++e) wp.a[e] = w * p.a[e];
  return wp * v;
}

// v / d, component by component.
Array4 divided(Array4 v, double d) {
  for (double& x : v.s) x = x / d;
  return v;
}

// The layer that holds the sub-layer between level j - 1 and level j, for a
// level j of layer k. The levels of a layer are the tops of its sub-layers,
// so the first level of layer k > 1 is the bottom boundary of layer k - 1
// and the sub-layer just above it belongs to layer k - 1. A downward step
// into a layer's first level therefore takes the albedo and phase matrix of
// the layer above; taking those of the layer the level opens instead (as a
// rule by the level's own layer would) scatters the step with the wrong
// optics, which on a four-layer column puts the radiance at the top of the
// atmosphere off by 2.6 per cent.
int layer_above(const FArray<Pixel, 1>& lyr, int k, int j) {
  return (k > 1 && j == lyr(k).first_level) ? k - 1 : k;
}

// The sources (w_q P(i, q)) B_q of one scattered stream i from every
// direction q = lo..hi of a beam B scattered once. They depend on the
// layer's optics, not on the level, so they are formed once per layer and
// kept while the sweep stays in it.
class LayerBeamSources {
 public:
  LayerBeamSources(int lo, int hi)
      : lo_(lo), values_(static_cast<std::size_t>(std::max(hi - lo + 1, 0))) {}
  // Forgets the layer (a new scattered stream).
  void reset() { layer_ = 0; }
  // source(q) for every q, unless they are those of this layer already.
  template <class Source>
  void form(int layer, Source source) {
    if (layer == layer_) return;
    for (std::size_t n = 0; n < values_.size(); ++n) values_[n] = source(lo_ + static_cast<int>(n));
    layer_ = layer;
  }
  const Array4& operator()(int q) const { return values_[static_cast<std::size_t>(q - lo_)]; }

 private:
  int lo_;
  int layer_ = 0;
  std::vector<Array4> values_;
};

// Direct beam scattered once, and emission, along the down-going streams.
// Between levels j - 1 and j the beam's source decays as exp(-tau/|mu0|)
// and the stream attenuates it as exp(-(tau_j - tau)/|mu|).
void direct_beam_down(int m, double mu0, const Array4& fsun) {
  using namespace rtutility;
  for (int i = 1; i <= nqdad2; ++i) {
    const double mu = xja(i);
    for (int k = 1; k <= nalyr; ++k) {
      for (int j = alyr(k).first_level; j <= alyr(k).last_level; ++j) {
        if (j == 1) {
          if (m == 0) lspmna(i, 1, 0).I() = cmb_rad;  // cosmic background at the top
          continue;
        }
        const int kl = layer_above(alyr, k, j);
        const Pixel& lay = alyr(kl);
        const double d = tau(j) - tau(j - 1);
        const double a = std::exp(-secant_thetal(j) * tau(j));
        double g;
        if (std::fabs(mu - mu0) < coincidence)
          g = 2.0 * a * dtaumuadw(j, i);
        else
          g = -(mu0 / (mu - mu0)) * a * (1.0 - std::exp(-(1.0 / mu0 - 1.0 / mu) * d));
        const Array4 s = divided(weighted_product(lay.ssa, spma(i, lay.ipt, m), fsun), four_pi);
        const double t = exptauadw(j, i);
        Array4 l = lspmna(i, j - 1, m);
        for (int c = 0; c < 4; ++c) l.s[c] = l.s[c] * t + g * s.s[c];
        if (m == 0)
          l.s[0] += (1.0 - lay.ssa) * bt_planck(kl) * (1.0 - std::exp(-d / std::fabs(mu)));
        lspmna(i, j, m) = l;
      }
    }
  }
}

// The same along the up-going streams, starting from the bottom emission.
void direct_beam_up(int m, double mu0, const Array4& fsun, const BottomEmissivity& emis) {
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  for (int i = nqdad2 + 1; i <= nquada; ++i) {
    const double mu = xja(i);
    for (int k = nalyr; k >= 1; --k) {
      const Pixel& lay = alyr(k);
      for (int j = lay.last_level; j >= lay.first_level; --j) {
        if (j == la) {
          if (m == 0) {
            lspmna(i, la, 0).I() = emis.i(i) * surface_rad;
            if (emis.flat_law) lspmna(i, la, 0).Q() = emis.q(i) * surface_rad;
          }
          continue;
        }
        const double d = tau(j + 1) - tau(j);
        const double c0 = std::fabs(mu0 / (mu - mu0));
        const double g = std::exp(-std::fabs(tau(j) * secant_thetal(j))) * c0 *
                         (1.0 - std::exp(-d / (c0 * std::fabs(mu))));
        const Array4 s = divided(weighted_product(lay.ssa, spma(i, lay.ipt, m), fsun), four_pi);
        const double t = exptauaup(j, i);
        Array4 l = lspmna(i, j + 1, m);
        for (int c = 0; c < 4; ++c) l.s[c] = l.s[c] * t + g * s.s[c];
        if (m == 0) l.s[0] += (1.0 - lay.ssa) * bt_planck(k) * (1.0 - std::exp(-std::fabs(d / mu)));
        lspmna(i, j, m) = l;
      }
    }
  }
}

// The direct beam reflected once at the bottom: specularly at a flat sea
// (R F / (4 pi), reflected at the depth ts after the transmission a_spec of
// the incident beam down to the sea surface), diffusely at a rough sea or a
// BRDF ground (the radiance refl along every up-going stream just above the
// surface at the depth tr). A Lambertian bottom reflects nothing in this
// order.
struct ReflectedBeam {
  bool flat_sea = false;
  double ts = 0.0;
  Array4 rf4;
  double a_spec = 0.0;
  bool diffuse = false;
  double tr = 0.0;
  FArray<Array4, 1> refl{"refl_rad"};  // (Ha+1:Na)
  // Transmission of the diffusely reflected radiance along each up-going
  // stream q from the depth tr to level j, exp(-|tau_j - tr|/mu_q) (q, 1:LA),
  // and the growth exp((tau_{j+1} - tr)/mu_q) (q, 1:LA-1): the same for
  // every stream and layer that scatters it, so formed once per Fourier
  // order.
  FArray<double, 2> rise{"refl_rise"};
  FArray<double, 2> rise_next{"refl_rise_next"};
};

// The transmission tables of the diffusely reflected beam (ReflectedBeam).
void reflected_rise(ReflectedBeam& b) {
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  b.rise.allocate(Dim(nqdad2 + 1, nquada), Dim(la));
  b.rise_next.allocate(Dim(nqdad2 + 1, nquada), Dim(std::max(la - 1, 0)));
  for (int j = 1; j <= la; ++j)
    for (int q = nqdad2 + 1; q <= nquada; ++q) {
      const double muq = xja(q);
      b.rise(q, j) = std::exp(-std::fabs((tau(j) - b.tr) / muq));
      if (j < la) b.rise_next(q, j) = std::exp((tau(j + 1) - b.tr) / muq);
    }
}

void reflected_beam(int m, double mu0, const Array4& fsun, ReflectedBeam& b) {
  using namespace rtutility;
  const double sb = secant_thetal_prsv(nalyr);  // slant factor at the bottom of the atmosphere
  b.flat_sea = ocean != 0 && flato != 0;
  b.ts = oitau;
  if (b.flat_sea) {
    // Fresnel reflection of the direct beam at a flat sea.
    Matrix44 rsun;
    frsnl_r2(nwre, nwim, pi - std::acos(mu0), rsun);
    b.rf4 = divided(rsun * fsun, four_pi);
    b.a_spec = std::exp(-b.ts * sb);
  }
  if (ocean != 0 && flato == 0) {
    b.diffuse = true;
    b.tr = oitau;
  } else if (brdf_bottom()) {
    b.diffuse = true;
    b.tr = totaltau;
  }
  if (b.diffuse) {
    b.refl.allocate(Dim(nqdad2 + 1, nquada));
    Array4 gin;  // incident beam per pi
    const double e = std::exp(-b.tr * sb);
    for (int c = 0; c < 4; ++c) gin.s[c] = fsun.s[c] * e / pi;
    for (int q = nqdad2 + 1; q <= nquada; ++q) {
      Array4 rq = sfres_refla(q, m) * gin;
      if (wcflg != 0) rq *= (1.0 - fwc);
      b.refl(q) = rq;
    }
    reflected_rise(b);
  }
}

// The reflected beam scattered once, along the down-going streams.
void reflected_beam_down(int m, double mu0, const ReflectedBeam& b) {
  using namespace rtutility;
  LayerBeamSources sources(nqdad2 + 1, nquada);
  for (int i = 1; i <= nqdad2; ++i) {
    const double mu = xja(i);
    sources.reset();
    for (int k = 1; k <= nalyr; ++k) {
      for (int j = alyr(k).first_level; j <= alyr(k).last_level; ++j) {
        if (j == 1) continue;
        const int kl = layer_above(alyr, k, j);
        const Pixel& lay = alyr(kl);
        const double d = tau(j) - tau(j - 1);
        Array4 l = lspmna(i, j - 1, m) * exptauadw(j, i);
        if (b.flat_sea) {
          const Array4 sr = weighted_product(lay.ssa, srpma(i, lay.ipt, m), b.rf4);
          const double c0 = std::fabs(mu0 / (mu0 + mu));
          const double e = std::exp(-std::fabs((b.ts - tau(j)) / mu0));
          const double f = std::fabs(1.0 - std::exp(-d / (c0 * std::fabs(mu))));
          for (int c = 0; c < 4; ++c) l.s[c] += sr.s[c] * c0 * b.a_spec * e * f;
        }
        if (b.diffuse) {
          sources.form(kl, [&](int q) {
            return weighted_product(0.5 * lay.ssa * wta(q), pma(i, q, lay.ipt, m), b.refl(q));
          });
          for (int q = nqdad2 + 1; q <= nquada; ++q) {
            const double muq = xja(q);
            const Array4& src = sources(q);
            const double c0 = muq / (muq - mu);
            const double e = b.rise(q, j);
            const double f = 1.0 - std::exp(-std::fabs(d / (c0 * mu)));
            for (int c = 0; c < 4; ++c) l.s[c] += src.s[c] * c0 * e * f;
          }
        }
        lspmna(i, j, m) = l;
      }
    }
  }
}

// The reflected beam scattered once, along the up-going streams.
void reflected_beam_up(int m, double mu0, const ReflectedBeam& b) {
  using namespace rtutility;
  const int la = alyr(nalyr).last_level;
  LayerBeamSources sources(nqdad2 + 1, nquada);
  for (int i = nqdad2 + 1; i <= nquada; ++i) {
    const double mu = xja(i);
    sources.reset();
    for (int k = nalyr; k >= 1; --k) {
      const Pixel& lay = alyr(k);
      for (int j = lay.last_level; j >= lay.first_level; --j) {
        if (j == la) continue;
        const double d = tau(j + 1) - tau(j);
        Array4 l = lspmna(i, j + 1, m) * exptauaup(j, i);
        const double t = std::exp(-d / mu);  // through the sub-layer below j
        if (b.flat_sea) {
          const Array4 sr = weighted_product(lay.ssa, srpma(i, lay.ipt, m), b.rf4);
          const double t0 = std::exp(-std::fabs((b.ts - tau(j)) / mu0));
          if (std::fabs(mu0 + mu) < coincidence) {
            for (int c = 0; c < 4; ++c) l.s[c] += sr.s[c] * b.a_spec * t0 * d / mu;
          } else {
            const double t1 = std::exp(-std::fabs((b.ts - tau(j + 1)) / mu0));
            const double c0 = -mu0 / (mu0 + mu);
            const double f = t1 * t - t0;
            for (int c = 0; c < 4; ++c) l.s[c] += sr.s[c] * c0 * b.a_spec * f;
          }
        }
        if (b.diffuse) {
          sources.form(k, [&](int q) {
            return weighted_product(0.5 * lay.ssa * wta(q), pma(i, q, lay.ipt, m), b.refl(q));
          });
          for (int q = nqdad2 + 1; q <= nquada; ++q) {
            const double muq = xja(q);
            const Array4& src = sources(q);
            const double kq = b.rise(q, j);
            if (q == i) {
              for (int c = 0; c < 4; ++c) l.s[c] += src.s[c] * kq * d / mu;
            } else {
              const double c0 = muq / (mu - muq);
              const double f = b.rise_next(q, j) * t - kq;
              for (int c = 0; c < 4; ++c) l.s[c] += src.s[c] * c0 * f;
            }
          }
        }
        lspmna(i, j, m) = l;
      }
    }
  }
}

// The direct beam transmitted through the sea surface, per in-water sun
// direction (1:Nso), just below the surface. fresnel_beam: one refracted
// direction whose transmission is the Fresnel matrix (the flat sea, and a
// rough sea whose refracted sunlight spans a single direction).
void transmitted_beam(int m, double mu0, const Array4& fsun, bool fresnel_beam,
                      FArray<Array4, 1>& trans_beam) {
  using namespace rtutility;
  const double sb = secant_thetal_prsv(nalyr);  // slant factor at the bottom of the atmosphere
  Matrix44 tsun;  // Fresnel transmission of the direct beam at a flat sea
  if (flato != 0) frsnl_t2(nwre, nwim, pi - std::acos(mu0), tsun);
  Array4 go;  // direct beam just below the surface, per pi
  {
    const double e = std::exp(-oitau * sb);
    for (int c = 0; c < 4; ++c) go.s[c] = fsun.s[c] * e / pi;
  }
  trans_beam.allocate(Dim(nquadso));
  for (int s = 1; s <= nquadso; ++s) {
    Matrix44 ms;
    if (fresnel_beam) {
      const Matrix44& tm = flato != 0 ? tsun : sfres_trana(s, m);
      const double r = std::fabs(mu0 / xjso(s));
      for (int e = 0; e < 16; ++e) ms.a[e] = tm.a[e] * r / 4.0;
    } else {
      ms = sfres_trana(s, m);
    }
    Array4 ds = ms * go;
    if (wcflg != 0) ds *= (1.0 - fwc);
    trans_beam(s) = ds;
  }
}

// The transmitted beam in the water: per in-water sun direction s, its
// radiance just below the surface, its transmission from the surface to
// every water level j, exp(-|tau_j - tau_s|/nu_s) (s, FO:LO), and the
// factor exp((tau_{j-1} - tau_s)/nu_s) of the level above (s, FO+1:LO):
// the same for every stream that scatters it.
struct WaterBeam {
  bool fresnel_beam = false;
  FArray<Array4, 1> radiance{"trans_beam"};
  FArray<double, 2> depth{"trans_beam_depth"};
  FArray<double, 2> above{"trans_beam_above"};
};

void water_beam_depth(WaterBeam& w) {
  using namespace rtutility;
  const int fo = olyr(1).first_level;
  w.depth.allocate(Dim(nquadso), Dim(fo, nttau));
  w.above.allocate(Dim(nquadso), Dim(fo + 1, nttau));
  for (int j = fo; j <= nttau; ++j)
    for (int s = 1; s <= nquadso; ++s) {
      const double nu = xjso(s);
      w.depth(s, j) = std::exp(-std::fabs((tau(j) - oitau) / nu));
      if (j > fo) w.above(s, j) = std::exp((tau(j - 1) - oitau) / nu);
    }
}

// The scattering weight of the transmitted beam's direction s in a layer.
double water_beam_weight(const WaterBeam& w, const Pixel& lay, int s) {
  double vs = 0.5 * lay.ssa * rtutility::wtso(s);
  if (w.fresnel_beam) vs = vs * 2.0;
  return vs;
}

// The transmitted beam scattered once in the water, along the down-going
// streams.
void water_beam_down(int m, const WaterBeam& w) {
  using namespace rtutility;
  const int fo = olyr(1).first_level;
  LayerBeamSources sources(1, nquadso);
  for (int i = 1; i <= nqdod2; ++i) {
    const double mu = xjo(i);
    sources.reset();
    for (int k = 1; k <= nolyr; ++k) {
      for (int j = olyr(k).first_level; j <= olyr(k).last_level; ++j) {
        if (j == fo) continue;
        const int kl = layer_above(olyr, k, j);
        const Pixel& lay = olyr(kl);
        const double d = tau(j) - tau(j - 1);
        Array4 l = lspmno(i, j - 1, m) * exptauodw(j, i);
        sources.form(kl, [&](int s) {
          return weighted_product(water_beam_weight(w, lay, s), spmo(s, i, lay.ipt, m),
                                  w.radiance(s));
        });
        const double t = std::exp(d / mu);
        for (int s = 1; s <= nquadso; ++s) {
          const double nu = xjso(s);
          const Array4& ss = sources(s);
          const double e0 = w.depth(s, j);
          if (std::fabs(nu - mu) < coincidence) {
            for (int c = 0; c < 4; ++c) l.s[c] += ss.s[c] * e0 * d / std::fabs(mu);
          } else {
            const double c0 = -nu / (mu - nu);
            const double f = e0 - t * w.above(s, j);
            for (int c = 0; c < 4; ++c) l.s[c] += ss.s[c] * c0 * f;
          }
        }
        lspmno(i, j, m) = l;
      }
    }
  }
}

// The same along the up-going streams.
void water_beam_up(int m, const WaterBeam& w) {
  using namespace rtutility;
  const int lo = nttau;
  LayerBeamSources sources(1, nquadso);
  for (int i = nqdod2 + 1; i <= nquado; ++i) {
    const double mu = xjo(i);
    sources.reset();
    for (int k = nolyr; k >= 1; --k) {
      const Pixel& lay = olyr(k);
      for (int j = lay.last_level; j >= lay.first_level; --j) {
        if (j == lo) continue;
        const double d = tau(j + 1) - tau(j);
        Array4 l = lspmno(i, j + 1, m) * exptauoup(j, i);
        sources.form(k, [&](int s) {
          return weighted_product(water_beam_weight(w, lay, s), spmo(s, i, lay.ipt, m),
                                  w.radiance(s));
        });
        for (int s = 1; s <= nquadso; ++s) {
          const double nu = xjso(s);
          const Array4& ss = sources(s);
          const double r = nu / (mu - nu);
          double e0 = w.depth(s, j);
          if (e0 < 1e-307) e0 = 0.0;
          const double f = 1.0 - std::exp(d / (r * mu));
          for (int c = 0; c < 4; ++c) l.s[c] += ss.s[c] * (-r) * e0 * f;
        }
        lspmno(i, j, m) = l;
      }
    }
  }
}

// The first order in the water: the transmitted beam scattered once, kept
// in lspmno_sng, plus the inelastic source of the first order.
void water_first_order(int m, double mu0, const Array4& fsun) {
  using namespace rtutility;
  const int fo = olyr(1).first_level;
  const int lo = nttau;
  for (int i = 1; i <= nquado; ++i)
    for (int j = fo; j <= lo; ++j) lspmno(i, j, m) = Array4{};

  WaterBeam beam;
  beam.fresnel_beam = flato != 0 || nquadso == 1;
  transmitted_beam(m, mu0, fsun, beam.fresnel_beam, beam.radiance);
  water_beam_depth(beam);
  water_beam_down(m, beam);
  water_beam_up(m, beam);

  const bool inelastic = (raman_source_flag != 0 || fluorescence_source_flag != 0) && m <= 2;
  for (int i = 1; i <= nquado; ++i)
    for (int j = fo; j <= lo; ++j) {
      lspmno_sng(i, j, m) = lspmno(i, j, m);
      if (inelastic) lspmno(i, j, m) += lspmno_inelastic_sng(i, j, m);
    }
}

}  // namespace

bool first_order_direct_kept() { return rtutility::rad_map == 0; }

bool first_order_bottom_kept() { return views_take_exact_sky(); }

bool first_order_reflected_kept() {
  using namespace rtutility;
  return rad_map == 0 || (ocean != 0 && flato == 0) || brdf_bottom();
}

void single_scattering(int m, double mu0) {
  using namespace rtutility;
  const int na = nquada;
  const int la = alyr(nalyr).last_level;
  Array4 fsun;
  for (int c = 0; c < 4; ++c) fsun.s[c] = esun[c];

  BottomEmissivity emis;  // along every atmosphere stream
  bottom_emissivity(na, xja.data(), emis);
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= la; ++j) lspmna(i, j, m) = Array4{};
  direct_beam_down(m, mu0, fsun);
  direct_beam_up(m, mu0, fsun, emis);
  // The direct part is kept in lspmna_sng when the output reads it, or
  // else held in a scratch of the thread (the Fourier orders may run at
  // once) while the reflected beam is formed in the field.
  thread_local std::vector<Array4> scratch;
  const bool keep_direct = lspmna_sng.allocated();
  const std::size_t streams = static_cast<std::size_t>(na);
  if (!keep_direct) scratch.resize(streams * static_cast<std::size_t>(la));
  auto direct = [&](int i, int j) -> Array4& {
    return keep_direct ? lspmna_sng(i, j, m)
                       : scratch[static_cast<std::size_t>(i - 1) +
                                 streams * static_cast<std::size_t>(j - 1)];
  };
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= la; ++j) {
      direct(i, j) = lspmna(i, j, m);
      lspmna(i, j, m) = Array4{};
    }
  if (lspa_sng_bottom.allocated())
    for (int i = 1; i <= na; ++i) lspa_sng_bottom(i, m) = direct(i, la);

  ReflectedBeam reflected;
  reflected_beam(m, mu0, fsun, reflected);
  if (reflected.flat_sea || reflected.diffuse) {
    reflected_beam_down(m, mu0, reflected);
    reflected_beam_up(m, mu0, reflected);
  }
  const bool keep_reflected = lspa_sng_ro.allocated();
  for (int i = 1; i <= na; ++i)
    for (int j = 1; j <= la; ++j) {
      if (keep_reflected) lspa_sng_ro(i, j, m) = lspmna(i, j, m);
      lspmna(i, j, m) += direct(i, j);
    }

  if (has_water()) water_first_order(m, mu0, fsun);
}

namespace {

// Limits of the logarithmic spread of a three-level window beyond which the
// exponential fit of the inelastic source is not trusted.
struct SpreadLimits {
  double middle;  // ln q1 - ln q2
  double outer;   // ln q0 - ln q2
};
constexpr SpreadLimits level_spread{75.0, 150.0};
constexpr SpreadLimits bottom_spread{150.0, 300.0};

// The source of the tables q (order m) and q0 (order 0, for the rate) at the
// unscaled depth x below the surface, divided by the scaled attenuation ext.
// The three grid levels u, u+1, u+2 around x carry the exponential-linear
// model (Q(u) + b (x - t_u)) exp(-a (x - t_u)) through Q(u) and Q(u+2); the
// rate a is that of an exponential through the three I values of q0, or 0
// (a straight line) when they are not positive, not strictly monotonic or
// spread too far.
Array4 inelastic_source_at(const FArray<Array4, 1>& q, const FArray<Array4, 1>& q0, double x,
                           const SpreadLimits& lim, double ext) {
  using save_ocean_mod::tau_inelastic_agd;
  constexpr int n = save_ocean_mod::n_inelastic_levels;
  const int u = std::clamp(bisearch(n, tau_inelastic_agd.data(), x), 1, n - 2);
  const double tu = tau_inelastic_agd(u);
  const double h = tau_inelastic_agd(u + 2) - tu;
  const double y0 = q0(u).I();
  const double y1 = q0(u + 1).I();
  const double y2 = q0(u + 2).I();
  double a = 0.0;
  const bool positive = y0 >= 1e-307 && y1 >= 1e-307 && y2 >= 1e-307;
  const bool increasing = y0 < y1 && y1 < y2;
  const bool decreasing = y0 > y1 && y1 > y2;
  if (positive && (increasing || decreasing)) {
    const bool spread =
        std::log(y1) - std::log(y2) > lim.middle || std::log(y0) - std::log(y2) > lim.outer;
    if (!spread) {
      const double sigma = increasing ? 1.0 : -1.0;
      const double r = y1 / y2;
      const double z = r + sigma * std::sqrt(std::max(0.0, r * r - y0 / y2));
      a = z > 0.0 ? 2.0 * std::log(z) / h : 0.0;
      if (a > 1e32) a = 0.0;
    }
  }
  const double dx = x - tu;
  const double decay = std::exp(-a * dx);
  const double grow = std::exp(a * h);
  Array4 v;
  for (int c = 0; c < 4; ++c) {
    const double qu = q(u).s[c];
    const double qu2 = q(u + 2).s[c];
    v.s[c] = (qu + (qu2 * grow - qu) / h * dx) * decay / ext;
  }
  return v;
}

}  // namespace

void sourcef_ocean_inelastic(int m, const phase_matrix_truncation::CoefficientStore& store) {
  using namespace rtutility;
  const int no = nquado;
  const int nlo = nolyr;
  const int fo = olyr(1).first_level;
  const int lo = nttau;
  for (int i = 1; i <= no; ++i) {
    for (int j = fo; j <= lo; ++j) sourcefo(i, j, m) = Array4{};
    for (int k = 1; k <= nlo; ++k) srcfop(i, k, m) = Array4{};
  }
  // Fluorescence feeds order 0 only; the Raman stores hold orders 0..2.
  if (raman_source_flag == 0 && m != 0) return;
  if (m > 2) return;

  constexpr int n = save_ocean_mod::n_inelastic_levels;
  const bool raman = raman_source_flag != 0;
  const bool fluorescence = fluorescence_source_flag != 0 && m == 0;
  // The Raman source is read by the run's own stream index: its store must
  // have been made for this many ocean streams.
  if (raman && (!save_ocean_mod::sourcefo_raman_agd.allocated() ||
                save_ocean_mod::sourcefo_raman_agd.extent(1) != no ||
                save_ocean_mod::sourcefo_raman_agd.extent(2) != n))
    fatal_stop("RAMAN SOURCE OF THE EMISSION RUN DOES NOT MATCH ITS " + std::to_string(no) +
               " OCEAN STREAMS");

  // Unscaled depth below the surface and interpolated attenuation
  // coefficient of every water level.
  FArray<double, 1> depth("inelastic_depth");
  FArray<double, 1> ext("inelastic_ext");
  depth.allocate(Dim(fo, lo));
  ext.allocate(Dim(fo, lo));
  for (int j = fo; j <= lo; ++j) {
    depth(j) = tau_prsv(j) - oitau_prsv;
    ext(j) = func_uvip3p(n, save_ocean_mod::tau_inelastic_agd.data(),
                         save_ocean_mod::ext_coeff_inelastic_em.data(), depth(j), 2);
  }

  FArray<Array4, 1> qm("inelastic_source_m");
  FArray<Array4, 1> q0("inelastic_source_0");
  qm.allocate(Dim(n));
  q0.allocate(Dim(n));
  for (int i = 1; i <= no; ++i) {
    for (int l = 1; l <= n; ++l) {
      Array4 a, b;
      if (raman) {
        a = save_ocean_mod::sourcefo_raman_agd(i, l, m);
        b = save_ocean_mod::sourcefo_raman_agd(i, l, 0);
      }
      if (fluorescence) {
        a.I() += save_ocean_mod::sourcefo_fluorescence_agd(l);
        b.I() += save_ocean_mod::sourcefo_fluorescence_agd(l);
      }
      qm(l) = a;
      q0(l) = b;
    }
    for (int k = 1; k <= nlo; ++k) {
      const Pixel& lay = olyr(k);
      // Delta-M scaling of the attenuation within this layer.
      const double scale = 1.0 - store.ftrunc(lay.ipt) * lbdo_o_prsv(k);
      for (int j = lay.first_level; j <= lay.last_level; ++j)
        sourcefo(i, j, m) += inelastic_source_at(qm, q0, depth(j), level_spread, ext(j) * scale);
      // The bottom boundary of the layer, seen with the layer's own optics:
      // the source there is divided by this layer's scaled attenuation, not
      // by that of the layer below, which the boundary level opens.
      const int jb = k < nlo ? lay.last_level + 1 : lay.last_level;
      srcfop(i, k, m) += inelastic_source_at(qm, q0, depth(jb), bottom_spread, ext(jb) * scale);
    }
  }
}

}  // namespace vrt
