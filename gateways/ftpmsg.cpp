/*
 * Builds FTP command messages and carries a PORT command between its text form and its fields. A
 * client's PORT arrives through ParseArguments, which fills the address and port fields; one made
 * by the gateway starts without a port and needs SetPortNumber before FormatCommand can write a
 * usable command. Reading and writing of the text itself is left to ParsePortArguments and
 * FormatPortCommand.
 */
#include "gateways/ftpmsg.h"

#include <cstdio>
#include <cstring>

#include "platform/strutil.h"

// ---- FTPCMDREQUEST -------------------------------------------------------------------

FTPCMDREQUEST::FTPCMDREQUEST(IOBUFFER* received, COMMLINK* link) : TELCMDREQUEST(received, link) {}

FTPCMDREQUEST::FTPCMDREQUEST(const char* text, DATACONNECTION* target)
    : TELCMDREQUEST(text, target) {}

void FTPCMDREQUEST::MarkDataCommand(int32_t flag) {
  if (flag == 1)
    dataCommand[0] = 1;
  else if (flag == 2)
    dataCommand[1] = 1;
}

// ---- FTPPORTREQUEST ------------------------------------------------------------------

FTPPORTREQUEST::FTPPORTREQUEST(IOBUFFER* received, COMMLINK* link) : TELOPENREQUEST(received, link) {
  fromClient = 1;
}

FTPPORTREQUEST::FTPPORTREQUEST(const char* serverAddress, const char* localAddress)
    : TELOPENREQUEST(serverAddress, nullptr, 1) {
  CopyText(clientAddress, localAddress, sizeof clientAddress);
  // Stands in until SetPortNumber runs; portNumber is still 0 too, so a command formatted before
  // that would end in "0,0".
  CopyText(port, "0", sizeof port);
}

int FTPPORTREQUEST::ParseArguments(const char* cursor) {
  FTPPORTARGS args;
  // Parsed into a local first, so a malformed line leaves the request's fields as they were.
  if (!ParsePortArguments(cursor, &args)) return 0;
  CopyText(clientAddress, args.address, sizeof clientAddress);
  CopyText(host, args.address, sizeof host);
  CopyText(port, args.portText, sizeof port);
  portNumber = args.port;
  return 1;
}

void FTPPORTREQUEST::SetPortNumber(uint16_t number) {
  portNumber = number;
  // Number and text must change together: FormatCommand reads portNumber and ignores this text.
  std::snprintf(port, sizeof port, "%u", unsigned(number));
}

int32_t FTPPORTREQUEST::FormatCommand(TEXTSPAN* buffer, int withLineEnd) {
  if (!buffer || !buffer->text || buffer->length <= 0) return 0;
  const size_t n =
      FormatPortCommand(clientAddress, portNumber, withLineEnd, buffer->text, size_t(buffer->length));
  // length is the room on entry and the text's length on return, so a span must get its room back
  // before it is used again. A failed format leaves 0.
  buffer->length = int32_t(n);
  return buffer->length;
}

char* FTPPORTREQUEST::GetCommandWord(TEXTSPAN* buffer, int) {
  if (!buffer || !buffer->text || buffer->length <= 0) return nullptr;
  CopyText(buffer->text, "PORT", size_t(buffer->length));
  buffer->length = int32_t(std::strlen(buffer->text));
  return buffer->text;
}

char* FTPPORTREQUEST::GetCommand(TEXTSPAN* buffer) {
  if (!buffer || !buffer->text || buffer->length <= 0) return nullptr;
  FormatCommand(buffer, 0);
  return buffer->text;
}
