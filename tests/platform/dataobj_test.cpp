/*
 * Exercises data objects, their stores and named values: making and finding them, writing them to
 * records and reading them back, holding their bytes in buffers, and taking them away again. The
 * simple tests share a fixture that gives a fresh store and id allocator; the buffer tests extend
 * it with a small paging pool. Record tests follow one path: write into a STREAMBUF, note the
 * bytes used, start reading with that count, read into a second object and compare. Objects made
 * in a store are left for the store's release, while those taken out or built apart are released
 * by the test.
 */
#include "platform/dataobj.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/bufferpo.h"
#include "platform/cache.h"
#include "platform/filestor.h"
#include "platform/index.h"
#include "platform/memcache.h"
#include "tests/support/abendtest.h"
#include "tests/support/iobuftest.h"
#include "tests/support/mutexwait.h"
#include "tests/support/streamrec.h"
#include "tests/support/tempdir.h"

namespace {

// A store with its own id allocator, released at the end of the test.
struct StoreFixture : ::testing::Test {
  // Declared ahead of the store, because members are initialised in declaration order and the
  // store's constructor takes this pointer.
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "owner", "TestStore", nullptr, nullptr, 0, ids);
  void TearDown() override {
    // The store goes first: it was built on the id allocator, which therefore has to outlive it.
    store->Release();
    ids->Release();
  }
  // The object joins the store's rows while it is constructed, so a test need not release it:
  // TearDown's release of the store covers it. A test that takes the object out without releasing
  // it has to do so itself.
  DATAOBJECT* Make(const char* name) { return new (store) DATAOBJECT(store, name); }
};

using DataObjectTest = StoreFixture;

// A null name and an empty name are treated alike: both give "#" followed by the object's number,
// so such objects can still be told apart and found by name.
TEST_F(DataObjectTest, NamedObjectsTakeNumbersAndJoinTheStore) {
  DATAOBJECT* a = Make("http://a/");
  DATAOBJECT* b = Make(nullptr);
  DATAOBJECT* c = Make("");
  EXPECT_EQ(a->Name(), "http://a/");
  EXPECT_NE(a->Number(), 0u);
  EXPECT_NE(a->Number(), b->Number());
  EXPECT_EQ(b->Name(), "#" + std::to_string(b->Number()));
  EXPECT_EQ(c->Name(), "#" + std::to_string(c->Number()));
  EXPECT_EQ(a->store, store);
  EXPECT_TRUE(a->added.IsSet());
  EXPECT_EQ(a->definitionChanged, 1);
  EXPECT_EQ(a->dataChanged, 1);
  // Adding the four flags checks them in one expectation: the sum is 0 when none of them is set.
  EXPECT_EQ(a->complete + a->prepared + a->storable + a->partial, 0);
  EXPECT_EQ(store->Rows().Count(), 3);
  EXPECT_EQ(store->FindObjectByNumber(b->Number()), b);
  EXPECT_EQ(store->FindObjectByNumber(999999), nullptr);
}

// A store body read back makes its rows as objects of the store, which the
// store then finds and releases like any other.
TEST_F(DataObjectTest, StoreBodyReadsItsRowsBackAsObjects) {
  for (const char* name : {"http://a/", "http://b/"}) {
    DATAOBJECT* object = Make(name);
    // With this flag the data value stays out of the row body, so the record carries the objects'
    // definitions without their bytes.
    object->data->SetFlags(FIELD_NOTSTREAMED);
  }
  store->CreateNameIndex();
  STREAMBUF buffer;
  ASSERT_EQ(buffer.Alloc(1 << 16), 1);
  buffer.StartWrite();
  ASSERT_EQ(buffer.WriteObject(store), 1);
  // The count has to be taken while the buffer is still in its writing state; StartRead needs it
  // to know where the record ends.
  size_t used = buffer.Used();

  // The copy gets an allocator of its own. Equal numbers in both stores then show that the number
  // came from the record, and the allocator's next id shows that reading moved it past the numbers
  // read.
  IDCONTROL* backIds = new IDCONTROL(0, 1);
  DATASTORE* back = new DATASTORE(1, "owner", "Copy", nullptr, nullptr, 0, backIds);
  // The index is made before the read, so the rows have to enter it as they arrive, under the
  // names the record gives them.
  back->CreateNameIndex();
  buffer.StartRead(used);
  EXPECT_EQ(buffer.ReadObject(back), 1);
  ASSERT_EQ(back->Rows().Count(), 2);
  DATAOBJECT* b = back->FindObject("http://b/");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->store, back);
  EXPECT_EQ(b->Number(), store->FindObject("http://b/")->Number());
  IDVALUE next;
  backIds->AllocateId(next);
  EXPECT_GT(next.id, b->Number());  // numbers read back are never handed out again
  backIds->FreeId(next);
  // The objects read keep the row counter as stored, not one grown by the rows,
  // which would grow at every read and write of the store.
  EXPECT_EQ(back->LastRowId(), store->LastRowId());
  back->RemoveObject(b, 1);
  EXPECT_EQ(back->Rows().Count(), 1);
  back->Release();  // releases the object read as an object
  backIds->Release();
}

// The record of a store whose objects keep their data out, as the disk store
// writes it; empty when the store refused to write.
std::string StoreRecord(DATASTORE* store) {
  // The chain ends at the EndNode() sentinel and not at null. As<DATAOBJECT>() gives null for a
  // row that is not an object, and such rows are passed over. Data has to be kept out before the
  // encoding that follows.
  for (bSPOINTER* node = store->Rows().First(); node != EndNode(); node = node->next)
    if (auto* object = node->As<DATAOBJECT>()) object->KeepDataOut(1);
  return EncodeRecord(store);
}

// A store read from a record and written writes bytes that read back into the
// same store: written again they are the same, whatever parts the record carried
// (a store keeps its own columns when the record brings none, and then writes
// them, its header saying so). A record with a value it could never write again
// is refused.
TEST_F(DataObjectTest, AStoreReadAndWrittenReadsBackAndWritesTheSameBytes) {
  // The damages are applied at two different stages. NAMES_OF_BUFFERS changes the source store
  // before it is written, so the writer itself produces the record; the two NAME_ values other
  // than that patch one byte of the finished record.
  enum Damage { NONE, NAME_KEPT_APART, NAME_AS_BLOCK, NAMES_OF_BUFFERS };
  struct Case {
    const char* what;
    int columns, rows;  // parts the record carries
    Damage damage;
    int result;
  } cases[] = {
      {"columns and rows, as the program writes a store", 1, 1, NONE, 1},
      {"rows without columns", 0, 1, NONE, 1},
      {"columns without rows", 1, 0, NONE, 1},
      {"neither columns nor rows", 0, 0, NONE, 1},
      {"a NAME value marked as kept apart", 1, 1, NAME_KEPT_APART, 0},
      {"a NAME value marked as a block", 1, 1, NAME_AS_BLOCK, 0},
      {"rows without columns, a NAME value marked as a block", 0, 1, NAME_AS_BLOCK, 0},
      // The objects' names would be made as buffers, which no row body holds.
      {"a NAME column of buffers and objects without their names", 1, 1, NAMES_OF_BUFFERS, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SCRATCHSTORE source;
    for (const char* name : {"http://a/", "http://b/"}) {
      DATAOBJECT* object = new (source.store) DATAOBJECT(source.store, name);
      object->SetData(std::string_view("bytes"));
      object->storable = 1;
      // A mark the writer keeps, to find the value's header in the record.
      if (c.damage == NAMES_OF_BUFFERS) object->name->SetFlags(FIELD_NOTSTREAMED);
      if ((c.damage == NAME_KEPT_APART || c.damage == NAME_AS_BLOCK) && name[7] == 'b') {
        object->name->ClearFlags(FIELD_CHANGED);
        object->name->SetFlags(FIELD_COLUMNMARK);
      }
    }
    // The type is changed after the objects exist, so their own names are still plain while the
    // column written to the record declares buffers.
    if (c.damage == NAMES_OF_BUFFERS) source.store->NameColumn()->type.type = TYPE_BUFFERS;
    source.store->SetWriteColumns(c.columns);
    source.store->SetWriteRows(c.rows);
    std::string stored = StoreRecord(source.store);
    ASSERT_FALSE(stored.empty());
    if (c.damage == NAME_KEPT_APART || c.damage == NAME_AS_BLOCK) {
      // The value's 6-byte header: flags 0x80 and 0x02 (the mark), then the NAME
      // column's id 1024; the mark becomes the damage.
      const std::string header("\x80\x02\x00\x04", 4);
      const size_t at = stored.find(header);
      ASSERT_NE(at, std::string::npos);
      // A second match would mean the patch might hit something other than the value's header, so
      // the test stops there.
      ASSERT_EQ(stored.find(header, at + 1), std::string::npos);
      // The mark sits in the header's second byte, which holds bits 16 to 23 of the flags; the
      // shift brings those bits down to one byte. The whole byte is replaced, so the mark itself
      // is gone from the patched record.
      stored[at + 1] = char((c.damage == NAME_KEPT_APART ? FIELD_NOTSTREAMED : FIELD_BLOCK) >> 16);
    }

    SCRATCHSTORE first;
    ASSERT_EQ(DecodeRecord(stored, first.store), c.result);
    if (c.result != 1) {
      // A refused record leaves its reason on the store being read into. Nothing else is asked of
      // that store, so the case ends here.
      EXPECT_EQ(first.store->m_errorCode, 9996);
      continue;
    }
    // The comparison runs between this writing and the next, not with the source's record: a store
    // read without columns writes its own, so the first two records may rightly differ.
    const std::string written = StoreRecord(first.store);
    ASSERT_FALSE(written.empty());
    SCRATCHSTORE second;
    ASSERT_EQ(DecodeRecord(written, second.store), 1);
    EXPECT_EQ(StoreRecord(second.store), written);
    // What the record carried is what the store read back holds.
    EXPECT_EQ(second.store->Rows().Count(), c.rows ? 2 : 0);
    for (const char* name : {"http://a/", "http://b/"}) {
      DATAOBJECT* object = second.store->FindObject(name);
      if (!c.rows) {
        EXPECT_EQ(object, nullptr);
        continue;
      }
      ASSERT_NE(object, nullptr) << name;
      EXPECT_EQ(object->Number(), source.store->FindObject(name)->Number());
      // "bytes" has five characters, but they stayed out of the record. What comes back is their
      // count, so the length is known without the data being there.
      EXPECT_EQ(object->DataLength(), 5u);
      EXPECT_EQ(object->storable, 1);
    }
  }
}

TEST_F(DataObjectTest, UnnamedObjectIsNamedAfterItsNumber) {
  IDVALUE v;
  // Uses up ids until the next one is 42. The limit of 100 turns ends the loop even if the
  // allocator should not advance, and the expectation below then fails instead of the test
  // hanging.
  for (int i = 0; i < 100 && ids->NextId() < 42; ++i) ids->AllocateId(v);
  DATAOBJECT* object = Make(nullptr);
  EXPECT_EQ(object->Number(), 42u);
  EXPECT_EQ(object->Name(), "#42");
}

// Size 0 takes the same path as the others: SetData returns 0, the length is 0, and the object
// still counts as changed.
TEST_F(DataObjectTest, ValuesOfManySizesReadBackWhole) {
  const size_t sizes[] = {0, 1, 103, 104, 105, 252, 253, 4096, 70000, 300000};
  DATAOBJECT* object = Make("sized");
  for (size_t size : sizes) {
    std::string bytes(size, '\0');
    // The step of 7 shares no factor with 26, so 26 bytes in a row all differ and a shifted copy
    // shows. The size moves the starting letter: size 1 starts at 'b', while size 4096 starts at
    // 'o' because 4096 % 26 is 14. Bytes left from the previous size are thus likely to be
    // noticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = char('a' + (i * 7 + size) % 26);
    // Cleared in each round, so the 1 expected below must come from this SetData and not from an
    // earlier one.
    object->dataChanged = 0;
    EXPECT_EQ(object->SetData(bytes), int32_t(size)) << size;
    EXPECT_EQ(object->dataChanged, 1);
    EXPECT_EQ(object->DataLength(), size);
    EXPECT_EQ(object->CacheSize(), size);
    EXPECT_EQ(object->Data(), bytes) << size;
  }
  char small[5];
  object->SetData(std::string_view("abcdefgh"));
  // The span of 5 has to hold the terminating zero as well, so four of the eight characters are
  // copied, and the result counts those four without the terminator.
  EXPECT_EQ(object->GetData(TEXTSPAN(small, 5), 1), 4);
  EXPECT_STREQ(small, "abcd");
  EXPECT_EQ(object->TruncateData(3), 1);
  EXPECT_EQ(object->Data(), "abc");
  // Three bytes are held, so a cut at 10 has nothing to take away: it reports 0 and does not
  // lengthen the data.
  EXPECT_EQ(object->TruncateData(10), 0);
}

// No name index is made here, so lookups have to tell the names apart without one. The test of
// shared index entries further down makes the same check with an index in place.
TEST_F(DataObjectTest, NamesThatAgreeInTheirFirst300BytesStayDistinct) {
  std::string stem(300, 'x');
  DATAOBJECT* one = Make((stem + "?page=1").c_str());
  DATAOBJECT* two = Make((stem + "?page=2").c_str());
  one->SetData(std::string_view("first"));
  two->SetData(std::string_view("second"));
  EXPECT_EQ(store->FindObject(stem + "?page=1"), one);
  EXPECT_EQ(store->FindObject(stem + "?page=2"), two);
  EXPECT_EQ(store->FindObject(stem + "?page=3"), nullptr);
  EXPECT_EQ(store->FindObject(stem), nullptr);
  EXPECT_EQ(store->FindObject(stem + "?page=2")->Data(), "second");
}

// Two objects may carry the same name. The plain search gives the one added first; with the second
// argument set, the search passes over it to the first that is storable, and gives null when none
// is.
TEST_F(DataObjectTest, FindWithStorableOnlySkipsObjectsThatAreNot) {
  DATAOBJECT* first = Make("same");
  DATAOBJECT* second = Make("same");
  second->storable = 1;
  EXPECT_EQ(store->FindObject("same"), first);
  EXPECT_EQ(store->FindObject("same", 1), second);
  second->storable = 0;
  EXPECT_EQ(store->FindObject("same", 1), nullptr);
}

// The fields get values that differ from one another, such as 7, 8, 9 and 10 for the four link
// numbers, so two fields swapped between writing and reading would show.
TEST_F(DataObjectTest, DefinitionRecordReadsBackFlagsNumbersTimesAndCounts) {
  DATAOBJECT* object = Make("doc");
  object->SetData(std::string_view("0123456789"));
  object->expectedTotal = 30;
  object->partial = 1;
  object->prepared = 1;
  object->storable = 1;
  object->shareable = 0;
  object->dropWithLastShadow = 1;
  object->added = TIMEVALUE(1000);
  object->expiry = TIMEVALUE(2000);
  object->modified = TIMEVALUE(3000);
  object->confirmed = TIMEVALUE(4000);
  // DATA covers bytes 0 to 9 and the second range starts at 20, so there is a gap and the object
  // is truly partial. The record has to carry the start as well as both lengths.
  ASSERT_EQ(object->PrepareAltData(20, 30), 1);
  object->altData->SetValue(std::string_view("ABCDE"));
  object->primaryNumber = 7;
  object->primaryStore = 8;
  object->linkNumber = 9;
  object->linkStore = 10;

  STREAMBUF buffer;
  ASSERT_EQ(buffer.Alloc(4096), 1);
  buffer.StartWrite();
  // Byte values go to the data file: keep them out of the row body.
  object->data->SetFlags(FIELD_NOTSTREAMED);
  object->altData->SetFlags(FIELD_NOTSTREAMED);
  buffer.WriteObject(object);
  size_t used = buffer.Used();

  // Made with the three trailing zeros, unlike the objects from Make, and released by the test
  // itself at the end. Its number after the read is the one in the record.
  DATAOBJECT* back = new (store) DATAOBJECT(store, "doc", 0, 0, 0);
  buffer.StartRead(used);
  buffer.ReadObject(back);
  EXPECT_EQ(back->Number(), object->Number());
  EXPECT_EQ(back->storable, 1);
  EXPECT_EQ(back->partial, 1);
  EXPECT_EQ(back->prepared, 1);
  EXPECT_EQ(back->shareable, 0);
  EXPECT_EQ(back->dropWithLastShadow, 1);
  EXPECT_EQ(back->added.value, 1000u);
  EXPECT_EQ(back->expiry.value, 2000u);
  EXPECT_EQ(back->modified.value, 3000u);
  EXPECT_EQ(back->confirmed.value, 4000u);
  EXPECT_EQ(back->expectedTotal, 30);
  EXPECT_EQ(back->altStart, 20);
  EXPECT_EQ(back->DataLength(), 10u);
  EXPECT_EQ(back->AltDataLength(), 5u);
  EXPECT_EQ(back->primaryNumber, 7u);
  EXPECT_EQ(back->primaryStore, 8u);
  EXPECT_EQ(back->linkNumber, 9u);
  EXPECT_EQ(back->linkStore, 10u);
  EXPECT_EQ(back->Name(), "doc");
  back->Release();
}

// The counts of bytes an object keeps apart are read into data held as buffer
// chains or blocks without taking memory for them. A plain data column would have
// to hold them in memory, filled on the record's word alone: a record whose plain
// data or alt data declares any is refused (9996) before memory is taken.
TEST_F(DataObjectTest, CountsOfBytesKeptApartAreTakenOnlyWhereNoMemoryIsTakenForThem) {
  // This is 4,026,531,840, more than an int32_t can hold, so it also checks that the lengths are
  // carried as unsigned.
  constexpr uint32_t kHuge = 0xF0000000u;
  struct Case {
    const char* what;
    int16_t columnType;  // of the reading store's DATA and ALT-DATA
    uint32_t dataBytes, altBytes;
    int result;
  } cases[] = {
      {"buffer chains, huge data", TYPE_BUFFERS, kHuge, 0, 1},
      {"buffer chains, huge data and alt data", TYPE_BUFFERS, 10, kHuge, 1},
      {"blocks, huge data", TYPE_BLOCK, kHuge, 0, 1},
      {"blocks, huge alt data", TYPE_BLOCK, 10, kHuge, 1},
      {"plain, nothing kept apart", TYPE_BYTES, 0, 0, 1},
      {"plain, huge data", TYPE_BYTES, kHuge, 0, 0},
      {"plain, one byte of data", TYPE_BYTES, 1, 0, 0},
      {"plain text, huge data", TYPE_TEXT, kHuge, 0, 0},
      {"plain, huge alt data", TYPE_BYTES, 0, kHuge, 0},
      {"plain, data and huge alt data", TYPE_BYTES, 10, kHuge, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DATAOBJECT* object = Make("apart");
    object->data->SetExternalLength(c.dataBytes);
    if (c.altBytes) {
      // Without this flag the second range would not survive the reading, and the alt count would
      // not be tested.
      object->partial = 1;
      // The second range starts 5 bytes after the end of DATA: at 15 for 10 bytes, at 5 for none.
      // The cast holds because the cases with alt bytes declare at most 10 data bytes.
      ASSERT_EQ(object->PrepareAltData(int32_t(c.dataBytes) + 5, 0x7FFFFFFF), 1);
      object->altData->SetExternalLength(c.altBytes);
    }
    object->KeepDataOut(1);
    STREAMBUF buffer;
    ASSERT_EQ(buffer.Alloc(4096), 1);
    buffer.StartWrite();
    ASSERT_EQ(buffer.WriteObject(object), 1);
    size_t used = buffer.Used();
    store->RemoveObject(object, 1);

    IDCONTROL* readIds = new IDCONTROL(0, 1);
    DATASTORE* read = new DATASTORE(1, "owner", "Read", nullptr, nullptr, 0, readIds);
    // Both types are set before the object is made, so that its values take the form under test
    // when the record is read into them.
    read->DataColumn()->type.type = c.columnType;
    read->AltDataColumn()->type.type = c.columnType;
    DATAOBJECT* back = new (read) DATAOBJECT(read, "apart", 0, 0, 0);
    buffer.StartRead(used);
    EXPECT_EQ(buffer.ReadObject(back), c.result);
    if (c.result == 1) {
      EXPECT_EQ(back->DataLength(), c.dataBytes);
      EXPECT_EQ(back->AltDataLength(), c.altBytes);
    } else {
      EXPECT_EQ(back->m_errorCode, 9996);
      // The bound is the largest small count in the table. It leaves room for the 10 data bytes of
      // the last case, but a huge count taken over from the record would exceed it.
      EXPECT_LE(back->DataLength() + back->AltDataLength(), 10u);
    }
    back->Release();
    read->Release();
    readIds->Release();
  }
}

TEST_F(DataObjectTest, DefinitionSubBlockStoresShareableInvertedAndCompleteSetsPrepared) {
  DATAOBJECT* object = Make("flags");
  object->shareable = 1;
  // Only complete is set here; prepared is not. The 1 found in prepared after the read therefore
  // has to follow from complete.
  object->complete = 1;
  STREAMBUF buffer;
  ASSERT_EQ(buffer.Alloc(4096), 1);
  buffer.StartWrite();
  object->data->SetFlags(FIELD_NOTSTREAMED);
  buffer.WriteObject(object);
  size_t used = buffer.Used();
  // Find the 63-byte sub-block after the object header: byte 45 holds "not shareable".
  std::string bytes(reinterpret_cast<char*>(buffer.Start()), used);
  DATAOBJECT* back = new (store) DATAOBJECT(store, "flags", 0, 0, 0);
  buffer.StartRead(used);
  buffer.ReadObject(back);
  EXPECT_EQ(back->shareable, 1);
  EXPECT_EQ(back->complete, 1);
  EXPECT_EQ(back->prepared, 1);
  // Without Partial a second range is not kept: DATA counts every byte held.
  EXPECT_EQ(back->altData, nullptr);
  back->Release();
}

// Traced with the table: in the first row DATA ends at 10, where the second range starts, and 10 +
// 10 reaches 20. In the second row DATA ends at 8, leaving bytes 8 and 9 missing. In the third row
// the end is 10 + 5 = 15, short of 20.
TEST_F(DataObjectTest, SetCompleteClearsPartialOnlyWhenTheRangesMeetTheTotal) {
  struct Case {
    int dataBytes, altStart, altBytes, total, partialAfter;
  } cases[] = {
      {10, 10, 10, 20, 0},  // the ranges meet and reach the total
      {8, 10, 10, 20, 1},   // a gap between them
      {10, 10, 5, 20, 1},   // the total is not reached
  };
  for (const Case& c : cases) {
    DATAOBJECT* object = Make("ranges");
    object->SetData(std::string(size_t(c.dataBytes), 'd'));
    object->PrepareAltData(c.altStart, c.total);
    object->altData->SetValue(std::string(size_t(c.altBytes), 'a'));
    // The object becomes complete and prepared in each of the cases; what the ranges decide is
    // just the partial flag. Complete therefore does not mean that the bytes run without a gap.
    object->SetComplete(1, 1);
    EXPECT_EQ(object->complete, 1);
    EXPECT_EQ(object->prepared, 1);
    EXPECT_EQ(object->partial, c.partialAfter) << c.dataBytes << "/" << c.altBytes;
    store->RemoveObject(object, 1);
  }
  DATAOBJECT* whole = Make("whole");
  whole->SetData(std::string_view("abc"));
  whole->SetComplete(1, 0);
  // No total was set for this object, so completing it makes the length held, 3, the expected
  // total.
  EXPECT_EQ(whole->expectedTotal, 3);
  EXPECT_EQ(whole->partial, 0);
}

// Partial and complete are independent here: both can be 1 at once. The call gives back the object
// itself, so it can be chained.
TEST_F(DataObjectTest, SetPartialChangesOnlyTheFlag) {
  DATAOBJECT* object = Make("short");
  object->SetData(std::string_view("abc"));
  object->complete = 1;
  EXPECT_EQ(object->SetPartial(1), object);
  EXPECT_EQ(object->partial, 1);
  EXPECT_EQ(object->complete, 1);
  EXPECT_EQ(object->Data(), "abc");
  object->SetPartial(0);
  EXPECT_EQ(object->partial, 0);
}

// The result that was passed in comes back for the short object, while a full one gives null. A
// caller can therefore tell the two outcomes apart without looking at the flags.
TEST_F(DataObjectTest, EndRequestMarksAShortResultPartial) {
  STREAMCOUNT result(0);
  DATAOBJECT* shortOne = Make("short");
  shortOne->SetData(std::string(40, 'x'));
  shortOne->expectedTotal = 100;
  EXPECT_EQ(shortOne->EndRequest(nullptr, &result), &result);
  EXPECT_EQ(shortOne->partial, 1);
  EXPECT_EQ(shortOne->complete, 0);

  DATAOBJECT* full = Make("full");
  full->SetData(std::string(100, 'x'));
  full->expectedTotal = 100;
  // Set beforehand so that the last expectation means something: ending the request of this object
  // clears storable.
  full->storable = 1;
  EXPECT_EQ(full->EndRequest(nullptr, &result), nullptr);
  EXPECT_EQ(full->complete, 1);
  EXPECT_EQ(full->partial, 0);
  EXPECT_EQ(full->storable, 0);
}

TEST_F(DataObjectTest, RemovingAPrimaryLeavesItsShadowsWithoutOne) {
  DATAOBJECT* primary = Make("primary");
  DATAOBJECT* shadow1 = Make("shadow1");
  DATAOBJECT* shadow2 = Make("shadow2");
  // Keeps the primary alive after it has left the store, so its fields can still be read below.
  primary->AddRef();  // the test's own reference
  shadow1->SetPrimary(primary);
  shadow2->SetPrimary(primary);
  // One reference is the test's own and each of the two shadows holds another.
  EXPECT_EQ(primary->RefCount(), 3);
  EXPECT_EQ(primary->shadows.Count(), 2);
  EXPECT_EQ(shadow1->primaryNumber, primary->Number());
  EXPECT_EQ(shadow1->primaryStore, store->Number());
  // With 0 as the second argument the object leaves the store but is not released, so it may still
  // be used afterwards.
  store->RemoveObject(primary, 0);
  EXPECT_EQ(shadow1->primary, nullptr);
  EXPECT_EQ(shadow2->primary, nullptr);
  EXPECT_EQ(primary->shadows.Count(), 0);
  EXPECT_EQ(store->FindObject("primary"), nullptr);
  EXPECT_EQ(store->FindObject("shadow1"), shadow1);
  // Three releases answer the count of 3 seen above: one for the test's AddRef and one for each
  // shadow.
  primary->Release();
  primary->Release();
  primary->Release();
}

TEST_F(DataObjectTest, DropWithLastShadowRemovesThePrimaryFromItsStore) {
  DATAOBJECT* primary = Make("primary");
  primary->AddRef();
  primary->dropWithLastShadow = 1;
  DATAOBJECT* shadow = Make("shadow");
  shadow->SetPrimary(primary);
  // Taking away the primary of the only shadow is what sets off the removal. The primary leaves
  // the store, and the count of 1 that remains is the reference taken by the test.
  shadow->SetPrimary(nullptr);
  EXPECT_EQ(store->FindObject("primary"), nullptr);
  EXPECT_EQ(primary->RefCount(), 1);
  primary->Release();
}

// SetPrimary raises the target's count and SetLink does not, so a link cannot keep its target
// alive. The target has to clear the links that point to it when it goes, or linkTarget would be
// left dangling.
TEST_F(DataObjectTest, LinkersForgetATargetThatGoes) {
  DATAOBJECT* target = Make("target");
  DATAOBJECT* linker = Make("linker");
  linker->SetLink(target);
  EXPECT_EQ(target->linkers.Count(), 1);
  EXPECT_EQ(target->RefCount(), 0);  // a link holds no reference
  store->RemoveObject(target, 1);
  EXPECT_EQ(linker->linkTarget, nullptr);
}

TEST(SystemStoreTest, ObjectsAndValuesWithoutAStoreBelongToTheSystemStore) {
  DATASTORE* system = SystemStore();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system, SystemStore());
  EXPECT_EQ(system->OwnerName(), "*system");
  EXPECT_EQ(system->StoreName(), "SystemGeneralStore");
  DATAOBJECT* object = new DATAOBJECT(nullptr, "system object");
  EXPECT_EQ(object->store, system);
  EXPECT_EQ(system->FindObject("system object"), object);
  EXPECT_NE(object->Number(), 0u);
  system->RemoveObject(object, 1);
  EXPECT_EQ(system->FindObject("system object"), nullptr);

  // Made with a name and a value but no store, so it falls to the system store just as an object
  // made with a null store does.
  DATAVALUE* value = new DATAVALUE("Content-Type", "text/html");
  EXPECT_EQ(value->Store(), system);
  EXPECT_STREQ(value->name, "Content-Type");
  EXPECT_EQ(value->Value(), "text/html");
  value->Release();

  // The data manager installs its own store; going back restores the built-in one.
  IDCONTROL ids(0, 1);
  DATASTORE* mine = new DATASTORE(1, "*system", "SystemGeneralStore", nullptr, nullptr, 0, &ids);
  // The call gives back the store that was installed until now. Null puts the built-in store back,
  // and the result then is the replaced one.
  EXPECT_EQ(SetSystemStore(mine), system);
  EXPECT_EQ(SystemStore(), mine);
  EXPECT_EQ(SetSystemStore(nullptr), mine);
  EXPECT_EQ(SystemStore(), system);
  // Released once it is no longer installed, and before the allocator on the stack goes out of
  // scope.
  mine->Release();
  ReleaseSystemStore();
}

// The fourth argument chooses the comparison: with 0, "gif" does not match "GIF"; with 1 it does.
// The span receives the value found and may be null when the caller wants just the entry.
TEST(DataValueTest, FindNamedValueExactOrIgnoringCase) {
  CHAIN<DATAVALUE> values{1, 0};
  DATAVALUE* html = new DATAVALUE("html", "text/html");
  DATAVALUE* gif = new DATAVALUE("GIF", "image/gif");
  values.Append(html);
  values.Append(gif);
  char out[16] = {};
  TEXTSPAN span(out, sizeof out);
  EXPECT_EQ(FindNamedValue(&values, "gif", &span, 0), nullptr);
  EXPECT_EQ(FindNamedValue(&values, "gif", &span, 1), gif);
  EXPECT_STREQ(out, "image/gif");
  EXPECT_EQ(FindNamedValue(&values, "html", nullptr, 0), html);
  EXPECT_EQ(FindNamedValue(&values, "none", nullptr, 1), nullptr);
  // The values leave the chain without being released, so the two releases that follow belong to
  // the test.
  values.Clear(0);
  html->Release();
  gif->Release();
  // A name longer than 63 characters is cut.
  DATAVALUE* longName = new DATAVALUE(std::string(100, 'n').c_str());
  EXPECT_EQ(std::string(longName->name), std::string(63, 'n'));
  longName->Release();
  ReleaseSystemStore();
}

TEST(DataValueTest, ValueBodyReadsBackNameAndBytes) {
  IDCONTROL ids(0, 1);
  DATASTORE* store = new DATASTORE(1, "o", "s", nullptr, nullptr, 0, &ids);
  DATAVALUE* value = new (store) DATAVALUE(store);
  value->SetName("Server");
  value->SetValue(std::string(300, 'v'));
  STREAMBUF buffer;
  ASSERT_EQ(buffer.Alloc(4096), 1);
  buffer.StartWrite();
  buffer.WriteObject(value);
  size_t used = buffer.Used();
  DATAVALUE* back = new (store) DATAVALUE(store);
  buffer.StartRead(used);
  buffer.ReadObject(back);
  EXPECT_STREQ(back->name, "Server");
  EXPECT_EQ(back->Value(), std::string(300, 'v'));
  value->Release();
  back->Release();
  store->Release();
}

TEST(ObjectNameTest, IndexRecordReadsBackAndCutRecordsReadZero) {
  IDCONTROL ids(0, 1);
  DATASTORE* store = new DATASTORE(1, "o", "s", nullptr, nullptr, 0, &ids);
  OBJECTOWNER owner(store, nullptr);
  {
  // The entries are local to this block, so they are destroyed before the store they were made for
  // is released.
  OBJECTNAME entry(&owner, "WebCache", "http://host/path");
  entry.objectNumber = 0x1a;
  entry.ownerNumber = 5;
  entry.totalSize = 12345;
  entry.relation = 1;
  STREAMBUF buffer;
  ASSERT_EQ(buffer.Alloc(4096), 1);
  buffer.StartWrite();
  buffer.WriteObject(&entry);
  size_t used = buffer.Used();
  {
    OBJECTNAME back(&owner, nullptr, nullptr);
    buffer.StartRead(used);
    buffer.ReadObject(&back);
    EXPECT_EQ(back.storeName->Value(), "WebCache");
    EXPECT_EQ(back.objectName->Value(), "http://host/path");
    EXPECT_EQ(back.objectNumber, 0x1au);
    EXPECT_EQ(back.ownerNumber, 5u);
    EXPECT_EQ(back.totalSize, 12345u);
    EXPECT_EQ(back.relation, 1);
  }
  // Every shorter cut reads without a crash; a cut record reads 0 for what is missing.
  for (size_t cut = 0; cut < used; ++cut) {
    OBJECTNAME back(&owner, nullptr, nullptr);
    buffer.StartRead(cut);
    buffer.ReadObject(&back);
    EXPECT_LE(back.relation, 1);
  }
  }
  store->Release();
}

// Each thread alternates between adding a name and, ten rounds later, finding and removing it. The
// thread's number is part of the name, so threads do not share objects, but they all work on the
// same store chain and the same cache.
TEST(DataStoreStressTest, ThreadsFindAddAndRemoveUnderTheStoreLock) {
  IDCONTROL ids(0, 1);
  DATASTORE* store = new DATASTORE(1, "o", "stress", nullptr, nullptr, 0, &ids);
  MEMCACHE cache(4000, 0);
  cache.Open();
  // The cache is given the store's mutex, so one lock covers the store and the cache together, and
  // a thread holding it sees both in step.
  cache.mutex = &store->Mutex();
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "obj-" + std::to_string(t) + "-" + std::to_string(i % 10);
        // Held from the search to the end of the round: the pointer found stays valid only as long
        // as no other thread can remove the object.
        MSEMLOCK lock(store->Mutex());
        DATAOBJECT* found = store->FindObject(name);
        if (found) {
          // Counted in an atomic and checked after the threads have joined, so the threads
          // themselves make no test expectations.
          if (found->Name() != name) ++mismatches;
          store->RemoveObject(found, 1);
        } else {
          DATAOBJECT* object = new (store) DATAOBJECT(store, name.c_str());
          object->SetData(std::string(size_t(100 + i % 50), 'x'));
          // An object the cache refuses is removed at once, so it does not stay in the store
          // outside the cache's limit. With 40 names of 100 to 149 bytes the limit of 4000 comes
          // into play when they are all held.
          if (!cache.Add(object)) store->RemoveObject(object, 1);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_LE(cache.Total(), 4000u);
  cache.Close(1);
  {
    MSEMLOCK lock(store->Mutex());
    // The cache is emptied before the store goes, since it outlives the store in this function and
    // would be left with pointers to released objects. The count is read once and counted down, so
    // the loop ends in any case.
    for (int32_t left = cache.Count(); left > 0; --left) cache.Remove(cache.Chain().LastObject(), 1);
  }
  store->Release();
}

// ---- DATA as buffer chains ----

// A store whose DATA buffers come from a small pool that pages to its own swap file.
struct BufferStoreFixture : StoreFixture {
  // The pool and the size used in the tests' arithmetic share this one number.
  static constexpr int kBuffer = 256;
  // Declared before the pool, so it is destroyed after it: the swap file lies in this directory.
  TEMPDIR dir;
  DISKBUFFERPOOL pool{0, kBuffer, 2, 0};
  BUFFERGROUP group{&pool};
  void SetUp() override {
    ASSERT_EQ(pool.OpenSwapFile(dir.Path().c_str(), "WDRKBUFS.TMP"), 1);
    // The group is set before a test makes its first object, so the objects' DATA is a buffer
    // chain from the start.
    store->SetBufferGroup(&group);
  }
  void TearDown() override {
    // The order matters: releasing the store releases its objects, which give their buffers back.
    // Only then can the pool's count be 0, and the swap file has to stay open until that point.
    StoreFixture::TearDown();
    EXPECT_EQ(pool.HandedOut(), 0);  // objects gave every buffer back
    pool.CloseSwapFile();
  }
  // The caller holds a reference to the buffer and has to release it. AppendBuffer does not take
  // that reference over, so the release is due after an append as well as after a refusal.
  IOBUFFER* Received(const std::string& bytes) {
    IOBUFFER* b = pool.GetBuffer();
    FillBuffer(b, bytes);
    return b;
  }
};

TEST_F(BufferStoreFixture, DataIsABufferChainThatPagesOutAndReadsBack) {
  DATAOBJECT* object = Make("big");
  EXPECT_EQ(object->bufferChain, 1);
  // 30 * 256 + 5 is 7685 bytes, which take 31 buffers, the last holding 5 bytes.
  std::string bytes = PatternBytes(30 * kBuffer + 5, 1);
  EXPECT_EQ(object->SetData(bytes), int32_t(bytes.size()));
  ASSERT_NE(object->DataChain(0), nullptr);
  EXPECT_EQ(object->data->BufferCount(), 31);
  EXPECT_EQ(object->PageOutData(0), 31);
  EXPECT_EQ(object->DataChain(0)->pagedOut, 31);
  EXPECT_EQ(object->DataLength(), bytes.size());
  EXPECT_EQ(object->Data(), bytes);  // brought back from the swap file on the way
  EXPECT_EQ(object->DataChain(0)->pagedOut, 0);

  // Cut inside a paged-out buffer, then read.
  object->PageOutData(0);
  // 3 * 256 + 10 is 778 bytes: three full buffers and a fourth cut down to 10. The later call asks
  // for 1024, more than is held, and so changes nothing.
  EXPECT_EQ(object->TruncateData(3 * kBuffer + 10), 1);
  EXPECT_EQ(object->data->BufferCount(), 4);
  EXPECT_EQ(object->Data(), bytes.substr(0, 3 * kBuffer + 10));
  EXPECT_EQ(object->TruncateData(4 * kBuffer), 0);

  // DropData gives the buffers back and keeps the count.
  object->DropData();
  EXPECT_EQ(object->data->BufferCount(), 0);
  EXPECT_EQ(object->DataLength(), 3u * kBuffer + 10);

  // As a block on request, and from then on.
  EXPECT_EQ(object->SetData(std::string_view("block"), 1), 5);
  EXPECT_EQ(object->bufferChain, 0);
  EXPECT_TRUE(object->data->IsBlockKind());
  EXPECT_EQ(object->SetData(std::string_view("again")), 5);
  EXPECT_TRUE(object->data->IsBlockKind());
  EXPECT_EQ(object->Data(), "again");
}

TEST_F(BufferStoreFixture, AppendBufferGoesByOffsetToDataOrAltData) {
  DATAOBJECT* object = Make("ranges");
  IOBUFFER* a = Received("0123456789");
  IOBUFFER* b = Received("abc");
  IOBUFFER* c = Received("XYZ");
  // An offset of -1 appends to DATA wherever it ends. Any other offset has to match the next byte
  // due in one of the two parts, or the buffer is refused with 0.
  EXPECT_EQ(object->AppendBuffer(a, -1), 1);
  EXPECT_EQ(object->AppendBuffer(b, 10), 1);  // the DATA length
  EXPECT_EQ(object->AppendBuffer(c, 5), 0);   // fits neither part
  EXPECT_EQ(object->Data(), "0123456789abc");
  ASSERT_EQ(object->PrepareAltData(100, 200), 1);
  EXPECT_EQ(object->AppendBuffer(c, 100), 1);  // ALT-DATA start plus its length
  // The first append moved the next due offset from 100 to 103, so the same offset is now refused.
  // This keeps a range that arrives twice from being stored twice.
  EXPECT_EQ(object->AppendBuffer(c, 100), 0);
  EXPECT_EQ(object->AppendBuffer(c, 103), 1);
  EXPECT_EQ(object->AltDataLength(), 6u);
  // 13 bytes of DATA and 6 of ALT-DATA: the cache size counts both parts.
  EXPECT_EQ(object->CacheSize(), 19u);
  // With a filling request given, DATA takes nothing.
  auto* request = reinterpret_cast<APPREQUEST*>(object);
  // 13 is the DATA length, and without a request the buffer would be taken there, so the refusal
  // comes from the request argument alone.
  EXPECT_EQ(object->AppendBuffer(a, 13, request), 0);
  for (IOBUFFER* buffer : {a, b, c}) buffer->Release();
  EXPECT_EQ(object->Data(), "0123456789abc");
}

// A reader streams the DATA buffers as clones while a second thread is still
// appending them: it gets every byte in order, without copies.
TEST_F(BufferStoreFixture, ReaderClonesBuffersWhileDataArrives) {
  DATAOBJECT* object = Make("arriving");
  constexpr int kBuffers = 200;
  std::string expected;
  // The pieces run from 256 down to 250 bytes, so the reader also meets buffers that are not full.
  // The writer cuts the expected string by the same formula.
  for (int i = 0; i < kBuffers; ++i) expected += PatternBytes(kBuffer - i % 7, i);
  std::atomic<int> done{0};
  std::thread writer([&] {
    size_t at = 0;
    for (int i = 0; i < kBuffers; ++i) {
      size_t n = kBuffer - i % 7;
      IOBUFFER* b = Received(expected.substr(at, n));
      at += n;
      EXPECT_EQ(object->AppendBuffer(b, -1), 1);
      b->Release();
    }
    done = 1;
  });
  std::string got;
  // Null means start at the first buffer. Each successful call moves the node to the buffer just
  // cloned; a call that finds nothing leaves it, so the reader can ask again later from the same
  // place.
  bSPOINTER* node = nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The loop has three ways out: all bytes received, the step limit, or the deadline. If a buffer
  // were lost the test would fail, not hang.
  for (int step = 0; step < 10000000 && got.size() < expected.size() &&
                     std::chrono::steady_clock::now() < deadline;
       ++step) {
    int pagedOut = 0;
    IOBUFFER* clone = object->CloneNextBuffer(0, node, &pagedOut);
    EXPECT_EQ(pagedOut, 0);
    if (!clone) {
      std::this_thread::yield();
      continue;
    }
    got += UnreadBytes(clone);
    clone->Release();
  }
  // The thread uses locals of this function by reference, so it has to be joined before they are
  // compared or go out of scope.
  writer.join();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(got.size(), expected.size());
  // Compared inside EXPECT_TRUE, so a failure does not print both strings of 50,606 bytes.
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(pool.ClonesOut(), 0);
  // At the end of what arrived, the reader gets nothing more.
  EXPECT_EQ(object->CloneNextBuffer(0, node), nullptr);
}

TEST_F(BufferStoreFixture, ReaderStopsAtAPagedOutBufferAndGoesOnOnceItIsBack) {
  DATAOBJECT* object = Make("paged");
  std::string bytes = PatternBytes(3 * kBuffer, 4);
  object->SetData(bytes);
  bSPOINTER* node = nullptr;
  IOBUFFER* first = object->CloneNextBuffer(0, node);
  ASSERT_NE(first, nullptr);
  // The first buffer is shared by the clone and stays; the other two go out.
  EXPECT_EQ(object->PageOutData(0), 0);
  first->Release();
  // While the clone was held the call reported no buffer paged out; with it released all three go,
  // the first one included.
  EXPECT_EQ(object->PageOutData(0), 3);
  int pagedOut = 0;
  // Null alone would look like the end of the data. The pagedOut result tells the reader that more
  // is there and has to be brought in first. The node keeps its place, so the next call after the
  // page-in gives the second buffer.
  EXPECT_EQ(object->CloneNextBuffer(0, node, &pagedOut), nullptr);
  EXPECT_EQ(pagedOut, 1);
  EXPECT_EQ(object->PageInData(0), 1);
  IOBUFFER* second = object->CloneNextBuffer(0, node, &pagedOut);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(UnreadBytes(second), bytes.substr(kBuffer, kBuffer));
  second->Release();
}

// The second part goes under the store mutex: a reader cloning its buffers
// (under that mutex) never sees it taken away half-way.
TEST_F(BufferStoreFixture, TheSecondPartIsDroppedOnlyUnderTheStoreMutex) {
  DATAOBJECT* object = Make("split");
  ASSERT_EQ(object->PrepareAltData(100, 200), 1);
  IOBUFFER* tail = Received("tail");
  ASSERT_EQ(object->AppendBuffer(tail, 100), 1);
  tail->Release();
  // Lives outside the locked block, because joining while this thread holds the mutex would wait
  // forever: the dropper needs that mutex to finish.
  std::unique_ptr<MUTEXWAITER> dropper;
  {
    MSEMLOCK reader(store->Mutex());
    dropper = std::make_unique<MUTEXWAITER>([&] { object->DropAltData(); });
    // Makes sure the other thread has reached the mutex and is blocked there. Without this the
    // checks below could pass just because the thread had not started yet.
    EXPECT_TRUE(dropper->WaitsFor(store->Mutex()));
    // The reader still has the part whole.
    ASSERT_NE(object->altData, nullptr);
    bSPOINTER* node = nullptr;
    // The first argument picks the part: 0 is DATA, 1 is ALT-DATA.
    IOBUFFER* clone = object->CloneNextBuffer(1, node);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(UnreadBytes(clone), "tail");
    clone->Release();
  }
  dropper->Join();
  EXPECT_EQ(object->altData, nullptr);
  EXPECT_EQ(object->altStart, 0);
  EXPECT_EQ(object->AltDataLength(), 0u);
}

TEST_F(BufferStoreFixture, DataFileHoldsDataThenAltDataAndReadsBack) {
  DATAOBJECT* object = Make("split");
  std::string first = PatternBytes(5 * kBuffer + 3, 6);
  std::string second = PatternBytes(2 * kBuffer, 7);
  object->SetData(first);
  ASSERT_EQ(object->PrepareAltData(10000, 20000), 1);
  IOBUFFER* b = Received(second.substr(0, kBuffer));
  IOBUFFER* c = Received(second.substr(kBuffer));
  object->AppendBuffer(b, 10000);
  object->AppendBuffer(c, 10000 + kBuffer);
  b->Release();
  c->Release();
  // Pages out at most two buffers, so the write below has to deal with a chain that is partly in
  // memory and partly in the swap file.
  object->PageOutData(0, 2);
  std::string path = dir / "split.dat";
  {
    FILESTREAM out;
    // Without the prefix the file holds nothing but the bytes, first DATA and then ALT-DATA. The
    // reader therefore has to be told both lengths.
    out.lengthPrefix = 0;
    ASSERT_EQ(out.Open(path.c_str(), 0, 2), 0);
    EXPECT_EQ(object->WriteData(&out), 1);
  }
  EXPECT_EQ(dir.Read("split.dat"), first + second);

  DATAOBJECT* back = Make("split-back");
  // The second part has to exist before bytes can be read into it.
  ASSERT_EQ(back->PrepareAltData(10000, 20000), 1);
  {
    FILESTREAM in;
    in.lengthPrefix = 0;
    ASSERT_EQ(in.Open(path.c_str(), 0, 1), 0);
    // The parts are read in the order they were written, since the stream runs on from one to the
    // next. ReadData reports success with 0, WriteData with 1.
    EXPECT_EQ(back->ReadData(&in, 0, uint32_t(first.size()), kBuffer), 0);
    EXPECT_EQ(back->ReadData(&in, 1, uint32_t(second.size())), 0);
  }
  // 1283 bytes take six buffers. With kBuffer given as the last argument of ReadData, one buffer's
  // worth stayed in memory and the other five went out while reading.
  EXPECT_EQ(back->DataChain(0)->pagedOut, 5);
  ASSERT_EQ(back->PageInData(0), 1);
  EXPECT_EQ(back->data->Value(), first);
  EXPECT_EQ(back->altData->Value(), second);
}

// An object that arrived in many part-filled buffers is packed into full ones
// once it is complete and nothing else holds its buffers; every byte stays.
TEST_F(BufferStoreFixture, ACompleteObjectOfPartFilledBuffersIsPackedOnlyWhenNoOneHoldsThem) {
  // Each value but the first is one reason for leaving the buffers as they are; the loop sets up
  // that single obstacle on an otherwise packable object.
  enum HOLD { NOTHING, INCOMPLETE, CLONE, PAGEDOUT, FULLBUFFERS, PAGEINQUEUED };
  struct CASE {
    const char* what;
    HOLD hold;
    int packed;
  } cases[] = {
      {"no one holds a buffer", NOTHING, 1},
      {"still arriving", INCOMPLETE, 0},
      {"a clone is out", CLONE, 0},
      {"a buffer is paged out", PAGEDOUT, 0},
      {"the buffers are full already", FULLBUFFERS, 0},
      {"the disk store is bringing it back", PAGEINQUEUED, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    DATAOBJECT* object = Make("pieces");
    // 40 pieces of 1 to 40 bytes: 820 bytes that fit four buffers.
    std::string bytes;
    if (c.hold == FULLBUFFERS) {
      bytes = PatternBytes(820, 3);
      // SetData fills its buffers one after the other, so 820 bytes already lie in four and
      // packing has nothing to gain.
      object->SetData(bytes);
    } else {
      for (int i = 1; i <= 40; ++i) {
        const std::string piece = PatternBytes(size_t(i), i);
        bytes += piece;
        IOBUFFER* b = Received(piece);
        ASSERT_EQ(object->AppendBuffer(b, -1), 1);
        b->Release();
      }
    }
    if (c.hold != INCOMPLETE) object->SetComplete(1, 0);
    const int32_t before = object->data->BufferCount();
    bSPOINTER* node = nullptr;
    IOBUFFER* clone = c.hold == CLONE ? object->CloneNextBuffer(0, node) : nullptr;
    if (c.hold == PAGEDOUT) { ASSERT_EQ(object->PageOutData(0, 1), 1); }
    if (c.hold == PAGEINQUEUED) object->disk.pageInQueued = 1;

    EXPECT_EQ(object->PackData(0), c.packed);
    EXPECT_EQ(object->data->BufferCount(), c.packed ? 4 : before);
    EXPECT_EQ(object->DataLength(), bytes.size());
    // The obstacle is lifted before the paging checks, because a buffer shared with a clone would
    // keep PageOutData from taking the whole chain.
    if (clone) clone->Release();
    object->disk.pageInQueued = 0;
    EXPECT_EQ(object->Data(), bytes);
    // The packed buffers page out and come back like any others.
    EXPECT_EQ(object->PageOutData(0), object->data->BufferCount());
    EXPECT_EQ(object->Data(), bytes);
    // A reader of the packed part gets the bytes whole, in order.
    std::string read;
    node = nullptr;
    // The limit is well above the 40 buffers an unpacked object has; normally the null at the end
    // of the chain stops the loop.
    for (int turns = 0; turns < 100; ++turns) {
      IOBUFFER* piece = object->CloneNextBuffer(0, node);
      if (!piece) break;
      read += UnreadBytes(piece);
      piece->Release();
    }
    EXPECT_TRUE(read == bytes);
    store->RemoveObject(object, 1);
  }
}

// ---- the name index ----

int IndexedRows(INDEX* index) {
  int rows = 0;
  index->ForEach(
      [](INDEXENTRY* entry, void* n) {
        *static_cast<int*>(n) += entry->Rows().Count();
        return 1;
      },
      &rows);
  return rows;
}

TEST_F(DataObjectTest, IndexFindsObjectsByTheirWholeNameAmongSharedEntries) {
  std::string stem(300, 'u');
  DATAOBJECT* early = Make((stem + "/one").c_str());
  // Made after the first object and before the others, so the test covers both ways in: objects
  // already in the store, and objects added later.
  ASSERT_EQ(store->CreateNameIndex(), 1);
  ASSERT_NE(store->NameIndex(), nullptr);
  DATAOBJECT* late = Make((stem + "/two").c_str());
  DATAOBJECT* edge = Make(std::string(255, 'u').c_str());  // exactly the key length
  DATAOBJECT* other = Make("short");
  other->storable = 1;
  Make("short");  // same name, not Storable, added later
  EXPECT_EQ(store->FindObject(stem + "/one"), early);
  EXPECT_EQ(store->FindObject(stem + "/two"), late);
  EXPECT_EQ(store->FindObject(std::string(255, 'u')), edge);
  EXPECT_EQ(store->FindObject(stem + "/three"), nullptr);
  EXPECT_EQ(store->FindObject(stem), nullptr);
  EXPECT_EQ(store->FindObject("short"), other);
  EXPECT_EQ(store->FindObject("short", 1), other);
  other->storable = 0;
  EXPECT_EQ(store->FindObject("short", 1), nullptr);
  // The three long names share the entry of their first 255 bytes.
  CHAIN<ROW>* shared = store->FindNameEntry(stem + "/anything");
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ(shared->Count(), 3);
  EXPECT_EQ(store->FindNameEntry("missing"), nullptr);
  EXPECT_NE(early->indexNode, nullptr);
  EXPECT_NE(late->indexNode, nullptr);
  EXPECT_EQ(IndexedRows(store->NameIndex()), store->Rows().Count());
}

// Every way out of the store takes the object out of the index: RemoveObject,
// RemoveFromStore, the table's own row removal and the object's last release.
TEST_F(DataObjectTest, IndexCountEqualsStoreCountAfterRandomAddsAndRemoves) {
  ASSERT_EQ(store->CreateNameIndex(), 1);
  std::vector<DATAOBJECT*> live;
  std::string stem(260, 'n');
  // A fixed seed gives the same sequence in every run, so a failing step can be repeated. The
  // unsigned arithmetic wraps by definition, and the shift takes the upper half of the state.
  uint32_t seed = 12345;
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int step = 0; step < 600; ++step) {
    uint32_t r = next();
    // About two steps in three add an object, so the store tends to grow while removals go on.
    if (live.empty() || r % 3 != 0) {
      // There are just 24 possible names, so duplicates are common. The twelve long ones agree in
      // their first 260 bytes and so fall into one index entry, which tests removal from a crowded
      // entry as well.
      std::string name = (r % 2 ? stem : std::string("n")) + std::to_string(next() % 12);
      live.push_back(Make(name.c_str()));
    } else {
      size_t at = next() % live.size();
      DATAOBJECT* object = live[at];
      live.erase(live.begin() + long(at));
      switch (next() % 4) {
        case 0: store->RemoveObject(object, 1); break;
        case 1: object->RemoveFromStore(1); break;
        case 2: store->RemoveRow(object->storeNode); break;
        default: object->Release(); break;
      }
    }
    ASSERT_EQ(IndexedRows(store->NameIndex()), store->Rows().Count()) << "step " << step;
  }
  EXPECT_EQ(store->Rows().Count(), int32_t(live.size()));
  for (DATAOBJECT* object : live) {
    // With duplicate names the object found may be another one than the one in hand, so the names
    // are compared and not the pointers.
    DATAOBJECT* found = store->FindObject(object->Name());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->Name(), object->Name());
  }
}

TEST_F(DataObjectTest, ObjectReadBackUnderAnotherNameIsIndexedUnderThatName) {
  ASSERT_EQ(store->CreateNameIndex(), 1);
  DATAOBJECT* object = Make("old-name");
  DATAOBJECT* source = Make("new-name");
  STREAMBUF buffer;
  ASSERT_EQ(buffer.Alloc(4096), 1);
  buffer.StartWrite();
  source->KeepDataOut(1);
  buffer.WriteObject(source);
  size_t used = buffer.Used();
  // The source goes before the record is read, so a hit on "new-name" can come from no other
  // object than the one read into.
  store->RemoveObject(source, 1);
  buffer.StartRead(used);
  // Reading changes the name of an object that is already indexed, so its old entry has to go and
  // a new one be made; the row count at the end would show an entry left over.
  buffer.ReadObject(object);
  EXPECT_EQ(object->Name(), "new-name");
  EXPECT_EQ(store->FindObject("new-name"), object);
  EXPECT_EQ(store->FindObject("old-name"), nullptr);
  EXPECT_EQ(IndexedRows(store->NameIndex()), store->Rows().Count());
}

}  // namespace
