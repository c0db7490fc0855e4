/*
 * Hashes texts with a four-lane Pearson hash and scatters a 32-bit value over a 64-bit block. The
 * block is built from marker words, a random byte, a check byte and one of eight position rows
 * picked from two generator draws.
 */
#include <bit>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "tunnel/ProtocolTables.h"

namespace zuvt
{
namespace
{
void setBlockBit(std::uint32_t block[2], unsigned position)
{
   // Positions 0..31 fall in word 0 and 32..63 in word 1; position 54 sets bit 22 of block[1].
   block[position / 32] |= 1u << (position % 32);
}
}

std::uint32_t stringHash(std::string_view text)
{
   using protocol::kHashPermutation;
   std::uint8_t b[4] = {kHashPermutation[0], kHashPermutation[1], kHashPermutation[2],
                        kHashPermutation[3]};
   // Every byte updates all four lanes, which differ only by their starting entries.
   for (unsigned char c : text)
      for (auto& bi : b)
         bi = kHashPermutation[c ^ bi];
   return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
          static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

void scatterBits(std::uint32_t block[2], std::uint32_t value, int draw1, int draw2)
{
   using namespace protocol;
   block[0] = kMarkerWord0;
   block[1] = kMarkerWord1;
   std::uint32_t r = (static_cast<unsigned>(draw1) >> 2) & 0xFF;
   // The check byte stays below 256: popcount 5 in value and 3 in r give 8*5+3 = 43.
   std::uint32_t c = 8 * (std::popcount(value) % 32) + std::popcount(r) % 8;
   // From low byte to high, value is XORed with r, c, ~c and ~r.
   std::uint32_t mixed = value ^ (r | c << 8 | (~c & 0xFF) << 16 | (~r & 0xFF) << 24);
   unsigned row = (static_cast<unsigned>(draw2) >> 4) & 7;
   for (unsigned i = 0; i < 32; ++i)
      if (mixed >> (31 - i) & 1)
         setBlockBit(block, kMixedWordPositions[row][i]);
   for (unsigned i = 0; i < 8; ++i)
   {
      if (c >> (7 - i) & 1)
         setBlockBit(block, kCheckBytePositions[row][i]);
      if (r >> (7 - i) & 1)
         setBlockBit(block, kRandomBytePositions[row][i]);
   }
   // Each of the row's three bits sets one of two markers, recording which row was used.
   for (unsigned b = 0; b < 3; ++b)
      setBlockBit(block, row >> b & 1 ? kRowMarkers[b].whenSet : kRowMarkers[b].whenClear);
   if (std::popcount(row) % 2 == 1)
      setBlockBit(block, kOddParityMarker);
}

void scatterBits(std::uint32_t block[2], std::uint32_t value)
{
   static std::once_flag seeded;
   // call_once seeds only once, even if the first calls race.
   std::call_once(seeded, [] {
      auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
      std::srand(static_cast<unsigned>(micros & 0xFFFFF));
   });
   int draw1 = std::rand();
   int draw2 = std::rand();
   scatterBits(block, value, draw1, draw2);
}
}
