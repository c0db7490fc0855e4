// The constants shared with the PBX: the repository's copy of the protocol
// files, the tables compiled from them, the string hash and the password
// block as the peer's own decoder reads it.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/PbxPeer.h"
#include "support/TempDir.h"
#include "tunnel/ProtocolTables.h"

using zuvt::test::readFile;

TEST(ProtocolTables, RepositoryCopyMatchesTheSharedFiles)
{
   // The shared protocol directory sits beside the source tree, and without it the test is skipped
   // rather than failed.
   std::filesystem::path shared = std::filesystem::path(VIDARO_SOURCE_DIR) / ".." / "shared" / "protocol";
   if (!std::filesystem::exists(shared))
      GTEST_SKIP() << "no " << shared;
   for (const char* name : {"string-hash.json", "password-block.json"})
      EXPECT_EQ(readFile((std::filesystem::path(VIDARO_SOURCE_DIR) / "protocol" / name).string()),
                readFile((shared / name).string()))
         << name;
}

TEST(ProtocolTables, CompiledTablesEqualTheFiles)
{
   using namespace zuvt::protocol;
   const pbx::PeerProtocol& p = pbx::PeerProtocol::get();
   // All 256 permutation entries, the markers and the position tables are checked against the
   // peer's parsed copy. The ASSERTs on the tables stop at the first index that differs.
   for (int i = 0; i < 256; ++i)
      ASSERT_EQ(kHashPermutation[i], p.permutation[i]) << i;
   EXPECT_EQ(kMarkerWord0, p.markerWord0);
   EXPECT_EQ(kMarkerWord1, p.markerWord1);
   for (int b = 0; b < 3; ++b)
   {
      EXPECT_EQ(kRowMarkers[b].whenSet, p.rowWhenSet[b]);
      EXPECT_EQ(kRowMarkers[b].whenClear, p.rowWhenClear[b]);
   }
   EXPECT_EQ(kOddParityMarker, p.oddParity);
   for (int r = 0; r < 8; ++r)
   {
      for (int i = 0; i < 32; ++i)
         ASSERT_EQ(kMixedWordPositions[r][i], p.mixedWordPositions[r][i]) << r << "," << i;
      for (int i = 0; i < 8; ++i)
      {
         ASSERT_EQ(kCheckBytePositions[r][i], p.checkBytePositions[r][i]) << r << "," << i;
         ASSERT_EQ(kRandomBytePositions[r][i], p.randomBytePositions[r][i]) << r << "," << i;
      }
   }
}

TEST(ProtocolTables, StringHashMatchesTheVectors)
{
   const auto& vectors = pbx::PeerProtocol::get().hashVectors;
   // An empty list would let the loop pass without checking anything, so at least one vector is
   // required.
   ASSERT_FALSE(vectors.empty());
   for (const auto& [text, value] : vectors)
      EXPECT_EQ(zuvt::stringHash(text), value) << "'" << text << "'";
}

TEST(PasswordBlock, EveryRowAndRandomByteDecodesToTheValue)
{
   const pbx::PeerProtocol& p = pbx::PeerProtocol::get();
   // Each value is combined with all 8 rows and five random bytes, among them 0 and 0xFF. r and
   // row are shifted left by 2 and 4 bits before they reach scatterBits.
   for (std::uint32_t value : {0u, 1u, 0xFFFFFFFFu, 0x80000000u, 0x1a3dd3e6u, 0xf04ebfd6u})
      for (int row = 0; row < 8; ++row)
         for (int r : {0, 1, 0x7F, 0x80, 0xFF})
         {
            std::uint32_t block[2];
            zuvt::scatterBits(block, value, r << 2, row << 4);
            std::string why;
            // why receives the decoder's reason when it rejects a block, and the failure message
            // reports it.
            auto decoded = p.decodePasswordBlock(block[0], block[1], &why);
            ASSERT_TRUE(decoded) << why << " value " << value << " row " << row << " r " << r;
            EXPECT_EQ(*decoded, value);
         }
}

TEST(PasswordBlock, FreshDrawsDifferButDecodeAlike)
{
   std::uint32_t a[2];
   std::uint32_t b[2];
   int same = 0;
   for (int i = 0; i < 8; ++i)
   {
      zuvt::scatterBits(a, 0x1a3dd3e6u);
      zuvt::scatterBits(b, 0x1a3dd3e6u);
      // Counts rounds in which both words of the two draws match. Identical draws in all 8 rounds
      // fail the test, while every draw must still decode to the value.
      same += a[0] == b[0] && a[1] == b[1];
      EXPECT_EQ(pbx::PeerProtocol::get().decodePasswordBlock(b[0], b[1]), 0x1a3dd3e6u);
   }
   EXPECT_LT(same, 8);
}
