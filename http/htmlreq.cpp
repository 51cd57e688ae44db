/*
 * Turns a posted browser form into a scheduled retrieval and writes the page that lists such
 * retrievals. On a POST, SubmitRequestForm has ReadRequestForm split the body into a field map,
 * MakeRequestLine check the fields and compose one request text, and ParseRequestLine make a
 * LOCALREQUEST of it, which is then queued and saved. Since the values travel inside a text that
 * is parsed again, they are checked before they are placed in it. HTMLREQDOC works from
 * ServerSystem->localRequests: holding the list's mutex, it goes through the list twice, first to
 * size the page and then to write it.
 */
#include "http/htmlreq.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "http/htmlpage.h"
#include "http/httpappl.h"
#include "http/httpcmds.h"
#include "http/httpdefi.h"
#include "http/httpflow.h"
#include "http/httpobj.h"
#include "http/httpreq.h"
#include "http/httpresp.h"
#include "platform/strutil.h"
#include "platform/timevalu.h"
#include "platform/trace.h"
#include "server/appdef.h"
#include "server/appinst.h"
#include "server/appuser.h"
#include "server/localreq.h"
#include "server/locsched.h"
#include "server/svrsys.h"

namespace {

// The work buffer of a submission: a line that does not fit is refused.
constexpr size_t kLineSize = 2048;

// MakeRequestLine reports a wrong field by one of these ids, and ErrorText looks the id up in
// kErrorTexts; a new id needs an entry there, or its text falls back to "Bad Form Data".
constexpr int kMissingParameters = 7003;
constexpr int kInvalidStartTime = 7005;
constexpr int kMissingStartDay = 7006;
constexpr int kInvalidStartDay = 7007;
constexpr int kMissingStartTime = 7008;
constexpr int kInvalidFrequencyMinutes = 7009;
constexpr int kInvalidFrequency = 7010;
constexpr int kInvalidDurationCount = 7011;
constexpr int kInvalidLinkLevel = 7012;
constexpr int kInvalidStopTime = 7013;
constexpr int kInvalidStopDate = 7014;
constexpr int kInvalidUrl = 7015;
constexpr int kMissingUrl = 7016;
constexpr int kRequestRefused = 7017;
constexpr int kBadFormData = 7109;

// One row of the table that ties an error id to the text shown on the error page.
struct ERRORTEXT {
  int id;
  const char* text;
};
// The texts that end in a blank are those the refused value may follow: SubmitRequestForm appends
// it directly, so "Invalid Link Level " and "abc" give "Invalid Link Level abc".
constexpr ERRORTEXT kErrorTexts[] = {
    {kMissingParameters, "Missing Request Parameters"},
    {7004, "Internal Memory Allocation Problem"},
    {kInvalidStartTime, "Invalid Start Time "},
    {kMissingStartDay, "Missing Start Day"},
    {kInvalidStartDay, "Invalid Start Day "},
    {kMissingStartTime, "Missing Start Time"},
    {kInvalidFrequencyMinutes, "Invalid Frequency Minutes "},
    {kInvalidFrequency, "Invalid Frequency Value "},
    {kInvalidDurationCount, "Invalid Duration Count "},
    {kInvalidLinkLevel, "Invalid Link Level "},
    {kInvalidStopTime, "Invalid Stop Time "},
    {kInvalidStopDate, "Invalid Stop Date "},
    {kInvalidUrl, "Invalid URL Requested"},
    {kMissingUrl, "Missing URL"},
    {kRequestRefused, "Invalid Request, Check URL Requested"},
    {kBadFormData, "Bad Form Data"},
};

// The field names ReadRequestForm keeps; it drops a field under another name, so a field newly
// read by MakeRequestLine must be added here too.
constexpr const char* kFieldNames[] = {
    "web_url",   "retrieve_links", "link_level",   "filter",       "start",      "at_time",
    "AM_or_PM",  "on_day",         "on_time",      "AM_or_PM_2",   "frequency",  "repeat_mins",
    "duration",  "repeat_count",   "stop_at_time", "AM_or_PM_3",   "stop_date",  "stop_time",
    "AM_or_PM_4", "userid",        "password",     "savetoserver", "savetodrive", "savetofile",
};

const char* ErrorText(int id) {
  for (const ERRORTEXT& entry : kErrorTexts)
    if (entry.id == id) return entry.text;
  return "Bad Form Data";
}

// "+" as a blank, then "%xx" escapes decoded.
std::string DecodeValue(std::string_view text) {
  std::string out(text);
  // Must come before the escapes are decoded, so that an escaped plus survives: "a+b%2Bc" becomes
  // "a b%2Bc" here and "a b+c" below.
  for (char& c : out)
    if (c == '+') c = ' ';
  // Decoding works in place and shortens the text (three bytes of an escape become one), so the
  // string is cut to the length returned.
  out.resize(DecodeHexEscapes(out.data(), '%'));
  return out;
}

// A value goes into the request line only when no byte of it could end the
// line or a clause early, or be read as an escape by the line's parser.
bool IsSafeValue(const std::string& value) {
  // Read as unsigned char: with a signed char, bytes from 0x80 up would be negative, compare below
  // 0x20 and be refused.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  return true;
}

// The field's value, or null when the form did not give it. The pointer leads into the map, so it
// holds only while the map is left unchanged.
const std::string* Field(const std::map<std::string, std::string>& fields, const char* name) {
  auto at = fields.find(name);
  return at == fields.end() ? nullptr : &at->second;
}

// The value begins with the word (letter case ignored).
bool Begins(const std::string& value, const char* word) {
  return strncasecmp(value.c_str(), word, std::strlen(word)) == 0;
}

// A decimal integer followed only by blanks, "+", tabs, CR and LF; its digits.
bool ReadNumber(const std::string& value, std::string* digits) {
  // At most nine digits are taken, after an optional minus sign, which keeps the number within 32
  // bits (999999999 at most). A tenth digit is left for the loop below, which refuses it as a
  // trailing byte.
  size_t i = 0;
  if (i < value.size() && value[i] == '-') ++i;
  const size_t first = i;
  while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])) && i - first < 9) ++i;
  if (i == first) return false;
  *digits = value.substr(0, i);
  // "15 " passes as "15", while "15 min" fails at the "m"; the digits are already stored by then,
  // so a caller must go by the result and not by them.
  for (; i < value.size(); ++i)
    if (!std::strchr(" +\t\r\n", value[i])) return false;
  return true;
}

// Whether the text reads as a time. Empty text, the result of a missing time field, is refused
// before it reaches the parser.
bool IsTime(const std::string& text) {
  TIMEVALUE time;
  return !text.empty() && time.Parse(text.c_str(), 1) != 0;
}

// The value with its trailing blank-like bytes removed (numbers and times
// are read that way).
std::string Trimmed(const std::string& value) {
  size_t end = value.size();
  while (end > 0 && std::strchr(" +\t\r\n", value[end - 1])) --end;
  return value.substr(0, end);
}

// The HTTP request the process carries; null for no process, no message or a message of another
// kind, so callers need one test only.
HTTPREQUEST* RequestOf(APPREQUEST* process) {
  return process ? dynamic_cast<HTTPREQUEST*>(process->message) : nullptr;
}

// The requesting user's name, or "" when the connection has none.
std::string OriginName(APPREQUEST* process) {
  APPCONNECTION* connection = process ? process->inbound : nullptr;
  return connection && connection->user ? std::string(connection->user->name) : std::string();
}

// The error page: "R200" with the text, else the plain page of "457".
HTTPRESPONSE* ErrorPage(HTTPAPPINSTANCE* instance, APPREQUEST* process, const std::string& text) {
  if (instance) {
    if (HTTPRESPONSE* page = ProcessLocalRequest(instance, process, "R200", text.c_str(), 1)) return page;
  }
  // Reached without an instance and also when the "R200" page could not be made.
  return BuildErrorResponse(RequestOf(process), "457", nullptr);
}

}  // namespace

std::map<std::string, std::string> ReadRequestForm(std::string_view form) {
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // Bounded by the form's length: each turn takes at least one byte.
  for (size_t turns = 0; start <= form.size() && turns <= form.size(); ++turns) {
    size_t end = form.find('&', start);
    if (end == std::string_view::npos) end = form.size();
    const std::string_view part = form.substr(start, end - start);
    const size_t equals = part.find('=');
    // A part without "=" ends the reading, it is not skipped: "start=now&x&frequency=day" yields
    // only start. The empty part behind a trailing "&" ends it the same way.
    if (equals == std::string_view::npos) break;
    const std::string name(part.substr(0, equals));
    std::string value = DecodeValue(part.substr(equals + 1));
    // Done after decoding, so escaped blanks and plus signs at the front go too; a value made only
    // of such bytes becomes empty and counts as not given.
    const size_t lead = value.find_first_not_of(" +\t\r\n");
    value = lead == std::string::npos ? std::string() : value.substr(lead);
    bool known = false;
    for (const char* field : kFieldNames) known = known || name == field;
    // Of a name given twice, the last value that is not empty stays.
    if (known && !value.empty()) fields[name] = value;
    start = end + 1;
  }
  return fields;
}

int MakeRequestLine(const std::map<std::string, std::string>& fields, std::string* line, int* error) {
  auto fail = [&](int id, const std::string* value) {
    if (error) *error = id;
    // Escaped because SubmitRequestForm puts this value into the text of an HTML page.
    if (line) *line = value ? HtmlEscape(*value) : std::string();
    return 0;
  };
  if (fields.empty()) return fail(kMissingParameters, nullptr);
  for (const auto& [name, value] : fields) {
    // The output file may be given with leading backslashes, which are dropped.
    const size_t from = name == "savetofile" ? value.find_first_not_of('\\') : 0;
    // A file name of backslashes alone leaves no start position and is refused; that test must
    // stand first, since substr throws for a position past the end.
    if (from == std::string::npos || !IsSafeValue(value.substr(from))) return fail(kBadFormData, nullptr);
  }
  auto get = [&](const char* name) { return Field(fields, name); };
  std::string text = "AT ";
  // Start.
  const std::string* start = get("start");
  if (!start) return fail(kMissingStartTime, nullptr);
  if (Begins(*start, "now")) {
    text += "IMMEDIATE";
  } else if (Begins(*start, "at")) {
    std::string time = get("at_time") ? Trimmed(*get("at_time")) : std::string();
    // The half-day mark is joined without a blank, so "10:30" and "PM" are checked and written as
    // the one word "10:30PM".
    if (get("AM_or_PM")) time += Trimmed(*get("AM_or_PM"));
    if (!IsTime(time)) return fail(kInvalidStartTime, &time);
    text += time;
  } else if (Begins(*start, "on")) {
    const std::string* day = get("on_day");
    if (!day) return fail(kMissingStartDay, nullptr);
    const std::string dayText = Trimmed(*day);
    // Day and time are joined by a comma below, so a comma within the day would shift where the
    // time begins.
    if (dayText.empty() || dayText.find(',') != std::string::npos) return fail(kInvalidStartDay, day);
    std::string time = get("on_time") ? Trimmed(*get("on_time")) : std::string();
    if (get("AM_or_PM_2")) time += Trimmed(*get("AM_or_PM_2"));
    if (!IsTime(time)) return fail(kInvalidStartTime, &time);
    text += dayText + "," + time;
  } else {
    // An unknown start word gets the same answer as a missing one.
    return fail(kMissingStartTime, nullptr);
  }
  text += " ";
  // Frequency and duration.
  bool durationIgnored = false;
  if (const std::string* frequency = get("frequency")) {
    if (Begins(*frequency, "never")) {
      // A request that does not repeat takes no duration clause: the duration fields are then not
      // even checked.
      durationIgnored = true;
    } else if (Begins(*frequency, "minutes")) {
      std::string minutes;
      const std::string* given = get("repeat_mins");
      if (!given || !ReadNumber(*given, &minutes)) return fail(kInvalidFrequencyMinutes, given);
      text += "REPEAT " + minutes;
    } else if (Begins(*frequency, "day")) {
      // REPEAT counts minutes: a day is 24 * 60 = 1440, a week 7 * 1440 = 10080.
      text += "REPEAT 1440";
    } else if (Begins(*frequency, "week")) {
      text += "REPEAT 10080";
    } else {
      return fail(kInvalidFrequency, frequency);
    }
    text += " ";
  }
  const std::string* duration = durationIgnored ? nullptr : get("duration");
  if (duration) {
    if (Begins(*duration, "once")) {
      text += "COUNT 0";
    } else if (Begins(*duration, "forever")) {
    } else if (Begins(*duration, "count")) {
      std::string count;
      const std::string* given = get("repeat_count");
      if (!given || !ReadNumber(*given, &count)) return fail(kInvalidDurationCount, given);
      text += "COUNT " + count;
    } else if (Begins(*duration, "time")) {
      std::string time = get("stop_at_time") ? Trimmed(*get("stop_at_time")) : std::string();
      if (get("AM_or_PM_3")) time += Trimmed(*get("AM_or_PM_3"));
      if (!IsTime(time)) return fail(kInvalidStopTime, &time);
      text += "UNTIL " + time;
    } else if (Begins(*duration, "date")) {
      std::string date;
      const std::string* given = get("stop_date");
      // The stop date must be a plain number, unlike the start day, which may be a word; "12/31"
      // is refused at the slash.
      if (!given || !ReadNumber(*given, &date)) return fail(kInvalidStopDate, given);
      std::string time = get("stop_time") ? Trimmed(*get("stop_time")) : std::string();
      if (get("AM_or_PM_4")) time += Trimmed(*get("AM_or_PM_4"));
      if (!IsTime(time)) return fail(kInvalidStopTime, &time);
      text += "UNTIL " + date + "," + time;
    }
    text += " ";
  }
  text += "; ";
  // Links.
  text += "LINK-LEVEL: ";
  const std::string* retrieve = get("retrieve_links");
  if (retrieve && Begins(*retrieve, "YES")) {
    // The level used when links are wanted but no level is given. A level sent without
    // retrieve_links "YES" is ignored and not checked.
    std::string level = "1";
    if (const std::string* given = get("link_level"))
      if (!ReadNumber(*given, &level)) return fail(kInvalidLinkLevel, given);
    text += level;
  } else {
    text += "0";
  }
  text += " ; ";
  if (const std::string* filter = get("filter")) {
    // A ";" would end the clause and let the rest pass for another one.
    if (filter->find(';') != std::string::npos) return fail(kBadFormData, nullptr);
    text += "FILTER: " + *filter + " ; ";
  }
  // Output: one plain file name in the output directory; a server or drive
  // would put it anywhere else.
  if (get("savetoserver") || get("savetodrive")) return fail(kBadFormData, nullptr);
  if (const std::string* file = get("savetofile")) {
    std::string name = *file;
    while (!name.empty() && name[0] == '\\') name.erase(0, 1);
    name = Trimmed(name);
    // Tested after the backslashes and trailing blanks are gone, so the name checked is the name
    // written; a ";" in it would end the clause early.
    if (name.empty() || !IsValidOutputFile(name.c_str()) || name.find(';') != std::string::npos)
      return fail(kBadFormData, nullptr);
    text += "OUTPUT: " + name + " ; ";
  }
  // The URL.
  const std::string* url = get("web_url");
  if (!url) return fail(kMissingUrl, nullptr);
  const std::string address = Trimmed(*url);
  // The URL is the last word of the line, so a blank inside would split it.
  if (address.empty() || address.find_first_of(" \t") != std::string::npos) return fail(kInvalidUrl, nullptr);
  text += address + "\r\n";
  const std::string* user = get("userid");
  const std::string* password = get("password");
  // Either field alone is enough; the missing one counts as empty, which leaves "joe:" for a user
  // without a password.
  if (user || password) {
    const std::string pair = (user ? *user : std::string()) + ":" + (password ? *password : std::string());
    // Base64 makes four characters of every three bytes begun, and one more place holds the
    // terminating zero: the 5 bytes of "joe:x" need 4 * 2 + 1 = 9.
    std::vector<char> encoded(4 * ((pair.size() + 2) / 3) + 1);
    Base64Encode(pair.data(), pair.size(), encoded.data());
    text += std::string("Authorization: Basic ") + encoded.data() + "\r\n";
  }
  // The longest text accepted is 2047 bytes, which leaves room for a terminating zero in 2048.
  if (text.size() >= kLineSize) return fail(kBadFormData, nullptr);
  if (line) *line = text;
  if (error) *error = 0;
  return 1;
}

HTTPRESPONSE* SubmitRequestForm(APPREQUEST* process, const char* command, const char* form) {
  HTTPREQUEST* request = RequestOf(process);
  if (!request) return nullptr;
  auto* instance = process ? dynamic_cast<HTTPAPPINSTANCE*>(process->instance) : nullptr;
  const bool admin = command && strcasecmp(command, "Gateway-Admin-Request") == 0;
  if (std::strcmp(request->method, "GET") == 0) {
    if (!instance) return BuildErrorResponse(request, "457", nullptr);
    // The administrator's form posts back the administration key it was given.
    const std::string key = HtmlEscape(PageAdminCredential());
    return ProcessLocalRequest(instance, process, admin ? "L202" : "L201", admin ? key.c_str() : nullptr, 1);
  }
  if (std::strcmp(request->method, "POST") != 0) return nullptr;

  std::string line;
  int error = 0;
  if (!form || !*form) return ErrorPage(instance, process, ErrorText(kMissingParameters));
  if (!MakeRequestLine(ReadRequestForm(form), &line, &error))
    return ErrorPage(instance, process, std::string(ErrorText(error)) + line);
  // A missing link in this chain leaves the type null; no line is parsed then, and the user gets
  // the refusal page.
  auto* definition = instance ? dynamic_cast<HTTPDEFINITION*>(instance->definition) : nullptr;
  APPTYPE* type = definition ? definition->type : nullptr;
  const std::string origin = OriginName(process);
  LOCALREQUEST* local = type ? ParseRequestLine(type, line.c_str(), -1, nullptr, 0, origin.c_str(), nullptr, 0, 0)
                             : nullptr;
  if (!local) return ErrorPage(instance, process, ErrorText(kRequestRefused));
  // WriteList shows only persistent requests, so without this mark the submission would be missing
  // from the list.
  local->persistent = 1;
  // Run on behalf of the PC that submitted it.
  local->standing = RequestStanding(request);
  if (type->log) {
    const uint32_t id = local->request ? uint32_t(local->request->requestId) : 0;
    // The fixed text and an id of eight hex digits take 40 bytes, so 64 is enough beside the two
    // names; snprintf cuts a longer name.
    char head[APPTYPE::kNameSize + LOCALREQUEST::kNameSize + 64];
    std::snprintf(head, sizeof head, "%s request submitted from %s (ID=%lx): ", type->name, origin.c_str(),
                  static_cast<unsigned long>(id));
    // Credentials never reach the log.
    type->log->Write((std::string(head) + MaskViewSecrets(line)).c_str());
  }
  // A request that cannot be queued is cancelled before it is released, and the pointer is not
  // used afterwards.
  if (!local->Queue(0, 0)) {
    local->Cancel(0);
    local->Release();
    return ErrorPage(instance, process, ErrorText(kRequestRefused));
  }
  // Comes after the queueing, so a refused request does not cause a save.
  if (ServerSystem) SaveLocalRequests((std::string(ServerSystem->configDirectory) + "/" + kRequestFile).c_str());
  const std::string gateway = HtmlEscape(GatewayLinkAddress(process));
  // Sends the browser on from the confirmation page: the administrator back to the form after 10
  // seconds, with the key it needs, another user after 30. The parts are escaped because they land
  // inside a quoted attribute.
  const std::string refresh =
      admin ? "<META HTTP-EQUIV=\"refresh\" content=\"10;URL=http://" + gateway + "/Gateway-Admin-Request?pswd=" +
                  HtmlEscape(PageAdminCredential()) + "\">"
            : "<META HTTP-EQUIV=\"refresh\" content=\"30;URL=http://" + gateway + "/Gateway-User?" +
                  HtmlEscape(command ? command : "") + "=\">";
  HTTPRESPONSE* reply = instance ? ProcessLocalRequest(instance, process, "L200", refresh.c_str(), 1) : nullptr;
  WD_TRACE(TRC_APP, 1, "cppps", "Submit Local Request", static_cast<void*>(process), static_cast<void*>(local),
           static_cast<void*>(reply), MaskViewSecrets(line).c_str());
  // The request stays queued even when its confirmation page could not be made and the "457" page
  // is sent.
  return reply ? reply : BuildErrorResponse(request, "457", nullptr);
}

// ---- the request list -----------------------------------------------------------------

HTMLREQDOC::HTMLREQDOC(HTTPOBJECT* objectArg) : HTMLDOC(objectArg) {}

HTMLREQDOC* HTMLREQDOC::Create(HTTPDEFINITION* definition, HTTPOBJECT* target, int removal) {
  if (!target) return nullptr;
  auto* document = new HTMLREQDOC(target);
  document->AddRef();  // the object's reference
  target->generated = 1;
  if (!document->Build(definition, removal)) {
    // Takes the document that could not be built off the object again, so the object does not go
    // on with an unfinished page.
    target->SetDocument(nullptr);
    return nullptr;
  }
  return document;
}

// The page is produced twice by the same three calls: once with `sizing` set, to measure it, then
// into the prepared buffer. Both runs must emit the same text, so a change to one belongs in the
// other.
int HTMLREQDOC::Build(HTTPDEFINITION* definition, int removal) {
  if (!ServerSystem) return 0;
  const char* typeName = definition && definition->type ? definition->type->name : "HTTP";
  const std::string title =
      PageFormat(removal ? "Remove requests from the %s schedule ..." : "Scheduled %s requests ...", typeName);
  // Held over both runs: a request added or removed between them would make the page differ from
  // the size measured.
  MSEMLOCK lock(ServerSystem->localRequests.Mutex());
  sizing = 1;
  WriteHead(title.c_str(), nullptr, nullptr, nullptr);
  WriteList(removal);
  WriteTail();
  const int prepared = PrepareBuffer();
  // Reset before the result is tested, so a failure does not leave the document in sizing mode.
  sizing = 0;
  if (!prepared) return 0;
  WriteHead(title.c_str(), nullptr, nullptr, nullptr);
  WriteList(removal);
  WriteTail();
  return StoreBuffer();
}

int HTMLREQDOC::WriteList(int removal) {
  if (removal) Emit("<H3>Select a request from the list below to remove it.</H3>");
  Emit("\r\n");
  Emit("\r\n");
  Emit("<table width=100% cols=5 border=0>");
  Emit("<tr><td width=23%>FROM</td><td width=31%>URL</td><td width=15%>START</td><td width=15%>FREQUENCY</td>"
       "<td width=16%>DURATION</td></tr>");
  Emit("\r\n");
  const std::string admin = "http://Wendrake/Gateway-Administration?pswd=" + HtmlEscape(PageAdminCredential()) +
                            "&Request-Remove-Item=";
  // The list ends at EndNode(), not at a null pointer.
  for (bSPOINTER* node = ServerSystem->localRequests.First(); node != EndNode(); node = node->next) {
    auto* local = node->As<LOCALREQUEST>();
    auto* request = local ? dynamic_cast<HTTPREQUEST*>(local->request) : nullptr;
    // Passes over entries without an HTTP request, those not persistent and methods other than
    // GET. The test of `request` must stand first: it is null whenever `local` is.
    if (!request || !local->persistent || std::strcmp(request->method, "GET") != 0) continue;
    Emit("<tr>");
    Emit("<td width=23%>");
    EmitText(local->name);
    Emit("</td>");
    Emit("<td width=31%>");
    if (removal) {
      Emit("<A HREF=\"");
      Emit(admin);
      // The request id completes the link begun in `admin` and tells which entry to remove.
      Emit(PageHex(uint32_t(request->requestId)));
      Emit("\">");
    }
    EmitText(request->FormatUrl(0, 1, 1, 1, 1));
    if (removal) Emit("</A>");
    Emit("</td>");
    Emit("<td width=15%>");
    // One buffer serves the three Format calls of a row; each result is emitted before the next
    // call uses it again.
    char text[64] = {};
    // Neither running nor waiting in the schedule, yet still in the list: such a request is shown
    // as "Retrieving Links", and its frequency and duration cells stay empty.
    const bool retrievingLinks = !local->running && !(local->schedule && local->schedule->IsQueued());
    if (local->running) {
      Emit("Active");
    } else if (!retrievingLinks) {
      EmitText(local->FormatNextRun(text));
    } else {
      Emit("Retrieving Links");
    }
    Emit("</td>");
    Emit("<td width=15%>");
    if (!retrievingLinks) EmitText(local->FormatRepeat(text));
    Emit("</td>");
    Emit("<td width=16%>");
    if (!retrievingLinks) EmitText(local->FormatEnd(text));
    Emit("</td>");
    Emit("</tr>");
    Emit("\r\n");
  }
  Emit("</table>");
  Emit("\r\n");
  return 1;
}
