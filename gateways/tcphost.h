// The TCP gateway layer's stored objects: TCPHOST, the record of one server
// host, and TCPOBJECT, a stored object carrying a list of protocol headers
// (name and value pairs) beside its data, saved with the object in the disk
// store. Also the module's start-up object, which keeps the global list of
// file-type to MIME-type pairs, and the module's message table.
#pragma once
#include <cstdint>
#include <string>

#include "comms/reqmon.h"
#include "platform/chain.h"
#include "platform/dataobj.h"
#include "platform/strtable.h"
#include "platform/timevalu.h"

// Value flags of a header: a hidden header is not written out as text; a header
// without a value is written as its name alone.
inline constexpr uint32_t kHeaderHidden = 0x00000008;
inline constexpr uint32_t kHeaderNoValue = 0x00000010;
// Longest header name kept (a DATAVALUE's name room).
inline constexpr int kHeaderNameSize = 64;

class TCPHOST : public DATAOBJECT {
  WD_CLASSINFO(TCPHOST, "TCPHOST", "tcpH")
 public:
  static constexpr int kAddressSize = 17;  // 16 characters and the NUL

  TCPHOST(DATASTORE* store, int takeNewNumber, const char* hostName, const char* addressText);
  ~TCPHOST() override;

  // A host record stores no body of its own.
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  char address[kAddressSize] = {};
  int32_t words[2] = {-1, -1};  // for derived host records
  TIMEVALUE lookupTime;         // unset until a look-up
};

class TCPOBJECT : public DATAOBJECT {
  WD_CLASSINFO(TCPOBJECT, "TCPOBJECT", "tcpO")
 public:
  // The most headers a stored body may announce; a count above it is damage.
  static constexpr uint32_t kMaxStoredHeaders = 4096;

  TCPOBJECT(DATASTORE* store, const char* name, int takeNewNumber = 1, int addToStore = 1,
            uint32_t presetNumber = 0);
  ~TCPOBJECT() override;

  // The stored body: a sub-block with the number of headers (4 bytes), the
  // stored-object body, then each header as a complete streamed DATAVALUE.
  // 1 when every part was read or written; 0 when the body is short or damaged
  // (the headers read before the damage are kept).
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;
  void DropData() override { DropData(0); }
  // With all, the prepared mark is cleared and the headers dropped too.
  void DropData(int all);

  // Appends a header (name cut to 63 characters; no value text gives a header
  // written as its name alone). Its chain node, or null when none could be made.
  bSPOINTER* AddHeader(const char* name, const char* value);
  // The first header named so ignoring case, comparing only the first n
  // characters when n is not 0.
  DATAVALUE* FindHeader(const char* name, int n = 0);
  // Copies the named header's value as text into out (NUL-terminated); 1, or 0
  // when the header is missing.
  int GetHeader(TEXTSPAN out, const char* name);
  // 0 without the header; 1 with it when no value is given, else when its value
  // (the first 128 characters) equals the given one ignoring case.
  int HasHeaderValue(const char* name, const char* value);
  // Every header that is not hidden as "name: value\r\n" (the name alone when it
  // has no value). The output is NUL-terminated, the last byte becoming the NUL
  // when it is full. Answers the bytes written before the NUL.
  int32_t FormatHeaders(TEXTSPAN out);
  void DropHeaders();

  CHAIN<DATAVALUE> headers{1};

 protected:
  // Replaces the headers with `count` streamed DATAVALUE records read from the
  // buffer. 0 when the count is above kMaxStoredHeaders or a header does not read
  // whole (its read error kept in m_errorCode); the headers read before stay.
  int ReadHeaders(STREAMBUF* buffer, uint32_t count);
};

// The first value in the chain named so ignoring case, the iterator left on it
// (and holding the chain's lock until the caller ends the walk); null when the
// name is missing or nothing matches (the walk is then ended).
DATAVALUE* FindValueByName(CHAIN<DATAVALUE>* chain, const char* name, CITERATOR<DATAVALUE>& walk);

// File-type to MIME-type pairs of the profile section "MIME File Types", one
// DATAVALUE per key; filled by the first service configuration read.
extern CHAIN<DATAVALUE>* MimeFileTypes;
// The MIME type listed for the file name's extension under "*.ext" or "ext"
// (ignoring case), or "".
std::string MimeTypeOfFile(const char* fileName);

// The module's initialiser: the first makes MimeFileTypes, the last empties and
// releases it.
class TCPCLASS_INIT {
 public:
  TCPCLASS_INIT();
  ~TCPCLASS_INIT();
};
static TCPCLASS_INIT tcpclass_init;

// The module's message table.
class TCPCONSTANTS {
 public:
  TCPCONSTANTS() = default;

  char* picsParseError = nullptr;   // 6001
  char* picsInvalid = nullptr;      // 6002
  char* picsUnsupported = nullptr;  // 6003
  char* siteBlocked = nullptr;      // 6014
  char* vcrBlocked = nullptr;       // 6018

 private:
  STRINGENTRY m_entries[6] = {{&picsParseError, 6001}, {&picsInvalid, 6002},
                              {&picsUnsupported, 6003}, {&siteBlocked, 6014},
                              {&vcrBlocked, 6018},      {nullptr, 0}};
  STRINGTABLE m_table{m_entries};  // fills the pointers above
};
// The module's table, filled at its first use.
TCPCONSTANTS& TcpConstants();
