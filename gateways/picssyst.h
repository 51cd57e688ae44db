// PICS rating systems: a rating-system file (".rat") parsed into the server
// core's rating-system records, its categories and levels, with the check of
// a label against the configured limits.
#pragma once
#include <cstdint>
#include <string>

#include "gateways/picslabl.h"
#include "gateways/picssynt.h"
#include "server/appsecur.h"

// An extension clause: optional or mandatory, its name and one data token.
class PICSEXT : public PICSSYNTAX, public STORABLE {
  WD_CLASSINFO(PICSEXT, "PICSEXT", "PICS")
 public:
  const char* HandleToken(const char* position, char* token) override;

  int32_t mandatory = 0;
  char name[65] = {};
  int32_t hasData = 0;
  std::string data;
};

// An option clause ("default" or a loose option).
class PICSDEF : public PICSSYNTAX, public STORABLE {
  WD_CLASSINFO(PICSDEF, "PICSDEF", "PICS")
 public:
  ~PICSDEF() override;
  const char* HandleToken(const char* position, char* token) override;

  int32_t integer = 0;
  int32_t labelOnly = 0;
  int32_t multivalue = 0;
  int32_t unordered = 0;
  char minimum[21] = {};
  char maximum[21] = {};
  PICSEXT* extension = nullptr;
};

// One level of a category.
class PICSLABEL : public APPRATINGLEVEL, public PICSSYNTAX {
 public:
  const char* HandleToken(const char* position, char* token) override;
  std::string icon;
};

class PICSCAT : public APPRATINGCAT, public PICSSYNTAX {
 public:
  ~PICSCAT() override;
  const char* HandleToken(const char* position, char* token) override;

  char transmitName[65] = {};
  std::string icon;
  CHAIN<PICSDEF> definitions;
  CHAIN<PICSCAT> subCategories;
};

class PICSSYSTEM : public APPRATINGSYS, public PICSSYNTAX {
 public:
  // The largest rating-system file read.
  static constexpr long kMaxFileSize = 4L << 20;

  // Reads, parses and loads the limits of the file; `loaded` tells the outcome.
  explicit PICSSYSTEM(const char* fileName);
  ~PICSSYSTEM() override;

  const char* HandleToken(const char* position, char* token) override;
  // 1 when the label stays within every configured category's limit, 0 when it
  // exceeds one, -1 when it leaves a configured category unrated or gives a
  // value that is not a number (and exceeds none). Sub-categories rated by the
  // label are held to their parent's limit. With a message, every excess is
  // listed after text 6022.
  int CheckLimits(PICSSINGLELABEL* label, std::string* message);
  // The first category whose transmit name (byTransmitName) or name equals the
  // text ignoring case.
  PICSCAT* FindCategory(const char* name, int byTransmitName);

  int32_t loaded = 0;
  char version[11] = {};
  char systemUrl[65] = {};
  char serviceUrl[65] = {};
  std::string icon;
  PICSEXT* extension = nullptr;
  CHAIN<PICSDEF> defaults;
};

// The whole file as text, or 0 when it cannot be opened, is empty, larger than
// the limit, or not read completely.
int ReadWholeFile(const char* fileName, std::string* text, long limit = PICSSYSTEM::kMaxFileSize);
