#include "noise/mt19937ar.h"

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

}  // namespace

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
