// The FTP service's settings and the key that decides which parked server
// connection a request may reuse.
#include "gateways/ftpcfg.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/profile.h"

namespace {

// An empty, loaded profile holding the given keys of the FTP section.
PROFILE* Settings(std::initializer_list<std::pair<const char*, const char*>> keys) {
  // The caller owns the one reference taken here and must Release it. Keys are set with EXPECT
  // because ASSERT returns without a value and cannot be used in a function that returns a
  // pointer.
  PROFILE* profile = new PROFILE(nullptr, 0, 1);
  profile->AddRef();
  for (const auto& [key, value] : keys) EXPECT_EQ(profile->SetString(kFtpSection, key, value), 1);
  return profile;
}

}  // namespace

// Each row sets at most one key, so the other columns also show that the remaining settings keep
// their defaults: "Persistant Timeout" = 300 must give 0, 300, 0. The refused rows cover trailing
// text after a number ("2x"), a number too large for 32 bits and a word that is neither YES nor
// NO. Their number columns are not compared.
TEST(FtpSettings, DefaultsValuesAndMalformedKeys) {
  struct CASE {
    const char* key;
    const char* value;
    int ok;
    int32_t connections, timeout, estimated;
  } cases[] = {
      {nullptr, nullptr, 1, 0, 0, 0},
      {"Persistant Connections", "2", 1, 2, 0, 0},
      {"Persistant Timeout", "300", 1, 0, 300, 0},
      {"Use Estimated Size", "YES", 1, 0, 0, 1},
      {"Use Estimated Size", "NO", 1, 0, 0, 0},
      {"Persistant Connections", "2x", 0, 0, 0, 0},
      {"Persistant Timeout", "99999999999", 0, 0, 0, 0},
      {"Use Estimated Size", "maybe", 0, 0, 0, 0},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.key ? c.key : "(none)");
    PROFILE* profile = c.key ? Settings({{c.key, c.value}}) : Settings({});
    FTPSETTINGS settings;
    // Starts null, so the successful rows prove that no key is named, and the refused rows that
    // the reader itself set the name.
    const char* bad = nullptr;
    EXPECT_EQ(ReadFtpSettings(*profile, kFtpSection, &settings, &bad), c.ok);
    if (c.ok) {
      EXPECT_EQ(settings.persistentConnections, c.connections);
      EXPECT_EQ(settings.persistentTimeout, c.timeout);
      EXPECT_EQ(settings.useEstimatedSize, c.estimated);
      EXPECT_EQ(bad, nullptr);
    } else {
      EXPECT_STREQ(bad, c.key);
    }
    profile->Release();
  }
}

TEST(FtpSettings, KeepingConnectionsNeedsACountAndATime) {
  FTPSETTINGS s;
  s.persistentConnections = 2;
  EXPECT_EQ(s.KeepsConnections(), 0);  // time-out 0 keeps nothing
  s.persistentTimeout = 30;
  EXPECT_EQ(s.KeepsConnections(), 1);
  s.persistentConnections = 0;
  EXPECT_EQ(s.KeepsConnections(), 0);
}

// Reading has a side effect: a plain password in the profile is replaced by its stored form. The
// second read must give the same password and leave the stored text exactly as it was, so repeated
// reads do not scramble it again.
TEST(FtpSettings, TheLoginPasswordIsKeptScrambledAndAPlainValueIsMovedOnce) {
  PROFILE* profile = Settings({{"Login Password", "guest@lan.example"}});
  FTPSETTINGS settings;
  const char* bad = nullptr;
  ASSERT_EQ(ReadFtpSettings(*profile, kFtpSection, &settings, &bad), 1);
  EXPECT_STREQ(settings.loginPassword.Text(), "guest@lan.example");
  // Written back in the stored form: quoted, and the plain text nowhere.
  const std::string stored = profile->Get(kFtpSection, "Login Password");
  ASSERT_FALSE(stored.empty());
  EXPECT_EQ(stored[0], '"');
  EXPECT_EQ(stored.find("guest"), std::string::npos);
  // Read again from the stored form: the same password.
  FTPSETTINGS again;
  ASSERT_EQ(ReadFtpSettings(*profile, kFtpSection, &again, &bad), 1);
  EXPECT_STREQ(again.loginPassword.Text(), "guest@lan.example");
  EXPECT_EQ(profile->Get(kFtpSection, "Login Password"), stored);
  profile->Release();

  // An opening quote marks the stored form. A missing closing quote or an unknown escape such as
  // \q is refused, while an empty pair of quotes is accepted.
  struct CASE {
    const char* value;
    int ok;
  } cases[] = {
      {"\"unbalanced", 0},
      {"\"\\q\"", 0},
      {"\"\"", 1},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.value);
    PROFILE* p = Settings({{"Login Password", c.value}});
    EXPECT_EQ(ReadFtpSettings(*p, kFtpSection, &settings, &bad), c.ok);
    // The variable is shared with the earlier reads, so it is compared only after a refusal.
    if (!c.ok) {
      EXPECT_STREQ(bad, "Login Password");
    }
    p->Release();
  }
  // A plain value longer than a password is refused, not cut.
  PROFILE* p = Settings({{"Login Password", std::string(64, 'p').c_str()}});
  EXPECT_EQ(ReadFtpSettings(*p, kFtpSection, &settings, &bad), 0);
  p->Release();
}

TEST(FtpPool, AParkedConnectionServesOnlyTheSameServerAndLogIn) {
  const FTPPOOLKEY parked{"ftp.example.invalid", 21, "anonymous", "me@lan", 1};
  struct CASE {
    FTPPOOLKEY wanted;
    int match;
  } cases[] = {
      {{"ftp.example.invalid", 21, "anonymous", "me@lan", 0}, 1},
      {{"ftp.example.invalid", 21, "anonymous", "me@lan", 1}, 1},
      {{"ftp.example.invalid", 21, "anonymous", "me@lan", 2}, 0},      // another line
      {{"ftp.example.invalid", 2121, "anonymous", "me@lan", 0}, 0},    // another port
      {{"FTP.example.invalid", 21, "anonymous", "me@lan", 0}, 0},      // byte for byte
      {{"ftp.example.invalid", 21, "bob", "me@lan", 0}, 0},
      {{"ftp.example.invalid", 21, "anonymous", "other", 0}, 0},
      {{"ftp.example.invalid", 21, "anonymous", nullptr, 0}, 0},
      {{"ftp.example.invalid", 21, nullptr, nullptr, 0}, 0},
      {{nullptr, 21, "anonymous", "me@lan", 0}, 0},
  };
  for (const CASE& c : cases) {
    // The password is left out of the trace, so rows that differ only there print the same text;
    // tell them apart by the expected value.
    SCOPED_TRACE(testing::Message() << (c.wanted.host ? c.wanted.host : "-") << ":" << c.wanted.port
                                    << " " << (c.wanted.user ? c.wanted.user : "-") << " line "
                                    << c.wanted.line);
    EXPECT_EQ(PoolKeyMatches(parked, c.wanted), c.match);
  }
  // A connection that remembers no log-in serves only a request without one.
  const FTPPOOLKEY bare{"h", 21, nullptr, nullptr, 0};
  EXPECT_EQ(PoolKeyMatches(bare, FTPPOOLKEY{"h", 21, nullptr, nullptr, 0}), 1);
  EXPECT_EQ(PoolKeyMatches(bare, FTPPOOLKEY{"h", 21, "anonymous", nullptr, 0}), 0);
}

TEST(FtpSettings, TheServiceReadsItsOwnKeysThenTheTcpKeys) {
  // The MIME type table is global, so it is emptied before the reads and again on leaving the
  // test, including when a check fails. Other tests then start without entries from here.
  struct MIMEGUARD {
    MIMEGUARD() { MimeFileTypes->Clear(1); }
    ~MIMEGUARD() { MimeFileTypes->Clear(1); }
  } mime;
  {
    PROFILE* profile = Settings({{"Persistant Connections", "3"},
                                 {"Persistant Timeout", "60"},
                                 {"TCP/IP Outbound Port", "2121"},
                                 {"Strict Compliance", "1"}});
    // One call fills both the FTP settings and the TCP fields, all from keys in the same section.
    FTPCFG cfg;
    EXPECT_EQ(cfg.ReadSettings(profile, kFtpSection), 1);
    EXPECT_EQ(cfg.badKey, nullptr);
    EXPECT_EQ(cfg.ftp.persistentConnections, 3);
    EXPECT_EQ(cfg.ftp.persistentTimeout, 60);
    EXPECT_STREQ(cfg.outboundPort, "2121");
    EXPECT_EQ(cfg.strictCompliance, 1);
    profile->Release();
  }
  {
    // A malformed FTP key fails the read before the TCP keys are taken.
    PROFILE* profile = Settings({{"Persistant Timeout", "soon"}, {"Strict Compliance", "1"}});
    FTPCFG cfg;
    EXPECT_EQ(cfg.ReadSettings(profile, kFtpSection), 0);
    EXPECT_STREQ(cfg.badKey, "Persistant Timeout");
    // The profile does hold "Strict Compliance" = 1, so a 0 here shows that the read stopped at
    // the bad time-out before reaching it.
    EXPECT_EQ(cfg.strictCompliance, 0);
    profile->Release();
  }
}
