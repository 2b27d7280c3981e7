// The byte cipher: one pass over the range, no allocation.
//
// c[i] = p[i] ^ s[i] ^ m[i], with the mask m[i] = key[i mod keyLength] ^ (i mod 256) ^ 0x5A and
// s[i] the running sum of the plain bytes before i. The mask needs no running state: for the
// keys in use (4 bytes, and the outbound key) it is a table, a 256-byte one worked out per call
// or the outbound one worked out once, applied as the running-sum pass reads or writes each
// block. Other key lengths are masked in a pass of their own.
//
// Deciphering has the longer chain (p = t ^ s, then s += p). Since s + (t ^ s) = t + 2(s & ~t),
// bit j of the next sum depends only on bits below j of the previous one: after 8 steps the sum
// no longer depends on where it started. So the range is cut into lanes worked side by side
// (sixteen in one SSE2 register from 256 bytes on, thirty-two in one AVX2 register from 512 bytes
// on where the processor has AVX2, else four), each starting from the exact sum that the 8 bytes
// before it give. Enciphering works its running sums 16 bytes at a time, or 32 with AVX2.
#include "packet/byte_cipher.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// The AVX2 forms are built beside the others and chosen at run time, so that one binary runs on
// every x86-64 processor and uses the wider registers where they are.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VEV_CIPHER_AVX2 1
#define VEV_AVX2_FN __attribute__((target("avx2")))
#endif

namespace {

constexpr std::size_t kBlock = 256;
constexpr std::size_t kMaxFastKey = 256;

constexpr std::array<std::uint8_t, kBlock> MakePositions() {
    std::array<std::uint8_t, kBlock> table{};
    for (std::size_t j = 0; j < kBlock; ++j) table[j] = static_cast<std::uint8_t>(j ^ 0x5A);
    return table;
}
constexpr std::array<std::uint8_t, kBlock> kPositions = MakePositions();

// bytes[i] ^= m[i] for the whole range.
void ApplyMask(std::uint8_t* __restrict bytes, std::size_t count, const std::uint8_t* key,
               std::size_t keyLength) {
    if (8 % keyLength == 0) {
        // Keys of 1, 2, 4 or 8 bytes (the 4-byte packet keys): eight bytes at a time.
        std::uint8_t pattern[8];
        for (std::size_t j = 0; j < 8; ++j) pattern[j] = key[j % keyLength];
        std::uint64_t keyWord;
        std::memcpy(&keyWord, pattern, 8);
        std::size_t i = 0;
        for (; i + 8 <= count; i += 8) {
            std::uint64_t word, position;
            std::memcpy(&word, bytes + i, 8);
            std::memcpy(&position, kPositions.data() + (i & (kBlock - 1)), 8);
            word ^= keyWord ^ position;
            std::memcpy(bytes + i, &word, 8);
        }
        for (; i < count; ++i) {
            bytes[i] ^= static_cast<std::uint8_t>(pattern[i & 7] ^ kPositions[i & (kBlock - 1)]);
        }
        return;
    }
    if (keyLength > kMaxFastKey) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] ^= static_cast<std::uint8_t>(key[k] ^ static_cast<std::uint8_t>(i) ^ 0x5A);
            if (++k == keyLength) k = 0;
        }
        return;
    }
    // The key repeated, long enough for a block starting at any key position.
    std::uint8_t repeated[kMaxFastKey + kBlock];
    const std::size_t need = keyLength - 1 + std::min(count, kBlock);
    std::memcpy(repeated, key, std::min(keyLength, need));
    for (std::size_t filled = keyLength; filled < need;) {
        const std::size_t n = std::min(filled, need - filled);
        std::memcpy(repeated + filled, repeated, n);
        filled += n;
    }
    const std::size_t blockShift = kBlock % keyLength;
    std::size_t offset = 0;
    for (std::size_t b = 0; b < count; b += kBlock) {
        const std::size_t n = std::min(kBlock, count - b);
        std::uint8_t* __restrict out = bytes + b;
        const std::uint8_t* __restrict k = repeated + offset;
        for (std::size_t j = 0; j < n; ++j)
            out[j] ^= static_cast<std::uint8_t>(k[j] ^ kPositions[j]);
        offset += blockShift;
        if (offset >= keyLength) offset -= keyLength;
    }
}

// The mask as the running-sum passes apply it on the way: at(i) is byte i of the mask, and
// Apply(v, i) masks the sixteen bytes v found at i (a multiple of 16). NoMask is for ranges
// that are masked in a pass of their own.
struct NoMask {
    std::uint8_t at(std::size_t) const { return 0; }
#if defined(__SSE2__)
    __m128i Apply(__m128i v, std::size_t) const {
        return v;
    }
    __m128i ApplyLow(__m128i v, std::size_t) const {
        return v;
    }
#endif
#if defined(VEV_CIPHER_AVX2)
    VEV_AVX2_FN __m256i Apply32(__m256i v, std::size_t) const {
        return v;
    }
#endif
};
// A mask that repeats every 256 bytes (keys whose length divides 256), or a table at least as
// long as the range (the outbound key's). The table holds whole rows: its length is a multiple
// of 16 at least.
template <std::size_t kWrap>
struct TableMask {
    const std::uint8_t* table;
    std::uint8_t at(std::size_t i) const { return table[i & kWrap]; }
#if defined(__SSE2__)
    __m128i Apply(__m128i v, std::size_t i) const {
        return _mm_xor_si128(
            v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + (i & kWrap))));
    }
    // The eight bytes at i (i + 8 a multiple of 16) in the low half of v.
    __m128i ApplyLow(__m128i v, std::size_t i) const {
        return _mm_xor_si128(
            v, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(table + (i & kWrap))));
    }
#endif
#if defined(VEV_CIPHER_AVX2)
    // The 32 bytes at i (a multiple of 32).
    VEV_AVX2_FN __m256i Apply32(__m256i v, std::size_t i) const {
        return _mm256_xor_si256(
            v, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(table + (i & kWrap))));
    }
#endif
};
using PeriodicMask = TableMask<kBlock - 1>;
using LinearMask = TableMask<~std::size_t{0}>;

// p = t ^ s; s += p over [begin, end), t the masked bytes of `from`.
template <typename Mask>
inline void ChainDecode(std::uint8_t* to, const std::uint8_t* from, std::size_t begin,
                        std::size_t end, std::uint8_t sum, Mask mask) {
    for (std::size_t i = begin; i < end; ++i) {
        const auto plain = static_cast<std::uint8_t>(from[i] ^ mask.at(i) ^ sum);
        to[i] = plain;
        sum = static_cast<std::uint8_t>(sum + plain);
    }
}

// The exact running sum before `at` (at >= 8) from the masked bytes.
template <typename Mask>
inline std::uint8_t SumBefore(const std::uint8_t* from, std::size_t at, Mask mask) {
    std::uint8_t sum = 0;
    for (std::size_t i = at - 8; i < at; ++i) {
        sum =
            static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(from[i] ^ mask.at(i) ^ sum));
    }
    return sum;
}

template <typename Mask>
void ChainDecodeLanes(std::uint8_t* to, const std::uint8_t* from, std::size_t count, Mask mask) {
    const std::size_t span = count / 4;
    if (span < 8) {
        ChainDecode(to, from, 0, count, 0, mask);
        return;
    }
    // Every lane's start before any byte changes: they read their neighbour's bytes.
    std::uint8_t s0 = 0;
    std::uint8_t s1 = SumBefore(from, span, mask);
    std::uint8_t s2 = SumBefore(from, 2 * span, mask);
    std::uint8_t s3 = SumBefore(from, 3 * span, mask);
    for (std::size_t i = 0; i < span; ++i) {
        const std::size_t i1 = span + i, i2 = 2 * span + i, i3 = 3 * span + i;
        const auto p0 = static_cast<std::uint8_t>(from[i] ^ mask.at(i) ^ s0);
        const auto p1 = static_cast<std::uint8_t>(from[i1] ^ mask.at(i1) ^ s1);
        const auto p2 = static_cast<std::uint8_t>(from[i2] ^ mask.at(i2) ^ s2);
        const auto p3 = static_cast<std::uint8_t>(from[i3] ^ mask.at(i3) ^ s3);
        to[i] = p0;
        to[i1] = p1;
        to[i2] = p2;
        to[i3] = p3;
        s0 = static_cast<std::uint8_t>(s0 + p0);
        s1 = static_cast<std::uint8_t>(s1 + p1);
        s2 = static_cast<std::uint8_t>(s2 + p2);
        s3 = static_cast<std::uint8_t>(s3 + p3);
    }
    ChainDecode(to, from, 4 * span, count, s3, mask);  // the last lane runs on over the remainder
}

#if defined(__SSE2__)
// Rows become columns: r[c] byte k := r[k] byte c, for a 16 x 16 block of bytes.
inline void Transpose16(__m128i r[16]) {
    __m128i t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    __m128i u[16];
    for (int g = 0; g < 4; ++g) {
        const int b = 4 * g;
        u[b] = _mm_unpacklo_epi16(t[b], t[b + 2]);
        u[b + 1] = _mm_unpackhi_epi16(t[b], t[b + 2]);
        u[b + 2] = _mm_unpacklo_epi16(t[b + 1], t[b + 3]);
        u[b + 3] = _mm_unpackhi_epi16(t[b + 1], t[b + 3]);
    }
    __m128i v[16];
    for (int g = 0; g < 2; ++g) {
        const int b = 8 * g;
        for (int i = 0; i < 4; ++i) {
            v[b + 2 * i] = _mm_unpacklo_epi32(u[b + i], u[b + 4 + i]);
            v[b + 2 * i + 1] = _mm_unpackhi_epi32(u[b + i], u[b + 4 + i]);
        }
    }
    for (int i = 0; i < 8; ++i) {
        r[2 * i] = _mm_unpacklo_epi64(v[i], v[i + 8]);
        r[2 * i + 1] = _mm_unpackhi_epi64(v[i], v[i + 8]);
    }
}

// Sixteen lanes side by side in one register: each 16 x 16 block is turned so that one register
// holds the next byte of every lane, worked, and turned back. The lanes' lengths are a multiple
// of 16; the last lane runs on over the remainder.
template <typename Mask>
void ChainDecodeWide(std::uint8_t* to, const std::uint8_t* from, std::size_t count, Mask mask) {
    const std::size_t span = (count / 16) & ~std::size_t{15};
    if (span < 16) {
        ChainDecodeLanes(to, from, count, mask);
        return;
    }
    // The lanes' starts side by side too: the 8 bytes before each lane, turned into columns and
    // run through the chain from 0 (lane 0 starts at 0 and gets zeros).
    __m128i sum = _mm_setzero_si128();
    {
        __m128i r[16];
        r[0] = _mm_setzero_si128();
        for (std::size_t k = 1; k < 16; ++k) {
            const std::size_t at = k * span - 8;
            r[k] = mask.ApplyLow(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + at)), at);
        }
        Transpose16(r);
        for (int c = 0; c < 8; ++c) sum = _mm_add_epi8(sum, _mm_xor_si128(r[c], sum));
    }
    for (std::size_t j = 0; j < span; j += 16) {
        __m128i r[16];
        for (std::size_t k = 0; k < 16; ++k) {
            const std::size_t at = k * span + j;
            r[k] = mask.Apply(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at)), at);
        }
        Transpose16(r);
        for (auto& column : r) {
            column = _mm_xor_si128(column, sum);
            sum = _mm_add_epi8(sum, column);
        }
        Transpose16(r);
        for (std::size_t k = 0; k < 16; ++k)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k * span + j), r[k]);
    }
    alignas(16) std::uint8_t ends[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(ends), sum);
    ChainDecode(to, from, 16 * span, count, ends[15], mask);
}
#endif

#if defined(VEV_CIPHER_AVX2)
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
std::atomic<bool> g_avx2Allowed{true};
bool UseAvx2() {
    return g_avx2Allowed.load(std::memory_order_relaxed) && HasAvx2();
}

// Transpose16 on two 16 x 16 blocks at once, one in each half of the registers.
VEV_AVX2_FN inline void Transpose16x2(__m256i r[16]) {
    __m256i t[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm256_unpacklo_epi8(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_epi8(r[2 * i], r[2 * i + 1]);
    }
    __m256i u[16];
    for (int g = 0; g < 4; ++g) {
        const int b = 4 * g;
        u[b] = _mm256_unpacklo_epi16(t[b], t[b + 2]);
        u[b + 1] = _mm256_unpackhi_epi16(t[b], t[b + 2]);
        u[b + 2] = _mm256_unpacklo_epi16(t[b + 1], t[b + 3]);
        u[b + 3] = _mm256_unpackhi_epi16(t[b + 1], t[b + 3]);
    }
    __m256i v[16];
    for (int g = 0; g < 2; ++g) {
        const int b = 8 * g;
        for (int i = 0; i < 4; ++i) {
            v[b + 2 * i] = _mm256_unpacklo_epi32(u[b + i], u[b + 4 + i]);
            v[b + 2 * i + 1] = _mm256_unpackhi_epi32(u[b + i], u[b + 4 + i]);
        }
    }
    for (int i = 0; i < 8; ++i) {
        r[2 * i] = _mm256_unpacklo_epi64(v[i], v[i + 8]);
        r[2 * i + 1] = _mm256_unpackhi_epi64(v[i], v[i + 8]);
    }
}

// ChainDecodeWide with thirty-two lanes: lanes 0-15 in the low halves, 16-31 in the high ones.
template <typename Mask>
VEV_AVX2_FN void ChainDecodeWide32(std::uint8_t* to, const std::uint8_t* from, std::size_t count,
                                   Mask mask) {
    const std::size_t span = (count / 32) & ~std::size_t{15};
    __m256i sum = _mm256_setzero_si256();
    {
        __m256i r[16];
        for (std::size_t k = 0; k < 16; ++k) {
            const std::size_t low = k * span - 8, high = (k + 16) * span - 8;
            const __m128i before =
                k == 0 ? _mm_setzero_si128()
                       : mask.ApplyLow(
                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + low)), low);
            r[k] = _mm256_set_m128i(
                mask.ApplyLow(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(from + high)), high),
                before);
        }
        Transpose16x2(r);
        for (int c = 0; c < 8; ++c) sum = _mm256_add_epi8(sum, _mm256_xor_si256(r[c], sum));
    }
    for (std::size_t j = 0; j < span; j += 16) {
        __m256i r[16];
        for (std::size_t k = 0; k < 16; ++k) {
            const std::size_t low = k * span + j, high = (k + 16) * span + j;
            r[k] = _mm256_set_m128i(
                mask.Apply(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + high)), high),
                mask.Apply(_mm_loadu_si128(reinterpret_cast<const __m128i*>(from + low)), low));
        }
        Transpose16x2(r);
        for (auto& column : r) {
            column = _mm256_xor_si256(column, sum);
            sum = _mm256_add_epi8(sum, column);
        }
        Transpose16x2(r);
        for (std::size_t k = 0; k < 16; ++k) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + k * span + j),
                             _mm256_castsi256_si128(r[k]));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + (k + 16) * span + j),
                             _mm256_extracti128_si256(r[k], 1));
        }
    }
    const auto last = static_cast<std::uint8_t>(_mm256_extract_epi8(sum, 31));
    ChainDecode(to, from, 32 * span, count, last, mask);
}

#endif

// The running sums taken off the masked bytes, the widest way the machine has.
template <typename Mask>
void ChainDecode(std::uint8_t* to, const std::uint8_t* from, std::size_t count, Mask mask) {
#if defined(__SSE2__)
    ChainDecodeWide(to, from, count, mask);
#else
    ChainDecodeLanes(to, from, count, mask);
#endif
}

// c = p ^ s ^ m; s += p over [begin, end).
template <typename Mask>
inline void ChainEncode(std::uint8_t* to, const std::uint8_t* from, std::size_t begin,
                        std::size_t end, std::uint8_t sum, Mask mask) {
    for (std::size_t i = begin; i < end; ++i) {
        const std::uint8_t plain = from[i];
        to[i] = static_cast<std::uint8_t>(plain ^ sum ^ mask.at(i));
        sum = static_cast<std::uint8_t>(sum + plain);
    }
}

#if defined(VEV_CIPHER_AVX2)
// ChainEncode 32 bytes at a time: a prefix sum in each half, the low half's total carried into
// the high one.
template <typename Mask>
VEV_AVX2_FN void ChainEncode32(std::uint8_t* to, const std::uint8_t* from, std::size_t count,
                               Mask mask) {
    __m256i carried = _mm256_setzero_si256();
    // Byte 15 of each half, spread over that half.
    const __m256i lastOfHalf = _mm256_set1_epi8(15);
    std::size_t i = 0;
    for (; i + 32 <= count; i += 32) {
        const __m256i plain = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
        __m256i prefix = _mm256_add_epi8(plain, _mm256_slli_si256(plain, 1));
        prefix = _mm256_add_epi8(prefix, _mm256_slli_si256(prefix, 2));
        prefix = _mm256_add_epi8(prefix, _mm256_slli_si256(prefix, 4));
        prefix = _mm256_add_epi8(prefix, _mm256_slli_si256(prefix, 8));  // per half: 0..j
        const __m256i halfTotals = _mm256_shuffle_epi8(prefix, lastOfHalf);
        // The low half's total added to the high half only.
        const __m256i lowIntoHigh = _mm256_permute2x128_si256(halfTotals, halfTotals, 0x08);
        const __m256i before =
            _mm256_add_epi8(_mm256_add_epi8(_mm256_slli_si256(prefix, 1), lowIntoHigh), carried);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                            mask.Apply32(_mm256_xor_si256(plain, before), i));
        // Both halves' totals in every byte.
        const __m256i total =
            _mm256_add_epi8(halfTotals, _mm256_permute2x128_si256(halfTotals, halfTotals, 0x01));
        carried = _mm256_add_epi8(carried, total);
    }
    const auto carry = static_cast<std::uint8_t>(_mm256_extract_epi8(carried, 0));
    ChainEncode(to, from, i, count, carry, mask);
}
#endif

// The running sums sixteen bytes at a time (an in-register prefix sum of the block plus the
// sum carried from the blocks before it), the mask applied on the way out. The carry stays in a
// register, every byte of it the same: the only step one block waits for from the block before
// is one addition.
template <typename Mask>
void ChainEncode(std::uint8_t* to, const std::uint8_t* from, std::size_t count, Mask mask) {
    std::uint8_t carry = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    __m128i carried = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i plain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        __m128i prefix = _mm_add_epi8(plain, _mm_slli_si128(plain, 1));
        prefix = _mm_add_epi8(prefix, _mm_slli_si128(prefix, 2));
        prefix = _mm_add_epi8(prefix, _mm_slli_si128(prefix, 4));
        prefix = _mm_add_epi8(prefix, _mm_slli_si128(prefix, 8));  // sums of bytes 0..j
        // The block's total (byte 15) in every byte.
        __m128i total = _mm_unpackhi_epi8(prefix, prefix);
        total = _mm_unpackhi_epi16(total, total);
        total = _mm_shuffle_epi32(total, 0xFF);
        const __m128i before = _mm_add_epi8(_mm_slli_si128(prefix, 1), carried);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         mask.Apply(_mm_xor_si128(plain, before), i));
        carried = _mm_add_epi8(carried, total);
    }
    carry = static_cast<std::uint8_t>(_mm_cvtsi128_si32(carried));
#endif
    ChainEncode(to, from, i, count, carry, mask);
}

// The outbound key's mask repeats after lcm(59, 256) bytes: worked out once, so a client's
// packets are masked with a table.
constexpr std::size_t kOutboundPeriod = 59 * 256;
static_assert(kOutboundKey.size() == 59);
static_assert(kOutboundPeriod % 16 == 0);

struct OutboundMask {
    std::array<std::uint8_t, kOutboundPeriod> bytes{};
    constexpr OutboundMask() {
        for (std::size_t i = 0; i < kOutboundPeriod; ++i) {
            bytes[i] = static_cast<std::uint8_t>(kOutboundKey[i % kOutboundKey.size()] ^
                                                 kPositions[i % kBlock]);
        }
    }
};
constexpr OutboundMask kOutboundMask;

void ApplyOutboundMask(std::uint8_t* __restrict bytes, std::size_t count) {
    const std::uint8_t* __restrict mask = kOutboundMask.bytes.data();
    for (std::size_t b = 0; b < count; b += kOutboundPeriod) {
        const std::size_t n = std::min(kOutboundPeriod, count - b);
        std::uint8_t* __restrict out = bytes + b;
        for (std::size_t j = 0; j < n; ++j) out[j] ^= mask[j];
    }
}

// The 256-byte mask of a key whose length divides 256, as far as a range of count bytes
// reaches (whole rows of 16).
struct KeyMask {
    alignas(16) std::uint8_t bytes[kBlock];
    KeyMask(const std::uint8_t* key, std::size_t keyLength, std::size_t count) {
        const std::size_t reach = std::min(kBlock, (count + 15) & ~std::size_t{15});
        if (keyLength > 16) {
            for (std::size_t j = 0; j < reach; ++j)
                bytes[j] = static_cast<std::uint8_t>(key[j & (keyLength - 1)] ^ kPositions[j]);
            return;
        }
#if defined(__SSE2__)
        // The key repeated over a register, then laid over the positions a row at a time. Built
        // in the register: assembled in memory, its halves would be read back whole, and such
        // a read waits until every store before it has left the core.
        __m128i pattern;
        switch (keyLength) {
            case 1:
                pattern = _mm_set1_epi8(static_cast<char>(key[0]));
                break;
            case 2: {
                std::uint16_t k;
                std::memcpy(&k, key, 2);
                pattern = _mm_set1_epi16(static_cast<short>(k));
                break;
            }
            case 4: {
                std::uint32_t k;
                std::memcpy(&k, key, 4);
                pattern = _mm_set1_epi32(static_cast<int>(k));
                break;
            }
            case 8: {
                std::uint64_t k;
                std::memcpy(&k, key, 8);
                pattern = _mm_set1_epi64x(static_cast<long long>(k));
                break;
            }
            default:
                pattern = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
                break;
        }
        for (std::size_t j = 0; j < reach; j += 16) {
            const __m128i positions =
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPositions.data() + j));
            _mm_store_si128(reinterpret_cast<__m128i*>(bytes + j),
                            _mm_xor_si128(positions, pattern));
        }
#else
        // The key repeated over sixteen bytes, then laid over the positions a row at a time.
        std::uint8_t pattern[16];
        for (std::size_t j = 0; j < 16; ++j) pattern[j] = key[j & (keyLength - 1)];
        std::uint64_t low, high;
        std::memcpy(&low, pattern, 8);
        std::memcpy(&high, pattern + 8, 8);
        for (std::size_t j = 0; j < reach; j += 16) {
            std::uint64_t a, b;
            std::memcpy(&a, kPositions.data() + j, 8);
            std::memcpy(&b, kPositions.data() + j + 8, 8);
            a ^= low;
            b ^= high;
            std::memcpy(bytes + j, &a, 8);
            std::memcpy(bytes + j + 8, &b, 8);
        }
#endif
    }
    PeriodicMask View() const {
        return PeriodicMask{bytes};
    }
};
bool FitsKeyMask(std::size_t keyLength) {
    return (keyLength & (keyLength - 1)) == 0 && keyLength <= kBlock;
}

void CopyIfApart(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    if (to != from) std::memcpy(to, from, count);
}

#if defined(VEV_CIPHER_AVX2)
// The public calls with the AVX2 running sums, each mask chosen as in the narrower forms below.
// Kept out of line, so that the narrower forms' loops keep their registers.
constexpr std::size_t kWideEncodeFrom = 128;
constexpr std::size_t kWideDecodeFrom = 1024;

[[gnu::noinline]] void EncodeOutboundWide(std::uint8_t* to, const std::uint8_t* from,
                                          std::size_t count) {
    if (count <= kOutboundPeriod) {
        ChainEncode32(to, from, count, LinearMask{kOutboundMask.bytes.data()});
        return;
    }
    ChainEncode32(to, from, count, NoMask{});
    ApplyOutboundMask(to, count);
}

[[gnu::noinline]] void DecodeOutboundWide(std::uint8_t* to, const std::uint8_t* from,
                                          std::size_t count) {
    if (count <= kOutboundPeriod) {
        ChainDecodeWide32(to, from, count, LinearMask{kOutboundMask.bytes.data()});
        return;
    }
    CopyIfApart(to, from, count);
    ApplyOutboundMask(to, count);
    ChainDecodeWide32(to, to, count, NoMask{});
}

// keyLength is not 0.
[[gnu::noinline]] void EncodeBufferWide(std::uint8_t* to, const std::uint8_t* from,
                                        std::size_t count, const std::uint8_t* key,
                                        std::size_t keyLength) {
    if (FitsKeyMask(keyLength)) {
        const KeyMask mask(key, keyLength, count);
        ChainEncode32(to, from, count, mask.View());
        return;
    }
    ChainEncode32(to, from, count, NoMask{});
    ApplyMask(to, count, key, keyLength);
}

// keyLength is not 0.
[[gnu::noinline]] void DecodeBufferWide(std::uint8_t* to, const std::uint8_t* from,
                                        std::size_t count, const std::uint8_t* key,
                                        std::size_t keyLength) {
    if (FitsKeyMask(keyLength)) {
        const KeyMask mask(key, keyLength, count);
        ChainDecodeWide32(to, from, count, mask.View());
        return;
    }
    CopyIfApart(to, from, count);
    ApplyMask(to, count, key, keyLength);
    ChainDecodeWide32(to, to, count, NoMask{});
}
#endif

}  // namespace

void EncodeOutboundTo(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    if (count == 0) return;
#if defined(VEV_CIPHER_AVX2)
    if (count >= kWideEncodeFrom && UseAvx2()) {
        EncodeOutboundWide(to, from, count);
        return;
    }
#endif
    if (count <= kOutboundPeriod) {
        ChainEncode(to, from, count, LinearMask{kOutboundMask.bytes.data()});
        return;
    }
    ChainEncode(to, from, count, NoMask{});
    ApplyOutboundMask(to, count);
}

void DecodeOutboundTo(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    if (count == 0) return;
#if defined(VEV_CIPHER_AVX2)
    if (count >= kWideDecodeFrom && UseAvx2()) {
        DecodeOutboundWide(to, from, count);
        return;
    }
#endif
    if (count <= kOutboundPeriod) {
        ChainDecode(to, from, count, LinearMask{kOutboundMask.bytes.data()});
        return;
    }
    CopyIfApart(to, from, count);
    ApplyOutboundMask(to, count);
    ChainDecode(to, to, count, NoMask{});
}

void EncodeBufferTo(std::uint8_t* to, const std::uint8_t* from, std::size_t count,
                    const std::uint8_t* key, std::size_t keyLength) {
    if (count == 0) return;
    if (keyLength == 0) {
        CopyIfApart(to, from, count);
        return;
    }
#if defined(VEV_CIPHER_AVX2)
    if (count >= kWideEncodeFrom && UseAvx2()) {
        EncodeBufferWide(to, from, count, key, keyLength);
        return;
    }
#endif
    if (FitsKeyMask(keyLength)) {
        const KeyMask mask(key, keyLength, count);
        ChainEncode(to, from, count, mask.View());
        return;
    }
    ChainEncode(to, from, count, NoMask{});
    ApplyMask(to, count, key, keyLength);
}

void DecodeBufferTo(std::uint8_t* to, const std::uint8_t* from, std::size_t count,
                    const std::uint8_t* key, std::size_t keyLength) {
    if (count == 0) return;
    if (keyLength == 0) {
        CopyIfApart(to, from, count);
        return;
    }
#if defined(VEV_CIPHER_AVX2)
    if (count >= kWideDecodeFrom && UseAvx2()) {
        DecodeBufferWide(to, from, count, key, keyLength);
        return;
    }
#endif
    if (FitsKeyMask(keyLength)) {
        const KeyMask mask(key, keyLength, count);
        ChainDecode(to, from, count, mask.View());
        return;
    }
    CopyIfApart(to, from, count);
    ApplyMask(to, count, key, keyLength);
    ChainDecode(to, to, count, NoMask{});
}

void SetCipherWideRegisters(bool allowed) {
#if defined(VEV_CIPHER_AVX2)
    g_avx2Allowed.store(allowed, std::memory_order_relaxed);
#else
    (void)allowed;
#endif
}

void EncodeOutbound(std::uint8_t* bytes, std::size_t count) {
    EncodeOutboundTo(bytes, bytes, count);
}

void DecodeOutbound(std::uint8_t* bytes, std::size_t count) {
    DecodeOutboundTo(bytes, bytes, count);
}

void EncodeBuffer(std::uint8_t* bytes, std::size_t count, const std::uint8_t* key,
                  std::size_t keyLength) {
    EncodeBufferTo(bytes, bytes, count, key, keyLength);
}

void DecodeBuffer(std::uint8_t* bytes, std::size_t count, const std::uint8_t* key,
                  std::size_t keyLength) {
    DecodeBufferTo(bytes, bytes, count, key, keyLength);
}
