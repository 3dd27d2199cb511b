// CRC-32 of streamed kernels: the reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, result complemented (the CRC of zlib and PNG). Header-only and
// free of the core's types, so that tools streaming kernels compute the same
// value the convolver checks at commit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc32 {

constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> kTable = MakeTable();

// Continues a running CRC: start with Update(0, ...) and feed the bytes in order.
inline uint32_t Update(uint32_t crc, const void *data, size_t bytes) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint32_t c = ~crc;
    for (size_t i = 0; i < bytes; ++i) c = kTable[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
    return ~c;
}

inline uint32_t Compute(const void *data, size_t bytes) { return Update(0, data, bytes); }

// A kernel's CRC covers its floats as they lie in memory (IEEE single, little-endian).
inline uint32_t OfFloats(const float *samples, size_t count) { return Compute(samples, count * sizeof(float)); }

}  // namespace crc32
