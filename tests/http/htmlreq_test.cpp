// The request form and list: form fields turned into a local request line
// (every field checked: no output outside the output directory, no line break
// or escape into the line, nothing cut), a submission queued and logged
// without its credentials, its pages, and the list with markup escaped.
#include "http/htmlreq.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "http/htmlpage.h"
#include "http/httpcmds.h"
#include "http/httpmeth.h"
#include "http/httpreq.h"
#include "http/httpreqm.h"
#include "http/httpresp.h"
#include "pagefix.h"
#include "platform/strutil.h"
#include "server/appinst.h"
#include "server/localreq.h"

namespace {

// Checks how a submitted form becomes a local request, first as text and then through the service.
// The plain tests pass form text through ReadRequestForm to MakeRequestLine and compare the line
// or the error id. The fixture tests hand a form to SubmitRequestForm with a request process, then
// look at the reply page, the queue in ServerSystem, the request file and the log; the list test
// reads that same queue back through HTMLREQDOC. Before a form is submitted, the fixture must have
// registered the type, hooked the local address and attached an inbound monitor.
struct LINECASE {
  const char* form;
  // Compared byte for byte, with the closing CR LF and, where a user is given, the Authorization
  // line after it.
  const char* line;  // expected line, or null for a refusal
  // Read only when line is null; an accepted form must report 0.
  int error;         // expected error id of a refusal
};

TEST(RequestForm, FieldsBecomeTheRequestLine) {
  const std::string basic = "Authorization: Basic ";
  // Repeat intervals come out in minutes: a day is 1440, a week 7 * 1440 = 10080. A field is
  // checked only when the choice it belongs to is made: repeat_count=x passes with
  // frequency=never, but 3x is refused once the count applies. Field names are case-sensitive, so
  // Web_Url does not replace web_url. A user without a password is still encoded with the colon,
  // as "ann:".
  const LINECASE cases[] = {
      {"start=now&web_url=http://h.test/", "AT IMMEDIATE ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"web_url=http%3A%2F%2Fh.test%2Fa+b&start=now", nullptr, 7015},  // a blank inside the URL
      {"start=now&web_url=+http://h.test/x++", "AT IMMEDIATE ; LINK-LEVEL: 0 ; http://h.test/x\r\n", 0},
      {"start=now&frequency=day&duration=count&repeat_count=3&web_url=http://h.test/",
       "AT IMMEDIATE REPEAT 1440 COUNT 3 ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=now&frequency=never&duration=count&repeat_count=x&web_url=http://h.test/",
       "AT IMMEDIATE  ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=now&frequency=minutes&repeat_mins=15+&duration=once&web_url=http://h.test/",
       "AT IMMEDIATE REPEAT 15 COUNT 0 ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=now&frequency=week&duration=forever&web_url=http://h.test/",
       "AT IMMEDIATE REPEAT 10080  ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=at&at_time=10:30&AM_or_PM=PM&web_url=http://h.test/",
       "AT 10:30PM ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=on&on_day=Sunday&on_time=9:00&web_url=http://h.test/",
       "AT Sunday,9:00 ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=now&duration=date&stop_date=12&stop_time=8:00&AM_or_PM_4=AM&web_url=http://h.test/",
       "AT IMMEDIATE UNTIL 12,8:00AM ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=now&retrieve_links=YES&web_url=http://h.test/", "AT IMMEDIATE ; LINK-LEVEL: 1 ; http://h.test/\r\n", 0},
      {"start=now&retrieve_links=YES&link_level=3&filter=.gif&web_url=http://h.test/",
       "AT IMMEDIATE ; LINK-LEVEL: 3 ; FILTER: .gif ; http://h.test/\r\n", 0},
      {"start=now&retrieve_links=no&link_level=x&web_url=http://h.test/",
       "AT IMMEDIATE ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      {"start=now&savetofile=%5Cpage.htm&web_url=http://h.test/",
       "AT IMMEDIATE ; LINK-LEVEL: 0 ; OUTPUT: page.htm ; http://h.test/\r\n", 0},
      {"start=now&userid=ann&web_url=http://h.test/",
       "AT IMMEDIATE ; LINK-LEVEL: 0 ; http://h.test/\r\nAuthorization: Basic YW5uOg==\r\n", 0},
      {"start=now&password=s3&userid=ann&web_url=http://h.test/",
       "AT IMMEDIATE ; LINK-LEVEL: 0 ; http://h.test/\r\nAuthorization: Basic YW5uOnMz\r\n", 0},
      {"start=now&unknown=1&Web_Url=x&web_url=http://h.test/&empty=",
       "AT IMMEDIATE ; LINK-LEVEL: 0 ; http://h.test/\r\n", 0},
      // Errors, each with its text.
      {"", nullptr, 7003},
      {"web_url=", nullptr, 7003},
      {"web_url=http://h.test/", nullptr, 7008},
      {"start=later&web_url=http://h.test/", nullptr, 7008},
      {"start=at&at_time=25:99&web_url=http://h.test/", nullptr, 7005},
      {"start=at&web_url=http://h.test/", nullptr, 7005},
      {"start=on&on_time=9:00&web_url=http://h.test/", nullptr, 7006},
      {"start=on&on_day=a,b&on_time=9:00&web_url=http://h.test/", nullptr, 7007},
      {"start=now&frequency=minutes&repeat_mins=ten&web_url=http://h.test/", nullptr, 7009},
      {"start=now&frequency=hourly&web_url=http://h.test/", nullptr, 7010},
      {"start=now&duration=count&repeat_count=3x&web_url=http://h.test/", nullptr, 7011},
      {"start=now&retrieve_links=YES&link_level=two&web_url=http://h.test/", nullptr, 7012},
      {"start=now&duration=time&stop_at_time=noon&web_url=http://h.test/", nullptr, 7013},
      {"start=now&duration=date&stop_date=x&stop_time=8:00&web_url=http://h.test/", nullptr, 7014},
      {"start=now", nullptr, 7016},
      // Output only as a plain file name of the output directory.
      {"start=now&savetofile=..%5C..%5CKESTRIL.INI&web_url=http://h.test/", nullptr, 7109},
      {"start=now&savetofile=../x.htm&web_url=http://h.test/", nullptr, 7109},
      {"start=now&savetofile=%2Fetc%2Fpasswd&web_url=http://h.test/", nullptr, 7109},
      {"start=now&savetofile=C:x.htm&web_url=http://h.test/", nullptr, 7109},
      {"start=now&savetoserver=pc&savetofile=x.htm&web_url=http://h.test/", nullptr, 7109},
      {"start=now&savetodrive=C:&savetofile=x.htm&web_url=http://h.test/", nullptr, 7109},
      {"start=now&savetofile=a.htm+;+OUTPUT:+b&web_url=http://h.test/", nullptr, 7109},
      // No line break, control byte or escape into the line.
      {"start=now&web_url=http://h.test/a%0D%0AX-Injected:+1", nullptr, 7109},
      {"start=now&web_url=http://h.test/a%5Cr%5CnX:+1", nullptr, 7109},
      {"start=now&userid=a%0Ab&web_url=http://h.test/", nullptr, 7109},
      {"start=now&filter=.gif%0D%0AOUTPUT:+x&web_url=http://h.test/", nullptr, 7109},
      {"start=now&filter=.gif+;+OUTPUT:+x+;&web_url=http://h.test/", nullptr, 7109},
      {"start=now%00&web_url=http://h.test/", nullptr, 7109},
      {"start=now&web_url=http://h.test/%01%ff", nullptr, 7109},
  };
  for (const LINECASE& c : cases) {
    // The rows share the assertions below, so the form text tells which one failed.
    SCOPED_TRACE(c.form);
    std::string line;
    // No row expects -1, so a call that leaves the error unset fails in both branches.
    int error = -1;
    const int made = MakeRequestLine(ReadRequestForm(c.form), &line, &error);
    if (c.line) {
      EXPECT_EQ(made, 1);
      EXPECT_EQ(line, c.line);
      EXPECT_EQ(error, 0);
    } else {
      EXPECT_EQ(made, 0);
      EXPECT_EQ(error, c.error);
      // The line may hold text after a refusal too, but no line break and no raw angle bracket, so
      // it cannot break the page that shows it.
      EXPECT_EQ(line.find_first_of("\r\n<>"), std::string::npos) << line;  // shown escaped
    }
  }
}

TEST(RequestForm, MalformedTruncatedAndOversizedFormsAreRefusedOrReadSafely) {
  // Parts without "=" end the fields; a cut escape stays as it is.
  auto fields = ReadRequestForm("start=now&web_url=http://h.test/%4&junk&filter=x");
  // Only one digit follows the percent sign, so there is nothing to decode and both characters
  // stay.
  EXPECT_EQ(fields["web_url"], "http://h.test/%4");
  // The part "junk" stops the reading, so the filter after it is not seen. Asked with count,
  // because the index operator would add the missing key.
  EXPECT_EQ(fields.count("filter"), 0u);
  // A part with an empty name gives no field, even though it has its "=".
  EXPECT_EQ(ReadRequestForm("=&&&=").size(), 0u);
  // %00 becomes a real zero byte inside the value. The expected string needs its length of 5,
  // since a plain literal would end after "now".
  EXPECT_EQ(ReadRequestForm("start=now%00x&web_url=%zz").at("start"), std::string("now\0x", 5));
  // A line longer than the work buffer is refused, never cut.
  std::string line;
  int error = 0;
  // 14 characters of address and 3000 more make a URL of 3014, too long for the line.
  const std::string longUrl = "http://h.test/" + std::string(3000, 'a');
  EXPECT_EQ(MakeRequestLine(ReadRequestForm("start=now&web_url=" + longUrl), &line, &error), 0);
  EXPECT_EQ(error, 7109);
  // This URL has 1914 characters and must pass; the two lengths bracket the limit without fixing
  // its exact value.
  const std::string fits = "http://h.test/" + std::string(1900, 'a');
  EXPECT_EQ(MakeRequestLine(ReadRequestForm("start=now&web_url=" + fits), &line, &error), 1);
  // The line end directly after the last character of the URL shows that nothing was cut off.
  EXPECT_NE(line.find(fits + "\r\n"), std::string::npos);
  // Binary bytes anywhere in a form.
  std::string binary;
  // Takes in each byte value once, so zero, line breaks, "%", "&" and "=" are all among them.
  for (int i = 0; i < 256; ++i) binary += char(i);
  EXPECT_EQ(MakeRequestLine(ReadRequestForm("start=now&web_url=" + binary), &line, &error), 0);
  // Here the bytes are the whole form: "&" (0x26) comes before "=" (0x3D), so the first part has
  // no "=" and the fields end at once.
  EXPECT_EQ(MakeRequestLine(ReadRequestForm(binary), &line, &error), 0);
}

// The service with its instance, templates for the status pages and a
// browser request for the form.
class RequestPages : public PageFixture {
 protected:
  void SetUp() override {
    PageFixture::SetUp();
    UseDocuments();
    // The %s in a template is where the service puts its own part: the refresh line here, the
    // error text in inv_loc.htm and the administrator's link credential in wensched.htm.
    cacheDir.Write("DOCS/locreqok.htm", "<P>queued</P>%s");
    cacheDir.Write("DOCS/inv_loc.htm", "<P>refused: %s</P>");
    cacheDir.Write("DOCS/schedule.htm", "<FORM>user form</FORM>%s");
    cacheDir.Write("DOCS/wensched.htm", "<FORM>admin form<INPUT NAME=pswd VALUE=\"%s\"></FORM>");
    ServerSystem->manager.types.Append(type);
    HttpLocalPeerHook = [](APPREQUEST*, LOCALPEER* peer) {
      peer->localAddress = "127.0.0.1";
      peer->peerAddress = "127.0.0.9";
      peer->localPort = 8080;
      return 1;
    };
    // Submitted lines become requests through the service's inbound monitor.
    monitor = new HTTPREQMONITOR(nullptr, REQUESTMONITOR::kInbound);
    // The fixture's own reference, given back in TearDown.
    monitor->AddRef();
    definition->monitor = monitor;
  }
  // Undoes SetUp before the base fixture goes: the queued requests are closed while the monitor
  // still exists, and the type leaves the manager's list while it is still valid.
  void TearDown() override {
    // The hook is global and would otherwise go on answering for tests that run later.
    HttpLocalPeerHook = nullptr;
    CloseLocalRequests();
    // Cleared before the release, so the definition is not left pointing at a monitor that may be
    // gone.
    definition->monitor = nullptr;
    monitor->Release();
    // Removes the first entry, which is the right one only as long as the fixture's type heads the
    // list.
    ServerSystem->manager.types.Remove(ServerSystem->manager.types.First());
    PageFixture::TearDown();
  }
  // The reply to a form request; its status and body.
  std::string Submit(const char* method, const char* command, const std::string& form, std::string* status) {
    // Only the method and the command travel in the request text; the form is passed to
    // SubmitRequestForm separately.
    const std::string text = std::string(method) + " http://wendrake/" + command + " HTTP/1.0\r\n\r\n";
    char code[4] = {};
    HTTPREQUEST* request = MakeHttpRequest(definition, cfg, text.data(), int32_t(text.size()), 0, code);
    EXPECT_NE(request, nullptr);
    auto* process = new APPREQUEST(instance);
    process->AddRef();
    process->message = request;
    HTTPRESPONSE* reply = SubmitRequestForm(process, command, form.c_str());
    std::string body;
    // A missing reply therefore shows as an empty status, which the PUT check relies on.
    status->clear();
    if (reply) {
      *status = reply->GetStatus();
      // Copied out before the reply, which holds the body, is released.
      if (reply->body) body = reply->body->Data();
      reply->Release();
    }
    // Detached first, because the request's reference is given back separately below.
    process->message = nullptr;
    process->Release();
    request->Release();
    return body;
  }
  int Queued() {
    int count = 0;
    // The chain ends at a shared end node, not at null; the cap of 100 stops the walk if the chain
    // is damaged.
    for (bSPOINTER* node = ServerSystem->localRequests.First(); node != EndNode() && count < 100; node = node->next)
      ++count;
    return count;
  }
  HTTPREQMONITOR* monitor = nullptr;
};

TEST_F(RequestPages, ASubmissionIsQueuedSavedAndAnsweredWithTheRefreshLine) {
  // The service log in the configuration directory.
  ASSERT_NE(type->log, nullptr);
  type->log->Bind(nullptr, nullptr, 0);
  // The log file has to be open before logging is enabled, or the submission would leave nothing
  // to read back.
  ASSERT_EQ(type->log->file->Open(1), 1);
  type->log->Enable(1);
  std::string status;
  std::string body = Submit("POST", "Gateway-User-Request",
                            "start=now&userid=ann&password=secret&web_url=http://h.test/page", &status);
  EXPECT_EQ(status, "200");
  EXPECT_NE(body.find("<P>queued</P><META HTTP-EQUIV=\"refresh\" content=\"30;URL=http://127.0.0.1:8080/"
                      "Gateway-User?Gateway-User-Request=\">"),
            std::string::npos)
      << "[" << body << "]";
  // Must hold before First() is taken as a request; an empty queue would yield the end node.
  ASSERT_EQ(Queued(), 1);
  auto* local = ServerSystem->localRequests.First()->As<LOCALREQUEST>();
  // Persistent requests are the ones the list page shows.
  EXPECT_EQ(local->persistent, 1);
  auto* queued = dynamic_cast<HTTPREQUEST*>(local->request);
  ASSERT_NE(queued, nullptr);
  EXPECT_EQ(queued->FormatUrl(0, 1, 1, 1, 1), "http://h.test/page");
  // The credentials reach the queued request as a Basic header, the base64 form of user, colon and
  // password.
  EXPECT_EQ(queued->HeaderValue("Authorization"), "Basic YW5uOnNlY3JldA==");
  // The request file keeps it (owner-only file).
  const std::string saved = cacheDir.Read(kRequestFile);
  EXPECT_NE(saved.find("http://h.test/page"), std::string::npos);
  EXPECT_EQ(cacheDir.Mode(kRequestFile), 0600u);
  // The log names the request, never its credentials.
  type->log->file->Flush();
  const std::string log = cacheDir.Read(std::filesystem::path(type->log->file->GetFileName(0)).filename());
  EXPECT_NE(log.find("HTTP request submitted from  (ID="), std::string::npos) << log;
  EXPECT_NE(log.find("http://h.test/page"), std::string::npos) << log;
  // Both the encoded pair and the plain password are looked for, since either would reveal the
  // credentials.
  EXPECT_EQ(log.find("YW5uOnNlY3JldA=="), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;

  body = Submit("POST", "Gateway-Admin-Request", "start=now&web_url=http://h.test/two", &status);
  // The administrator's page refreshes after 10 seconds instead of 30 and returns to the admin
  // command with its link credential.
  EXPECT_NE(body.find("content=\"10;URL=http://127.0.0.1:8080/Gateway-Admin-Request?pswd=" + AdminLinkCredential() +
                      "\">"),
            std::string::npos)
      << body;
  // The first submission is still queued, so the count goes from 1 to 2.
  EXPECT_EQ(Queued(), 2);
}

TEST_F(RequestPages, RefusedFormsQueueNothingAndShowTheErrorEscaped) {
  // An invalid start time is quoted back with its markup escaped, while a field refused as bad
  // form data is not repeated at all.
  const struct {
    const char* form;
    const char* shown;
  } cases[] = {
      {"", "refused: Missing Request Parameters"},
      {"start=at&at_time=%3Cscript%3E&web_url=http://h.test/", "refused: Invalid Start Time &lt;script&gt;"},
      {"start=now&savetofile=..%2F..%2FKESTRIL.INI&web_url=http://h.test/", "refused: Bad Form Data"},
      {"start=now&web_url=http://h.test/%0D%0AX:1", "refused: Bad Form Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    std::string status;
    const std::string body = Submit("POST", "Gateway-User-Request", c.form, &status);
    EXPECT_EQ(status, "473");
    EXPECT_NE(body.find(c.shown), std::string::npos) << body;
    EXPECT_EQ(body.find("<script>"), std::string::npos);
    // Checked after each row on the same fixture, so a request queued by any of them would still
    // be seen.
    EXPECT_EQ(Queued(), 0);
  }
  // The stream is good only if the file could be opened, so this shows that no request file was
  // made.
  EXPECT_FALSE(std::ifstream(cacheDir / kRequestFile).good());
}

TEST_F(RequestPages, GetAnswersTheFormAndOtherMethodsNothing) {
  std::string status;
  EXPECT_NE(Submit("GET", "Gateway-User-Request", "", &status).find("user form"), std::string::npos);
  EXPECT_EQ(status, "200");
  EXPECT_NE(Submit("GET", "Gateway-Admin-Request", "", &status)
                .find("admin form<INPUT NAME=pswd VALUE=\"" + AdminLinkCredential() + "\">"),
            std::string::npos);
  // The user's form must not give away the administrator's credential.
  EXPECT_EQ(Submit("GET", "Gateway-User-Request", "", &status).find(AdminLinkCredential()), std::string::npos);
  // The form itself is valid, so only the method can be the reason that nothing is answered or
  // queued.
  Submit("PUT", "Gateway-User-Request", "start=now&web_url=http://h.test/", &status);
  EXPECT_EQ(status, "");
  EXPECT_EQ(Queued(), 0);
}

TEST_F(RequestPages, TheListShowsScheduledRequestsEscapedWithRemovalLinks) {
  std::string status;
  // The escapes decode to a <b> tag in the URL, giving the list markup to escape there as well as
  // in the name set below.
  Submit("POST", "Gateway-User-Request", "start=on&on_day=Sunday&on_time=9:00&frequency=day&web_url=http://h.test/%3Cb%3E",
         &status);
  Submit("POST", "Gateway-User-Request", "start=now&web_url=http://h.test/second", &status);
  // Both entries are reached through First() and next below, so two must exist.
  ASSERT_EQ(Queued(), 2);
  auto* first = ServerSystem->localRequests.First()->As<LOCALREQUEST>();
  CopyText(first->name, "<i>ann</i>", sizeof first->name);
  auto* second = ServerSystem->localRequests.First()->next->As<LOCALREQUEST>();
  second->persistent = 0;  // not in the list

  HTTPOBJECT object(nullptr, nullptr, "list");
  // A last argument of 1 makes the page with removal links; 0, further down, makes the display
  // page without them.
  ASSERT_NE(HTMLREQDOC::Create(definition, &object, 1), nullptr);
  const std::string page = PageOf(&object);
  EXPECT_NE(page.find("<TITLE>Remove requests from the HTTP schedule ...</TITLE>"), std::string::npos);
  // One long match fixes the order too: heading, column titles, then the row with the escaped name
  // and a link carrying the credential and the request id in hex.
  EXPECT_NE(page.find("<H3>Select a request from the list below to remove it.</H3>\r\n\r\n"
                      "<table width=100% cols=5 border=0><tr><td width=23%>FROM</td><td width=31%>URL</td>"
                      "<td width=15%>START</td><td width=15%>FREQUENCY</td><td width=16%>DURATION</td></tr>\r\n"
                      "<tr><td width=23%>&lt;i&gt;ann&lt;/i&gt;</td><td width=31%><A HREF=\"http://Wendrake/"
                      "Gateway-Administration?pswd=" +
                      AdminLinkCredential() + "&Request-Remove-Item=" +
                      PageHex(uint32_t(first->request->requestId)) + "\">"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_EQ(page.find("second"), std::string::npos);
  // One row of column titles and one for the persistent request.
  EXPECT_EQ(Occurrences(page, "<tr>"), 2);

  HTTPOBJECT shown(nullptr, nullptr, "list");
  ASSERT_NE(HTMLREQDOC::Create(definition, &shown, 0), nullptr);
  const std::string display = PageOf(&shown);
  EXPECT_NE(display.find("<TITLE>Scheduled HTTP requests ...</TITLE>"), std::string::npos);
  // The credential appears in the removal links, so a page without links does not carry it that
  // way.
  EXPECT_EQ(display.find("<A HREF"), std::string::npos);
  EXPECT_EQ(display.find("Select a request"), std::string::npos);
}

}  // namespace
