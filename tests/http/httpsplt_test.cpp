// Split downloads: when a document is split and where, how the split point
// moves once, what a tail's answer teaches about its site, and the joining of
// head and tail in one object (byte for byte) or the head going on alone when
// either side fails or the tail's bytes start elsewhere than asked.
#include "http/httpsplt.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "gateways/ftpclient.h"
#include "http/httpcfg.h"
#include "http/httpflow.h"
#include "http/httpmeth.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "http/httpsite.h"
#include "platform/bufferpo.h"
#include "platform/dataobj.h"
#include "server/appinst.h"
#include "support/iobuftest.h"

namespace {

TEST(SplitDecision, WhichRepliesAreSplitAndHow) {
  SPLITOFFER base;
  base.enabled = 1;
  base.schemeEnabled = 1;
  base.status = 200;
  base.isGet = 1;
  base.hasObject = 1;
  base.hasSite = 1;
  base.tryAllServers = 1;
  struct Case {
    const char* name;
    void (*change)(SPLITOFFER&);
    SPLITKIND kind;
    int32_t confirmed;
  } cases[] = {
      {"plain", [](SPLITOFFER&) {}, SPLIT_ORDINARY, 0},
      {"settings off", [](SPLITOFFER& o) { o.enabled = 0; }, SPLIT_NONE, 0},
      {"scheme off", [](SPLITOFFER& o) { o.schemeEnabled = 0; }, SPLIT_NONE, 0},
      {"range request", [](SPLITOFFER& o) { o.rangeRequest = 1; }, SPLIT_NONE, 0},
      {"206", [](SPLITOFFER& o) { o.status = 206; }, SPLIT_NONE, 0},
      {"404", [](SPLITOFFER& o) { o.status = 404; }, SPLIT_NONE, 0},
      {"another gateway", [](SPLITOFFER& o) { o.privateHeader = 1; }, SPLIT_NONE, 0},
      {"POST", [](SPLITOFFER& o) { o.isGet = 0; }, SPLIT_NONE, 0},
      {"query", [](SPLITOFFER& o) { o.hasQuery = 1; }, SPLIT_NONE, 0},
      {"no object", [](SPLITOFFER& o) { o.hasObject = 0; }, SPLIT_NONE, 0},
      {"second piece held", [](SPLITOFFER& o) { o.objectHasAltData = 1; }, SPLIT_NONE, 0},
      {"site ignores ranges", [](SPLITOFFER& o) { o.siteState = 0; }, SPLIT_NONE, 0},
      {"site honours ranges", [](SPLITOFFER& o) { o.siteState = 1; }, SPLIT_ORDINARY, 0},
      {"no site", [](SPLITOFFER& o) { o.hasSite = 0; o.siteState = 0; }, SPLIT_ORDINARY, 0},
      {"bytes", [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = "bytes"; },
       SPLIT_ORDINARY, 1},
      {"BYTES", [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = "BYTES"; },
       SPLIT_ORDINARY, 1},
      {"bytes and more", [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = "bytes, x"; },
       SPLIT_TRIAL, 0},
      {"none, trials allowed", [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = "none"; },
       SPLIT_TRIAL, 0},
      {"empty value", [](SPLITOFFER& o) { o.hasAcceptRanges = 1; }, SPLIT_TRIAL, 0},
      {"none, one trial failed",
       [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = "none"; o.siteTrials = 1; },
       SPLIT_TRIAL, 0},
      {"none, two trials failed",
       [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = "none"; o.siteTrials = 2; },
       SPLIT_NONE, 0},
      {"none, no trials",
       [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = "none"; o.tryAllServers = 0; },
       SPLIT_NONE, 0},
      {"ftp ignores Accept-Ranges",
       [](SPLITOFFER& o) { o.ftp = 1; o.hasAcceptRanges = 1; o.acceptRanges = "none"; o.tryAllServers = 0; },
       SPLIT_ORDINARY, 0},
      {"ftp server without restart", [](SPLITOFFER& o) { o.ftp = 1; o.siteState = 0; }, SPLIT_NONE, 0},
      {"ftp server that restarts", [](SPLITOFFER& o) { o.ftp = 1; o.siteState = 1; }, SPLIT_ORDINARY, 0},
      {"ftp off", [](SPLITOFFER& o) { o.ftp = 1; o.schemeEnabled = 0; }, SPLIT_NONE, 0},
      {"binary value",
       [](SPLITOFFER& o) { o.hasAcceptRanges = 1; o.acceptRanges = std::string("byt\0s", 5); },
       SPLIT_TRIAL, 0},
  };
  for (const Case& c : cases) {
    SPLITOFFER offer = base;
    c.change(offer);
    int32_t confirmed = -1;
    EXPECT_EQ(SplitKind(offer, &confirmed), c.kind) << c.name;
    EXPECT_EQ(confirmed, c.confirmed) << c.name;
  }
}

TEST(SplitDecision, ThresholdsFromLineRatesAndSizeLimits) {
  struct Case {
    int64_t rate, multiple, minimum, maximum, total;
    int64_t threshold;
    int allowed;
  } cases[] = {
      {28800, 4, 50000, 0, 115200, 115200, 1},   // rate × multiple above the minimum
      {28800, 4, 50000, 0, 115199, 115200, 0},   // just below it
      {28800, 1, 50000, 0, 50000, 50000, 1},     // the minimum rules
      {0, 4, 50000, 0, 60000, 50000, 1},         // a line without a rate: the minimum
      {0, 0, 0, 0, 1 << 20, 0, 0},               // a threshold of 0 never splits
      {28800, 4, 0, 200000, 200000, 115200, 1},  // at the maximum
      {28800, 4, 0, 200000, 200001, 115200, 0},  // above it
      {28800, 4, 0, 0, 0, 115200, 0},            // chunked: no length
      {int64_t(4000000000), 1000, 0, 0, INT32_MAX, int64_t(4000000000) * 1000, 0},  // wide product
      {-5, 4, 1000, 0, 2000, 1000, 1},           // a negative rate counts as none
  };
  for (const Case& c : cases) {
    const int64_t threshold = SplitThreshold(c.rate, c.multiple, c.minimum);
    EXPECT_EQ(threshold, c.threshold) << c.rate << " " << c.multiple << " " << c.minimum;
    EXPECT_EQ(SplitSizeAllowed(c.total, threshold, c.maximum), c.allowed) << c.total;
  }
}

TEST(SplitDecision, BadServersMatchTheWholeValueExactly) {
  const std::vector<std::string> bad = {"Tiny/1.0", "old-httpd"};
  struct Case {
    std::string server;
    int bad;
  } cases[] = {
      {"Tiny/1.0", 1},           {"old-httpd", 1},      {"tiny/1.0", 0},
      {"Tiny/1.0 (unix)", 0},    {"Tiny/1.", 0},        {"", 0},
      {"old-httpd ", 0},         {std::string("Tiny/1.0\0x", 10), 0},
      {std::string(300, 'a'), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsBadServer(bad, c.server), c.bad) << c.server;
  EXPECT_EQ(IsBadServer({}, "Tiny/1.0"), 0);
}

TEST(SplitDecision, SplitPointArithmetic) {
  struct Case {
    int64_t total, rate1, rate2, adjustment, split;
  } cases[] = {
      {85000, 28800, 57600, 0, 28000},          // 85,000 × 28 / 85
      {100000, 0, 57600, 0, 50000},             // a line without a rate: halves
      {100001, 28800, 28800, 0, 50000},         // truncating
      {100000, 28800, 28800, 1000, 51000},      // moved by the adjustment
      {100000, 28800, 28800, 50000, -1},        // pushed to the end: no split
      {100000, 28800, 28800, -50000, -1},       // pushed to the start: no split
      {1, 28800, 28800, 0, -1},                 // nothing to split
      {0, 28800, 28800, 0, -1},
      // A product that leaves 32 bits: 2,147,483,647 × 4,000,000 / 4,001,000.
      {INT32_MAX, int64_t(4000000000), 1000000, 0, 2146946910},
      {INT32_MAX, 1000000, int64_t(4000000000), 0, 536736},
  };
  for (const Case& c : cases) {
    const int64_t split = SplitPoint(c.total, c.rate1, c.rate2, c.adjustment);
    EXPECT_EQ(split, c.split) << c.total << " " << c.rate1 << " " << c.rate2;
    if (split >= 0) {
      EXPECT_GT(split, 0);
      EXPECT_LT(split, c.total);
    }
  }
}

TEST(SplitDecision, TheSplitPointMovesOnceTowardsWhatTheHeadHasLeft) {
  struct Case {
    int64_t total, received, current, rate1, rate2, moved;
  } cases[] = {
      {100000, 30000, 50000, 28800, 28800, 66024},  // 70,000 / 2 + 30,000 + 1,024
      {100000, 30000, 66024, 28800, 28800, -1},     // not beyond the current point
      {100000, 30000, 70000, 28800, 28800, -1},
      {4096, 0, 2000, 28800, 28800, -1},            // d + 1,024 reaches the total
      {4098, 0, 2000, 28800, 28800, 3073},          // d + 1,024 just below it
      {100000, 50000, 50000, 28800, 28800, -1},     // the head already reached it
      {100000, 0, 10000, 0, 0, 51024},
      {INT32_MAX, 1000, 2000, int64_t(4000000000), 1000000, 2146947934},
  };
  for (const Case& c : cases)
    EXPECT_EQ(AdjustedSplitPoint(c.total, c.received, c.current, c.rate1, c.rate2), c.moved)
        << c.total << " " << c.received << " " << c.current;
}

TEST(SplitDecision, WhatATailsAnswerTeachesAboutItsSite) {
  struct Case {
    int32_t status, trial, stateBefore, trialsBefore, stateAfter, trialsAfter;
  } cases[] = {
      {200, 0, 1, 0, -1, 0},  // honoured before, ignored now: not known
      {200, 0, -1, 0, 0, 0},  // ignored twice: never split again
      {200, 0, 0, 0, 0, 0},
      {200, 1, -1, 1, -1, 2},  // a trial only counts a trial
      {505, 0, 1, 0, 0, 0},
      {416, 0, -1, 0, 0, 0},
      {501, 1, 1, 1, 0, 1},
      {404, 0, 1, 0, 1, 0},  // says nothing about ranges
      {0, 0, -1, 0, -1, 0},
  };
  for (const Case& c : cases) {
    int32_t state = c.stateBefore, trials = c.trialsBefore;
    LearnFromTailAnswer(c.status, c.trial, &state, &trials);
    EXPECT_EQ(state, c.stateAfter) << c.status << " trial " << c.trial << " from " << c.stateBefore;
    EXPECT_EQ(trials, c.trialsAfter) << c.status;
  }
}

TEST(SplitDecision, AContinuationMustStartWhereItAskedAndBeOfTheSameDocument) {
  // The object continued (a split's tail fills it, or the rest of a partly
  // held document): kept on Sun, 06 Nov 1994 08:49:37 GMT with the tag "v1"
  // when the row says so.
  constexpr const char* kKeptDate = "Sun, 06 Nov 1994 08:49:37 GMT";
  constexpr const char* kRange = "Content-Range: bytes 5000-9999/10000\r\n";
  struct Case {
    std::string head;
    int64_t asked;
    int keptDate;
    const char* keptTag;  // "" none
    int accepted;
  } cases[] = {
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 5000-9999/10000\r\n\r\n", 5000, 0, "", 1},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-9999/10000\r\n\r\n", 5000, 0, "", 0},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 4999-9999/10000\r\n\r\n", 5000, 0, "", 0},
      {"HTTP/1.1 206 Partial\r\n\r\n", 5000, 0, "", 0},  // no Content-Range
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 5000-/10000\r\n\r\n", 5000, 0, "", 0},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes x-9999/10000\r\n\r\n", 5000, 0, "", 0},
      {"HTTP/1.1 206 Partial\r\nContent-Range: bytes 5000-99999999999999999999/1\r\n\r\n", 5000, 0, "", 0},
      {"HTTP/1.1 200 OK\r\nContent-Range: bytes 5000-9999/10000\r\n\r\n", 5000, 0, "", 0},
      {"HTTP/1.1 200 OK\r\n\r\n", 5000, 0, "", 0},  // the whole document instead
      {"HTTP/1.1 412 Precondition Failed\r\n\r\n", 5000, 1, "", 0},
      // The same document: its date and tag are the kept ones.
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "Last-Modified: " + kKeptDate + "\r\n\r\n", 5000, 1, "", 1},
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "Last-Modified: Mon, 07 Nov 1994 08:49:37 GMT\r\n\r\n",
       5000, 1, "", 0},
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "Last-Modified: not a date\r\n\r\n", 5000, 1, "", 0},
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "Last-Modified: " + kKeptDate + "\r\n\r\n", 5000, 0, "", 0},
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "ETag: \"v1\"\r\n\r\n", 5000, 0, "\"v1\"", 1},
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "ETag: \"v2\"\r\n\r\n", 5000, 0, "\"v1\"", 0},
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "ETag: \"v2\"\r\n\r\n", 5000, 0, "", 1},  // nothing to compare
      {std::string("HTTP/1.1 206 Partial\r\n") + kRange + "\r\n", 5000, 1, "\"v1\"", 1},  // the reply tells neither
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    auto* reply = new HTTPRESPONSE(nullptr, c.head.c_str(), -1, 0);
    reply->AddRef();
    reply->ParseHead();
    HTTPOBJECT* object = new HTTPOBJECT(nullptr, nullptr, "/doc", 1, 0);
    object->AddRef();
    if (c.keptDate) object->modified = TIMEVALUE(TIMEVALUE().Parse(kKeptDate, 0));
    if (c.keptTag[0]) object->AddHeader("ETag", c.keptTag);
    EXPECT_EQ(ContinuesObject(reply, c.asked, object), c.accepted);
    // Without an object only the start counts.
    if (c.head.find(kRange) != std::string::npos && reply->StatusNumber() == 206) {
      EXPECT_EQ(ContinuesObject(reply, c.asked, nullptr), 1);
    }
    object->Release();
    reply->Release();
  }
  EXPECT_EQ(ContinuesObject(nullptr, 0, nullptr), 0);
}

// ---- joining head and tail

// A request's step that counts its restarts instead of being queued.
class SPLITSTEP : public APPREQUEST {
  WD_CLASSINFO(SPLITSTEP, "SPLITSTEP", "TSPS")
 public:
  int Restart(int lock, DATAOBJECT*) override {
    ++restarts;
    if (lock && holdCount > 0) --holdCount;
    return 1;
  }
  int restarts = 0;
};

// One half of a split: its request, its step and its reply.
struct HALF {
  HTTPREQUEST* request = nullptr;
  SPLITSTEP* step = new SPLITSTEP;
  HTTPRESPONSE* reply = nullptr;

  HALF(const HTTPCFG* settings, const std::string& replyHead) {
    step->AddRef();
    const std::string text = "GET http://origin.test/big.bin HTTP/1.1\r\nHost: origin.test\r\n\r\n";
    char code[4] = {};
    request = MakeHttpRequest(nullptr, settings, text.data(), int32_t(text.size()), 1, code);
    EXPECT_NE(request, nullptr);
    request->process = step;
    step->message = request;
    reply = new HTTPRESPONSE(request, replyHead.c_str(), -1, 0);
    reply->AddRef();
    EXPECT_EQ(reply->ParseHead(), 1) << replyHead;
  }
  ~HALF() {
    if (step->waiting) step->StopWaiting(0);
    reply->Release();
    request->process = nullptr;
    request->Release();
    step->message = nullptr;
    step->Release();
  }
  HALF(const HALF&) = delete;
  HALF& operator=(const HALF&) = delete;
};

// A document of kTotal bytes split at kSplit: the head's and the tail's halves
// linked, the object prepared for the tail's piece.
struct SPLITRIG {
  static constexpr int64_t kTotal = 20000;
  static constexpr int64_t kSplit = 12000;

  SPLITRIG() {
    site = new HTTPSITE(store, nullptr, "origin.test");
    site->AddRef();
    object = new (site->objects) HTTPOBJECT(site->objects, site, "/big.bin");
    object->AddRef();
    bytes = PatternBytes(size_t(kTotal), 3);
    head = new HALF(&settings, "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\nAccept-Ranges: bytes\r\n\r\n");
    tail = new HALF(&settings, "HTTP/1.1 206 Partial\r\nContent-Range: bytes 12000-19999/20000\r\n"
                               "Content-Length: 8000\r\n\r\n");
    head->request->site = site;
    tail->request->site = site;
    EXPECT_EQ(object->PrepareAltData(int32_t(kSplit), int32_t(kTotal)), 1);
    head->request->splitHeadMark = 1;
    head->request->splitTail = tail->request;
    tail->request->splitTailMark = 1;
    tail->request->splitHead = head->request;
    tail->request->splitObject = object;
    object->AddRef();
  }
  ~SPLITRIG() {
    delete tail;
    delete head;
    object->Release();
    site->Release();
    store->Release();
    ids->Release();
  }
  // Bytes [from, to) of the document into the head's data or the tail's piece.
  // A tail's piece may carry other bytes of the document (`source` from).
  void Arrive(int64_t from, int64_t to, int tailPiece, int64_t source = -1) {
    for (int64_t at = from; at < to;) {
      const int64_t n = std::min<int64_t>(to - at, 1500);
      IOBUFFER* buffer = pool.GetBuffer();
      FillBuffer(buffer, bytes.substr(size_t(source < 0 ? at : source + (at - from)), size_t(n)));
      // The tail's bytes come with its request: they never join the head's data.
      EXPECT_EQ(object->AppendBuffer(buffer, tailPiece ? int32_t(at) : -1, tailPiece ? tail->step : nullptr),
                1)
          << at;
      buffer->Release();
      at += n;
    }
  }

  HTTPCFG settings;
  IDCONTROL* ids = new IDCONTROL(0, 1);
  DATASTORE* store = new DATASTORE(1, "HTTP", "HTTP Web Sites", nullptr, nullptr, 0, ids);
  BUFFERPOOL pool{0, 4096, 4, 0};
  HTTPSITE* site = nullptr;
  HTTPOBJECT* object = nullptr;
  std::string bytes;
  HALF* head = nullptr;
  HALF* tail = nullptr;
};

struct SplitMerge : ::testing::Test, SPLITRIG {};

TEST_F(SplitMerge, TheTailFinishingFirstCompletesTheObjectOnceTheHeadReachesTheSplit) {
  head->request->splitTail = nullptr;  // the tail has finished and let go
  tail->request->splitTailMark = 0;
  tail->request->splitHead = nullptr;
  Arrive(kSplit, kTotal, 1);
  Arrive(0, kSplit + 700, 0);  // the head overran the split point
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 1);
  EXPECT_EQ(object->Data(), bytes);
  EXPECT_EQ(object->complete, 1);
  EXPECT_EQ(object->partsJoined, 1);
  EXPECT_EQ(head->request->splitHeadMark, 0);
  EXPECT_EQ(site->ranges, 1);
  // Joined once: a later report changes nothing.
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 0);
  EXPECT_EQ(object->Data(), bytes);
}

TEST_F(SplitMerge, ATailEndingWhileTheHeadStillStreamsIsJoinedWhenTheHeadReachesTheSplit) {
  head->reply->moreData = 1;  // the head's body is still arriving
  Arrive(0, 4000, 0);
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 0);
  EXPECT_EQ(head->step->resultFailed, 0);  // short of the split, but not ended
  Arrive(kSplit, kTotal, 1);
  EXPECT_EQ(MergeSplit(nullptr, tail->step, tail->reply, nullptr, 0), 0);
  // The links are gone; the head keeps its mark and the piece waits for it.
  EXPECT_EQ(head->request->splitTail, nullptr);
  EXPECT_EQ(head->request->splitHeadMark, 1);
  EXPECT_EQ(object->AltDataLength(), uint32_t(kTotal - kSplit));
  EXPECT_EQ(site->ranges, 1);
  Arrive(4000, kSplit - 1, 0);
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 0);
  Arrive(kSplit - 1, kSplit + 2000, 0);
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 1);
  EXPECT_EQ(object->Data(), bytes);
  EXPECT_EQ(object->complete, 1);
  EXPECT_EQ(head->request->splitHeadMark, 0);
}

TEST_F(SplitMerge, AWaitingHeadIsServedWhenTheTailCompletesTheObject) {
  Arrive(0, kSplit, 0);
  Arrive(kSplit, kTotal, 1);
  head->step->WaitForObject(object);
  ASSERT_EQ(head->step->waiting, 1);
  // The tail's reply carries no body of its own: the tail fills the head's object.
  EXPECT_EQ(MergeSplit(nullptr, tail->step, tail->reply, nullptr, 0), 0);
  EXPECT_EQ(object->Data(), bytes);
  EXPECT_EQ(object->complete, 1);
  EXPECT_EQ(object->ownerRequest, head->step);
  EXPECT_EQ(site->ranges, 1);
  EXPECT_EQ(head->request->splitTail, nullptr);
  EXPECT_EQ(tail->request->splitHead, nullptr);
  EXPECT_EQ(tail->request->splitObject, nullptr);
  EXPECT_GE(head->step->restarts, 1);  // told the object is complete
}

TEST_F(SplitMerge, ATailShortOfTheEndLeavesTheHeadToFinishAlone) {
  Arrive(0, 4000, 0);
  Arrive(kSplit, kTotal - 1, 1);
  EXPECT_EQ(MergeSplit(nullptr, tail->step, tail->reply, object, 0), 0);
  EXPECT_EQ(tail->step->resultFailed, 1);
  EXPECT_EQ(object->altData, nullptr);
  EXPECT_EQ(object->complete, 0);
  EXPECT_EQ(head->request->splitHeadMark, 0);
  EXPECT_EQ(head->request->splitTail, nullptr);
  EXPECT_EQ(object->Data(), bytes.substr(0, 4000));
  // The head carries on and fills the rest.
  Arrive(4000, kTotal, 0);
  EXPECT_EQ(object->Data(), bytes);
}

TEST(SplitMergeAnswers, ATailAnswerOtherThanItsRangeIsRefusedAndTheHeadGoesOn) {
  struct Case {
    const char* name;
    std::string replyHead;
    int failed;
    int32_t stateAfter;
    int aborted;
    int64_t pieceFrom;  // where the bytes that came as the piece start (-1: none came)
  } cases[] = {
      // Every byte of the piece came, but from byte 0: joined, it would corrupt the object.
      {"starts elsewhere",
       "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-7999/20000\r\nContent-Length: 8000\r\n\r\n", 0,
       1, 0, 0},
      {"ignores the range", "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n", 0, -1, 1, -1},
      {"range not satisfiable", "HTTP/1.1 416 No\r\nContent-Length: 0\r\n\r\n", 0, 0, 1, -1},
      {"not implemented", "HTTP/1.1 501 No\r\nContent-Length: 0\r\n\r\n", 0, 0, 1, -1},
      {"version not supported", "HTTP/1.1 505 No\r\nContent-Length: 0\r\n\r\n", 0, 0, 1, -1},
      {"failed", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 12000-19999/20000\r\n\r\n", 1, 1, 0,
       12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SPLITRIG r;
    r.site->ranges = 1;
    HALF answer(&r.settings, c.replyHead);
    answer.request->site = r.site;
    answer.request->splitTailMark = 1;
    answer.request->splitHead = r.head->request;
    r.head->request->splitTail = answer.request;
    r.tail->request->splitTailMark = 0;
    r.tail->request->splitHead = nullptr;
    r.Arrive(0, 3000, 0);
    // Bytes the server sent as the piece, placed by offset at the split point.
    if (c.pieceFrom >= 0) r.Arrive(SPLITRIG::kSplit, SPLITRIG::kTotal, 1, c.pieceFrom);
    EXPECT_EQ(MergeSplit(nullptr, answer.step, answer.reply, r.object, c.failed), 0);
    EXPECT_EQ(r.object->altData, nullptr);
    EXPECT_EQ(r.object->AltDataLength(), 0u);
    EXPECT_EQ(r.head->request->splitHeadMark, 0);
    EXPECT_EQ(r.head->request->splitTail, nullptr);
    EXPECT_EQ(answer.request->splitHead, nullptr);
    EXPECT_EQ(r.site->ranges, c.stateAfter);
    EXPECT_EQ(answer.step->restarts, c.aborted);
    r.Arrive(3000, SPLITRIG::kTotal, 0);
    EXPECT_EQ(r.object->Data(), r.bytes);
  }
}

TEST_F(SplitMerge, AHeadEndingBeforeTheSplitAbandonsTheTail) {
  Arrive(0, 5000, 0);
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 0);
  EXPECT_EQ(head->step->resultFailed, 1);
  EXPECT_EQ(head->request->splitHeadMark, 0);
  EXPECT_EQ(tail->request->splitHead, nullptr);
  EXPECT_EQ(object->altData, nullptr);
  EXPECT_EQ(tail->step->restarts, 1);  // aborted: its worker winds it down
  EXPECT_EQ(tail->step->resultFailed, 1);
}

TEST_F(SplitMerge, AHeadAtTheSplitWithATailThatBroughtNothingStopsTheSplit) {
  Arrive(0, kSplit + 10, 0);
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 0);
  EXPECT_EQ(head->request->splitHeadMark, 0);
  EXPECT_EQ(object->altData, nullptr);
  EXPECT_EQ(tail->step->restarts, 1);
  Arrive(kSplit + 10, kTotal, 0);
  EXPECT_EQ(object->Data(), bytes);
}

TEST_F(SplitMerge, AHeadAtTheSplitWaitsForATailThatHasData) {
  Arrive(0, kSplit + 300, 0);
  Arrive(kSplit, kSplit + 100, 1);
  EXPECT_EQ(MergeSplit(nullptr, head->step, head->reply, object, 0), 0);
  EXPECT_EQ(head->step->waiting, 1);
  EXPECT_EQ(object->partsJoined, 1);
  EXPECT_EQ(object->DataLength(), uint32_t(kSplit));  // cut to the split point
  EXPECT_EQ(object->ownerRequest, tail->step);
  // The tail brings the rest and completes the object for the waiting head.
  Arrive(kSplit + 100, kTotal, 1);
  EXPECT_EQ(MergeSplit(nullptr, tail->step, tail->reply, object, 0), 0);
  EXPECT_EQ(object->complete, 1);
  EXPECT_EQ(object->Data(), bytes);
}

TEST_F(SplitMerge, AFailedTailHandsAWaitingHeadItsObjectBack) {
  Arrive(0, kSplit, 0);
  Arrive(kSplit, kSplit + 100, 1);
  head->step->WaitForObject(object);
  EXPECT_EQ(MergeSplit(nullptr, tail->step, tail->reply, object, 1), 0);
  EXPECT_EQ(object->ownerRequest, head->step);
  EXPECT_EQ(object->complete, 0);
  EXPECT_EQ(head->request->splitTail, nullptr);
  EXPECT_GE(head->step->restarts, 1);
}

// ---- an ftp:// head, whose transfer is its FTP partner's

// The FTP module's notices and cancels as the merge gives them.
struct FTPNOTICES {
  static inline int started = 0;
  static inline int stopped = 0;
  static inline int cancelled = 0;
  static void Started(FTPFILEREQUEST*) { ++started; }
  static void Stopped(FTPFILEREQUEST*) { ++stopped; }
  static int Cancel(FTPFILEREQUEST*, int flag) {
    cancelled += flag;
    return 1;
  }
};

// The split rig with an ftp:// head whose FTP partner fills the object.
struct FTPSPLITRIG : SPLITRIG {
  FTPSPLITRIG() {
    FTPNOTICES::started = FTPNOTICES::stopped = FTPNOTICES::cancelled = 0;
    hooks.FtpCancel = &FTPNOTICES::Cancel;
    hooks.FtpSplitStarted = &FTPNOTICES::Started;
    hooks.FtpSplitStopped = &FTPNOTICES::Stopped;
    before = FtpClientHooks;
    FtpClientHooks = &hooks;
    partner = CreateFtpFileRequest(0, "origin.test", "/big.bin", object, nullptr, nullptr, nullptr, 0);
    partner->AddRef();  // the head's
    head->request->ftp = 1;
    head->request->peerLink = partner;
    partner->peerBackLink = head->request;
  }
  ~FTPSPLITRIG() {
    FtpClientHooks = before;
    partner->peerBackLink = nullptr;
    partner->Release();
  }
  FTPCLIENTHOOKS hooks{};
  const FTPCLIENTHOOKS* before = nullptr;
  FTPFILEREQUEST* partner = nullptr;
};

TEST(FtpSplitMerge, TheFtpPartnerIsToldOrLetGoAsTheSplitGoes) {
  constexpr int64_t kSplit = SPLITRIG::kSplit;
  constexpr int64_t kTotal = SPLITRIG::kTotal;
  struct Case {
    const char* name;
    void (*arrive)(FTPSPLITRIG&);
    int fromTail;  // the tail reports (else the head)
    int failed;
    int answer;
    int stopped;    // split-stop notices
    int released;   // the partner was given up and let go
    int headMark;   // the head is still a split head
    int waiting;    // the head waits for the tail to complete the object
    int complete;
  } cases[] = {
      {"at the point, the tail brought nothing: the partner goes on alone",
       [](FTPSPLITRIG& r) { r.Arrive(0, kSplit + 10, 0); }, 0, 0, 0, 1, 0, 0, 0, 0},
      {"at the point, the tail has data: the partner's transfer ends and the head waits",
       [](FTPSPLITRIG& r) {
         r.Arrive(0, kSplit + 10, 0);
         r.Arrive(kSplit, kSplit + 100, 1);
       },
       0, 0, 0, 0, 1, 1, 1, 0},
      {"the tail finished first: joined at the point, the partner let go",
       [](FTPSPLITRIG& r) {
         r.head->request->splitTail = nullptr;
         r.tail->request->splitTailMark = 0;
         r.tail->request->splitHead = nullptr;
         r.Arrive(kSplit, kTotal, 1);
         r.Arrive(0, kSplit + 500, 0);
       },
       0, 0, 1, 0, 1, 0, 0, 1},
      {"the tail failed: the partner goes on alone",
       [](FTPSPLITRIG& r) { r.Arrive(0, 3000, 0); }, 1, 1, 0, 1, 0, 0, 0, 0},
      {"the tail ended while the head streams: nothing told yet",
       [](FTPSPLITRIG& r) {
         r.head->reply->moreData = 1;
         r.Arrive(0, 4000, 0);
         r.Arrive(kSplit, kTotal, 1);
       },
       1, 0, 0, 0, 0, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FTPSPLITRIG r;
    const int32_t ranges = r.site->ranges;
    const int32_t restart = r.site->restart;
    c.arrive(r);
    HALF& side = c.fromTail ? *r.tail : *r.head;
    EXPECT_EQ(MergeSplit(nullptr, side.step, side.reply, c.fromTail ? nullptr : r.object, c.failed), c.answer);
    EXPECT_EQ(FTPNOTICES::stopped, c.stopped);
    EXPECT_EQ(FTPNOTICES::started, 0);
    EXPECT_EQ(FTPNOTICES::cancelled, c.released);
    EXPECT_EQ(r.head->request->peerLink == nullptr, c.released != 0);
    EXPECT_EQ(r.head->request->splitHeadMark, c.headMark);
    EXPECT_EQ(r.head->step->waiting, c.waiting);
    EXPECT_EQ(r.object->complete, c.complete);
    if (c.complete) {
      EXPECT_EQ(r.object->Data(), r.bytes);
    }
    // An ftp:// split teaches nothing about a site's byte ranges.
    EXPECT_EQ(r.site->ranges, ranges);
    EXPECT_EQ(r.site->restart, restart);
  }
}

TEST(SplitMergeEdges, NoRequestOrNoSplitAnswersNothing) {
  EXPECT_EQ(MergeSplit(nullptr, nullptr, nullptr, nullptr, 0), 0);
  APPREQUEST* bare = new APPREQUEST(nullptr);
  bare->AddRef();
  EXPECT_EQ(MergeSplit(nullptr, bare, nullptr, nullptr, 1), 0);
  EXPECT_EQ(StartSplit(nullptr, bare, nullptr), 0);
  EXPECT_EQ(AdjustSplit(nullptr, nullptr), 0);
  bare->Release();
}

}  // namespace
