// The headers a cached object gives the replies made from it: a settled object
// (complete and whole) gives exactly the bytes one still arriving gives, in
// the same order; every change of its headers shows in the next reply; and
// replies made by several threads while the headers are replaced each carry
// one whole set of them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/httpobj.h"
#include "http/httpresp.h"

namespace {

using HEADERLIST = std::vector<std::pair<std::string, const char*>>;

void Fill(HTTPOBJECT& object, const HEADERLIST& headers) {
  for (const auto& [name, value] : headers) object.AddHeader(name.c_str(), value);
}

// A reply made from the object's headers: its header text and how many were copied.
std::pair<std::string, int> Copied(HTTPOBJECT& object) {
  HTTPRESPONSE* reply = new HTTPRESPONSE(nullptr, "HTTP/1.0 200 OK\r\n\r\n", -1, 0);
  reply->AddRef();
  EXPECT_EQ(reply->ParseHead(), 1);
  const int count = object.CopyHeadersTo(reply);
  std::pair<std::string, int> made{reply->HeaderText(), count};
  reply->Release();
  return made;
}

void Settle(HTTPOBJECT& object, int settled) {
  object.prepared = 1;
  object.complete = settled;
  object.partial = 0;
}

// The bytes of a settled object's headers in a reply, for every kind of line:
// the same as when the object was still arriving, made once and made again.
TEST(HttpObjectHeaders, ASettledObjectGivesTheSameBytesAsOneArriving) {
  const std::string longValue(5000, 'v');
  const std::string longName(80, 'N');  // cut to the name's room
  HEADERLIST many;
  for (int i = 0; i < 200; ++i) many.emplace_back("X-" + std::to_string(i), i % 3 ? "value" : "");
  const struct CASE {
    const char* what;
    HEADERLIST headers;
    int copied;
  } cases[] = {
      {"none", {}, 0},
      {"plain", {{"Content-Type", "text/html"}, {"Date", "Wed, 16 Dec 2026 09:02:22 GMT"}}, 2},
      {"long value", {{"X-Long", longValue.c_str()}}, 1},
      {"long name", {{longName, "x"}}, 1},
      {"bare and empty", {{"Bare", nullptr}, {"X-Empty", ""}}, 2},
      {"refused lines",
       {{"Split", "a\r\nX-Evil: 1"}, {"Two Words", "x"}, {"Ok", "1"}, {"Tab", "a\tb"}},
       2},
      {"repeated names", {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"set-cookie", "c=3"}}, 3},
      {"many", many, 200},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPOBJECT arriving(nullptr, nullptr, "a");
    Fill(arriving, c.headers);
    Settle(arriving, 0);
    const auto expected = Copied(arriving);
    EXPECT_EQ(expected.second, c.copied) << expected.first;

    HTTPOBJECT settled(nullptr, nullptr, "s");
    Fill(settled, c.headers);
    Settle(settled, 1);
    for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(Copied(settled), expected) << "turn " << turn;
    // A partial object is not settled: its headers are walked as they are.
    settled.partial = 1;
    EXPECT_EQ(Copied(settled), expected);
  }
}

// The first header taken out of the chain by a walk.
void TakeOutFirst(HTTPOBJECT& object) {
  CITERATOR<DATAVALUE> walk;
  walk.First(&object.headers);
  walk.RemoveCurrent()->Release();
  walk.End();
}

// Whatever changes a settled object's headers, the next reply carries them as
// they are now.
TEST(HttpObjectHeaders, EveryChangeOfTheHeadersShowsInTheNextReply) {
  const struct CASE {
    const char* what;
    std::function<void(HTTPOBJECT&)> change;
    const char* expected;
  } cases[] = {
      {"a header added", [](HTTPOBJECT& o) { o.AddHeader("Age", "3"); }, "A: 1\r\nB: 2\r\nAge: 3\r\n\r\n"},
      {"all dropped", [](HTTPOBJECT& o) { o.DropHeaders(); }, "\r\n"},
      {"all dropped with the data", [](HTTPOBJECT& o) { o.DropData(1); }, "\r\n"},
      {"replaced",
       [](HTTPOBJECT& o) {
         MSEMLOCK hold(o.headers.Mutex());
         o.DropHeaders();
         o.AddHeader("C", "3");
       },
       "C: 3\r\n\r\n"},
      {"one taken out", [](HTTPOBJECT& o) { TakeOutFirst(o); }, "B: 2\r\n\r\n"},
      {"the same count again",
       [](HTTPOBJECT& o) {
         TakeOutFirst(o);
         o.AddHeader("A", "9");
       },
       "B: 2\r\nA: 9\r\n\r\n"},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPOBJECT object(nullptr, nullptr, "o");
    Fill(object, {{"A", "1"}, {"B", "2"}});
    Settle(object, 1);
    EXPECT_EQ(Copied(object).first, "A: 1\r\nB: 2\r\n\r\n");
    c.change(object);
    Settle(object, 1);
    EXPECT_EQ(Copied(object).first, c.expected);
    EXPECT_EQ(Copied(object).first, c.expected);
  }
}

// The headers of a version: a count of lines, each naming the version.
HEADERLIST VersionHeaders(int version, std::vector<std::string>& values) {
  values.clear();
  const int lines = 2 + version % 7;
  for (int i = 0; i < lines; ++i) values.push_back("v" + std::to_string(version) + "-" + std::to_string(i));
  HEADERLIST headers;
  for (int i = 0; i < lines; ++i) headers.emplace_back("X-Line-" + std::to_string(i), values[size_t(i)].c_str());
  headers.emplace_back("X-Version", nullptr);
  return headers;
}

std::string VersionText(int version) {
  std::vector<std::string> values;
  std::string text;
  for (const auto& [name, value] : VersionHeaders(version, values))
    text += name + ": " + (value ? value : "") + "\r\n";
  return text + "\r\n";
}

// Threads make replies from a settled object while another replaces its
// headers, each set whole under the chain's lock: every reply carries one
// whole set, and the last set is the one given once the writer is done.
TEST(HttpObjectHeaders, RepliesMadeWhileTheHeadersAreReplacedCarryOneWholeSet) {
  constexpr int kReaders = 3;
  constexpr int kVersions = 300;
  constexpr int kTurns = 3000;
  HTTPOBJECT object(nullptr, nullptr, "o");
  std::vector<std::string> values;
  Fill(object, VersionHeaders(0, values));
  Settle(object, 1);
  std::vector<std::string> texts;
  for (int version = 0; version <= kVersions; ++version) texts.push_back(VersionText(version));

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::atomic<int> readersLeft{kReaders};
  std::atomic<int> bad{0}, made{0};
  std::vector<std::string> firstBad(kReaders);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      for (int turn = 0; turn < kTurns && std::chrono::steady_clock::now() < until; ++turn) {
        const std::string text = Copied(object).first;
        ++made;
        int whole = 0;
        for (const std::string& each : texts) whole |= text == each;
        if (!whole) {
          if (firstBad[size_t(r)].empty()) firstBad[size_t(r)] = text;
          ++bad;
        }
      }
      --readersLeft;
    });
  }
  int written = 0;
  for (int version = 1; version <= kVersions && readersLeft.load() > 0 && std::chrono::steady_clock::now() < until;
       ++version) {
    {
      MSEMLOCK hold(object.headers.Mutex());
      object.DropHeaders();
      Fill(object, VersionHeaders(version, values));
    }
    written = version;
    std::this_thread::yield();
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(bad.load(), 0) << firstBad[0] << firstBad[1] << firstBad[2];
  EXPECT_GT(made.load(), 0);
  EXPECT_GT(written, 0);
  EXPECT_EQ(Copied(object).first, texts[size_t(written)]);
}

}  // namespace
