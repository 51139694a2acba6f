// exp, expm1 and cbrt in plain double arithmetic, the same bits on every
// machine.
//
// The C library's versions may differ in their last bit between releases and
// between CPUs (some pick a code path by instruction set at load time), and
// the vesselness measures must not. These are written with IEEE double
// operations only (+, -, *, /, comparisons, and bit access), each rounded on
// its own (the build uses -ffp-contract=off), in the default rounding mode.
// No square root, no library call, no table.
//
// Accuracy against a correctly rounded result (measured on dense samples by
// tests/voxkit/test_compiled_measures.py, against long double):
//   portableExp    0.86 ulp at most on the whole double range (subnormal
//                  results take one rounding into the subnormal range);
//   portableExpm1  0.90 ulp at most for x <= 0, the only arguments the
//                  measures pass; 1.5 ulp at most for x > 0 (just above
//                  ln2/2, where 2^k (1 + e) - 1 cancels with k = 1);
//   portableCbrt   0.5 ulp at most (correctly rounded on the samples: a
//                  Newton correction with an exact residual ends it).
// Special values follow C99: NaN in, NaN out; exp(-inf) = 0, exp(inf) = inf,
// expm1(-inf) = -1, cbrt(+-0) = +-0, cbrt(+-inf) = +-inf; exp and expm1
// overflow to inf above log(DBL_MAX); expm1 and cbrt keep the sign of a zero.
//
// Plain inline functions with internal linkage: include this only in
// translation units built for baseline x86-64 (it is not part of any kernel
// family), so that one compilation of them exists.
#pragma once

#include <cstdint>
#include <cstring>

namespace vk {
namespace portable {

inline std::uint64_t bitsOf(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

inline double fromBits(std::uint64_t u) {
    double x;
    std::memcpy(&x, &u, sizeof x);
    return x;
}

// 2^k for -1022 <= k <= 1023, exactly.
inline double pow2(int k) { return fromBits(static_cast<std::uint64_t>(k + 1023) << 52); }

// Round to the nearest integer, ties away from zero, for |x| < 2^31.
inline int roundToInt(double x) {
    return static_cast<int>(x < 0 ? x - 0.5 : x + 0.5);
}

// ln 2 in two parts: kLn2Hi has its low 32 bits zero, so k * kLn2Hi is exact
// for |k| < 2^20, and kLn2Hi + kLn2Lo is ln 2 to about 2^-85.
constexpr double kLn2Hi = 6.93147180369123816490e-01;  // 0x3FE62E42FEE00000
constexpr double kLn2Lo = 1.90821492927058770002e-10;  // 0x3DEA39EF35793C76
constexpr double kInvLn2 = 1.44269504088896338700e+00;

// The Taylor coefficients 1/n!, n = 2 .. 14, rounded to double. On
// |r| <= 0.35 the first omitted term is below 2^-60 of the result.
constexpr double kInvFactorial[15] = {1.0,
                                      1.0,
                                      1.0 / 2,
                                      1.0 / 6,
                                      1.0 / 24,
                                      1.0 / 120,
                                      1.0 / 720,
                                      1.0 / 5040,
                                      1.0 / 40320,
                                      1.0 / 362880,
                                      1.0 / 3628800,
                                      1.0 / 39916800,
                                      1.0 / 479001600,
                                      1.0 / 6227020800.0,
                                      1.0 / 87178291200.0};

// r^2 * (1/2 + r/6 + ... + r^12/14!): expm1(r) - r for |r| <= 0.35, by Horner.
inline double expTail(double r) {
    double p = kInvFactorial[14];
    for (int n = 13; n >= 2; --n) p = kInvFactorial[n] + r * p;
    return (r * r) * p;
}

// Reduction x = k ln 2 + r, |r| <= ln2/2 (about), with r = hi - lo, hi exact.
struct Reduced {
    int k;
    double hi, lo;
};

inline Reduced reduce(double x) {
    const int k = roundToInt(x * kInvLn2);
    const double hi = x - k * kLn2Hi;
    const double lo = k * kLn2Lo;
    return Reduced{k, hi, lo};
}

// Above this exp overflows; below kExpUnder it rounds to +0.
constexpr double kExpOver = 7.09782712893383973096e+02;
constexpr double kExpUnder = -7.45133219101941108420e+02;

inline double portableExp(double x) {
    if (x != x) return x + x;  // NaN
    if (x > kExpOver) return 1.0 / 0.0;
    if (x < kExpUnder) return 0.0;
    if (x < 0x1p-54 && x > -0x1p-54) return 1.0 + x;  // exp(x) rounds to 1
    const Reduced red = reduce(x);
    const double r = red.hi - red.lo;
    // exp(r) = 1 + r + tail(r), r itself kept as hi - lo so that its rounding
    // error stays out of the sum.
    const double e = 1.0 + (red.hi + (expTail(r) - red.lo));
    int k = red.k;
    if (k >= -1021) {
        if (k <= 1023) return e * pow2(k);
        return (e * 2.0) * pow2(k - 1);
    }
    // A subnormal result: scale exactly into the normal range first, so that
    // the only rounding is the last multiplication's.
    return (e * pow2(k + 54)) * 0x1p-54;
}

// Below this expm1 rounds to -1.
constexpr double kExpm1Floor = -40.0;

inline double portableExpm1(double x) {
    if (x != x) return x + x;  // NaN
    if (x > kExpOver) return 1.0 / 0.0;
    if (x < kExpm1Floor) return -1.0;
    if (x < 0x1p-54 && x > -0x1p-54) return x;  // expm1(x) rounds to x, signed zeros kept
    constexpr double kHalfLn2 = 0.34657359027997264;
    if (x <= kHalfLn2 && x >= -kHalfLn2) return x + expTail(x);
    const Reduced red = reduce(x);
    const double r = red.hi - red.lo;
    // expm1(r) for the reduced argument, then 2^k (1 + e) - 1 as
    // (2^k - 1) + 2^k e; 2^k - 1 is exact for -53 <= k <= 53.
    const double e = red.hi + (expTail(r) - red.lo);
    const int k = red.k;
    if (k > 56) {
        // 2^k (1 + e) - 1 rounds to 2^k (1 + e).
        const double one = 1.0 + e;
        if (k <= 1023) return one * pow2(k);
        return (one * 2.0) * pow2(k - 1);
    }
    if (k >= -53) return (pow2(k) - 1.0) + pow2(k) * e;
    return -1.0;
}

// Veltkamp's split: a = hi + lo exactly, each with at most 26 significant bits.
inline void split(double a, double& hi, double& lo) {
    const double c = 134217729.0 * a;  // 2^27 + 1
    hi = c - (c - a);
    lo = a - hi;
}

// a * b = p + e exactly (Dekker), for a and b well inside the exponent range.
inline void twoProduct(double a, double b, double& p, double& e) {
    p = a * b;
    double ah, al, bh, bl;
    split(a, ah, al);
    split(b, bh, bl);
    e = ((ah * bh - p) + ah * bl + al * bh) + al * bl;
}

inline double portableCbrt(double x) {
    if (x != x) return x + x;                           // NaN
    if (x == 0.0 || x - x != 0.0) return x;             // +-0, +-inf
    const std::uint64_t sign = bitsOf(x) & (std::uint64_t{1} << 63);
    double a = fromBits(bitsOf(x) & ~(std::uint64_t{1} << 63));
    int extra = 0;  // a was scaled by 2^(3 * extra)
    if (a < 0x1p-1022) {
        a *= 0x1p54;  // subnormal: exact
        extra = -18;
    }
    // a = m 2^e, m in [1, 2); then a = m' 2^(3q), m' = m 2^(e - 3q) in [1, 8).
    const int e = static_cast<int>((bitsOf(a) >> 52) & 0x7ff) - 1023;
    int q = e >= 0 ? e / 3 : -((-e + 2) / 3);
    const int rem = e - 3 * q;  // 0, 1, 2
    const double m = fromBits((bitsOf(a) & ((std::uint64_t{1} << 52) - 1)) | (static_cast<std::uint64_t>(1023 + rem) << 52));
    // A start within 3 % on [1, 8), then Halley's iteration, which triples the
    // correct bits: 5 -> 15 -> 45 -> full.
    double y = 0.6 + m * (0.48 - m * 0.0287);
    for (int i = 0; i < 3; ++i) {
        const double y3 = (y * y) * y;
        y = y * ((y3 + 2.0 * m) / (2.0 * y3 + m));
    }
    // One Newton correction with the residual y^3 - m evaluated exactly
    // enough: y^2 = h + l and y h = h2 + l2 exactly; h2 - m is exact
    // (Sterbenz), and the rest is small.
    double h, l, h2, l2;
    twoProduct(y, y, h, l);
    twoProduct(y, h, h2, l2);
    const double residual = ((h2 - m) + l2) + y * l;
    y = y - residual / (3.0 * h);
    q += extra;
    const double result = y * pow2(q);
    return fromBits(bitsOf(result) | sign);
}

}  // namespace portable
}  // namespace vk
