/*
 * Supplies the loudness measurement with filter coefficients, channel weights and a power-to-LUFS
 * conversion, sharing no state. The leveller fetches the coefficients and weights when it prepares
 * for a rate and channel count. Per sample it then runs the shelf, feeds the high-pass, and sums
 * weighted squares.
 */
#include "audio/k_weighting.h"

#include <cmath>
#include <numbers>

namespace kestrova {

namespace {

// The analogue prototypes behind the standard's 48 kHz coefficients.
constexpr double kShelfHz = 1681.974450955533;
constexpr double kShelfGainDb = 3.999843853973347;
constexpr double kShelfQ = 0.7071752369554196;
constexpr double kHighpassHz = 38.13547087602444;
constexpr double kHighpassQ = 0.5003270373238773;

}  // namespace

KWeighting k_weighting(double sample_rate) {
    KWeighting k;
    {
        // The tangent prewarps the corner so the bilinear transform keeps it in place: about
        // 0.1105 at 48 kHz. The rate must exceed twice the corner, or w turns negative.
        const double w = std::tan(std::numbers::pi * kShelfHz / sample_rate);
        const double vh = std::pow(10.0, kShelfGainDb / 20.0);
        // Gain is 1 at DC and vh, about 1.585, at half the sample rate; vb shapes the transition.
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + w / kShelfQ + w * w;
        k.shelf.b0 = (vh + vb * w / kShelfQ + w * w) / a0;
        k.shelf.b1 = 2.0 * (w * w - vh) / a0;
        k.shelf.b2 = (vh - vb * w / kShelfQ + w * w) / a0;
        k.shelf.a1 = 2.0 * (w * w - 1.0) / a0;
        k.shelf.a2 = (1.0 - w / kShelfQ + w * w) / a0;
    }
    {
        // The standard keeps the high-pass numerator at 1, -2, 1 (its gain
        // at high frequencies is then about 1.005, as tabulated).
        const double w = std::tan(std::numbers::pi * kHighpassHz / sample_rate);
        const double a0 = 1.0 + w / kHighpassQ + w * w;
        k.highpass.b0 = 1.0;
        k.highpass.b1 = -2.0;
        k.highpass.b2 = 1.0;
        k.highpass.a1 = 2.0 * (w * w - 1.0) / a0;
        k.highpass.a2 = (1.0 - w / kHighpassQ + w * w) / a0;
    }
    return k;
}

float channel_weight(unsigned index, unsigned channels) {
    constexpr float kSurround = 1.41f;
    // Callers may ask past the stream's channels: index 2 of stereo gives 0.
    if (index >= channels || index >= 8) return 0.0f;
    if (channels <= 3) return 1.0f;
    if (channels == 4) return index < 2 ? 1.0f : kSurround;
    if (channels == 5) return index < 3 ? 1.0f : kSurround;
    if (index < 3) return 1.0f;
    return index == 3 ? 0.0f : kSurround;
}

double lufs_from_power(double power) {
    // A power of 1 gives -0.691; silence gives -infinity, which fails the leveller's absolute
    // gate.
    return -0.691 + 10.0 * std::log10(power);
}

}  // namespace kestrova
