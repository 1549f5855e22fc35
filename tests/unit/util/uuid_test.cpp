// Device ids: version-4 UUIDs from the random source, in canonical lower-case text.
#include "util/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

using tilvo::util::random_uuid;
using tilvo::util::uuid_v4_text;

TEST(UtilUuid, VersionAndVariantBitsAreSetWhateverTheRandomBytes) {
    std::array<std::uint8_t, 16> zeros{};
    std::array<std::uint8_t, 16> ones{};
    ones.fill(0xff);
    std::array<std::uint8_t, 16> counting{};
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
    EXPECT_EQ(uuid_v4_text(zeros), "00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
    EXPECT_EQ(uuid_v4_text(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(UtilUuid, RandomIdsAreCanonicalAndDistinct) {
    const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = random_uuid();
        EXPECT_TRUE(std::regex_match(id, canonical)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
