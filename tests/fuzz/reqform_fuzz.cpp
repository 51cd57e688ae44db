// The request form's fields: any posted form is read into known, non-empty
// fields, and turns either into an error text (escaped, as the page shows it)
// or into one request line and at most an Authorization line, with no byte
// that could end a line or a clause early, and an output file only inside the
// output directory. The line made is read by the request-line parser.
#include <cstring>

#include "http/htmlreq.h"
#include "serverfuzz.h"

namespace {

constexpr const char* kFields[] = {
    "web_url",   "retrieve_links", "link_level",   "filter",       "start",      "at_time",
    "AM_or_PM",  "on_day",         "on_time",      "AM_or_PM_2",   "frequency",  "repeat_mins",
    "duration",  "repeat_count",   "stop_at_time", "AM_or_PM_3",   "stop_date",  "stop_time",
    "AM_or_PM_4", "userid",        "password",     "savetoserver", "savetodrive", "savetofile",
};

bool Known(const std::string& name) {
  for (const char* field : kFields)
    if (name == field) return true;
  return false;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  APPTYPE* type = FuzzServiceType();
  const std::string form(reinterpret_cast<const char*>(data), size);
  const std::map<std::string, std::string> fields = ReadRequestForm(form);
  for (const auto& [name, value] : fields) {
    FUZZ_CHECK(Known(name));
    FUZZ_CHECK(!value.empty());
    FUZZ_CHECK(!std::strchr(" +\t\r\n", value[0]) || value[0] == 0);
  }
  std::string line;
  int error = -1;
  if (!MakeRequestLine(fields, &line, &error)) {
    FUZZ_CHECK(error > 0);
    FUZZ_CHECK(line.find('<') == std::string::npos && line.find('"') == std::string::npos);
    return;
  }
  FUZZ_CHECK(error == 0);
  // One line, and the Authorization line when credentials were given.
  const size_t first = line.find("\r\n");
  FUZZ_CHECK(first != std::string::npos);
  const std::string request = line.substr(0, first);
  const std::string rest = line.substr(first + 2);
  FUZZ_CHECK(rest.empty() || (rest.compare(0, 21, "Authorization: Basic ") == 0 &&
                              rest.find("\r\n") == rest.size() - 2));
  FUZZ_CHECK(fields.count("userid") || fields.count("password") || rest.empty());
  for (unsigned char c : request) FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '\\');
  if (const size_t output = request.find("OUTPUT: "); output != std::string::npos) {
    const std::string name = request.substr(output + 8, request.find(" ;", output) - output - 8);
    FUZZ_CHECK(name.find('/') == std::string::npos && name != "." && name != "..");
  }
  if (LOCALREQUEST* parsed = ParseRequestLine(type, request.c_str(), -1, nullptr, 0, "fuzz", nullptr, 0, 0))
    parsed->Release();
}

std::vector<std::string> FuzzSeeds() {
  return {
      "web_url=http%3A%2F%2Fexample.test%2F&start=now",
      "web_url=http://x/&start=at&at_time=9:30&AM_or_PM=PM&frequency=minutes&repeat_mins=60&duration=count"
      "&repeat_count=5&retrieve_links=YES&link_level=2&filter=%2Bkeep&savetofile=%5Cpage.htm",
      "web_url=ftp://f/&start=on&on_day=Monday&on_time=8:00&frequency=week&duration=date&stop_date=12"
      "&stop_time=11:00&userid=u&password=p%3Aw",
      "web_url=http://x/%0d%0aGET+http://y/&start=now",
      "start=now&savetofile=..%2Fescape",
      "web_url=&start=&=&&&",
  };
}
