// SHA-256 (FIPS 180-4), fed in pieces and finished once, with a lowercase hex digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct Sha256 {
    uint8_t buffer[64] = {};
    uint32_t h[8] = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                     0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    size_t buffered = 0;
    uint64_t length = 0;  // bytes fed so far

    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
};

// One compression step of a 64-byte block into the state words (the portable rounds;
// Sha256::update uses the CPU's SHA instructions where it has them).
void sha256_compress(uint32_t h[8], const uint8_t block[64]);
inline void sha256_compress(Sha256& state, const uint8_t block[64]) { sha256_compress(state.h, block); }
inline void sha256_update(Sha256& state, std::string_view bytes) { state.update(bytes); }
// Pads, finishes and answers the 64 lowercase hex characters; the state is used up.
std::string sha256_finish_hex(Sha256& state);
// The digest of a byte string in one call.
std::string sha256_hex(std::string_view bytes);
