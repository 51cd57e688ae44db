// Cached HTTP objects: the stored body round trip, older and damaged bodies,
// the Authorization and Cookie values and the bound document.
#include "http/httpobj.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/htmldoc.h"
#include "http/httpresp.h"
#include "platform/objstrea.h"
#include "support/streamrec.h"

namespace {

// Flattens the saved headers to text in list order, so that two objects can be compared with one
// EXPECT_EQ.
std::vector<std::string> Headers(HTTPOBJECT& object) {
  std::vector<std::string> all;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&object.headers); value; value = walk.Next())
    all.push_back(std::string(value->name) + ": " + value->Value());
  return all;
}

struct ROUNDTRIP {
  const char* what;
  int32_t status;
  std::vector<std::pair<const char*, const char*>> headers;
  // Optional, because a missing value and an empty one are different states, and the stored body
  // has to keep them apart.
  std::optional<std::string> authorization;
  std::optional<std::string> cookie;
  int withDocument;
};

// Writes an object, reads the record into another one and compares the two. The rows cover
// missing, empty, binary and long values. The binary one holds a NUL and a line end, so it
// survives only if its length is stored and no terminator is relied on.
TEST(HttpObject, StoredBodyRoundTrip) {
  const ROUNDTRIP cases[] = {
      {"bare", 0, {}, std::nullopt, std::nullopt, 0},
      {"status and headers", 200, {{"Content-Type", "text/html"}, {"ETag", "\"x1\""}}, std::nullopt,
       std::nullopt, 0},
      {"both values", 404, {{"Date", "Mon, 01 Jan 1990 00:00:00 GMT"}}, "Basic dXNlcjpwdw==",
       "a=1; b=2", 0},
      {"cookie only", 302, {}, std::nullopt, "only=1", 0},
      {"empty values", 200, {}, std::string(), std::string(), 0},
      {"binary value", 200, {}, std::string("\0\xff\r\n", 4), std::nullopt, 0},
      {"long value", 200, {}, std::string(3000, 'a'), std::string(2000, 'c'), 0},
      {"with document", 200, {{"Content-Type", "text/html"}}, "Basic x", std::nullopt, 1},
  };
  for (const ROUNDTRIP& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPOBJECT written(nullptr, nullptr, "w");
    written.status = c.status;
    for (const auto& [name, value] : c.headers) written.AddHeader(name, value);
    written.authorization = c.authorization;
    written.cookie = c.cookie;
    if (c.withDocument) {
      ASSERT_NE(HTMLDOC::Create(&written, "t", nullptr, nullptr, nullptr), nullptr);
    }
    written.KeepDataOut(1);

    HTTPOBJECT read(nullptr, nullptr, "r");
    // The reading object starts with a header and a cookie of its own. Reading must replace them,
    // not add to them, even when the record has neither.
    read.AddHeader("Stale", "dropped on read");
    read.SetCookie("stale");
    ASSERT_EQ(DecodeRecord(EncodeRecord(&written), &read), 1);
    EXPECT_EQ(read.status, c.status);
    // Compared with the written object and not with the table row, because creating the document
    // can add a header of its own.
    EXPECT_EQ(Headers(read), Headers(written));
    EXPECT_EQ(read.authorization, c.authorization);
    EXPECT_EQ(read.cookie, c.cookie);
    ASSERT_EQ(read.document != nullptr, c.withDocument != 0);
    if (read.document) {
      EXPECT_EQ(read.document->ClassTag(), MakeTag("HTMD"));
      // The document that was read must point back to the object it was read into.
      EXPECT_EQ(read.document->object, &read);
    }
    std::string state;
    read.DescribeState(state);
    // The state goes by whether a value is present, so an empty Authorization or Cookie is still
    // listed.
    EXPECT_EQ(state, std::string(c.authorization ? " Authorization" : "") + (c.cookie ? " Cookie" : ""));
  }
}

// The values are written last: an object with both is longer by two sub-records.
TEST(HttpObject, ValuesFollowTheRestOfTheBody) {
  HTTPOBJECT bare(nullptr, nullptr, "b");
  bare.KeepDataOut(1);
  HTTPOBJECT both(nullptr, nullptr, "b");
  both.KeepDataOut(1);
  both.SetAuthorization("AAAA");
  both.SetCookie("CCCC");
  const std::string a = EncodeRecord(&bare);
  const std::string b = EncodeRecord(&both);
  ASSERT_FALSE(a.empty());
  // The two values alone take 8 bytes, so the longer record must have grown by more than that:
  // each value also brings the framing of its sub-record.
  ASSERT_GT(b.size(), a.size() + 8);
  EXPECT_NE(b.find("AAAA"), std::string::npos);
  EXPECT_LT(b.find("AAAA"), b.find("CCCC"));
  // The first value begins about where the bare record ends. The 8 bytes of slack allow the tail
  // of the shared part to differ.
  EXPECT_GT(b.find("AAAA"), a.size() - 8);
}

// A writer of an older, shorter leading sub-record, or of one announcing
// parts that do not follow.
class SHORTLEAD : public HTTPOBJECT {
 public:
  explicit SHORTLEAD(std::string lead) : HTTPOBJECT(nullptr, nullptr, "s"), m_lead(std::move(lead)) {}
  // Writes the given bytes as the leading sub-record and then calls DATAOBJECT directly. That
  // skips HTTPOBJECT's own body, which would write a complete lead.
  int WriteBody(STREAMBUF* buffer) override {
    STREAMHEADER header;
    header.length = 255;
    buffer->BeginWrite(header);
    buffer->Write(m_lead.data(), m_lead.size());
    buffer->EndWrite();
    return DATAOBJECT::WriteBody(buffer);
  }

 private:
  std::string m_lead;
};

// The four bytes of the number as they lie in memory, in the byte order of the machine.
std::string Word(uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); }

struct LEADCASE {
  const char* what;
  std::string lead;
  int result;
  // Also checked for refused records: a status read before the fault was met stays in the object.
  int32_t status;
  int complete;
};

TEST(HttpObject, OlderAndOddLeadingRecords) {
  // The rows show the order of the lead: two bytes, the second being the complete mark, then the
  // status, the number of headers, the kind of document and two more bytes, the first announcing
  // an Authorization. A lead may stop early, and what is missing keeps its default: two bytes and
  // Word(301) read as status 301. Announcing a part that does not follow is an error and gives 0.
  const LEADCASE cases[] = {
      {"empty", "", 1, 0, 0},
      {"two bytes", std::string("\0\0", 2), 1, 0, 0},
      {"status only", std::string("\0\0", 2) + Word(301), 1, 301, 0},
      {"status and no headers", std::string("\0\0", 2) + Word(200) + Word(0), 1, 200, 0},
      {"complete mark", std::string("\0\1", 2) + Word(200), 1, 200, 1},
      {"headers announced, none follow", std::string("\0\0", 2) + Word(200) + Word(2), 0, 200, 0},
      {"absurd header count", std::string("\0\0", 2) + Word(200) + Word(0xffffffff), 0, 200, 0},
      {"unknown document kind", std::string("\0\0", 2) + Word(200) + Word(0) + Word(0x41414141), 0,
       200, 0},
      {"document announced, none follows",
       std::string("\0\0", 2) + Word(200) + Word(0) + Word(MakeTag("HTMD")), 0, 200, 0},
      {"Authorization announced, none follows",
       std::string("\0\0", 2) + Word(200) + Word(0) + Word(0) + std::string("\1\0", 2), 0, 200, 0},
  };
  for (const LEADCASE& c : cases) {
    SCOPED_TRACE(c.what);
    SHORTLEAD written(c.lead);
    written.KeepDataOut(1);
    HTTPOBJECT read(nullptr, nullptr, "r");
    const std::string record = EncodeRecord(&written);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(DecodeRecord(record, &read), c.result);
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.complete, c.complete);
    // Holds for the count 0xffffffff too: reading must fail at the first missing header and leave
    // none behind.
    EXPECT_EQ(read.headers.Count(), 0);
    EXPECT_EQ(read.document, nullptr);
  }
}

TEST(HttpObject, EveryTruncationAndCorruptionReadsWithoutHarm) {
  HTTPOBJECT written(nullptr, nullptr, "w");
  written.status = 200;
  written.AddHeader("Content-Type", "text/html");
  written.AddHeader("Set-Cookie", "s=1");
  written.SetAuthorization("Basic dXNlcjpwdw==");
  written.SetCookie("c=2");
  ASSERT_NE(HTMLDOC::Create(&written, "t", "h", nullptr, nullptr), nullptr);
  written.KeepDataOut(1);
  const std::string whole = EncodeRecord(&written);
  ASSERT_FALSE(whole.empty());
  // Runs from an empty record to one that lacks just its last byte. None of them may be taken for
  // whole.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    HTTPOBJECT read(nullptr, nullptr, "r");
    EXPECT_EQ(DecodeRecord(whole.substr(0, cut), &read), 0);
    EXPECT_LE(read.headers.Count(), 3);  // the two and the page's type
  }
  for (size_t at = 0; at < whole.size(); ++at) {
    SCOPED_TRACE(at);
    std::string damaged = whole;
    // XOR with a value other than zero changes the byte at each position, so no round of the loop
    // tests an undamaged record.
    damaged[at] = char(damaged[at] ^ 0x5A);
    HTTPOBJECT read(nullptr, nullptr, "r");
    // A refusal is a good outcome here. A record may also still read as whole, for example when
    // the changed byte lies inside a header's text, and then the checks below apply.
    if (DecodeRecord(damaged, &read) != 1) continue;
    // What reads as whole writes again and reads back the same.
    read.KeepDataOut(1);
    HTTPOBJECT back(nullptr, nullptr, "b");
    ASSERT_EQ(DecodeRecord(EncodeRecord(&read), &back), 1);
    EXPECT_EQ(Headers(back), Headers(read));
    EXPECT_EQ(back.status, read.status);
    EXPECT_EQ(back.authorization, read.authorization);
    EXPECT_EQ(back.cookie, read.cookie);
  }
}

// A writer of a stored-object part whose row values are given byte for byte:
// a plain leading sub-record, an empty object definition, then the values.
class RAWROW : public HTTPOBJECT {
 public:
  // One row value as it goes into the record: the flags and the column are written as given, so a
  // test can claim forms that the regular writer would not produce.
  struct VALUE {
    uint32_t flags;
    uint32_t column;
    std::string bytes;
  };
  RAWROW(DATASTORE* store, std::vector<VALUE> values)
      : HTTPOBJECT(store, nullptr, "raw", 0, 0, 0), m_values(std::move(values)) {}
  // Does not call a base class, so the record holds exactly these parts: the lead, the definition,
  // the number of values and then the values.
  int WriteBody(STREAMBUF* buffer) override {
    // A complete lead that announces nothing further: status 200, no headers, no document and
    // neither of the two saved values.
    const std::string lead = std::string("\0\0", 2) + Word(200) + Word(0) + Word(0) + std::string("\0\0", 2);
    const std::string definition(kObjectDefinitionSize, '\0');
    for (const std::string& part : {lead, definition}) {
      STREAMHEADER header;
      header.length = 255;
      buffer->BeginWrite(header);
      buffer->Write(part.data(), part.size());
      buffer->EndWrite();
    }
    STREAMHEADER count;
    count.length = 156;
    buffer->BeginWrite(count);
    // The number of values stands in a sub-record of its own ahead of them, so it must agree with
    // what the loop below writes.
    buffer->WriteWord(uint32_t(m_values.size()));
    buffer->EndWrite();
    for (const VALUE& value : m_values) {
      // Every value gets its own sub-record, with the flags, the column and the byte length in its
      // header.
      buffer->BeginWrite(STREAMHEADER{value.flags, value.column, uint32_t(value.bytes.size())});
      buffer->Write(value.bytes.data(), value.bytes.size());
      buffer->EndWrite();
    }
    return 1;
  }

 private:
  std::vector<VALUE> m_values;
};

// A row body never carries a value in block form (the writer refuses one): a
// record claiming one is refused on reading, so whatever reads writes again.
TEST(HttpObject, StoredValuesInAFormNoRowBodyCarriesAreRefused) {
  SCRATCHSTORE scratch;
  DATASTORE* store = scratch.store;
  // The column ids are asked from the scratch store, since the records name columns by number and
  // must fit the store that reads them.
  const uint32_t nameColumn = store->NameColumn()->Id();
  const uint32_t dataColumn = store->DataColumn()->Id();
  struct CASE {
    const char* what;
    std::vector<RAWROW::VALUE> values;
    int result;
  };
  // The block mark is refused whatever the value holds: empty text, other flag bits beside it or a
  // column the store does not know. The data column is the exception, because its bytes are kept
  // out of the record anyway.
  const CASE cases[] = {
      {"plain name", {{0, nameColumn, "page"}}, 1},
      {"name in block form", {{FIELD_BLOCK, nameColumn, "page"}}, 0},
      {"empty name in block form", {{FIELD_BLOCK, nameColumn, ""}}, 0},
      {"binary name in block form", {{FIELD_BLOCK | 0x2001, nameColumn, std::string("\0\xff\x01", 3)}}, 0},
      {"unknown column in block form", {{0, nameColumn, "page"}, {FIELD_BLOCK, 4000, "x"}}, 0},
      {"buffer-chain mark (not kept on reading)", {{FIELD_BUFFERCHAIN, nameColumn, "page"}}, 1},
      {"the bytes in block form (kept out of the record)", {{FIELD_BLOCK, dataColumn, "body"}}, 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    RAWROW written(store, c.values);
    HTTPOBJECT read(store, nullptr, "r", 0, 0, 0);
    const std::string record = EncodeRecord(&written);
    ASSERT_FALSE(record.empty());
    const int result = DecodeRecord(record, &read);
    EXPECT_EQ(result, c.result);
    // Only an accepted record has to be written again and read back. For a refused one the result
    // code is the whole check.
    if (result != 1) continue;
    EXPECT_EQ(read.status, 200);
    read.KeepDataOut(1);
    HTTPOBJECT back(store, nullptr, "b", 0, 0, 0);
    EXPECT_EQ(DecodeRecord(EncodeRecord(&read), &back), 1);
  }
}

// A reply from the cache carries the saved headers in their order: values of
// every length one after another, a line saved without a value as an empty
// one, and never a header that could not be written as it is.
TEST(HttpObject, CopiesItsHeadersToAReply) {
  HTTPOBJECT object(nullptr, nullptr, "o");
  // The longest value comes first, so that remains of it would show in the short values that
  // follow if they shared a buffer.
  const std::string longValue(300, 'v');
  object.AddHeader("X-Long", longValue.c_str());
  object.AddHeader("Date", "Wed, 16 Dec 2026 09:02:22 GMT");
  object.AddHeader("ETag", "\"a\"");
  // Saved without a value at all, unlike X-Empty below. Both reach the reply as a name with an
  // empty value.
  object.AddHeader("Bare", nullptr);
  // The object stores this value and the name with a blank below as they are. It is the reply that
  // refuses them, so 6 of the 8 headers are copied.
  object.AddHeader("Split", "a\r\nX-Evil: 1");
  object.AddHeader("Two Words", "x");
  object.AddHeader("X-Empty", "");
  object.AddHeader("Age", "7");
  HTTPRESPONSE* reply = new HTTPRESPONSE(nullptr, "HTTP/1.0 200 OK\r\n\r\n", -1, 0);
  reply->AddRef();
  // The reply's own head is parsed first. It has no headers, so the text compared below comes from
  // the object alone.
  ASSERT_EQ(reply->ParseHead(), 1);
  EXPECT_EQ(object.CopyHeadersTo(reply), 6);
  EXPECT_EQ(reply->HeaderText(), "X-Long: " + longValue +
                                     "\r\nDate: Wed, 16 Dec 2026 09:02:22 GMT\r\nETag: \"a\"\r\n"
                                     "Bare: \r\nX-Empty: \r\nAge: 7\r\n\r\n");
  EXPECT_EQ(object.CopyHeadersTo(nullptr), 0);
  reply->Release();
}

// The description follows the document: with one bound it reads "HTML Document", and once the
// document is gone it falls back to "HTTP Object".
TEST(HttpObject, DropDataAndDataState) {
  HTTPOBJECT object(nullptr, nullptr, "o");
  object.SetAuthorization("a");
  object.SetCookie("c");
  ASSERT_NE(HTMLDOC::Create(&object, "t", nullptr, nullptr, nullptr), nullptr);
  EXPECT_STREQ(object.GetDescription(), "HTML Document");
  object.SetDataState(1, 0);
  EXPECT_NE(object.document, nullptr);  // still in memory
  // With the second argument set, the document is let go, while the object and its two saved
  // values remain, as the checks after it show.
  object.SetDataState(1, 1);
  EXPECT_EQ(object.document, nullptr);
  EXPECT_STREQ(object.GetDescription(), "HTTP Object");
  // With 0 the saved values stay. With 1, below, both are cleared to "not present", which is not
  // the same as empty.
  object.DropData(0);
  EXPECT_TRUE(object.authorization.has_value());
  object.DropData(1);
  EXPECT_FALSE(object.authorization.has_value());
  EXPECT_FALSE(object.cookie.has_value());
  EXPECT_EQ(object.IsBlocked(), 0);
}

}  // namespace
