// Header objects and host records: the headers as text, look-ups, the stored
// body through the disk store and damaged bodies.
#include "gateways/tcphost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/objstrea.h"
#include "support/accounts.h"
#include "support/streamrec.h"
#include "support/tempdir.h"

namespace {

// Checks the headers of a TCPOBJECT as formatted text, through look-ups by name and after a trip
// through the stored body, then a TCPHOST briefly. Several tests share the three headers of
// AddSampleHeaders, so their expected texts and counts change with it. HEADEDSTORE writes an
// object to disk for a second store on the same directory to read, while CRAFTED produces bodies
// whose header count need not match their contents. Format fills its buffer with 'x' first, so a
// NUL at the returned length must come from FormatHeaders.
std::string Format(TCPOBJECT& object, int room = 512) {
  std::vector<char> out(size_t(room), 'x');
  int32_t n = object.FormatHeaders(TEXTSPAN(out.data(), room));
  EXPECT_EQ(out[size_t(n)], '\0');
  return std::string(out.data(), size_t(n));
}

struct HEADER {
  std::string name, value;
  uint32_t flags;
};

// Copies the headers in list order, hidden ones included. The mask keeps just the two flags under
// test, so they can be compared for equality whatever other flags a header carries.
std::vector<HEADER> Headers(TCPOBJECT& object) {
  std::vector<HEADER> all;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&object.headers); value; value = walk.Next())
    all.push_back({value->name, value->Value(), value->Flags() & (kHeaderHidden | kHeaderNoValue)});
  return all;
}

// A sample object: a content type, a hidden header and a header without value.
void AddSampleHeaders(TCPOBJECT& object) {
  object.AddHeader("Content-Type", "text/plain");
  DATAVALUE* hidden = object.AddHeader("X-Internal", "secret")->As<DATAVALUE>();
  hidden->SetFlags(kHeaderHidden);
  // The null value makes this a header without value, which is formatted as the bare name with no
  // colon. That is how a status line fits into the header list.
  object.AddHeader("HTTP/1.0 200 OK", nullptr);
}

// A store of header objects kept by one disk store and rebuilt by its reader.
class HEADEDSTORE : public ACCOUNTS {
 public:
  using ACCOUNTS::ACCOUNTS;
  // Headers and bytes go in before Add, so the object is complete when the store takes it.
  TCPOBJECT* PutObject(uint32_t number, const std::string& name, const std::string& bytes) {
    TCPOBJECT* object = new (data) TCPOBJECT(data, name.c_str(), 0, 1, number);
    AddSampleHeaders(*object);
    Fill(object, bytes);
    store.Add(object);
    return object;
  }
  // Makes the empty object that a stored body is read into; no sample headers are added here, so
  // those found later come from the disk. The added reference goes to the caller.
  DATAOBJECT* CreateObject(void*, const std::string& name, uint32_t number, int) override {
    DATAOBJECT* object = new (data) TCPOBJECT(data, name.c_str(), 0, 0, number);
    object->AddRef();
    return object;
  }
};

}  // namespace

TEST(TcpObject, HeadersAsTextSkipHiddenOnesAndFitTheOutput) {
  TCPOBJECT object(nullptr, "obj");
  AddSampleHeaders(object);
  EXPECT_EQ(Format(object), "Content-Type: text/plain\r\nHTTP/1.0 200 OK\r\n");
  // A full output: the last byte becomes the NUL.
  EXPECT_EQ(Format(object, 10), "Content-T");
  TCPOBJECT empty(nullptr, "none");
  EXPECT_EQ(Format(empty), "");
}

TEST(TcpObject, FindGetAndCompareHeaders) {
  TCPOBJECT object(nullptr, "obj");
  object.AddHeader("content-TYPE", "Text/HTML");
  object.AddHeader("Content-Length", "42");
  object.AddHeader(std::string(100, 'N').c_str(), "long");
  // With n at 0 whole names are compared, so "Content" finds nothing although two names start with
  // it. With n at 7 "Content-Typo" is compared as "Content"; both content headers match and the
  // earlier one is returned.
  struct CASE {
    const char* name;
    int n;
    const char* found;  // name of the header found, null for none
  } finds[] = {
      {"Content-Type", 0, "content-TYPE"},
      {"CONTENT-LENGTH", 0, "Content-Length"},
      {"Content-Typo", 0, nullptr},
      {"Content-Typo", 7, "content-TYPE"},  // the first 7 characters only
      {"Content", 0, nullptr},
      {nullptr, 0, nullptr},
  };
  for (const CASE& c : finds) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    DATAVALUE* value = object.FindHeader(c.name, c.n);
    if (!c.found) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value->name, c.found);
    }
  }
  // Names are cut to 63 characters.
  EXPECT_NE(object.FindHeader(std::string(63, 'n').c_str()), nullptr);

  char out[8];
  EXPECT_EQ(object.GetHeader(TEXTSPAN(out, sizeof out), "content-length"), 1);
  EXPECT_STREQ(out, "42");
  // Room for 4 gives three characters and the NUL. A value cut short still answers 1, so the
  // result tells only that the header exists.
  EXPECT_EQ(object.GetHeader(TEXTSPAN(out, 4), "Content-Type"), 1);
  EXPECT_STREQ(out, "Tex");
  EXPECT_EQ(object.GetHeader(TEXTSPAN(out, sizeof out), "Missing"), 0);

  // Values are compared without regard to case: the stored text is "Text/HTML". A null value asks
  // only whether the header is there.
  EXPECT_EQ(object.HasHeaderValue("Content-Type", "text/html"), 1);
  EXPECT_EQ(object.HasHeaderValue("Content-Type", "text/plain"), 0);
  EXPECT_EQ(object.HasHeaderValue("Content-Type", nullptr), 1);
  EXPECT_EQ(object.HasHeaderValue("Missing", nullptr), 0);

  object.prepared = 1;
  // With 0 the headers and the prepared mark survive; only an argument of 1 clears both.
  object.DropData(0);
  EXPECT_EQ(object.headers.Count(), 3);
  EXPECT_EQ(object.prepared, 1);
  object.DropData(1);
  EXPECT_EQ(object.headers.Count(), 0);
  EXPECT_EQ(object.prepared, 0);
}

TEST(TcpObject, HeadersAndDataSurviveTheDiskStore) {
  TEMPDIR dir;
  const std::string bytes(70000, 'q');
  {
    HEADEDSTORE store(dir.Path());
    EXPECT_EQ(store.Start(), 0);
    store.PutObject(0x21, "http://host.example.invalid/a", bytes);
    // The record has to be on disk before this store goes out of scope, because the next one opens
    // the same directory and finds only what was written.
    ASSERT_TRUE(store.store.WaitIdle(10000));
  }
  HEADEDSTORE store(dir.Path());
  EXPECT_EQ(store.Start(), 0);
  EXPECT_EQ(store.accepted, 1);
  auto* object = dynamic_cast<TCPOBJECT*>(store.Get("http://host.example.invalid/a"));
  ASSERT_NE(object, nullptr);
  std::vector<HEADER> headers = Headers(*object);
  ASSERT_EQ(headers.size(), 3u);
  EXPECT_EQ(headers[0].name, "Content-Type");
  EXPECT_EQ(headers[0].value, "text/plain");
  // The hidden header is stored like the others and keeps its flag, so the formatted text below
  // still leaves it out.
  EXPECT_EQ(headers[1].flags, kHeaderHidden);
  EXPECT_EQ(headers[2].flags, kHeaderNoValue);
  EXPECT_EQ(Format(*object), "Content-Type: text/plain\r\nHTTP/1.0 200 OK\r\n");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 70000-byte strings.
  EXPECT_TRUE(store.Bytes("http://host.example.invalid/a") == bytes);
}

namespace {

// Writes a body of its own making: a count sub-block of the given bytes and
// flags, the stored-object body, then `present` headers.
class CRAFTED : public TCPOBJECT {
 public:
  CRAFTED(std::string countBytesArg, uint32_t countFlagsArg, int presentArg)
      : TCPOBJECT(nullptr, "crafted"), countBytes(std::move(countBytesArg)),
        countFlags(countFlagsArg), present(presentArg) {}
  // Keeps the order the reader expects: count, stored-object body, headers. It calls
  // DATAOBJECT::WriteBody directly, passing over TCPOBJECT's own version, so the count and the
  // number of headers written stay independent of each other.
  int WriteBody(STREAMBUF* buffer) override {
    STREAMHEADER header;
    header.flags = countFlags;
    header.length = uint32_t(countBytes.size());
    buffer->BeginWrite(header);
    buffer->Write(countBytes.data(), countBytes.size());
    buffer->EndWrite();
    DATAOBJECT::WriteBody(buffer);
    for (int i = 0; i < present; ++i) {
      DATAVALUE value(("H" + std::to_string(i)).c_str(), "v");
      buffer->WriteObject(&value);
    }
    return 1;
  }
  std::string countBytes;
  uint32_t countFlags;
  int present;
};

// The four bytes in the machine's own order; on a little-endian machine Word(2) is 2, 0, 0, 0.
std::string Word(uint32_t value) { return std::string(reinterpret_cast<char*>(&value), 4); }

}  // namespace

TEST(TcpObject, StoredBodiesThatAreShortOrDamaged) {
  // A count that is not a full four bytes reads as no headers and succeeds, even with a header
  // following. A count of 3 with one header present fails but keeps the one already read. The
  // explicit length of 3 in the third case is needed because the text would otherwise end at its
  // first zero byte.
  struct CASE {
    const char* what;
    std::string count;
    uint32_t flags;
    int present;
    int result;
    int headers;
  } cases[] = {
      {"as written", Word(2), 0, 2, 1, 2},
      {"empty count sub-block: no headers", "", 0, 1, 1, 0},
      {"count of 3 bytes: no headers", std::string("\2\0\0", 3), 0, 1, 1, 0},
      {"fewer headers than counted", Word(3), 0, 1, 0, 1},
      {"a count no body could hold", Word(0xFFFFFFFF), 0, 1, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    CRAFTED crafted(c.count, c.flags, c.present);
    TCPOBJECT read(nullptr, "read");
    // Old headers must go even when reading fails, so the look-up for this one runs after every
    // case.
    read.AddHeader("Stale", "dropped on read");
    const std::string record = EncodeRecord(&crafted);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(DecodeRecord(record, &read), c.result);
    EXPECT_EQ(read.headers.Count(), c.headers);
    if (c.headers > 0) {
      EXPECT_NE(read.FindHeader("H0"), nullptr);
    }
    EXPECT_EQ(read.FindHeader("Stale"), nullptr);
  }
}

TEST(TcpObject, EveryTruncationOfAStoredBodyReadsWithoutHarm) {
  TCPOBJECT written(nullptr, "w");
  AddSampleHeaders(written);
  written.KeepDataOut(1);  // as the disk store writes a definition record
  const std::string whole = EncodeRecord(&written);
  ASSERT_FALSE(whole.empty());
  {
    TCPOBJECT read(nullptr, "r");
    EXPECT_EQ(DecodeRecord(whole, &read), 1);
    EXPECT_EQ(read.headers.Count(), 3);
  }
  // Tries each shorter length, from an empty record to one byte less than the whole. The result is
  // not checked; reading must return and never yield more headers than the three written.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    TCPOBJECT read(nullptr, "r");
    DecodeRecord(whole.substr(0, cut), &read);
    EXPECT_LE(read.headers.Count(), 3);
  }
  // Binary noise after a valid count.
  std::string noise = whole;
  // Leaves the first 12 bytes as written and replaces every seventh from there: byte 12 becomes
  // 0xA5 ^ 12, which is 0xA9, then bytes 19, 26 and so on.
  for (size_t i = 12; i < noise.size(); i += 7) noise[i] = char(0xA5 ^ i);
  TCPOBJECT read(nullptr, "r");
  DecodeRecord(noise, &read);
  EXPECT_LE(read.headers.Count(), 3);
}

TEST(TcpHost, KeepsNoBodyAndStartsUnresolved) {
  TCPHOST host(nullptr, 1, "server.example.invalid", "192.0.2.1-and-more-text");
  EXPECT_EQ(host.Name(), "server.example.invalid");
  EXPECT_STREQ(host.address, "192.0.2.1-and-mo");  // 16 characters kept
  // Both words hold -1 and the look-up time 0 until an address has been looked up.
  EXPECT_EQ(host.words[0], -1);
  EXPECT_EQ(host.words[1], -1);
  EXPECT_EQ(host.lookupTime.value, 0u);
  TCPHOST read(nullptr, 1, "other", "");
  EXPECT_EQ(DecodeRecord(EncodeRecord(&host), &read), 1);
  // Reading succeeds but leaves the reader's own name in place, so a host's name does not travel
  // in its body.
  EXPECT_EQ(read.Name(), "other");
}
