// Header lines of HTTP messages: parsing in arrival order, writing back, the
// marks, the proxy's own headers and the version test.
#include "http/httpmsg.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "http/httpmeth.h"

namespace {

// Plain copy of one header line, so that a whole list can be compared, and printed on failure, as
// a vector. The defaulted comparison covers the name, the value and the bare mark.
struct ENTRY {
  std::string name, value;
  int bare;
  bool operator==(const ENTRY&) const = default;
};

// Walks the list in its stored order and does not look at the omitted mark, so omitted entries
// would be returned too.
std::vector<ENTRY> Entries(HTTPMSGBASE& message) {
  std::vector<ENTRY> all;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* entry = walk.First(&message.headers); entry; entry = walk.Next())
    all.push_back({entry->name, entry->Value(), (entry->Flags() & kHeaderBare) ? 1 : 0});
  return all;
}

struct PARSECASE {
  const char* label;
  // A std::string rather than a C string, because two of the cases carry a NUL byte and need their
  // length given explicitly.
  std::string text;
  int ok;
  std::vector<ENTRY> entries;  // checked when ok
};

TEST(HttpHeaders, ParsesLinesInArrivalOrderAndRefusesMalformedHeads) {
  const std::string longName(80, 'N');
  std::string many;
  // Builds one line more than the limit allows, the smallest head that must be refused for its
  // number of lines.
  for (int i = 0; i < kMaxHeaderLines + 1; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  // A line break inside a continued value turns into blanks, one for each byte: "x", CR, LF, two
  // blanks, "y" gives "x", four blanks, "y". Blanks before the first byte of a value are dropped,
  // so "A:" followed by " d" on the next line gives just "d". Names are cut to 63 bytes, but a
  // value over its limit refuses the whole head.
  const PARSECASE cases[] = {
      {"two lines", "A: 1\r\nB: 2\r\n\r\n", 1, {{"A", "1", 0}, {"B", "2", 0}}},
      {"bare line feeds", "A: 1\nB: 2\n\n", 1, {{"A", "1", 0}, {"B", "2", 0}}},
      {"two Accept lines stay two", "Accept: a\r\nAccept: b\r\n\r\n", 1,
       {{"Accept", "a", 0}, {"Accept", "b", 0}}},
      {"continuation joined with blanks", "A: x\r\n  y\r\nB: 2\r\n\r\n", 1,
       {{"A", "x    y", 0}, {"B", "2", 0}}},
      {"empty value", "A:\r\n\r\n", 1, {{"A", "", 0}}},
      {"value begins on a continuation line", "A:\r\n d\r\n\r\n", 1, {{"A", "d", 0}}},
      {"line without colon is bare", "Just a line\r\n\r\n", 1, {{"Just a line", "", 1}}},
      {"name ending in a blank kept", "Content-Length : 5\r\n\r\n", 1, {{"Content-Length ", "5", 0}}},
      {"empty name dropped", ": lost\r\nA: 1\r\n\r\n", 1, {{"A", "1", 0}}},
      {"value ends with the text", "A: 1", 1, {{"A", "1", 0}}},
      {"bytes above 127 kept", "A: \xe4\xff\r\n\r\n", 1, {{"A", "\xe4\xff", 0}}},
      {"long name cut", longName + ": v\r\n\r\n", 1, {{std::string(63, 'N'), "v", 0}}},
      {"lone carriage return after bare name", "abc\rdef\r\n\r\n", 0, {}},
      {"lone carriage return in value", "A: x\ry\r\n\r\n", 0, {}},
      {"text ends inside a name", "A: 1\r\nB", 0, {}},
      {"NUL inside the head", std::string("A: 1\0x\r\n\r\n", 10), 0, {}},
      {"NUL inside a name", std::string("A\0: 1\r\n\r\n", 9), 0, {}},
      {"value beyond the limit", "A: " + std::string(size_t(kMaxHeaderValue) + 1, 'v') + "\r\n\r\n", 0, {}},
      {"too many lines", many + "\r\n", 0, {}},
  };
  for (const PARSECASE& c : cases) {
    SCOPED_TRACE(c.label);
    // The length is passed along, so the parser sees the bytes after an embedded NUL instead of
    // stopping there.
    HTTPMSGBASE message(c.text.data(), int32_t(c.text.size()));
    EXPECT_EQ(message.ParseHeaders(), c.ok);
    // After a refusal nothing is promised here about the entries parsed up to that point.
    if (c.ok) {
      EXPECT_EQ(Entries(message), c.entries);
    }
  }
}

// Look-ups by name: case never matters (ASCII letters only, as the C library
// compares in the C locale), a length compares a prefix, the first of equal
// names answers, and every change to the list is seen by the next look-up.
TEST(HttpHeaders, LookUpsByNameFollowCaseLengthDuplicatesAndChanges) {
  const std::string text =
      "Host: h\r\nCONTENT-length: 5\r\nAccept: a\r\naccept: b\r\nX-[1]: br\r\n"
      "X-\xc4: hi\r\nIf-None-Match: e\r\nIf-Match: m\r\nbare\r\n\r\n";
  HTTPMSGBASE message(text.c_str());
  ASSERT_EQ(message.ParseHeaders(), 1);
  struct LOOKUP {
    const char* name;
    // Zero compares whole names. A positive number compares that many leading bytes, so
    // "IF-MATCH-MORE" with 8 finds If-Match, and "If-" with 3 finds If-None-Match because it comes
    // first.
    int n;
    const char* value;  // null: not found
  };
  const LOOKUP lookups[] = {
      {"host", 0, "h"},
      {"HOST", 0, "h"},
      {"Hos", 0, nullptr},
      {"Hosts", 0, nullptr},
      {"Content-Length", 0, "5"},
      {"accept", 0, "a"},
      {"X-[1]", 0, "br"},
      {"x-{1}", 0, nullptr},  // '[' and '{' differ by the case bit but are no letters
      {"X-\xc4", 0, "hi"},
      {"x-\xe4", 0, nullptr},  // bytes above 127 do not fold
      {"If-", 3, "e"},
      {"if-m", 4, "m"},
      {"IF-MATCH-MORE", 8, "m"},
      {"If-Match", 0, "m"},
      {"BARE", 0, ""},
      {"", 0, nullptr},
      {"Missing", 0, nullptr},
  };
  // Checks every look-up twice: against a slow walk that uses the C library's comparison, and
  // against the value in the table. The second check would show a mistake that the walk and the
  // look-up share.
  auto check = [&](const char* stage) {
    for (const LOOKUP& l : lookups) {
      SCOPED_TRACE(std::string(stage) + ": " + l.name + "/" + std::to_string(l.n));
      DATAVALUE* entry = message.FindHeader(l.name, l.n);
      // The walk agrees with the C library's comparison on every entry before.
      DATAVALUE* expected = nullptr;
      CITERATOR<DATAVALUE> walk;
      for (DATAVALUE* e = walk.First(&message.headers); e; e = walk.Next()) {
        const int same = l.n > 0 ? strncasecmp(e->name, l.name, size_t(l.n)) : strcasecmp(e->name, l.name);
        if (same == 0) {
          expected = e;
          // The loop is left before the list is through, so the walk is ended by hand.
          walk.End();
          break;
        }
      }
      // Compares the entries themselves and not their values, which tells apart two headers of the
      // same name.
      EXPECT_EQ(entry, expected);
      if (!l.value) {
        EXPECT_EQ(entry, nullptr);
      } else if (entry && !message.headers.IsEmpty()) {
        EXPECT_EQ(entry->Value(), l.value);
      }
    }
  };
  check("parsed");

  // Changes: the second Accept answers once the first is gone; a replaced value is
  // the one found; an omitted entry is still found; a removed name is not.
  ASSERT_NE(message.SetHeader("HOST", "h2"), nullptr);
  EXPECT_EQ(message.HeaderValue("host", 63), "h2");
  DATAVALUE* first = message.FindHeader("Accept");
  ASSERT_NE(first, nullptr);
  // Host was replaced in place, so the order is still Host, CONTENT-length, Accept, and two steps
  // from the first node lead to the first Accept.
  message.headers.Remove(message.headers.First()->next->next, 1);  // the first Accept
  first->Release();
  EXPECT_EQ(message.HeaderValue("ACCEPT", 63), "b");
  EXPECT_EQ(message.OmitHeader("if-none-MATCH"), 1);
  // Omitting only keeps a header from being written. The value is compared without regard to case
  // too: "E" matches the stored "e".
  EXPECT_EQ(message.HasHeader("If-None-Match", "E"), 1);
  EXPECT_EQ(message.RemoveHeader("x-[1]"), 1);
  EXPECT_EQ(message.FindHeader("X-[1]"), nullptr);
  ASSERT_NE(message.AddHeader("Via", "1.1 g"), nullptr);
  // The last argument puts the header at the front of the list, as the check against First() below
  // confirms. Via, added without it, ends up last.
  ASSERT_NE(message.SetHeader("Warning", "1", 1), nullptr);
  EXPECT_EQ(message.HeaderValue("VIA", 63), "1.1 g");
  EXPECT_EQ(message.FindHeader("warning"), message.headers.First()->As<DATAVALUE>());
  EXPECT_EQ(message.HeaderText(),
            "Warning: 1\r\nHost: h2\r\nCONTENT-length: 5\r\naccept: b\r\nX-\xc4: hi\r\nIf-Match: m\r\n"
            "bare\r\nVia: 1.1 g\r\n\r\n");
}

TEST(HttpHeaders, WritesBackInOrderWithoutOmittedEntries) {
  const std::string text = "Host: a\r\nX-Drop: 1\r\nbare words\r\nEmpty:\r\nAccept: */*\r\n\r\n";
  HTTPMSGBASE message(text.c_str());
  ASSERT_EQ(message.ParseHeaders(), 1);
  EXPECT_EQ(message.OmitHeader("x-drop"), 1);
  // An omitted entry is still found.
  EXPECT_NE(message.FindHeader("X-Drop"), nullptr);
  EXPECT_EQ(message.HasHeader("X-Drop", "1"), 1);
  // A bare line goes out without a colon, while a header with an empty value keeps its colon and a
  // blank, so the two stay distinct after being written.
  EXPECT_EQ(message.HeaderText(), "Host: a\r\nbare words\r\nEmpty: \r\nAccept: */*\r\n\r\n");

  char room[512];
  EXPECT_EQ(message.WriteHeaders(room, sizeof(room)), 1);
  EXPECT_STREQ(room, "Host: a\r\nbare words\r\nEmpty: \r\nAccept: */*\r\n\r\n");
  char small[10];
  // Filled with a letter so that a missing terminator would show in the comparison.
  std::memset(small, 'x', sizeof(small));
  // "Host: a" with its line end takes 9 bytes and the terminator the tenth, so exactly one line
  // fits. The call reports 0 but leaves that line whole and terminated, not cut in the middle of a
  // header.
  EXPECT_EQ(message.WriteHeaders(small, sizeof(small)), 0);
  EXPECT_EQ(std::string(small), "Host: a\r\n");
}

// A line end in a value would start a header of its own, as "X-Evil" would here, so both ways of
// setting a header must refuse it. A tab is allowed. A name must not be empty or contain a blank,
// a colon or a line end.
TEST(HttpHeaders, ValuesFromTheProxyNeverCarryLineEnds) {
  struct {
    const char* name;
    const char* value;
    int ok;
  } cases[] = {
      {"X-A", "plain", 1},       {"X-A", "tab\tinside", 1},   {"X-A", "a\r\nX-Evil: 1", 0},
      {"X-A", "a\nb", 0},        {"X-A", "a\rb", 0},          {"Bad Name", "v", 0},
      {"Bad:Name", "v", 0},      {"", "v", 0},                {"X-\r\nA", "v", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    HTTPMSGBASE message("");
    EXPECT_EQ(message.AddHeader(c.name, c.value) != nullptr, c.ok != 0);
    EXPECT_EQ(message.SetHeader(c.name, c.value) != nullptr, c.ok != 0);
    EXPECT_EQ(message.HeaderText().find("X-Evil"), std::string::npos);
  }
}

TEST(HttpHeaders, DefaultHeadersNeverReplaceOnesPresent) {
  // In these records the text is the header's value, and the header's name travels as a pointer
  // stored in an integer field. String literals last as long as the program, so the pointer stays
  // valid. The record with the empty text ends the list.
  const KEYWORDREC list[] = {
      {"text/html", 0, 1, 0, reinterpret_cast<uintptr_t>("Accept"), 0},
      {"second", 0, 1, 0, reinterpret_cast<uintptr_t>("Accept"), 0},
      {"en", 0, 1, 0, reinterpret_cast<uintptr_t>("Accept-Language"), 0},
      {"", 0, 0, 0, 0, 0},
  };
  HTTPMSGBASE message("Accept-Language: de\r\n\r\n");
  ASSERT_EQ(message.ParseHeaders(), 1);
  message.AddDefaultHeaders(list);
  // "text/html" supplies the missing Accept, and from then on Accept is present, so "second" is
  // passed over. "en" is passed over because the message already has an Accept-Language.
  EXPECT_EQ(message.HeaderText(), "Accept-Language: de\r\nAccept: text/html\r\n\r\n");
}

TEST(HttpHeaders, ViaIsAddedOnceWithTheGatewayIdentification) {
  HTTPCFG settings;
  std::strcpy(settings.gatewayIdentification, "gw.lan");
  struct {
    const char* label;
    int use;
    const char* id;
    const char* head;
    std::string expected;
  } cases[] = {
      {"switched off", 0, "gw.lan", "", "\r\n"},
      {"empty identification", 1, "", "", "\r\n"},
      {"appended", 1, "gw.lan", "", "Via: 1.0 gw.lan\r\n\r\n"},
      {"joined to an existing Via", 1, "gw.lan", "Via: 1.1 up\r\nA: 1\r\n\r\n",
       "Via: 1.1 up, 1.0 gw.lan\r\nA: 1\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings.useGatewayIdentification = c.use;
    std::strcpy(settings.gatewayIdentification, c.id);
    // These settings are shared by the whole process, not held by the message, so they have to be
    // in place before AddVia is called.
    SetHttpTypeSettings(&settings);
    HTTPMSGBASE message(c.head);
    ASSERT_EQ(message.ParseHeaders(), 1);
    message.AddVia();
    // The second call must change nothing, or a message handled twice would name the gateway
    // twice.
    message.AddVia();
    EXPECT_EQ(message.HeaderText(), c.expected);
  }
  // Clears the shared settings before the local struct goes out of scope, which also lets the end
  // of the test check that AddVia does nothing without settings.
  SetHttpTypeSettings(nullptr);
  HTTPMSGBASE message("");
  message.AddVia();
  EXPECT_EQ(message.viaAdded, 0);
}

TEST(HttpHeaders, AllowListsTheMethodTable) {
  HTTPCFG settings;
  settings.supportHttp11 = 0;
  HTTPMSGBASE older("");
  older.AddAllow(&settings);
  EXPECT_EQ(older.HeaderText(), "Allow: CONNECT, GET, HEAD, POST, PUT, DELETE, *\r\n\r\n");
  // HTTP/1.1 support adds OPTIONS and TRACE ahead of the closing star. The doubled call below
  // shows that the header is not added again.
  settings.supportHttp11 = 1;
  HTTPMSGBASE newer("");
  newer.AddAllow(&settings);
  newer.AddAllow(&settings);
  EXPECT_EQ(newer.HeaderText(),
            "Allow: CONNECT, GET, HEAD, POST, PUT, DELETE, OPTIONS, TRACE, *\r\n\r\n");
}

TEST(HttpHeaders, PrivateHeaderIsLookedUpOnceAndReused) {
  HTTPMSGBASE message("Wendrake: Client=pc1\r\n\r\n");
  ASSERT_EQ(message.ParseHeaders(), 1);
  DATAVALUE* entry = message.PrivateHeader();
  ASSERT_NE(entry, nullptr);
  entry->SetFlags(kHeaderOmitted);
  // Compares pointers: the remembered entry itself must come back, not an equal one found by a new
  // search.
  EXPECT_EQ(message.PrivateHeader(), entry);  // remembered, also once omitted
  EXPECT_EQ(message.HeaderText(), "\r\n");
  // The old entry is omitted, so only the new one is written. Setting it again below replaces the
  // value and leaves a single line.
  message.SetPrivateHeader((std::string(kPrivateSplit) + "1234").c_str());
  EXPECT_EQ(message.HeaderText(), "Wendrake: Split=1234\r\n\r\n");
  message.SetPrivateHeader(kPrivateCached);
  EXPECT_EQ(message.HeaderText(), "Wendrake: Cached\r\n\r\n");

  HTTPMSGBASE none("A: 1\r\n\r\n");
  ASSERT_EQ(none.ParseHeaders(), 1);
  EXPECT_EQ(none.PrivateHeader(), nullptr);
  // The search is marked as done even when nothing was found. That mark is what tells "not there"
  // from "not looked for yet" when the pointer is null.
  EXPECT_EQ(none.privateLooked, 1);
}

// Not a plain comparison of numbers: HTTP/2.0 and HTTP/1.10 pass, but HTTP/10.0 does not. A
// version without a minor part or with the FTP prefix fails as well.
TEST(HttpHeaders, VersionTest) {
  struct {
    const char* version;
    int http11;
  } cases[] = {
      {"HTTP/1.1", 1}, {"HTTP/2.0", 1}, {"RTSP/1.1", 1}, {"HTTP/1.10", 1}, {"HTTP/1.0", 0},
      {"HTTP/0.9", 0}, {"RTSP/1.0", 0}, {"", 0},         {"HTTP/10.0", 0}, {"HTTP/1", 0},
      {"FTP/1.1", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HTTPMSGBASE::IsHttp11Version(c.version), c.http11) << c.version;
}

TEST(HttpHeaders, CopiesKeepOrderAndLeaveOmittedOutOfStoredObjects) {
  HTTPMSGBASE message("A: 1\r\nB: 2\r\nC\r\n\r\n");
  ASSERT_EQ(message.ParseHeaders(), 1);
  message.OmitHeader("B");
  HTTPMSGBASE copy("");
  // A copy to another message takes the omitted B along and does not keep its mark, so B is
  // written there. The bare line C arrives as a header with an empty value.
  EXPECT_EQ(message.CopyHeaders(&copy), 3);
  EXPECT_EQ(copy.HeaderText(), "A: 1\r\nB: 2\r\nC: \r\n\r\n");

  TCPOBJECT* object = new TCPOBJECT(nullptr, nullptr, 0, 0);
  object->AddRef();
  // A copy to a stored object leaves B out, hence 2 and not 3, and C keeps its bare form without a
  // colon.
  EXPECT_EQ(message.CopyHeadersToObject(object), 2);
  char text[128];
  object->FormatHeaders(TEXTSPAN(text, int32_t(sizeof(text))));
  EXPECT_STREQ(text, "A: 1\r\nC\r\n");
  object->Release();
}

TEST(HttpHeaders, RemovingEntriesForgetsThePrivateHeader) {
  HTTPMSGBASE message("Wendrake: Cached\r\nA: 1\r\nA: 2\r\n\r\n");
  ASSERT_EQ(message.ParseHeaders(), 1);
  ASSERT_NE(message.PrivateHeader(), nullptr);
  EXPECT_EQ(message.RemoveHeader("wendrake"), 1);
  // The remembered pointer has to be cleared together with the entry, or the next PrivateHeader
  // call would return an entry that is no longer in the list.
  EXPECT_EQ(message.privateHeader, nullptr);
  // Removes both headers of that name and returns how many there were.
  EXPECT_EQ(message.RemoveHeader("A"), 2);
  EXPECT_EQ(message.HeaderText(), "\r\n");
}

}  // namespace
