// The Gaussian filters' engine: one-dimensional correlation passes along the
// axes of a float32 volume, in the arithmetic of scipy.ndimage.correlate1d
// with float32 input and output, one at a time or fused plane by plane for
// every derivative a filter needs, with the filter's combine step on each
// finished row. Plain C++, no Python.
//
// The weights come from the caller as doubles and are used as they are; this
// code never derives weights of its own.
//
// What one output of a pass is, exactly. The line through the voxel along
// `axis` is copied into a buffer of doubles (each float converted exactly)
// and extended by r values beyond both ends according to the border mode. The
// kernel's form is taken from the weights w[-r..r] (w[0] the centre):
// symmetric when |w[+i] - w[-i]| <= DBL_EPSILON for every i, otherwise
// antisymmetric when |w[+i] + w[-i]| <= DBL_EPSILON for every i, otherwise
// general. Then, with x the buffer around the voxel and every operation a
// double rounded on its own:
//   symmetric:      o = x[0]*w[0];  o = o + (x[j] + x[-j])*w[j]  for j = -r .. -1
//   antisymmetric:  o = x[0]*w[0];  o = o + (x[j] - x[-j])*w[j]  for j = -r .. -1
//   general:        o = x[r]*w[r];  o = o + x[j]*w[j]            for j = -r .. r-1
// and the output is (float)o, rounded to nearest even. Every operation takes
// its operands in the order written (the accumulator first, the element with
// j < 0 first within a pair, the data before the weight), which decides the
// payload and sign of a NaN when two NaNs meet. With r = 0 the three forms
// are the same product.
#pragma once

#include <cstddef>

#include "borders.h"
#include "engine.h"
#include "gaussianPasses.h"

namespace vk {

// out = the pass along `axis` (0: z, 1: y, 2: x) of `in`, with the 2r + 1
// weights w[0 .. 2r] at offsets -r .. r (w[r] the centre).
//
// Preconditions (checked by the caller):
//  - in and out hold ext.nz*ext.ny*ext.nx floats each, row-major without gaps,
//    aligned for float, and do not overlap;
//  - w holds 2r + 1 doubles; axis is 0, 1 or 2.
// The results do not depend on the instruction set or the thread count. A
// watched call (options.control) counts lines or groups of lines as items and
// stops at a block boundary when asked, leaving the outputs of the blocks not
// run as they were. options.plain has no meaning here (there is no separate
// sequential loop) and is ignored.
void correlate1d(const float* in, float* out, Extents3 ext, int axis, const double* w, std::size_t r,
                 BorderMode mode, double cval, const EngineOptions& options);

// ---- the fused passes -----------------------------------------------------

// The derivatives a filter needs at one scale: component c is the pass
// along z of order order[c][0], then along y of order order[c][1], then
// along x of order order[c][2] (each 0, 1 or 2), each exactly correlate1d
// above and rounded to float32 in between. Passes that components share are
// computed once.
struct GaussianOrders {
    int count;
    int order[kMaxGaussianComponents][3];
};

// The kernels and the border: w[axis][order] the 2 r[axis] + 1 weights of
// that order along that axis, w[..][..][r] the centre (null for an order no
// component takes). Optionally each component is then divided by its float32
// divisor (a float32 division) and negated.
struct GaussianKernelSet {
    const double* w[3][3];
    std::size_t r[3];
    BorderMode mode;
    double cval;
    const float* divisors;  // one per component, or null
    bool negate;
    // The input's planes by position along z, or null: those of `in` (the
    // structure tensor's smoothing reads its products from a ring of planes).
    const float* const* planes = nullptr;
    // A second kernel of order 0 per axis (null: none), of the same radii:
    // where y's and x's are given and there is no z stage, the component
    // (0, 0, 0) takes them instead (the 2-D smoothing, scipy's kernel,
    // beside the derivatives' own order 0).
    const double* smooth[3];
};

// Computes output planes zBegin .. zEnd - 1 of the components of the whole
// volume `in` (borders per mode at the volume's faces), each plane by the
// thread that takes it, and hands every row to `sink` (the filter's combine
// step), then each finished plane. Returns false, computing nothing, unless
// every kernel used is of the Gaussian's form (orders 0 and 2 symmetric,
// order 1 antisymmetric, or r = 0); the caller then runs the separate passes
// (correlate1d), which give the same bits for any kernel.
//
// Preconditions (checked by the caller): in holds ext.nz*ext.ny*ext.nx
// floats; zBegin <= zEnd <= ext.nz; 1 <= orders.count <= 6; the sink's
// targets overlap neither the input nor each other; all aligned for float.
// Nothing of the volume's size is allocated: a few planes per thread. The
// results do not depend on the split, the thread count or the instruction
// set.
bool gaussianPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, const GaussianOrders& orders,
                    const GaussianKernelSet& kernels, const EngineOptions& options, GaussianSink& sink);

// ---- filters on the fused passes -----------------------------------------

// The six second derivatives in hessianLayout.h's order (hzz, hyz, hyy, hxz,
// hxy, hxx): orders (2,0,0), (1,1,0), (0,2,0), (1,0,1), (0,1,1), (0,0,2).
extern const GaussianOrders kHessianOrders;

// gaussianPlanes of the orders into k arrays: out[c] holds the (zEnd -
// zBegin) planes of ext.ny * ext.nx floats of component c.
bool gaussianComponents(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                        const GaussianOrders& orders, const GaussianKernelSet& kernels, float* const out[],
                        const EngineOptions& options);

// The row combine steps a filter can end in (gaussianPasses.h).
enum class RowStep { Magnitude, Sum };

// gaussianPlanes of the orders, each row's components combined by `step`
// (gradientMagnitudeRow or sumRow) into planes zBegin .. zEnd - 1 of `out`.
bool combinedRows(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd, const GaussianOrders& orders,
                  const GaussianKernelSet& kernels, RowStep step, float* out, const EngineOptions& options);

// The eigenvalues of the Hessian (kHessianOrders) per voxel, largest first,
// those of hessianEigen (kernels.h), into planes zBegin .. zEnd - 1 of
// values[0..2], and the eigenvectors into vectors[0..8] (A's z, y, x, then
// B's, C's) unless it is null: the six components of a plane are kept per
// thread and solved as soon as the plane is done.
bool hessianEigenPlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                        const GaussianKernelSet& kernels, float* const values[3], float* const* vectors,
                        const EngineOptions& options);

// The derivatives the feature stack shares at one scale, in one call: the
// gradient's three components and the Hessian's six (orders (1,0,0),
// (0,1,0), (0,0,1), then kHessianOrders), each divided by its divisor when
// asked (kernels.divisors: nine). Each target is planes zBegin .. zEnd - 1
// of the volume, or null for nothing: laplace, sumRow of hzz, hyy, hxx;
// magnitude, gradientMagnitudeRow of the gradient; values[0..2], the
// Hessian's eigenvalues (hessianEigenPlanes); gradient[0..2], the gradient's
// components themselves. The bits are those of the single filters.
struct FeatureTargets {
    float* laplace;
    float* magnitude;
    float* values[3];
    float* gradient[3];
};
bool featurePlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                   const GaussianKernelSet& kernels, const FeatureTargets& targets, const EngineOptions& options);

// The derivatives the 2-D feature stack shares at one scale, in one pass
// over planes with no z stage (kernels.w[0][0] the single weight 1, r[0] =
// 0: a 2-D image as its one plane), written row by row, the rows of a plane
// in bands on the threads. The components, in this order: the smoothing
// (0,0,0), the gradient (0,1,0), (0,0,1), the Hessian (0,2,0), (0,1,1),
// (0,0,2), each divided by its divisor when asked (kernels.divisors: six,
// in that order); only those a target needs are computed. Each target is
// planes zBegin .. zEnd - 1, or null: smooth, the smoothing itself; laplace,
// sumRow of hyy, hxx; magnitude, gradientMagnitudeRow of gy, gx;
// values[0..1], the Hessian's eigenvalues (planarEigen.h); gradient[0..1],
// gy and gx. The bits are those of the single filters. Returns false,
// computing nothing, where gaussianPlanes would, and for a z kernel other
// than the identity.
struct PlanarFeatureTargets {
    float* smooth;
    float* laplace;
    float* magnitude;
    float* values[2];
    float* gradient[2];
};
bool planarFeaturePlanes(const float* in, Extents3 ext, std::size_t zBegin, std::size_t zEnd,
                         const GaussianKernelSet& kernels, const PlanarFeatureTargets& targets,
                         const EngineOptions& options);

// The structure tensor at inner and outer kernels: the gradient (orders
// (1,0,0), (0,1,0), (0,0,1) of `inner`, divided by inner.divisors when
// given: three), the six products g[b] * g[a] (a >= b, hessianLayout.h's
// order: szz, syz, syy, sxz, sxy, sxx) in float32, each smoothed by order 0
// of `outer` (the same mode and cval) as a volume of its own would be. Each
// target is the volume's planes, or null: tensor[0..5], the components;
// values[0..2], their eigenvalues, largest first (hessianEigenvalues, by
// options.closedFormEigenvalues). The gradient and the products are formed
// plane by plane into a ring of product planes, and the smoothing reads the
// ring: nothing of the volume's size is allocated. The bits are those of
// the gradient, the products and the smoothing computed one after the
// other on whole volumes (NaN-ness only where two NaNs meet in a product).
// Returns false, computing nothing, where gaussianPlanes would for either
// set of kernels.
struct TensorTargets {
    float* tensor[6];
    float* values[3];
};
bool structureTensorPlanes(const float* in, Extents3 ext, const GaussianKernelSet& inner,
                           const GaussianKernelSet& outer, const TensorTargets& targets,
                           const EngineOptions& options);

// The 2-D structure tensor's second stage and its eigenvalues, in place:
// the gradient gradient[0] (gy), gradient[1] (gx) of an ny x nx image
// becomes the eigenvalues, largest first (planarEigen.h), of the products
// gy * gy, gy * gx, gx * gx (productRow), each smoothed along y, then x, by
// the kernels of order 0 (kernels.w[1][0], kernels.w[2][0], mode and cval at
// the image's faces) as gaussianComponents smooths an image. The rows go in
// bands to the threads; scratch: a band's products per thread and the rows
// within reach of the bands' edges. The bits are those of the products
// formed whole, smoothed whole and solved. Returns false, computing nothing,
// unless both kernels are symmetric (or r = 0).
bool planarTensorValues(float* const gradient[2], std::size_t ny, std::size_t nx, const GaussianKernelSet& kernels,
                        const EngineOptions& options);

}  // namespace vk
