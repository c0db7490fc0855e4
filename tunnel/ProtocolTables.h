#pragma once
// Constants shared with the PBX: the 32-bit string hash that checks the
// bridge's password and host id, and the tables of the 64-bit password block
// of the first packet. The values are the files under protocol/.
#include <cstdint>
#include <string_view>

namespace zuvt::protocol
{
// A permutation of 0..255 (a 4-byte Pearson hash).
extern const std::uint8_t kHashPermutation[256];

inline constexpr std::uint32_t kMarkerWord0 = 0x00000204;
inline constexpr std::uint32_t kMarkerWord1 = 0x00042080;

// For bit b of the row number: the block bit set when it is 1, and when it is 0.
struct RowMarker
{
   std::uint8_t whenSet;
   std::uint8_t whenClear;
};
extern const RowMarker kRowMarkers[3];
// Set when the row number has an odd number of set bits.
inline constexpr std::uint8_t kOddParityMarker = 54;

extern const std::uint8_t kMixedWordPositions[8][32];
extern const std::uint8_t kCheckBytePositions[8][8];
extern const std::uint8_t kRandomBytePositions[8][8];
}

namespace zuvt
{
// The hash of a text (bytes taken unsigned).
std::uint32_t stringHash(std::string_view text);

// Scatters a 32-bit value over the two words of a password block, with a
// fresh random byte and row each time (the C library's generator, seeded once
// per process).
void scatterBits(std::uint32_t block[2], std::uint32_t value);
// The same with the two draws of the generator given.
void scatterBits(std::uint32_t block[2], std::uint32_t value, int draw1, int draw2);
}
