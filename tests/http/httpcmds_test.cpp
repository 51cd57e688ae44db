// The gateway's own commands behind the pseudo-host: the gateway status text
// for peers, the dialing page, the line command, the administrator's file
// views, and the cache commands over a site store with planted names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>
#include <string>

#include "http/httplent.h"
#include "platform/memcache.h"
#include "loclfix.h"
#include "server/appuser.h"

namespace {

// A file that can't be opened gives an empty string, since the iterators then meet the end at
// once; comparing with a non-empty text therefore also proves that the file exists.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class GatewayCommands : public LocalFixture {
 protected:
  // The settings are added in the constructor because it runs before SetUp, so the password and
  // user security are in place when the base class sets up.
  GatewayCommands() {
    extraMap = "[Server Configuration]\nAdministrator Password = s3cret\nUser Security = YES\n";
  }
  // Each page is a marker around %s slots, so a test can compare a whole body and see exactly what
  // was filled in. A fatal failure in the base SetUp only leaves that function, hence the check
  // before anything is written.
  void SetUp() override {
    LocalFixture::SetUp();
    if (HasFatalFailure()) return;
    config.Write("dialwind.htm", "DIAL[%s]");
    config.Write("dialed.htm", "DIALED[%s]");
    config.Write("endlist.htm", "END[%s]");
    // Nine slots, filled in this order; the review test below spells out all nine, so a change
    // here must be matched there.
    config.Write("creview.htm", "URL[%s] K[%s] PREV[%s] K[%s] NEXT[%s] IMG[%s] K[%s] OWN[%s] K[%s]");
    config.Write("welcwind.htm", "WELCOME[%s]");
  }
  // The command goes into the query as it stands, with no escaping, so a caller passes any percent
  // escapes or raw characters exactly as the gateway is to receive them.
  std::string Admin(const std::string& command) {
    return "GET http://wendrake/Gateway-Administration?pswd=s3cret&" + command + " HTTP/1.0\r\n\r\n";
  }
  void Peers(int enabled) { ServerSystem->configuration.enableProxyNetworking = enabled; }
  int SatelliteCount() { return int(ServerSystem->lines.satellites.Count()); }
};

TEST_F(GatewayCommands, TheStatusTextAnswersOnlyConfiguredPeers) {
  Peers(0);
  EXPECT_EQ(Ask("GET http://wendrake/Gateway-Status-Query HTTP/1.0\r\n\r\n").status, "404");
  Peers(1);
  const ANSWER text = Ask("GET http://wendrake/Gateway-Status-Query HTTP/1.0\r\n\r\n");
  EXPECT_EQ(text.status, "200");
  EXPECT_EQ(text.Header("Content-Type"), "text/plain");
  EXPECT_EQ(text.Header("Content-Length"), std::to_string(text.body.size()));
  EXPECT_EQ(text.body.find('\0'), std::string::npos);
  // Fatal, because with fewer than four bytes the subtraction in the next line would wrap around
  // and substr would throw.
  ASSERT_GE(text.body.size(), 4u);
  EXPECT_EQ(text.body.substr(text.body.size() - 4), "\r\n\r\n");
  EXPECT_EQ(ReadGatewayStatusText(text.body).identification, GatewayIdentification());

  // Registration: a valid number, from a PC the gateway knows.
  FromOtherPc();
  // These run before the asking PC is added as a user, so even the well-formed "Start,5" is
  // refused. A refusal shows as status 200 with an empty body and no satellite, not as an error
  // status.
  struct CASE {
    const char* query;
    int empty;
  } refused[] = {{"Start,0", 1}, {"Start,12x", 1}, {"Start,", 1}, {"Start,99999999999", 1}, {"Start,5", 1}};
  for (const CASE& c : refused) {
    SCOPED_TRACE(c.query);
    const ANSWER answer = Ask(std::string("GET http://wendrake/Gateway-Status-Query?") + c.query + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.status, "200");
    EXPECT_TRUE(answer.body.empty());
    EXPECT_EQ(SatelliteCount(), 0);
  }
  // The test holds its own reference across AddUser and gives it back right after, when it no
  // longer needs the pointer.
  APPUSER* peerUser = new APPUSER("127.0.0.2", "peer", nullptr, 0, ServerSystem->options.users.Store());
  peerUser->AddRef();
  ASSERT_EQ(ServerSystem->options.users.AddUser(peerUser, 0, 1), 1);
  peerUser->Release();
  // The same number 5 that was refused above now registers. The lower-case word and the text
  // behind the second comma do no harm.
  const ANSWER started = Ask("GET http://wendrake/Gateway-Status-Query?start,5,more HTTP/1.0\r\n\r\n");
  EXPECT_FALSE(started.body.empty());
  EXPECT_EQ(SatelliteCount(), 1);
  // Stop answers with an empty body even when it succeeds, so only the satellite count tells that
  // the peer was taken off.
  EXPECT_TRUE(Ask("GET http://wendrake/Gateway-Status-Query?STOP HTTP/1.0\r\n\r\n").body.empty());
  EXPECT_EQ(SatelliteCount(), 0);
  // A known peer registers with any number a gateway may have (32 bits unsigned).
  const struct {
    const char* query;
    // Serves both as the satellite count expected and as the sign of a reply text: 1 means one
    // satellite and a body, 0 means neither. 4294967295 is the largest 32-bit value and registers,
    // 4294967296 is one too many; "00000000001" is refused for its eleven digits although its
    // value would be 1.
    int registers;
  } numbers[] = {{"Start,1", 1},          {"Start,999999999", 1},  {"Start,1000000000", 1},
                 {"Start,3643728160", 1}, {"Start,4294967295", 1}, {"Start,4294967296", 0},
                 {"Start,99999999999", 0}, {"Start,0", 0},          {"Start,00000000001", 0},
                 {"Start,-5", 0},          {"Start,12x", 0}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.query);
    const ANSWER answer = Ask(std::string("GET http://wendrake/Gateway-Status-Query?") + c.query + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.body.empty(), c.registers == 0);
    EXPECT_EQ(SatelliteCount(), c.registers);
    // Each row has to start from no satellites; without this a refused number would still find the
    // one left by the row before.
    Ask("GET http://wendrake/Gateway-Status-Query?Stop HTTP/1.0\r\n\r\n");
  }

  // A status pushed by a PC that lends no line here marks nothing.
  ASKED pushed;
  Make(&pushed, "POST http://wendrake/Gateway-Status-Query?Update HTTP/1.0\r\nContent-Length: 6\r\n\r\n", "x 1\r\n\r\n");
  ASSERT_NE(pushed.request, nullptr);
  // Handled directly and not through Ask, because the request object itself is examined afterwards
  // for marks the command may have left on it.
  const ANSWER quiet = Read(HandleLocalRequest(Instance(), pushed.process));
  EXPECT_EQ(quiet.status, "200");
  EXPECT_TRUE(quiet.body.empty());
  EXPECT_EQ(pushed.request->requestKind, 0);
  EXPECT_EQ(pushed.request->lentLineNumber, 0);
}

TEST_F(GatewayCommands, TheDialingPageCountsItsDelayDown) {
  NETWORKINTERFACE& lines = ServerSystem->lines;
  // With no line active there is nothing to wait for, so the page for a finished dial comes back,
  // its slot empty.
  EXPECT_EQ(Ask("GET http://wendrake/Gateway-User?Conn-Dialing=10 HTTP/1.0\r\n\r\n").body, "DIALED[]");
  // The counts are set by hand to stand for one line that is still dialing; no real line is behind
  // them.
  lines.activeLines = 1;
  lines.linesDialing = 1;
  struct CASE {
    const char* query;
    // The delay expected in the reply is one less than the one asked with, but not under 3: 10
    // gives 9, 4 gives 3, and 3 stays 3. Text that is no number, an empty value and one too large
    // also end at 3, while the command without "=" starts at 10.
    int delay;
  } cases[] = {{"Conn-Dialing=10", 9}, {"Conn-Dialing=4", 3}, {"Conn-Dialing=3", 3}, {"Conn-Dialing=0", 3},
               {"Conn-Dialing=abc", 3}, {"Conn-Dialing=", 3}, {"Conn-Dialing=99999999999999", 3},
               {"Conn-Dialing", 10}};
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.query);
    const ANSWER answer = Ask(std::string("GET http://wendrake/Gateway-User?") + c.query + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(answer.status, "480");
    // The same number is both the seconds to wait and the value in the next address, which is how
    // the count is carried from one reload to the next: 10, 9, 8 and so on down to 3. The gateway
    // keeps no counter for it.
    const std::string d = std::to_string(c.delay);
    EXPECT_EQ(answer.body, "DIAL[<META HTTP-EQUIV=\"refresh\" content=\"" + d +
                               ";URL=http://127.0.0.1:8080/Gateway-User?Conn-Dialing=" + d + "\">]");
  }
  // One line is still marked as dialing here, so the different status shows that being offline is
  // decided first.
  lines.offline = 1;
  EXPECT_EQ(Ask("GET http://wendrake/Gateway-User?Conn-Dialing=10 HTTP/1.0\r\n\r\n").status, "482");
  // Puts the hand-set state back before the fixture takes the server down.
  lines.activeLines = lines.linesDialing = lines.offline = 0;
}

TEST_F(GatewayCommands, TheStatusPageReloadsItselfForUsersAndIsDetailedForTheAdministrator) {
  // The reload address uses the gateway's own address and port, not the pseudo-host the request
  // was sent to.
  const std::string reload =
      "<META HTTP-EQUIV=\"refresh\" content=\"60;URL=http://127.0.0.1:8080/Gateway-User?Conn-Status=\">";
  const struct {
    std::string text;
    bool user;
  } cases[] = {
      {"GET http://wendrake/Gateway-User?Conn-Status= HTTP/1.0\r\n\r\n", true},
      {"GET http://wendrake/Gateway-User?Conn-Status HTTP/1.0\r\n\r\n", true},
      {Admin("Gateway-Status=x"), false},
      {Admin("Conn-Status="), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 70));
    const ANSWER page = Ask(c.text);
    EXPECT_EQ(page.status, "200");
    EXPECT_EQ(page.Header("Content-Type"), "text/html");
    EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));
    // A date long past makes browsers treat the page as stale, so a reload shows the present state
    // and not a stored copy.
    EXPECT_EQ(page.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT");
    EXPECT_EQ(page.body.find('\0'), std::string::npos);
    EXPECT_NE(page.body.find("<H2>Client Connections</H2>"), std::string::npos) << page.body;
    // Comparing two truth values checks both directions in one line: the user's page must hold the
    // reload tag and the administrator's must not. The next line does the reverse for the
    // interface details.
    EXPECT_EQ(page.body.find(reload) != std::string::npos, c.user) << page.body;
    EXPECT_EQ(page.body.find("Defined Interfaces") != std::string::npos, !c.user) << page.body;
    EXPECT_EQ(page.body.find("s3cret"), std::string::npos);
  }
  // The administrator's form only with the password.
  EXPECT_EQ(Ask("GET http://wendrake/Gateway-User?Gateway-Status=x HTTP/1.0\r\n\r\n").status, "404");
  EXPECT_EQ(Ask("GET http://wendrake/Gateway-Administration?pswd=x&Gateway-Status=x HTTP/1.0\r\n\r\n").status, "468");
}

TEST_F(GatewayCommands, TheLineCommandNeedsThePasswordAndShowsTheKey) {
  // Only the link credential is filled in; the second bracket is expected to keep its literal %s.
  const ANSWER form = Ask(Admin("Gateway-Connection"));
  EXPECT_EQ(form.body, "LINES[" + AdminLinkCredential() + "][%s]");
  EXPECT_EQ(Ask("GET http://wendrake/Gateway-User?Gateway-Connection HTTP/1.0\r\n\r\n").status, "404");
  // When posted, the password and command travel in the body, and the command's own value again
  // holds "=" signs, so the text can't be split at each of them.
  const std::string body = "pswd=s3cret&Gateway-Connection=line=1&connect=UP";
  const ANSWER posted = Ask("POST http://wendrake/Gateway-Administration HTTP/1.0\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n",
                            body);
  EXPECT_EQ(posted.status, "200");
  EXPECT_EQ(posted.Header("Content-Type"), "text/plain");
  EXPECT_EQ(ReadGatewayStatusText(posted.body).identification, GatewayIdentification());
  EXPECT_EQ(ServerSystem->lines.Line(1)->requestedState, 0);  // "UP" is no action

  // The asking gateway's number is kept for the line, whatever its width.
  const struct {
    const char* number;
    // Numbers that don't fit 32 bits are dropped, not cut down. 99999999999 shows the difference,
    // since keeping its low 32 bits would give 1215752191; 4294967296 alone would not, as its low
    // bits are 0 anyway.
    uint32_t kept;
  } numbers[] = {{"7", 7u}, {"4000000001", 4000000001u}, {"4294967295", 4294967295u},
                 {"4294967296", 0u}, {"99999999999", 0u}, {"x", 0u}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.number);
    // Cleared for each row, so that a number kept by the row before can't be taken for this one's.
    LentLineRecord(1)->lenderIdentification = 0;
    const std::string up = std::string("pswd=s3cret&Gateway-Connection=line=1&connect=up,") + c.number;
    const ANSWER answer = Ask("POST http://wendrake/Gateway-Administration HTTP/1.0\r\nContent-Length: " +
                                  std::to_string(up.size()) + "\r\n\r\n",
                              up);
    EXPECT_EQ(answer.status, "200");
    EXPECT_EQ(LentLineRecord(1)->lenderIdentification, c.kept);
  }
  LentLineRecord(1)->lenderIdentification = 0;
}

TEST_F(GatewayCommands, TheAdministratorsViewsHideSecrets) {
  const ANSWER profile = Ask(Admin("Gateway-Profile"));
  EXPECT_EQ(profile.status, "200");
  EXPECT_EQ(profile.Header("Content-Type"), "text/plain");
  EXPECT_EQ(profile.Header("Expires"), "(none)");
  EXPECT_NE(profile.body.find("[Local Files]"), std::string::npos);
  // The setting's name stays visible and only its value is masked, so the view still tells that a
  // password is set.
  EXPECT_NE(profile.body.find("Administrator Password = ****"), std::string::npos) << profile.body;
  EXPECT_EQ(profile.body.find("s3cret"), std::string::npos);
  const ANSWER trace = Ask(Admin("Gateway-Trace"));
  EXPECT_EQ(trace.status, "200");
  EXPECT_EQ(trace.Header("Content-Length"), std::to_string(trace.body.size()));
  const ANSWER listing = Ask(Admin("Cache-File"));
  EXPECT_EQ(listing.status, "200");
  // The files made for these replies are gone once they were read.
  for (const char* made : {"PROFILE.TMP", "TRACE.DAT", "CACHE.DAT"})
    EXPECT_FALSE(std::filesystem::exists(config.Path() + "/" + made)) << made;
  const ANSWER welcome = Ask("GET http://wendrake/Gateway-User?Gateway-Welcome HTTP/1.0\r\n\r\n");
  // The setting is multiplied by 1000 for the page, so a value of 5 would show as 5000.
  EXPECT_EQ(welcome.body, "WELCOME[" + std::to_string(cfg->loginBannerRefresh * 1000) + "]");
  config.Write("INSTALL.LOG", "installed");
  EXPECT_EQ(Ask(Admin("Gateway-Install-Log")).body, "installed");
  // None of them from the user's path or without the password.
  for (const char* command : {"Gateway-Profile", "Gateway-Trace", "Cache-File", "Gateway-Log"}) {
    SCOPED_TRACE(command);
    // Tried on both paths because they refuse in different ways: 404 where the command isn't
    // offered, 468 where the password is wrong.
    EXPECT_EQ(Ask(std::string("GET http://wendrake/Gateway-User?") + command + " HTTP/1.0\r\n\r\n").status, "404");
    EXPECT_EQ(Ask(std::string("GET http://wendrake/Gateway-Administration?pswd=x&") + command + " HTTP/1.0\r\n\r\n")
                  .status,
              "468");
  }
}

TEST_F(GatewayCommands, CachePagesShowPlantedNamesEscaped) {
  HTTPSITE* site = Site("evil.example");
  // One name carries a whole script element, the other starts with a quote and a bracket to close
  // the attribute of a link it is written into. Both must come out as text.
  Object(site, "/<script>alert(1)</script>.htm", 10);
  Object(site, "/\"><img src=x onerror=y>.htm", 20);
  for (const char* command : {"Gateway-Cache=", "Gateway-Sites=", "Cache-Remove-List=*-evil.example",
                              "Gateway-Cache=*.htm", "Gateway-Cache=*-evil.example,100-5"}) {
    SCOPED_TRACE(command);
    const ANSWER page = Ask(Admin(command));
    EXPECT_EQ(page.status, "200");
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
    EXPECT_EQ(page.body.find('\0'), std::string::npos);
    EXPECT_EQ(page.Header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_EQ(page.Header("Expires"), "Mon, 01 Jan 1990 00:00:00 GMT");
  }
  // The loop only proves that raw tags are absent, which an empty list would satisfy too. This
  // shows that the name is really listed, in its escaped form.
  EXPECT_NE(Ask(Admin("Gateway-Cache=")).body.find("&lt;script&gt;"), std::string::npos);
}

TEST_F(GatewayCommands, CachedObjectsAreShownSavedAndRemoved) {
  HTTPSITE* site = Site("files.example");
  // Held by the memory level alone, as cached objects are.
  definition->memoryCache->SetLimits(1 << 20, 0);
  // Gives back a borrowed pointer: the creating reference is released once the memory cache has
  // the object, so it may be used only while the cache or another holder keeps it. Both names used
  // here are shorter than 12 characters, so each object holds five bytes.
  auto cached = [&](const char* name) {
    HTTPOBJECT* object = definition->NewObject(site, name);
    object->SetData(std::string(name).size() < 12 ? std::string(5, 'x') : std::string(7, 'x'));
    object->SetComplete(1, 0);
    object->storable = 1;
    EXPECT_EQ(definition->memoryCache->Add(object), 1);
    object->Release();
    return object;
  };
  HTTPOBJECT* page = cached("/doc.html");
  HTTPOBJECT* image = cached("/pic<1>.gif");
  // The type decides what the item command does: this object is shown on the review page, while
  // the one without an image type is answered by a redirect to its address.
  image->AddHeader("Content-Type", "image/gif");
  const std::string key = AdminLinkCredential();
  // Builds the item key the commands take: site number and object number in hexadecimal, parted by
  // a comma. Numbers 26 and 3 give "1a,3"; a null object gives 0 as its number, which stands for
  // no further object.
  auto pair = [&](HTTPOBJECT* object) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx,%lx", static_cast<unsigned long>(site->GetOwnerNumber()),
                  static_cast<unsigned long>(object ? object->Number() : 0));
    return std::string(text);
  };

  // A pair of zeros is the end of the walk and gets the closing page, whereas text that is no
  // pair, or a pair naming nothing, is not found.
  EXPECT_EQ(Ask(Admin("Gateway-Cache-Item=0,0")).body, "END[]");
  EXPECT_EQ(Ask(Admin("Gateway-Cache-Item=zz")).status, "404");
  EXPECT_EQ(Ask(Admin("Gateway-Cache-Item=ffff,ffff")).status, "404");
  const ANSWER moved = Ask(Admin("Gateway-Cache-Item=" + pair(page)));
  EXPECT_EQ(moved.status, "302");
  EXPECT_EQ(moved.Header("Location"), "http://files.example/doc.html");
  const ANSWER review = Ask(Admin("Gateway-Cache-Item=" + pair(image)));
  EXPECT_EQ(review.status, "200");
  // The image comes after the page in the walk, so the previous key names the page and the next
  // one has object number 0. The name is escaped in both places where the address appears.
  EXPECT_EQ(review.body, "URL[http://files.example/pic&lt;1&gt;.gif] K[" + key + "] PREV[" + pair(page) + "] K[" + key +
                             "] NEXT[" + pair(nullptr) + "] IMG[http://files.example/pic&lt;1&gt;.gif] K[" + key +
                             "] OWN[" + pair(image) + "] K[" + key + "]");
  EXPECT_EQ(review.Header("Content-Length"), std::to_string(review.body.size()));

  // Saving: a folder of the storage directory, never a path.
  const ANSWER unset = Ask(Admin("Gateway-Cache-Output=" + pair(page) + ",saved"));
  // No storage directory has been set up to this point, so even a plain folder name is refused.
  EXPECT_EQ(unset.status, "404");
  TEMPDIR storage;
  CopyText(cfg->storageDirectory, storage.Path().c_str(), sizeof cfg->storageDirectory);
  std::filesystem::create_directories(storage.Path() + "/saved");
  // The folder exists by now, so these fail for their names alone: parent steps, nested paths, an
  // empty name, dots written as escapes, and a backslash.
  for (const char* folder : {"..", "../saved", "a/b", "", "%2e%2e", "..\\x"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(Ask(Admin("Gateway-Cache-Output=" + pair(page) + "," + folder)).status, "404");
  }
  const ANSWER saved = Ask(Admin("Gateway-Cache-Output=" + pair(page) + ",saved"));
  EXPECT_EQ(saved.status, "302");
  // After a save the reply leads on to the next object, here the image, so saving one after
  // another walks through the cache.
  EXPECT_EQ(saved.Header("Location"), "http://127.0.0.1:8080/Gateway-Administration?pswd=" + key +
                                          "&Gateway-Cache-Item=" + pair(image));
  EXPECT_EQ(ReadFile(storage.Path() + "/saved/doc.html"), "xxxxx");
  EXPECT_EQ(Ask(Admin("Gateway-Cache-Output=" + pair(page) + ",saved")).status, "302");
  // The name is taken after the first save, so the second copy gets a number in place of its
  // extension and the first file is not overwritten.
  EXPECT_EQ(ReadFile(storage.Path() + "/saved/doc.001"), "xxxxx");

  // Removal: an object someone still holds is no longer served and goes when let go.
  image->AddRef();
  // The host is written in other letter case than the site was made with, and still finds it.
  const ANSWER kept = Ask(Admin("Cache-Remove-Item=FILES.example/pic<1>.gif"));
  EXPECT_EQ(kept.status, "302");
  EXPECT_EQ(kept.Header("Location"), "http://127.0.0.1:8080/Gateway-Administration?pswd=" + key +
                                         "&Cache-Remove-List=*-files.example");
  // The reference taken before the removal is what makes these reads valid; without it the object
  // could already be gone.
  EXPECT_EQ(image->usable, 0);
  EXPECT_EQ(image->storable, 0);
  image->Release();
  // A slash added behind the name does not keep the object from being found.
  EXPECT_EQ(Ask(Admin("Cache-Remove-Item=files.example/doc.html/")).status, "302");
  {
    // The block ends the lock before the commands below are asked, so none of them is handled
    // while the test holds the store.
    MSEMLOCK lock(definition->StoreMutex());
    EXPECT_EQ(site->objects->FindObject("/doc.html"), nullptr);
  }
  EXPECT_EQ(Ask(Admin("Cache-Remove-Item=nosuch.example/x")).status, "404");
  EXPECT_EQ(Ask(Admin("Cache-Remove-Site=files.example")).status, "302");
  HTTPSITE* gone = definition->FindSite("files.example");
  EXPECT_EQ(gone, nullptr);
  if (gone) gone->Release();
}

// Each removal link of the removal page removes its object, whatever characters
// the object's name holds.
TEST_F(GatewayCommands, RemovalLinksRemoveObjectsWithAnyNames) {
  HTTPSITE* site = Site("odd.example");
  definition->memoryCache->SetLimits(1 << 20, 0);
  // Each name has a character with a meaning of its own in an address: a percent escape that is
  // part of the name, "#", "+", and a percent sign with no valid escape behind it. The last is a
  // plain one for comparison.
  const char* names[] = {"/a%20b.html", "/c#d.html", "/e+f.html", "/50%off", "/plain.html"};
  for (const char* name : names) {
    HTTPOBJECT* object = definition->NewObject(site, name);
    object->SetData(std::string(5, 'x'));
    object->SetComplete(1, 0);
    object->storable = 1;
    ASSERT_EQ(definition->memoryCache->Add(object), 1);
    object->Release();
  }
  const ANSWER page = Ask(Admin("Cache-Remove-List=*-odd.example"));
  ASSERT_EQ(page.status, "200");
  const std::string marker = "Gateway-Administration?";
  std::vector<std::string> links;
  for (size_t at = page.body.find("Cache-Remove-Item="); at != std::string::npos;
       at = page.body.find("Cache-Remove-Item=", at + 1)) {
    // From each command found, goes back to the start of its query and forward to the closing
    // quote, which yields the text a browser would send after the question mark.
    const size_t start = page.body.rfind(marker, at) + marker.size();
    std::string query = page.body.substr(start, page.body.find('"', at) - start);
    // Undoes the page's escaping of "&" as a browser does. The search goes on behind the replaced
    // character, so nothing is decoded twice.
    for (size_t amp = query.find("&amp;"); amp != std::string::npos; amp = query.find("&amp;", amp + 1))
      query.replace(amp, 5, "&");
    links.push_back(query);
  }
  // Fatal, since with links missing the loop below would check fewer objects, or none, and say
  // nothing.
  ASSERT_EQ(links.size(), std::size(names)) << page.body;
  for (const std::string& query : links) {
    SCOPED_TRACE(query);
    // Raw, a "#" would end the query in a browser, a "+" could be read as a space, and a space
    // would break the request line.
    EXPECT_EQ(query.find_first_of("#+ "), std::string::npos);
    EXPECT_EQ(Ask("GET http://wendrake/Gateway-Administration?" + query + " HTTP/1.0\r\n\r\n").status, "302");
  }
  MSEMLOCK lock(definition->StoreMutex());
  // Looked up by the names as stored: "/a%20b.html" holds a literal percent sign and is not
  // decoded.
  for (const char* name : names) EXPECT_EQ(site->objects->FindObject(name), nullptr) << name;
}

TEST_F(GatewayCommands, MalformedCommandTextsOpenNothing) {
  const std::string big(5000, 'A');
  // Passwords that are missing, broken or far too long, in the query and in a posted body. 1030 is
  // the 5 bytes of "pswd=" plus 1025. The last body is given its length of 7, because the string
  // would otherwise end at its null byte.
  struct CASE {
    std::string text;
    std::string body;
  } cases[] = {
      {"GET http://wendrake/Gateway-Administration?pswd HTTP/1.0\r\n\r\n", ""},
      {"GET http://wendrake/Gateway-Administration?pswd=s3c%00ret&Gateway-Help HTTP/1.0\r\n\r\n", ""},
      {"GET http://wendrake/Gateway-Administration?pswd=s3cre%t&Gateway-Help HTTP/1.0\r\n\r\n", ""},
      {"GET http://wendrake/Gateway-Administration?%70swd=s3cret%ff%fe HTTP/1.0\r\n\r\n", ""},
      {"GET http://wendrake/Gateway-Administration?pswd=" + big + " HTTP/1.0\r\n\r\n", ""},
      {"POST http://wendrake/Gateway-Administration HTTP/1.0\r\nContent-Length: 1030\r\n\r\n",
       "pswd=" + std::string(1025, 's')},
      {"POST http://wendrake/Gateway-Admin-Request HTTP/1.0\r\nContent-Length: 7\r\n\r\n", std::string("pswd\0=\xff", 7)},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    const ANSWER answer = Ask(c.text, c.body);
    // Each row gets the same status as a plain wrong password, so the reply doesn't tell what was
    // malformed.
    EXPECT_EQ(answer.status, "468");
  }
  for (const std::string& text : {std::string("GET http://wendrake/Gateway-User?") + big + " HTTP/1.0\r\n\r\n",
                                  std::string("GET http://wendrake/Gateway-User?Conn-Stat%00us= HTTP/1.0\r\n\r\n"),
                                  std::string("GET http://wendrake/Gateway-User?%ZZ HTTP/1.0\r\n\r\n")}) {
    SCOPED_TRACE(text.substr(0, 60));
    const ANSWER answer = Ask(text);
    // The user's path asks for no password, so here a malformed text is just a command that isn't
    // found; a null byte inside "Conn-Status" keeps it from matching.
    EXPECT_EQ(answer.status, "404");
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(answer.body.size()));
  }
}

}  // namespace
