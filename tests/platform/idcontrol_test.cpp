/*
 * Exercises an id allocator that counts up from 1, hands the most recently freed id out first and
 * answers 0 when it has none to give. Most tests go through Next and Give, so the agreement
 * between IDVALUE and allocator is checked on each of those calls. The stream tests save or
 * restore the allocator through STREAMBUF, where only its next id, keep limit and kept count
 * travel. The thread test calls the allocator directly from two threads and compares the ids they
 * still hold.
 */
#include "platform/idcontrol.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/spsystem.h"

namespace {

uint32_t Next(IDCONTROL& ids) {
  IDVALUE v;
  uint32_t got = ids.AllocateId(v);
  EXPECT_EQ(v.id, got);
  return got;
}

// FreeId zeroes the caller's IDVALUE even when the allocator ignores the id, as with 0 or an id it
// never handed out.
void Give(IDCONTROL& ids, uint32_t id) {
  IDVALUE v(id);
  ids.FreeId(v);
  EXPECT_EQ(v.id, 0u);
}

TEST(IdControl, HandsOutFromOneAndReusesTheLastFreed) {
  IDCONTROL ids;
  EXPECT_EQ(Next(ids), 1u);
  EXPECT_EQ(Next(ids), 2u);
  EXPECT_EQ(Next(ids), 3u);
  Give(ids, 2);
  EXPECT_EQ(Next(ids), 2u);
  EXPECT_EQ(Next(ids), 4u);
  // Freeing the last one handed out moves the next id back.
  Give(ids, 4);
  EXPECT_EQ(ids.NextId(), 4u);
  // An id that moved the counter back must not be kept as well, or 4 could be handed out twice.
  EXPECT_EQ(ids.Chunks(), 0);
  EXPECT_EQ(Next(ids), 4u);
}

TEST(IdControl, FreeingIdZeroChangesNothing) {
  IDCONTROL fresh;
  Give(fresh, 0);
  EXPECT_EQ(fresh.NextId(), 1u);
  EXPECT_EQ(Next(fresh), 1u);

  IDCONTROL used;
  Next(used);
  Next(used);
  Give(used, 0);
  EXPECT_EQ(used.KeptCount(), 0);
  EXPECT_EQ(Next(used), 3u);  // 0 is never handed out as an id
}

TEST(IdControl, FreedIdsAreKeptInChunksOf400) {
  IDCONTROL ids;
  // With 802 as the last id handed out, freeing 1 to 401 never touches the top id, so these ids
  // are all kept and the counter stays at 803.
  for (int i = 0; i < 802; ++i) Next(ids);
  for (uint32_t id = 1; id <= 400; ++id) Give(ids, id);
  EXPECT_EQ(ids.Chunks(), 1);
  Give(ids, 401);
  EXPECT_EQ(ids.Chunks(), 2);
  EXPECT_EQ(ids.KeptCount(), 401);
  // Last in, first out: 401 empties the second chunk, then 400 down to 1 empty the first.
  for (uint32_t want = 401; want >= 1; --want) ASSERT_EQ(Next(ids), want);
  EXPECT_EQ(ids.Chunks(), 0);
  EXPECT_EQ(ids.KeptCount(), 0);
  EXPECT_EQ(Next(ids), 803u);
}

TEST(IdControl, HighestIdAndKeepLimits) {
  IDCONTROL bounded;
  bounded.SetHighestId(2);
  EXPECT_EQ(Next(bounded), 1u);
  EXPECT_EQ(Next(bounded), 2u);
  // The highest id is inclusive: 2 is still handed out, and the call after it gets 0.
  EXPECT_EQ(Next(bounded), 0u);

  IDCONTROL keepOne(1);
  for (int i = 0; i < 4; ++i) Next(keepOne);
  Give(keepOne, 2);
  Give(keepOne, 3);  // over the limit: dropped for good
  EXPECT_EQ(keepOne.KeptCount(), 1);
  EXPECT_EQ(Next(keepOne), 2u);
  // Id 3 was dropped, so after the kept 2 the counter goes on at 5.
  EXPECT_EQ(Next(keepOne), 5u);

  // A negative limit keeps nothing, so the freed 1 is not used again.
  IDCONTROL keepNone(-1);
  for (int i = 0; i < 3; ++i) Next(keepNone);
  Give(keepNone, 1);
  EXPECT_EQ(keepNone.KeptCount(), 0);
  EXPECT_EQ(Next(keepNone), 4u);
}

TEST(IdControl, ReserveMovesTheNextIdPastStoredIds) {
  IDCONTROL ids;
  ids.ReserveId(IDVALUE(10));
  EXPECT_EQ(ids.NextId(), 11u);
  // Reserving a lower id must not pull the counter back from 11, or ids already stored could be
  // handed out again.
  ids.ReserveId(IDVALUE(5));
  EXPECT_EQ(ids.NextId(), 11u);
  EXPECT_EQ(Next(ids), 11u);
}

TEST(IdControl, StreamBodyRoundTrip) {
  IDCONTROL ids(50);
  for (int i = 0; i < 6; ++i) Next(ids);
  Give(ids, 2);
  Give(ids, 4);

  STREAMBUF buffer;
  ASSERT_EQ(buffer.Alloc(128), 1);
  buffer.StartWrite();
  buffer.WriteObject(&ids);
  std::vector<uint8_t> bytes(buffer.Start(), buffer.Cursor());
  // The last row is three little-endian words: next id 7, keep limit 50, kept count 2. They take
  // 12 bytes (0x0C), and with the nested record's 6-byte header that makes 18 (0x12) in the outer
  // one.
  std::vector<uint8_t> want{0x80, 0x00, 0x00, 0x00, 0x12, 0x00,  // the allocator's record
                            0x80, 0x00, 0x00, 0x00, 0x0C, 0x00,  // the nested record
                            7, 0, 0, 0, 50, 0, 0, 0, 2, 0, 0, 0};
  EXPECT_EQ(bytes, want);

  buffer.StartRead(bytes.size());
  IDCONTROL back;
  // Gives the target a state of its own, next id 2, so the checks below show that reading replaces
  // it.
  Next(back);
  Give(back, 0);
  EXPECT_EQ(buffer.ReadObject(&back), 1);
  EXPECT_EQ(back.NextId(), 7u);
  EXPECT_EQ(back.KeepLimit(), 50);
  EXPECT_EQ(back.KeptCount(), 2);
  // The ids kept before saving are not handed out again.
  EXPECT_EQ(back.Chunks(), 0);
  EXPECT_EQ(Next(back), 7u);
}

TEST(IdControl, ShortStreamBodyReadsMissingWordsAsZero) {
  // Nested record holding only the next id.
  std::vector<uint8_t> bytes{0x80, 0x00, 0x00, 0x00, 0x0A, 0x00,
                             0x80, 0x00, 0x00, 0x00, 0x04, 0x00, 9, 0, 0, 0};
  STREAMBUF buffer;
  buffer.Attach(bytes.data(), bytes.size());
  buffer.StartRead(bytes.size());
  IDCONTROL back(3);
  EXPECT_EQ(buffer.ReadObject(&back), 1);
  EXPECT_EQ(back.NextId(), 9u);
  // The limit of 3 from the constructor does not survive: the missing word replaces it with 0.
  EXPECT_EQ(back.KeepLimit(), 0);
  EXPECT_EQ(back.KeptCount(), 0);
}

TEST(IdControl, SavedBodyWithoutItsNextIdNeverHandsOutZero) {
  // Nested records holding nothing, and a next id stored as 0.
  const std::vector<uint8_t> bodies[] = {
      {0x80, 0x00, 0x00, 0x00, 0x06, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00},
      {0x80, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x80, 0x00, 0x00, 0x00, 0x04, 0x00, 0, 0, 0, 0},
      {},  // no record at all
  };
  for (const std::vector<uint8_t>& stored : bodies) {
    SCOPED_TRACE(stored.size());
    std::vector<uint8_t> bytes = stored;
    bytes.push_back(0);  // keeps data() valid for the empty case
    STREAMBUF buffer;
    buffer.Attach(bytes.data(), bytes.size());
    // The length is that of the stored body, so the padding byte is not offered for reading.
    buffer.StartRead(stored.size());
    IDCONTROL back;
    buffer.ReadObject(&back);
    EXPECT_EQ(back.NextId(), 1u);
    EXPECT_EQ(Next(back), 1u);
    EXPECT_EQ(Next(back), 2u);
  }
}

TEST(IdControl, IdsNeverHandedOutAreNotTakenBack) {
  IDCONTROL ids;
  for (int i = 0; i < 3; ++i) Next(ids);  // 1, 2, 3; next is 4
  Give(ids, 4);                           // never handed out
  Give(ids, 9);
  EXPECT_EQ(ids.KeptCount(), 0);
  EXPECT_EQ(ids.NextId(), 4u);
  std::set<uint32_t> seen;
  // Eight ids run from 4 through 11 and so pass 9: had 4 or 9 been kept above, it would come out
  // twice and insert would report the repeat.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(seen.insert(Next(ids)).second);
  EXPECT_EQ(seen, (std::set<uint32_t>{4, 5, 6, 7, 8, 9, 10, 11}));
}

TEST(IdControl, ExhaustedRangeAnswersNoId) {
  IDCONTROL ids;
  // Leaves one id, 0xFFFFFFFF, the largest 32-bit value; counting past it would wrap to 0.
  ids.ReserveId(IDVALUE(0xFFFFFFFEu));
  EXPECT_EQ(Next(ids), 0xFFFFFFFFu);
  EXPECT_EQ(Next(ids), 0u);  // not 0 handed out as an id: none left
  Give(ids, 0xFFFFFFFFu);
  EXPECT_EQ(Next(ids), 0xFFFFFFFFu);
}

TEST(IdControl, ThreadsGetDistinctIds) {
  IDCONTROL ids;
  constexpr int kPerThread = 500;
  std::vector<uint32_t> got[2];
  auto work = [&](std::vector<uint32_t>* out) {
    for (int i = 0; i < kPerThread; ++i) {
      IDVALUE v;
      out->push_back(ids.AllocateId(v));
      // Every third id goes straight back, so the other thread may receive it. It leaves the list
      // too, because only ids still held must be distinct: each thread frees 167 of 500 and holds
      // 333.
      if (i % 3 == 0) {
        IDVALUE back(out->back());
        ids.FreeId(back);
        out->pop_back();
      }
    }
  };
  std::thread a(work, &got[0]);
  std::thread b(work, &got[1]);
  a.join();
  b.join();
  std::set<uint32_t> all(got[0].begin(), got[0].end());
  all.insert(got[1].begin(), got[1].end());
  // An id held by both threads, or twice by one, would make the set smaller than the two lists
  // together.
  EXPECT_EQ(all.size(), got[0].size() + got[1].size());
  EXPECT_EQ(all.count(0), 0u);
}

}  // namespace
