// The FTP client's decisions from the server's answers: the password it sends,
// the REST negotiation of a byte range and the length told to the proxy.
#include "gateways/ftpplan.h"

#include <gtest/gtest.h>

TEST(FtpPlan, ThePasswordChain) {
  struct CASE {
    const char *url, *user, *def, *login, *host, *chosen;
  } cases[] = {
      {"urlpw", "u@lan", "d@lan", "lp", "me@gw", "urlpw"},
      {"", "u@lan", "d@lan", "lp", "me@gw", "u@lan"},
      {nullptr, nullptr, "d@lan", "lp", "me@gw", "d@lan"},
      {nullptr, "", "", "lp", "me@gw", "lp"},
      {nullptr, nullptr, nullptr, nullptr, "me@gw", "me@gw"},
      {nullptr, nullptr, nullptr, nullptr, nullptr, ""},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.chosen);
    EXPECT_STREQ(ChooseLoginPassword(c.url, c.user, c.def, c.login, c.host), c.chosen);
  }
}

TEST(FtpPlan, ARangeThatCannotBeServedIsDroppedAndSaidSo) {
  struct CASE {
    int64_t start;
    int strict, ascii, upload;
    int64_t result;
    int dropped;
  } cases[] = {
      {100, 0, 0, 0, 100, 0}, {0, 0, 0, 0, 0, 0},    {-1, 0, 0, 0, -1, 0},
      {100, 1, 0, 0, -1, 1},  {100, 0, 1, 0, -1, 1}, {0, 0, 1, 0, -1, 1},
      {-1, 0, 1, 0, -1, 0},   {100, 0, 0, 1, -1, 0}, {-1, 1, 1, 1, -1, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.strict << c.ascii << c.upload);
    int dropped = -1;
    EXPECT_EQ(RangeStartFor(c.start, c.strict, c.ascii, c.upload, &dropped), c.result);
    EXPECT_EQ(dropped, c.dropped);
  }
}

TEST(FtpPlan, TheRestProbeDecidesWhetherTheRangeIsAskedFor) {
  EXPECT_EQ(RestProbeValue(0), 1);
  EXPECT_EQ(RestProbeValue(500), 0);
  struct CASE {
    int64_t start;
    const char *code, *text;
    FTPRESTPLAN plan;  // start, restartSupported, fail, sendRest, restValue
  } cases[] = {
      // Servers that restart echo the probe's position in their own words.
      {0, "350", "Restarting at 1. Send STORE or RETRIEVE.", {0, 1, 0, 1, 0}},
      {500, "350", "Restart position accepted (0).", {500, 1, 0, 1, 500}},
      {500, "350", "Restarting at 0 bytes.", {500, 1, 0, 1, 500}},
      // A range further on that cannot be had fails the request.
      {500, "500", "REST not understood.", {500, 0, 1, 0, 0}},
      {500, "350", "Restarting at 7.", {500, 0, 1, 0, 0}},
      // A range from 0 becomes the whole file; a pending 350 is put back to 0.
      {0, "502", "Command not implemented.", {-1, 0, 0, 0, 0}},
      {0, "350", "Restart pending.", {-1, 0, 0, 1, 0}},
      // No range: nothing to negotiate.
      {-1, "350", "Restarting at 0.", {-1, 0, 0, 0, 0}},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.start << " " << c.code << " " << c.text);
    const FTPRESTPLAN got = PlanAfterRestProbe(c.start, c.code, c.text);
    EXPECT_EQ(got.start, c.plan.start);
    EXPECT_EQ(got.restartSupported, c.plan.restartSupported);
    EXPECT_EQ(got.fail, c.plan.fail);
    EXPECT_EQ(got.sendRest, c.plan.sendRest);
    EXPECT_EQ(got.restValue, c.plan.restValue);
  }
}

TEST(FtpPlan, TheRestReply) {
  EXPECT_EQ(RestAccepted(500, "350", "Restarting at 500."), 1);
  EXPECT_EQ(RestAccepted(500, "350", "Restart position accepted (500)."), 1);
  EXPECT_EQ(RestAccepted(500, "350", "Restarting at 400."), -1);
  EXPECT_EQ(RestAccepted(500, "550", "No."), 0);
  EXPECT_EQ(RestAccepted(500, "350", "Fine."), 0);
}

TEST(FtpPlan, SizesAndTheLengthToldToTheProxy) {
  const char* reply = "150 Opening BINARY mode data connection (2048 bytes)";
  EXPECT_EQ(TransferSize(4096, 0, 0, reply), 4096);  // SIZE's answer first
  EXPECT_EQ(TransferSize(-1, 0, 0, reply), 2048);
  EXPECT_EQ(TransferSize(-1, 0, 1, reply), -1);      // strict: not read from the text
  EXPECT_EQ(TransferSize(-1, 1, 0, reply), -1);      // upload
  EXPECT_EQ(TransferSize(0, 0, 0, "150 Opening"), -1);

  struct CASE {
    int64_t size, start, known, current, length;
  } cases[] = {
      {2048, -1, 0, -1, 2048},    // nothing held yet
      {1048, 1000, 2048, -1, 2048},  // the rest of a file whose first part is held
      {2048, 1000, 2048, -1, 2048},  // the whole file again
      {999, 1000, 2048, -1, -1},     // adds up to nothing known: unchanged
      {0, -1, 0, 77, 77},
      {-1, -1, 0, 77, 77},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " " << c.start << " " << c.known);
    EXPECT_EQ(ContentLengthFor(c.size, c.start, c.known, c.current), c.length);
  }
}
