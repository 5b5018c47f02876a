#include "solver/boundary_coupling.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "single_scattering/exact_phase_matrix.hpp"
#include "state/rtutility.hpp"

namespace vrt {

namespace {

using rtutility::lspmna;
using rtutility::lspmno;

// The work arrays of one coupling, stream index first, one column per Stokes
// element; each Fourier order's coupling has its own, so that several can
// run at the same time.
struct CouplingScratch {
  // The radiance leaving the boundary upward along the up-going atmosphere
  // streams (row r is stream Ha + r), and the radiance leaving the sea
  // surface downward along the down-going ocean streams (row k is stream k).
  FArray<double, 2> air_side{"coupling air-side radiance"};
  FArray<double, 2> water_side{"coupling water-side radiance"};
  // Rough sea: the field arriving at the surface from above (the down-going
  // air streams at the bottom of the atmosphere) and from below (the
  // up-going water streams just below the surface), and that field
  // interpolated onto the paired cosines of one stream's transmission sum.
  FArray<double, 2> air_copy{"coupling air interpolation copy"};
  FArray<double, 2> water_copy{"coupling water interpolation copy"};
  FArray<double, 2> air_interpolated{"coupling air interpolated radiance"};
  FArray<double, 2> water_interpolated{"coupling water interpolated radiance"};
};

void clear(FArray<double, 2>& a) { a.fill(0.0); }

// Every element times the factor.
void scale(FArray<double, 2>& a, double factor) {
  for (double& x : a) x = x * factor;
}

// Attenuation of the radiance travelling along a stream of cosine mu
// between the optical depth tau_ref of the boundary and level l.
double attenuation(int l, double mu, double tau_ref) {
  return std::exp(-std::fabs((rtutility::tau(l) - tau_ref) / mu));
}

// The 4x4 matrix of stream s of a flat-sea Fresnel array applied to v, each
// element accumulated from zero over the columns 1 to 4 in order.
Array4 apply(const FArray<double, 3>& f, int s, const Array4& v) {
  Array4 r;
  for (int e = 1; e <= 4; ++e) {
    double sum = 0.0;
    for (int c = 1; c <= 4; ++c) sum += f(s, e, c) * v(c);
    r(e) = sum;
  }
  return r;
}

// attenuation(l, xj(i), tau_ref) for the streams lo..hi and every level of
// a medium's layers. The coupling of every order of scattering and Fourier
// order of a solver call reads the same values, so the table is formed
// again only when its inputs (the stream cosines, the depths of the levels
// and tau_ref) differ to the bit from those it was formed from; each thread
// keeps its own.
class AttenuationTable {
 public:
  void update(const FArray<double, 1>& xj, int lo, int hi, const FArray<Pixel, 1>& lyr, int nlyr,
              double tau_ref) {
    const int first = lyr(1).first_level;
    const int last = lyr(nlyr).last_level;
    key_scratch_.assign({static_cast<double>(lo), static_cast<double>(hi),
                         static_cast<double>(first), static_cast<double>(last), tau_ref});
    for (int i = lo; i <= hi; ++i) key_scratch_.push_back(xj(i));
    for (int l = first; l <= last; ++l) key_scratch_.push_back(rtutility::tau(l));
    if (key_scratch_.size() == key_.size() &&
        std::memcmp(key_scratch_.data(), key_.data(), key_.size() * sizeof(double)) == 0)
      return;
    key_.swap(key_scratch_);
    lo_ = lo;
    first_ = first;
    streams_ = hi - lo + 1;
    values_.resize(static_cast<std::size_t>(streams_) * static_cast<std::size_t>(last - first + 1));
    for (int l = first; l <= last; ++l)
      for (int i = lo; i <= hi; ++i) values_[index(i, l)] = attenuation(l, xj(i), tau_ref);
  }
  double operator()(int i, int l) const { return values_[index(i, l)]; }

 private:
  std::size_t index(int i, int l) const {
    return static_cast<std::size_t>(l - first_) * static_cast<std::size_t>(streams_) +
           static_cast<std::size_t>(i - lo_);
  }
  std::vector<double> key_, key_scratch_, values_;
  int lo_ = 0, first_ = 0, streams_ = 0;
};

int last_air_level() { return rtutility::alyr(rtutility::nalyr).last_level; }
int first_water_level() { return rtutility::olyr(1).first_level; }

// Radiance leaving the boundary upward, attenuated from tau_ref to every
// atmosphere level and added to the up-going streams.
void propagate_up_through_air(int m, const FArray<double, 2>& b, double tau_ref) {
  const int ha = rtutility::nqdad2;
  const int na = rtutility::nquada;
  thread_local AttenuationTable up;
  up.update(rtutility::xja, ha + 1, na, rtutility::alyr, rtutility::nalyr, tau_ref);
  for (int k = 1; k <= rtutility::nalyr; ++k) {
    const Pixel& layer = rtutility::alyr(k);
    for (int l = layer.first_level; l <= layer.last_level; ++l)
      for (int i = ha + 1; i <= na; ++i) {
        const double t = up(i, l);
        Array4& field = lspmna(i, l, m);
        for (int e = 1; e <= 4; ++e) field(e) += t * b(i - ha, e);
      }
  }
}

// Radiance leaving the sea surface downward, attenuated to every water level
// and added to the down-going ocean streams.
void propagate_down_through_water(int m, const FArray<double, 2>& w) {
  const int ho = rtutility::nqdod2;
  thread_local AttenuationTable down;
  down.update(rtutility::xjo, 1, ho, rtutility::olyr, rtutility::nolyr, rtutility::oitau);
  for (int k = 1; k <= rtutility::nolyr; ++k) {
    const Pixel& layer = rtutility::olyr(k);
    for (int l = layer.first_level; l <= layer.last_level; ++l)
      for (int p = 1; p <= ho; ++p) {
        const double t = down(p, l);
        Array4& field = lspmno(p, l, m);
        for (int e = 1; e <= 4; ++e) field(e) += t * w(p, e);
      }
  }
}

// The part of an interface product that meets open water when whitecaps
// cover the fraction fwc of the surface.
void whitecap_scaling(FArray<double, 2>& a) {
  if (rtutility::wcflg != 0) scale(a, 1.0 - rtutility::fwc);
}

// Lambertian ocean floor: the isotropic radiance fb leaves the floor along
// every up-going ocean stream and is attenuated up to every water level.
void ocean_floor_reflection(const Array4& fb) {
  const int ho = rtutility::nqdod2;
  const int no = rtutility::nquado;
  for (int i = ho + 1; i <= no; ++i)
    for (int k = rtutility::nolyr; k >= 1; --k) {
      const Pixel& layer = rtutility::olyr(k);
      for (int l = layer.last_level; l >= layer.first_level; --l)
        lspmno(i, l, 0).I() += attenuation(l, rtutility::xjo(i), rtutility::totaltau) * fb.I();
    }
}

// Whitecaps, Lambertian with albedo wclbdo over the fraction fwc of the
// surface: into the water they pass what they do not reflect of the
// downward flux and reflect their share of the upward subsurface flux, into
// the air the reverse, so that the two add up to the flux that lands on them.
void whitecap_reflection(const Array4& fd, const Array4& fu) {
  const double a = rtutility::wclbdo;
  const double fwc = rtutility::fwc;
  const double oitau = rtutility::oitau;

  const double x = (1.0 - a) * fd.I() + a * fu.I();
  for (int i = 1; i <= rtutility::nqdod2; ++i)
    for (int k = 1; k <= rtutility::nolyr; ++k) {
      const Pixel& layer = rtutility::olyr(k);
      for (int l = layer.first_level; l <= layer.last_level; ++l)
        lspmno(i, l, 0).I() += (attenuation(l, rtutility::xjo(i), oitau) * fwc) * x;
    }

  const double y = a * fd.I() + (1.0 - a) * fu.I();
  for (int i = rtutility::nqdad2 + 1; i <= rtutility::nquada; ++i)
    for (int k = rtutility::nalyr; k >= 1; --k) {
      const Pixel& layer = rtutility::alyr(k);
      for (int l = layer.last_level; l >= layer.first_level; --l)
        lspmna(i, l, 0).I() += (attenuation(l, rtutility::xja(i), oitau) * fwc) * y;
    }
}

// Lambertian ground: the isotropic radiance fb leaves the ground along every
// up-going atmosphere stream and is attenuated up to every level.
void ground_reflection(const Array4& fb) {
  for (int i = rtutility::nqdad2 + 1; i <= rtutility::nquada; ++i)
    for (int k = rtutility::nalyr; k >= 1; --k) {
      const Pixel& layer = rtutility::alyr(k);
      for (int l = layer.last_level; l >= layer.first_level; --l)
        lspmna(i, l, 0).I() += attenuation(l, rtutility::xja(i), rtutility::totaltau) * fb.I();
    }
}

// Flat sea, reflection from above: down-going stream j leaves along its
// specular image, the up-going stream Na + 1 - j (row Ha + 1 - j). The
// vertical stream reflects into the vertical stream.
void flat_reflection_from_above(int m, FArray<double, 2>& b) {
  const int ha = rtutility::nqdad2;
  const int la = last_air_level();
  for (int j = 1; j <= ha; ++j) {
    const Array4 r = apply(rtutility::frsnlar, j, lspmna(j, la, m));
    for (int e = 1; e <= 4; ++e) b(ha + 1 - j, e) += r(e);
  }
}

// Flat sea, transmission into the water: down-going atmosphere stream j
// refracts into ocean stream j; the radiance gains the factor n^2 of the
// narrowed solid angle. The streams inside the cone of total internal
// reflection receive nothing from the air.
void flat_transmission_into_water(int m, FArray<double, 2>& w) {
  const int la = last_air_level();
  const double nsqw = rtutility::nsqw;
  for (int j = 1; j <= rtutility::nqdad2; ++j) {
    const Array4 r = apply(rtutility::frsnlat, j, lspmna(j, la, m));
    for (int e = 1; e <= 4; ++e) w(j, e) += nsqw * r(e);
  }
}

// Flat sea, reflection from below: up-going ocean stream i leaves along its
// specular image, the down-going stream No + 1 - i; beyond the critical
// angle the reflection is total.
void flat_reflection_from_below(int m, FArray<double, 2>& w) {
  const int fo = first_water_level();
  const int no = rtutility::nquado;
  for (int i = rtutility::nqdod2 + 1; i <= no; ++i) {
    const Array4 r = apply(rtutility::frsnlwr, i, lspmno(i, fo, m));
    for (int e = 1; e <= 4; ++e) w(no + 1 - i, e) += r(e);
  }
}

// Flat sea, transmission into the air: only the last Ha up-going ocean
// streams, the mirrors of the refracted images, leave the water; stream i
// becomes the up-going atmosphere stream Ha + i - D (row i - D), with
// D = No - Ha, and its radiance loses the factor n^2. The up-going streams
// beyond the critical angle transmit nothing.
void flat_transmission_into_air(int m, FArray<double, 2>& b) {
  const int fo = first_water_level();
  const int no = rtutility::nquado;
  const int d = no - rtutility::nqdad2;
  const double nsqa = rtutility::nsqa;
  for (int i = d + 1; i <= no; ++i) {
    const Array4 r = apply(rtutility::frsnlwt, i, lspmno(i, fo, m));
    for (int e = 1; e <= 4; ++e) b(i - d, e) += nsqa * r(e);
  }
}

// Rough sea or BRDF ground, reflection from above: every down-going stream
// j feeds every up-going stream i through the Fourier component of the
// reflection matrix, weighted by the quadrature weight of j. The vertical
// down-going stream has weight 0 and contributes nothing. The half-range sum
// is doubled afterwards (reflection_scaling).
void rough_reflection_from_above(int m, FArray<double, 2>& b) {
  const int ha = rtutility::nqdad2;
  const int na = rtutility::nquada;
  const int la = last_air_level();
  for (int j = 1; j <= ha; ++j) {
    const Array4& v = lspmna(j, la, m);
    const double w = rtutility::wta(j);
    for (int i = ha + 1; i <= na; ++i) {
      const Array4 r = rtutility::fres_refla(j, i, m) * v;
      for (int e = 1; e <= 4; ++e) b(i - ha, e) += w * r(e);
    }
  }
}

void reflection_scaling(FArray<double, 2>& b) {
  scale(b, 2.0);
  whitecap_scaling(b);
}

// Rough sea, transmission into the water: for every down-going water stream
// p the air field at the bottom of the atmosphere is interpolated (degree 3)
// onto the air cosines xjat(., p) that refract into p, and summed with the
// weights wtat(., p) through the transmission matrices; the sum is doubled.
void rough_transmission_into_water(int m, FArray<double, 2>& w, FArray<double, 2>& air_copy,
                                   FArray<double, 2>& air_interpolated) {
  const int ha = rtutility::nqdad2;
  const int ho = rtutility::nqdod2;
  const int la = last_air_level();
  for (int j = 1; j <= ha; ++j)
    for (int e = 1; e <= 4; ++e) air_copy(j, e) = lspmna(j, la, m)(e);
  Array4 lq;
  for (int p = 1; p <= ho; ++p) {
    radintpl2(3, ha, rtutility::xja.data(), air_copy.data(), ha, &rtutility::xjat(1, p),
              air_interpolated.data());
    for (int q = 1; q <= ha; ++q) {
      for (int e = 1; e <= 4; ++e) lq(e) = air_interpolated(q, e);
      const Array4 r = rtutility::fres_trana(q, p, m) * lq;
      const double wq = rtutility::wtat(q, p);
      for (int e = 1; e <= 4; ++e) w(p, e) += wq * r(e);
    }
  }
  scale(w, 2.0);
}

// Rough sea, reflection from below: every up-going water stream i just below
// the surface feeds every down-going water stream k, weighted by twice the
// weight of i.
void rough_reflection_from_below(int m, FArray<double, 2>& w) {
  const int ho = rtutility::nqdod2;
  const int no = rtutility::nquado;
  const int fo = first_water_level();
  for (int i = ho + 1; i <= no; ++i) {
    const Array4& v = lspmno(i, fo, m);
    const double wi = 2.0 * rtutility::wto(i);
    for (int k = 1; k <= ho; ++k) {
      const Array4 r = rtutility::fres_reflo(i, k, m) * v;
      for (int e = 1; e <= 4; ++e) w(k, e) += wi * r(e);
    }
  }
}

// Rough sea, transmission into the air: for every up-going air stream i the
// water field just below the surface is interpolated (degree 3) onto the
// water cosines xjot(., i) that refract into i, and summed with twice the
// weights wtot(., i) through the transmission matrices.
void rough_transmission_into_air(int m, FArray<double, 2>& b, FArray<double, 2>& water_copy,
                                 FArray<double, 2>& water_interpolated) {
  const int ha = rtutility::nqdad2;
  const int na = rtutility::nquada;
  const int ho = rtutility::nqdod2;
  const int no = rtutility::nquado;
  const int fo = first_water_level();
  for (int q = ho + 1; q <= no; ++q)
    for (int e = 1; e <= 4; ++e) water_copy(q - ho, e) = lspmno(q, fo, m)(e);
  Array4 lq;
  for (int i = ha + 1; i <= na; ++i) {
    radintpl2(3, ho, rtutility::xjo.data() + ho, water_copy.data(), ho, &rtutility::xjot(ho + 1, i),
              water_interpolated.data());
    for (int q = ho + 1; q <= no; ++q) {
      for (int e = 1; e <= 4; ++e) lq(e) = water_interpolated(q - ho, e);
      const Array4 r = rtutility::fres_trano(q, i, m) * lq;
      const double wq = 2.0 * rtutility::wtot(q, i);
      for (int e = 1; e <= 4; ++e) b(i - ha, e) += wq * r(e);
    }
  }
}

// The sea over its floor. The order of the terms is fixed: the up-going air
// field receives the whitecap term, the reflection from above and the
// transmission from below; the down-going water field the whitecap term, the
// transmission from above and the reflection from below; the up-going water
// field the floor term, which is therefore reflected and transmitted at the
// surface in the same step.
void sea_coupling(int m, const Array4& fb, const Array4& fd, const Array4& fu) {
  const bool flat = rtutility::flato != 0;
  CouplingScratch s;
  FArray<double, 2>& air_side = s.air_side;
  FArray<double, 2>& water_side = s.water_side;
  air_side.allocate(Dim(rtutility::nqdad2), Dim(4));
  water_side.allocate(Dim(rtutility::nqdod2), Dim(4));
  if (!flat) {
    s.air_copy.allocate(Dim(rtutility::nqdad2), Dim(4));
    s.air_interpolated.allocate(Dim(rtutility::nqdad2), Dim(4));
    s.water_copy.allocate(Dim(rtutility::nqdod2), Dim(4));
    s.water_interpolated.allocate(Dim(rtutility::nqdod2), Dim(4));
  }

  if (m == 0) {
    if (rtutility::lamb != 0) ocean_floor_reflection(fb);
    if (rtutility::wcflg != 0) whitecap_reflection(fd, fu);
  }

  clear(air_side);
  if (flat) {
    flat_reflection_from_above(m, air_side);
    whitecap_scaling(air_side);
  } else {
    rough_reflection_from_above(m, air_side);
    reflection_scaling(air_side);
  }
  propagate_up_through_air(m, air_side, rtutility::oitau);

  clear(water_side);
  if (flat)
    flat_transmission_into_water(m, water_side);
  else
    rough_transmission_into_water(m, water_side, s.air_copy, s.air_interpolated);
  whitecap_scaling(water_side);
  propagate_down_through_water(m, water_side);

  clear(water_side);
  if (flat)
    flat_reflection_from_below(m, water_side);
  else
    rough_reflection_from_below(m, water_side);
  whitecap_scaling(water_side);
  propagate_down_through_water(m, water_side);

  clear(air_side);
  if (flat)
    flat_transmission_into_air(m, air_side);
  else
    rough_transmission_into_air(m, air_side, s.water_copy, s.water_interpolated);
  whitecap_scaling(air_side);
  propagate_up_through_air(m, air_side, rtutility::oitau);
}

// A land, snow or Ross-Li ground: the reflection from above through the
// Fourier components of its BRDF, attenuated up from the bottom of the
// column. Its whole reflection, diffuse part included, stays in the order.
void brdf_ground_coupling(int m) {
  FArray<double, 2> air_side("coupling air-side radiance");
  air_side.allocate(Dim(rtutility::nqdad2), Dim(4));
  rough_reflection_from_above(m, air_side);
  reflection_scaling(air_side);
  propagate_up_through_air(m, air_side, rtutility::totaltau);
}

bool brdf_ground() {
  return rtutility::ocean_no_tran != 0 || rtutility::brdf_bottom();
}

}  // namespace

void boundary_coupling(int m, const Array4& fb, const Array4& fd, const Array4& fu) {
  if (rtutility::has_water()) {
    sea_coupling(m, fb, fd, fu);
  } else if (brdf_ground()) {
    brdf_ground_coupling(m);
  } else if (rtutility::lamb != 0) {
    if (m == 0) ground_reflection(fb);
  }
}

}  // namespace vrt
