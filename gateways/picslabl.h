// PICS label lists: the rating labels a document carries, parsed into one
// entry per rating service, each with its options and its labels (options and
// rating name/value pairs) or an error clause. Both the short and the long
// keywords ("l"/"labels", "r"/"ratings") are read; options may stand at the
// service level, where they apply to every label of the entry.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "gateways/picssynt.h"
#include "platform/chain.h"
#include "platform/dataobj.h"

// A URL as labels compare it: no scheme and no slashes after it, the host in
// lower case, a "/" after a bare host (never after a file name), at most 255
// characters. "for" options and document URLs both go through it.
std::string NormalizePicsUrl(std::string_view url);
// 1 when the normalised document URL lies under the normalised "for" URL: equal,
// or continuing it after a "/" (its own last one, or a following "/", "?" or "#").
int PicsUrlCovers(const std::string& forUrl, const std::string& documentUrl);

class PICSOPTIONS : public PICSSYNTAX, public STORABLE {
  WD_CLASSINFO(PICSOPTIONS, "PICSOPTIONS", "PICS")
 public:
  PICSOPTIONS() = default;
  ~PICSOPTIONS() override;

  // The option named by the keyword (already read as `name`) and its value from
  // the position; null when the option is malformed.
  const char* ParseOption(const KEYWORDREC* keyword, const char* name, const char* position);
  DATAVALUE* FindOption(const char* name);

  int32_t generic = 0;
  int32_t hasGeneric = 0;
  int32_t hasFor = 0;
  std::string forUrl;  // normalised
  CHAIN<DATAVALUE> options;
};

class PICSRATINGS : public PICSSYNTAX {
 public:
  ~PICSRATINGS() override;
  // "(" then transmit-name and value pairs, a value being a word or a
  // parenthesised list, then ")". Null when malformed.
  const char* ParseRatings(const char* position);
  CHAIN<DATAVALUE> ratings;
};

class PICSSINGLELABEL : public PICSSYNTAX, public STORABLE {
  WD_CLASSINFO(PICSSINGLELABEL, "PICSSINGLELABEL", "PICS")
 public:
  // `service` holds the entry's own options, which the label inherits.
  explicit PICSSINGLELABEL(PICSOPTIONS* service = nullptr) : serviceOptions(service) {}
  ~PICSSINGLELABEL() override;

  // Options, then the ratings; null when malformed.
  const char* ParseLabel(const char* position);
  // 1 when the label has no "for" URL (its own, else the entry's) or the URL lies
  // under it; otherwise 0, and text 6019 with the "for" URL goes to the message.
  int AppliesTo(const char* url, std::string* message);
  int IsGeneric() const;
  // The value of the rating of that transmit name (ignoring case) into out: 1 when
  // found.
  int GetRating(const char* transmitName, std::string* out);

  PICSOPTIONS* options = nullptr;  // made on the label's first option
  PICSRATINGS ratings;
  PICSOPTIONS* serviceOptions;
};

class PICSTRANSLABEL : public PICSSYNTAX {
 public:
  ~PICSTRANSLABEL() override;
  // Labels, parenthesised groups of labels and label error clauses, up to the
  // first word that cannot start one (the next entry) or the list's close.
  const char* ParseLabels(const char* position, PICSOPTIONS* service);
  PICSSINGLELABEL* FindLabel(const char* url, int genericOnly, std::string* message);

  int32_t error = 0;
  int32_t errorKind = 0;
  char explanation[65] = {};
  CHAIN<PICSSINGLELABEL> labels;
};

class PICSSERVICEINFO : public PICSSYNTAX, public STORABLE {
  WD_CLASSINFO(PICSSERVICEINFO, "PICSSERVICEINFO", "PICS")
 public:
  // The entry from the position of its service URL; null when malformed.
  const char* ParseEntry(const char* position);
  int AppliesTo(const char* url);
  // The entry's problem appended to the message: 1 when it has one.
  int ReportErrors(std::string* message);

  int32_t noRatings = 0;
  int32_t error = 0;
  int32_t errorKind = 0;
  char explanation[65] = {};
  char serviceId[65] = {};
  PICSOPTIONS options;
  PICSTRANSLABEL labels;

 private:
  const char* ParseServiceError(const char* position);
};

class PICSLABELLIST : public PICSSYNTAX, public STORABLE {
  WD_CLASSINFO(PICSLABELLIST, "PICSLABELLIST", "PICS")
 public:
  // Parses the text; valid tells whether it parsed.
  explicit PICSLABELLIST(const char* text, const char* documentUrl = nullptr);
  ~PICSLABELLIST() override;

  PICSSERVICEINFO* FindService(const char* serviceUrl);
  int AppliesTo(const char* url);

  int32_t valid = 0;
  char documentUrl[257] = {};
  char version[11] = {};
  CHAIN<PICSSERVICEINFO> services;

 private:
  const char* ParseList(const char* text);
};
