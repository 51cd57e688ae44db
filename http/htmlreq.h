// Scheduled retrievals from a browser: the submit form turns its fields into a
// local request line and queues it; the request list shows (and, for the
// administrator, removes) the scheduled requests.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "http/htmldoc.h"

class APPREQUEST;
class HTTPDEFINITION;
class HTTPRESPONSE;

// The answer to the form command: the form page for GET, the submission for
// POST, null for other methods.
HTTPRESPONSE* SubmitRequestForm(APPREQUEST* process, const char* command, const char* form);

// The fields of a submitted form (names exact; empty values left out; "+" and
// "%" escapes decoded, leading blanks skipped).
std::map<std::string, std::string> ReadRequestForm(std::string_view form);
// The local request line the fields describe ("\r\n" ended, with the
// Authorization line when credentials were given); 0 with the id of the error
// text in `error` when a field is wrong.
int MakeRequestLine(const std::map<std::string, std::string>& fields, std::string* line, int* error);

class HTMLREQDOC : public HTMLDOC {
  WD_CLASSINFO(HTMLREQDOC, "HTMLREQDOC", "HTMR")
 public:
  explicit HTMLREQDOC(HTTPOBJECT* object);

  // A new request list bound to the object; null when it could not be built.
  static HTMLREQDOC* Create(HTTPDEFINITION* definition, HTTPOBJECT* object, int removal);
  int Build(HTTPDEFINITION* definition, int removal);

 private:
  int WriteList(int removal);
};
