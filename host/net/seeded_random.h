// Seeded randomness for simulations: the same seed gives the same numbers on
// every machine and build. PCG32 (O'Neill, "PCG: a family of simple fast
// space-efficient statistically good algorithms for random number
// generation", 2014: XSH RR output of a 64-bit LCG), seeded through
// SplitMix64 so that nearby seeds give unrelated sequences. Not for keys or
// anything an attacker may guess.
#ifndef DRAVIK_HOST_NET_SEEDED_RANDOM_H
#define DRAVIK_HOST_NET_SEEDED_RANDOM_H

#include <stdint.h>

// One step of SplitMix64: advances `state` and returns a well-mixed word.
inline uint64_t splitmix64(uint64_t &state) {
    uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

class Pcg32 {
   public:
    // `seed` and `stream` pick the sequence; two streams of one seed differ.
    explicit Pcg32(uint64_t seed = 0, uint64_t stream = 0) {
        uint64_t mix = seed;
        const uint64_t start = splitmix64(mix);
        uint64_t stream_mix = stream ^ 0xda3e39cb94b95bdbULL;
        increment_ = (splitmix64(stream_mix) << 1) | 1u;
        state_ = 0;
        next();
        state_ += start;
        next();
    }

    uint32_t next() {
        const uint64_t old = state_;
        state_ = old * 6364136223846793005ULL + increment_;
        const uint32_t xorshifted = static_cast<uint32_t>(((old >> 18) ^ old) >> 27);
        const uint32_t rot = static_cast<uint32_t>(old >> 59);
        return (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }

    // True with probability `p` (0 or less: never; 1 or more: always), in
    // steps of 2^-32. Takes one number whatever `p` is.
    bool chance(double p) {
        const uint32_t draw = next();
        if (!(p > 0.0)) return false;
        if (p >= 1.0) return true;
        return static_cast<double>(draw) < p * 4294967296.0;
    }

    // A whole number from 0 to `most` (up to 2^32 - 1), every value about as
    // likely. Takes one number.
    uint32_t up_to(uint32_t most) {
        return static_cast<uint32_t>((static_cast<uint64_t>(next()) * (static_cast<uint64_t>(most) + 1)) >>
                                     32);
    }

   private:
    uint64_t state_ = 0;
    uint64_t increment_ = 1;
};

#endif
