/*
 * Checks a SHA-256 implementation from three sides: fixed inputs against known digests, one input
 * fed in pieces against the one-call result, and the state left by streaming against the state
 * left by compressing block by block. The first test ties sha256_hex to outside values; the
 * streaming test then takes sha256_hex as its reference, so it says little while the first one
 * fails.
 */
#include <gtest/gtest.h>

#include <string>

#include "sha256/sha256.h"

namespace {

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        // 55 bytes fit one final block with the length, 56 need a second.
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.size());
        EXPECT_EQ(sha256_hex(c.input), c.digest);
    }
}

TEST(Sha256, StreamingMatchesOneCall) {
    std::string data;
    // The step 7 is odd, so the bytes run through all 256 values before they repeat and
    // neighbouring 64-byte blocks differ.
    for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7 + 3));
    const std::string expected = sha256_hex(data);
    // Piece sizes that start, straddle and fill the 64-byte buffer in every way.
    for (size_t piece : {1u, 3u, 55u, 63u, 64u, 65u, 127u, 128u, 999u}) {
        SCOPED_TRACE(piece);
        Sha256 s;
        // substr cuts the last piece to what is left: with pieces of 999 the second update gets
        // one byte.
        for (size_t at = 0; at < data.size(); at += piece) s.update(std::string_view(data).substr(at, piece));
        EXPECT_EQ(sha256_finish_hex(s), expected);
    }
    Sha256 mixed;
    mixed.update(std::string_view(data).substr(0, 10));
    mixed.update(std::string_view());  // an empty piece, null data, mid-block
    mixed.update(std::string_view(data).substr(10, 200));
    mixed.update(std::string_view(data).substr(210));
    EXPECT_EQ(sha256_finish_hex(mixed), expected);
}

TEST(Sha256, PortableRoundsAgreeWithTheAcceleratedOnes) {
    // Sha256::update may use the CPU's SHA instructions; sha256_compress never does.
    std::string data(64 * 37, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 3));
    Sha256 fast;
    fast.update(data);
    Sha256 portable;
    // The data is exactly 37 blocks, so this loop never reads past the end and no tail is left
    // over. The state words are compared before any finishing, which keeps padding out of the
    // comparison.
    for (size_t at = 0; at < data.size(); at += 64)
        sha256_compress(portable, reinterpret_cast<const uint8_t*>(data.data() + at));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(fast.h[i], portable.h[i]) << i;
}

}  // namespace
