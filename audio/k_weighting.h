// The K-weighting of ITU-R BS.1770 (a high shelf modelling the head, then a
// high-pass) designed for any sample rate, and the weight each channel's
// loudness gets. Plain functions, callable from any thread; nothing here
// allocates.
#pragma once

namespace kestrova {

// One second-order section, a0 normalised to 1:
// y = b0 x + b1 x[-1] + b2 x[-2] - a1 y[-1] - a2 y[-2].
struct Biquad {
    double b0 = 1.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double a1 = 0.0;
    double a2 = 0.0;
};

struct KWeighting {
    Biquad shelf;
    Biquad highpass;
};

// At 48 kHz the sections are the ones the standard tabulates; at other
// rates the same analogue prototypes through the bilinear transform.
KWeighting k_weighting(double sample_rate);

// How much channel `index` of a `channels`-channel stream counts: 1 for the
// front channels, 1.41 for the surrounds, 0 for the LFE and for channels
// past the eighth. The layouts are the usual interleaved orders: up to three
// channels L R C; four L R Ls Rs; five L R C Ls Rs; six and more
// L R C LFE Ls Rs and further surrounds. A mono stream counts its channel
// once.
float channel_weight(unsigned index, unsigned channels);

// Loudness in LUFS of a weighted sum of mean squares (0 gives -infinity).
double lufs_from_power(double power);

}  // namespace kestrova
