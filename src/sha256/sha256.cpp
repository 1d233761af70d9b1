// SHA-256 as in FIPS 180-4.
#include "sha256/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// Computes SHA-256 over input that may arrive in pieces. Sha256::update keeps an incomplete block
// in the buffer and sends whole 64-byte blocks to compress_blocks, which uses the processor's SHA
// instructions when present and sha256_compress otherwise; both work on the same eight state words
// and this table of round constants. sha256_finish_hex adds the padding and changes the state
// while doing so, so it must come last and once per message.
constexpr uint32_t K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// The count must lie between 1 and 31, because 0 would shift by 32, which is undefined. The
// callers here use 2 to 25.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

#if defined(__x86_64__)
// The SHA extensions of x86-64 hash about ten times faster than the portable rounds;
// a build checks the content of every document file, figures included.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_shani(uint32_t h[8], const uint8_t* data,
                                                                  size_t blocks) {
    // Reverses the bytes within each 32-bit lane, as the message words are big-endian: the bytes
    // 61 62 63 80 load as 0x61626380.
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instructions want the state as ABEF and CDGH, not in the order of h. It is
    // rearranged once before all blocks and turned back after them.
    __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[0]));
    __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&h[4]));
    tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
    state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    while (blocks-- > 0) {
        const __m128i abef = state0, cdgh = state1;
        // A ring of four vectors holds the latest 16 schedule words; each group of four rounds
        // uses one, and later words overwrite the oldest.
        __m128i w[4];
        for (int i = 0; i < 4; ++i)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
        for (int g = 0; g < 16; ++g) {
            __m128i msg = _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&K[4 * g])));
            // Does two rounds with the low two lanes of msg. The second call below does the other
            // two after the shuffle brings the upper lanes down, and the two state variables swap
            // roles in between.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            if (g >= 3 && g <= 14) {
                // Picks the words seven places back: at g = 3 these are words 9 to 12, needed for
                // words 16 to 19. It must run before the msg1 step below overwrites w[(g + 3) %
                // 4].
                const __m128i t = _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4);
                w[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) % 4], t), w[g % 4]);
            }
            msg = _mm_shuffle_epi32(msg, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
            // Begins a vector that the msg2 step completes two groups later. The last one started
            // at g = 12 is finished at g = 14 and used at g = 15.
            if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
        data += 64;
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[0]), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&h[4]), state1);
}

// Asks for each instruction set named in the target attribute of compress_shani, since running it
// without one of them would stop the program with an illegal instruction.
bool cpu_has_sha() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29));
}
#endif

void compress_blocks(uint32_t h[8], const uint8_t* data, size_t blocks) {
#if defined(__x86_64__)
    // The processor is asked once, on the first call, and the initialisation of a local static is
    // thread-safe.
    static const bool accelerated = cpu_has_sha();
    if (accelerated) {
        compress_shani(h, data, blocks);
        return;
    }
#endif
    for (size_t i = 0; i < blocks; ++i) sha256_compress(h, data + 64 * i);
}
}  // namespace

void sha256_compress(uint32_t h[8], const uint8_t block[64]) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
        w[i] = (uint32_t(block[4 * i]) << 24) | (uint32_t(block[4 * i + 1]) << 16) |
               (uint32_t(block[4 * i + 2]) << 8) | uint32_t(block[4 * i + 3]);
    }
    // Stretches the 16 message words to 64, each built from four earlier ones. Unsigned sums wrap
    // modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        const uint32_t ch = (e & f) ^ (~e & g);
        const uint32_t t1 = hh + S1 + ch + K[i] + w[i];
        const uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        const uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        const uint32_t t2 = S0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // The result is added to the previous state, not stored over it, which chains each block to
    // those before.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
    h[5] += f;
    h[6] += g;
    h[7] += hh;
}

// Between calls fewer than 64 bytes are buffered, and sha256_finish_hex relies on that room for
// its first padding byte. With 60 bytes waiting, a piece of 100 gives 4 to complete the block, 64
// hashed directly and 32 kept.
void Sha256::update(const void* data, size_t size) {
    // An empty piece may come with a null pointer (an empty string_view), which memcpy
    // must never be given.
    if (size == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    length += size;
    if (buffered > 0) {
        const size_t take = std::min(size, sizeof buffer - buffered);
        std::memcpy(buffer + buffered, p, take);
        buffered += take;
        p += take;
        size -= take;
        // The piece was used up without filling the block, so it waits for more input.
        if (buffered < sizeof buffer) return;
        compress_blocks(h, buffer, 1);
        buffered = 0;
    }
    // Whole blocks straight from the input.
    const size_t blocks = size / 64;
    compress_blocks(h, p, blocks);
    p += 64 * blocks;
    size -= 64 * blocks;
    if (size > 0) {
        std::memcpy(buffer, p, size);
        buffered = size;
    }
}

std::string sha256_finish_hex(Sha256& state) {
    // The padding ends with the message length in bits, taken before any padding is added.
    const uint64_t bits = state.length * 8;
    state.buffer[state.buffered++] = 0x80;
    // The length needs the last 8 bytes of a block. After 55 message bytes the marker makes 56 and
    // it still fits; after 56 it makes 57, so this block is zero-filled and hashed and another
    // carries the length.
    if (state.buffered > 56) {
        std::memset(state.buffer + state.buffered, 0, 64 - state.buffered);
        compress_blocks(state.h, state.buffer, 1);
        state.buffered = 0;
    }
    std::memset(state.buffer + state.buffered, 0, 56 - state.buffered);
    // Stored big-endian: for a 3-byte message bits is 24, which lands in byte 63.
    for (int i = 0; i < 8; ++i) state.buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    compress_blocks(state.h, state.buffer, 1);
    state.buffered = 0;
    static const char HEX[] = "0123456789abcdef";
    std::string out(64, '0');
    // Each state word gives eight digits, highest four bits first, so the shift runs from 28 down
    // to 0.
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = HEX[(state.h[i] >> (28 - 4 * j)) & 0xF];
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 s;
    s.update(bytes);
    return sha256_finish_hex(s);
}
