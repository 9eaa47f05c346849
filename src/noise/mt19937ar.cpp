#include "noise/mt19937ar.h"

#include <algorithm>
#include <cstdint>

namespace {

const int N = 624;
const int M = 397;
const unsigned long MATRIX_A = 0x9908b0dfUL;
const unsigned long UPPER_MASK = 0x80000000UL;
const unsigned long LOWER_MASK = 0x7fffffffUL;

static_assert(sizeof(mt_state{}.mt) / sizeof(unsigned long) == N, "state holds N words");

mt_state default_state;

// Next tempered 32-bit word.
unsigned long genrand_int32(mt_state *st) {
  static const unsigned long mag01[2] = {0x0UL, MATRIX_A};
  unsigned long *mt = st->mt;
  if (st->mti >= N) {
    if (st->mti == N + 1) mt_init_genrand_r(st, 5489UL);
    // One loop with wrapped indices: words below kk already hold their new
    // values when read, as in the split-loop form.
    for (int kk = 0; kk < N; kk++) {
      unsigned long y = (mt[kk] & UPPER_MASK) | (mt[(kk + 1) % N] & LOWER_MASK);
      mt[kk] = mt[(kk + M) % N] ^ (y >> 1) ^ mag01[y & 0x1UL];
    }
    st->mti = 0;
  }
  unsigned long y = mt[st->mti++];
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680UL;
  y ^= (y << 15) & 0xefc60000UL;
  y ^= (y >> 18);
  return y & 0xffffffffUL;
}

// y's contribution to the new word: the top bit of a and the low bits of
// b, shifted, and the matrix where b is odd.
inline uint32_t twist_word(uint32_t a, uint32_t b) {
  const uint32_t y = (a & 0x80000000u) | (b & 0x7fffffffu);
  return (y >> 1) ^ ((0u - (b & 1u)) & 0x9908b0dfu);
}

// The regeneration of genrand_int32 in the split-loop form on 32-bit words:
// each loop reads words at least M - 1 or N - M ahead of or behind the one
// it writes, so it vectorises and the words come out the same.
void twist_block(unsigned long *state) {
  uint32_t mt[N];
  for (int i = 0; i < N; i++) mt[i] = static_cast<uint32_t>(state[i]);
  int kk = 0;
  for (; kk < N - M; kk++) mt[kk] = mt[kk + M] ^ twist_word(mt[kk], mt[kk + 1]);
  for (; kk < N - 1; kk++) mt[kk] = mt[kk + (M - N)] ^ twist_word(mt[kk], mt[kk + 1]);
  mt[N - 1] = mt[M - 1] ^ twist_word(mt[N - 1], mt[0]);
  for (int i = 0; i < N; i++) state[i] = mt[i];
}

inline uint32_t temper(uint32_t y) {
  y ^= (y >> 11);
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= (y >> 18);
  return y;
}

}  // namespace

void mt_genrand_res53_block_r(mt_state *st, double *out, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (st->mti == N + 1) mt_init_genrand_r(st, 5489UL);
    // A draw whose two words straddle a regeneration is made the plain way.
    if (st->mti > N - 2) {
      if (st->mti == N) {
        twist_block(st->mt);
        st->mti = 0;
      } else {
        out[i++] = mt_genrand_res53_r(st);
      }
      continue;
    }
    const std::size_t pairs = std::min<std::size_t>((N - st->mti) / 2, n - i);
    const unsigned long *w = st->mt + st->mti;
    double *o = out + i;
    for (std::size_t j = 0; j < pairs; j++) {
      // Below 2^27 and 2^26: exact through int32_t, the same sum as the
      // plain form's.
      const int32_t a = static_cast<int32_t>(temper(static_cast<uint32_t>(w[2 * j])) >> 5);
      const int32_t b = static_cast<int32_t>(temper(static_cast<uint32_t>(w[2 * j + 1])) >> 6);
      o[j] = (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) *
             (1.0 / 9007199254740992.0);
    }
    st->mti += static_cast<int>(2 * pairs);
    i += pairs;
  }
}

void mt_init_genrand_r(mt_state *st, unsigned long s) {
  unsigned long *mt = st->mt;
  mt[0] = s & 0xffffffffUL;
  for (int i = 1; i < N; i++) {
    mt[i] = (1812433253UL * (mt[i - 1] ^ (mt[i - 1] >> 30)) + static_cast<unsigned long>(i));
    mt[i] &= 0xffffffffUL;
  }
  st->mti = N;
}

double mt_genrand_res53_r(mt_state *st) {
  unsigned long a = genrand_int32(st) >> 5;
  unsigned long b = genrand_int32(st) >> 6;
  return (static_cast<double>(a) * 67108864.0 + static_cast<double>(b)) *
         (1.0 / 9007199254740992.0);
}

void mt_init_genrand(unsigned long s) { mt_init_genrand_r(&default_state, s); }

double mt_genrand_res53(void) { return mt_genrand_res53_r(&default_state); }
