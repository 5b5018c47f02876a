// The energy-conserving discretisation of a phase function on a set of
// streams.
//
// A truncated series of order L, summed between the streams x(1..n) of
// weights w (each hemisphere weighing 1), scatters the light of an incident
// stream j into the streams as (1/2) sum_i w_i P(i, j). The exact integral
// over the outgoing cosines is the series' own beta_0 (1 for a normalised
// function), which the streams give only where they integrate polynomials
// of degree L. Where they do not (the ocean's few streams beyond the cone
// of the refracted sky, under an order set by the atmosphere's streams),
// every scattering event gains or loses light, and the error grows with
// every order of scattering. What the streams miss lies in the forward lobe
// of the series: its narrow peak around the incident direction, which a
// coarse quadrature samples at too few cosines.
//
// The correction puts the missing light (or takes the excess) where it
// belongs, into the light scattered forward: for every weighted stream j a
// forward delta on the diagonal,
//
//   P(j, j) += 2 d_j / w_j,   d_j = beta_0 - (1/2) sum_i w_i P(i, j),
//
// the light of stream j that continues along it, as the renormalisations of
// discrete-ordinate and matrix-operator solutions put it (Wiscombe 1976).
// It leaves every coupling between distinct streams as the series gives it,
// so the light scattered backward and sideways stays the series' own; the
// mean cosine of the scattering, whose error is that of the same forward
// lobe, moves by d_j toward the series' own (the delta scatters at cosine
// 1). A forward delta does not turn the light, so it is the identity matrix
// at every Fourier order: the polarisation of the light it carries is kept,
// and reciprocity and the mirror symmetry of the streams hold as before.
//
// A direction that is not a weighted stream (a vertical stream of weight 0,
// the refracted sun, an output cosine) has no diagonal: its forward delta
// goes to the weighted streams of its hemisphere that bracket its cosine,
// shared linearly in the cosine (all of it to the nearest beyond the
// outermost or the innermost stream). Its coupling with the streams then
// conserves the light in the same way: the light of the refracted sun
// scattered into the streams, and, by reciprocity, the light the streams
// scatter into an output direction, which is exact for a field that is the
// same in every direction.
//
// Where the series scatters more light out of a stream than it has (d_j <
// 0), the delta lowers the diagonal; on a coarse set of streams, for a
// strongly peaked series, the light a stream scatters into the OTHER
// streams alone can exceed beta_0 (the refracted image of the most grazing
// atmosphere stream, a weight of 1e-5 to 1e-3 just inside the cone, beside
// the heavy Gauss streams just beyond it), and the delta would take its
// diagonal below zero: a negative phase function. There the excess is
// taken from the stream's forward lobe without making any coupling
// negative: its couplings with the streams of its own hemisphere, nearest
// in cosine first (its diagonal, then its neighbours), each lowered at most
// to zero by a forward delta (the identity at every Fourier order: the
// light scattered forward between neighbouring cosines, at the same
// azimuth, where the series' peak has it), the pair (i, j) and (j, i)
// alike so that reciprocity holds; the light it scatters into the other
// hemisphere stays the series' own. A neighbour then loses a little of the light it
// scatters into the stream, which its own (positive) delta puts back. A
// direction of weight 0 whose shared delta would make a coupling negative
// gives up its excess in the same way, nearest streams first. With a cone
// (edge, the cosine of its edge), the streams that give up the light lie on
// the direction's side of the edge: across it the light of a sea changes
// abruptly (the refracted sky inside, scattered light alone beyond).
//
// Streams that do not span both hemispheres (the ocean's with no Gauss
// stream beyond the cone of the refracted sky, as many ocean streams as
// atmosphere streams: their weights sum to 1 - mu_c per hemisphere) have no
// stream for the light scattered beyond the cone; no correction of the
// discretisation can give it one, and none is made.
#pragma once

#include <utility>
#include <vector>

namespace vrt {

// Whether the weights of the streams x, w sum to 1 (within 1e-3: the
// refracted images integrate a constant to some 1e-7) in each
// hemisphere.
bool streams_span_both_hemispheres(int n, const double* x, const double* w);

// The light the coupling p (n values, p[i] the scattering between stream i
// and a direction) misses on the streams of weights w: beta_0 - (1/2) sum_i
// w_i p[i].
double scattering_defect(int n, const double* w, const double* p, double beta0);

// One term of the correction: value added to the coupling of the stream
// `stream` (0-based) with the direction it belongs to.
struct ForwardTerm {
  int stream = 0;
  double value = 0.0;
};

// The weighted streams (0-based) of the hemisphere of cosine mu that
// bracket it, with their linear shares (ta + tb = 1); b is -1 (and tb 0)
// when mu lies beyond the outermost or the innermost weighted stream, or on
// one. -1 for a when the hemisphere has no weighted stream.
struct ForwardShare {
  int a = -1, b = -1;
  double ta = 0.0, tb = 0.0;
};
ForwardShare forward_share(int n, const double* x, const double* w, double mu);

// The correction of the azimuth-averaged phase function between the
// streams, p (n x n, row i the outgoing stream, column j the incident one:
// p[i * n + j] = P(i, j)), on the streams x, w (a stream of weight 0 takes
// part as a direction only): per stream j its terms, added to P(j, j) for a
// weighted stream, to P(j, i) of the bracketing streams i for a stream of
// weight 0 (its row: the light it receives). Empty when every stream's
// light holds within conserving_tolerance of beta_0 (the streams integrate
// the series well enough; the refracted images miss a constant by some
// 1e-7, which is left as it is), or when the streams do not span both
// hemispheres.
// The relative defect below which a set of streams is taken to conserve
// the light of a series.
inline constexpr double conserving_tolerance = 1e-6;

// A coupling lowered by a forward delta of light `value` (at most the
// coupling itself): element (out, in) (0-based), and (in, out) with it.
struct LoweredCoupling {
  int out = 0, in = 0;
  double value = 0.0;
};

// A correction lowers its couplings first (in the order given; most
// corrections lower none), then adds its terms.
struct StreamCorrection {
  std::vector<std::vector<ForwardTerm>> terms;  // per stream j
  std::vector<LoweredCoupling> lowered;
  double largest_defect = 0.0;                  // max |d_j| / beta_0 before
  bool empty() const { return terms.empty(); }
};
StreamCorrection stream_correction(int n, const double* x, const double* w, const double* p,
                                   double beta0, double edge = 0.0);

// The correction of one more direction of cosine mu whose coupling with the
// streams is p_v (p_v[i] between stream i and the direction): the terms to
// add to p_v at the bracketing streams (none when the streams do not span
// both hemispheres), or, where they would make a coupling negative, no
// terms and the forward deltas taken from the couplings that give up its
// excess (stream, light subtracted).
struct DirectionCorrection {
  std::vector<ForwardTerm> terms;
  std::vector<std::pair<int, double>> lowered;
};
DirectionCorrection direction_correction(int n, const double* x, const double* w,
                                         const double* p_v, double mu, double beta0,
                                         double edge = 0.0);

// Applies a direction correction to p_v (n values).
void apply_direction_correction(const DirectionCorrection& c, double* p_v);

// Applies a stream correction to the scalar matrix p (n x n as above).
void apply_stream_correction(const StreamCorrection& c, int n, const double* w, double* p);

}  // namespace vrt
