/*
 * Keeps protocol headers as an ordered chain of name and value pairs on a stored object, streams
 * them with its body, finds them ignoring case and writes them out as text. The body is the header
 * count, the base class's body and then the headers, and reading depends on that order. Beside
 * this stands one global chain of file types, made by the first initialiser object and dropped by
 * the last, in which MimeTypeOfFile looks up a file's extension.
 */
#include "gateways/tcphost.h"

#include <strings.h>

#include <cstring>

#include "platform/strutil.h"

CHAIN<DATAVALUE>* MimeFileTypes = nullptr;

namespace {

// Counts the living TCPCLASS_INIT objects; the header's static one exists once in each source file
// that includes it. It is zero before any constructor runs, so it does not matter which file's
// object comes first.
int g_tcpModules = 0;

// A header value for the object's store (the system store when it has none).
DATAVALUE* NewValue(DATASTORE* store) {
  return store ? new (store) DATAVALUE(store) : new DATAVALUE();
}

}  // namespace

// ---- TCPHOST -------------------------------------------------------------------------

TCPHOST::TCPHOST(DATASTORE* storeArg, int takeNewNumber, const char* hostName,
                 const char* addressText)
    : DATAOBJECT(storeArg, hostName, takeNewNumber, 1) {
  CopyText(address, addressText, sizeof(address));
}

TCPHOST::~TCPHOST() = default;

int TCPHOST::ReadBody(STREAMBUF*) { return 1; }
int TCPHOST::WriteBody(STREAMBUF*) { return 1; }
// The size for the header must stay 0 as long as WriteBody writes nothing.
uint32_t TCPHOST::BodySize(int forHeader) { return forHeader ? 0 : uint32_t(sizeof(TCPHOST)); }

// ---- TCPOBJECT -----------------------------------------------------------------------

TCPOBJECT::TCPOBJECT(DATASTORE* storeArg, const char* nameArg, int takeNewNumber, int addToStore,
                     uint32_t presetNumber)
    : DATAOBJECT(storeArg, nameArg, takeNewNumber, addToStore, presetNumber) {}

TCPOBJECT::~TCPOBJECT() { DropHeaders(); }

void TCPOBJECT::DropHeaders() { headers.Clear(1); }

// Without all, the headers and the prepared mark outlive the data.
void TCPOBJECT::DropData(int all) {
  if (all) {
    prepared = 0;
    DropHeaders();
  }
  DATAOBJECT::DropData();
}

uint32_t TCPOBJECT::BodySize(int forHeader) {
  if (forHeader) return 0;
  // Each part counts 16 bytes on top of its own size: a base body of 100 and headers of 20 and 30
  // give 116 + 36 + 46 = 198.
  uint32_t size = DATAOBJECT::BodySize(0) + 16;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&headers); value; value = walk.Next())
    size += value->BodySize(1) + 16;
  return size;
}

int TCPOBJECT::WriteBody(STREAMBUF* buffer) {
  STREAMHEADER countHeader;
  // Must match the single word written into the sub-block below.
  countHeader.length = 4;
  buffer->BeginWrite(countHeader);
  int ok = buffer->WriteWord(uint32_t(headers.Count()));
  buffer->EndWrite();
  // A failure is remembered but does not stop the writing; the remaining parts still follow in
  // their order.
  if (!DATAOBJECT::WriteBody(buffer)) ok = 0;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&headers); value; value = walk.Next())
    if (!buffer->WriteObject(value)) ok = 0;
  return ok;
}

int TCPOBJECT::ReadBody(STREAMBUF* buffer) {
  STREAMHEADER countHeader;
  buffer->BeginRead(&countHeader);
  uint32_t count = 0;
  // ReadWord swaps under the sub-block's other-byte-order flag; a sub-block
  // shorter than a word counts as no headers.
  if (!buffer->ReadWord(&count)) count = 0;
  // The sub-block is ended before its flags are judged, because the base body is read next from
  // the same buffer.
  buffer->EndRead();
  int ok = (countHeader.flags & kStreamInvalid) ? 0 : 1;
  if (!DATAOBJECT::ReadBody(buffer)) ok = 0;
  if (!ok) {
    // Headers from before the read are dropped too, so a failed body does not leave them beside
    // data they do not belong to.
    DropHeaders();
    return 0;
  }
  return ReadHeaders(buffer, count);
}

int TCPOBJECT::ReadHeaders(STREAMBUF* buffer, uint32_t count) {
  DropHeaders();
  // Tested before anything is allocated: 4096 headers are accepted, 4097 refused. The old headers
  // are already gone by then.
  if (count > kMaxStoredHeaders) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    DATAVALUE* value = NewValue(store);
    value->AddRef();
    // A header that does not read whole ends the body: nothing after it can be trusted.
    if (!buffer->ReadObject(value) || value->m_errorCode) {
      // Copied only when set, so that a short read without a code does not wipe an error already
      // noted.
      if (value->m_errorCode) m_errorCode = value->m_errorCode;
      value->Release();
      return 0;
    }
    // The reference taken above stays with the chain; only a header that failed to read is
    // released here.
    headers.Append(value);
  }
  return 1;
}

// A null value sets the no-value flag, while an empty text is stored as a value. Names already
// present are not looked for, so adding one twice gives two headers, and FindHeader answers the
// first.
bSPOINTER* TCPOBJECT::AddHeader(const char* headerName, const char* value) {
  if (!headerName) return nullptr;
  DATAVALUE* header = NewValue(store);
  header->AddRef();
  header->SetName(headerName);
  if (value) {
    header->SetValue(std::string_view(value));
  } else {
    header->SetFlags(kHeaderNoValue);
  }
  bSPOINTER* node = headers.Append(header);
  // Append tells failure by answering the end node; the header then belongs to no chain and its
  // reference is given up here.
  if (node == EndNode()) {
    header->Release();
    return nullptr;
  }
  return node;
}

// With n = 8, "Content-" finds the first header whose name begins so, such as "Content-Type". No
// reference is added for the caller, so the answer must not be used after the headers are dropped.
DATAVALUE* TCPOBJECT::FindHeader(const char* headerName, int n) {
  if (!headerName) return nullptr;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&headers); value; value = walk.Next()) {
    int same = n > 0 ? strncasecmp(value->name, headerName, size_t(n)) == 0
                     : strcasecmp(value->name, headerName) == 0;
    if (same) {
      walk.End();
      return value;
    }
  }
  return nullptr;
}

// Answers 1 for a header that is present even when out has no room, so it can also serve as a
// test.
int TCPOBJECT::GetHeader(TEXTSPAN out, const char* headerName) {
  DATAVALUE* header = FindHeader(headerName, 0);
  if (!header) return 0;
  if (out.text && out.length > 0) header->GetValue(out, 1);
  return 1;
}

int TCPOBJECT::HasHeaderValue(const char* headerName, const char* value) {
  DATAVALUE* header = FindHeader(headerName, 0);
  if (!header) return 0;
  if (!value) return 1;
  return strcasecmp(header->Text(128).c_str(), value) == 0 ? 1 : 0;
}

int32_t TCPOBJECT::FormatHeaders(TEXTSPAN out) {
  if (!out.text || out.length <= 0) return 0;
  std::string text;
  CITERATOR<DATAVALUE> walk;
  for (DATAVALUE* value = walk.First(&headers); value; value = walk.Next()) {
    if (value->Flags() & kHeaderHidden) continue;
    text += value->name;
    if (!(value->Flags() & kHeaderNoValue)) {
      text += ": ";
      text += value->Value();
    }
    text += "\r\n";
  }
  size_t room = size_t(out.length);
  // One byte is kept for the NUL. "Host: a\r\n" is 9 bytes: a length of 10 takes it whole, a
  // length of 9 keeps 8 and loses the final "\n".
  size_t n = text.size() < room ? text.size() : room - 1;
  std::memcpy(out.text, text.data(), n);
  out.text[n] = 0;
  return int32_t(n);
}

DATAVALUE* FindValueByName(CHAIN<DATAVALUE>* chain, const char* valueName,
                           CITERATOR<DATAVALUE>& walk) {
  if (!chain || !valueName) return nullptr;
  for (DATAVALUE* value = walk.First(chain); value; value = walk.Next())
    if (strcasecmp(value->name, valueName) == 0) return value;
  return nullptr;
}

std::string MimeTypeOfFile(const char* fileName) {
  if (!fileName || !MimeFileTypes) return std::string();
  const char* dot = std::strrchr(fileName, '.');
  const char* slash = std::strrchr(fileName, '/');
  // The last dot counts, and only after the last slash: "a/b.tar.gz" gives ".gz", while
  // "dir.d/file" and "name." have no extension.
  if (!dot || (slash && slash > dot) || !dot[1]) return std::string();
  // Keys name the type as "*.ext" or as the bare extension.
  for (const std::string& key : {"*" + std::string(dot), std::string(dot + 1)}) {
    CITERATOR<DATAVALUE> walk;
    DATAVALUE* value = FindValueByName(MimeFileTypes, key.c_str(), walk);
    // Copied while the walk still holds the chain's lock; after End only the pointer is tested,
    // not what it points at.
    std::string type = value ? value->Text(255) : std::string();
    walk.End();
    if (value) return type;
  }
  return std::string();
}

// ---- module --------------------------------------------------------------------------

TCPCLASS_INIT::TCPCLASS_INIT() {
  if (g_tcpModules++ != 0) return;
  MimeFileTypes = new CHAIN<DATAVALUE>(1);
  MimeFileTypes->AddRef();
}

TCPCLASS_INIT::~TCPCLASS_INIT() {
  if (--g_tcpModules != 0) return;
  CHAIN<DATAVALUE>* types = MimeFileTypes;
  // Cleared before the chain is emptied, so that MimeTypeOfFile then finds no list and answers an
  // empty string.
  MimeFileTypes = nullptr;
  types->Clear(1);
  types->Release();
}

TCPCONSTANTS& TcpConstants() {
  // Built once, at the first call, even when several threads make it together.
  static TCPCONSTANTS constants;
  return constants;
}
