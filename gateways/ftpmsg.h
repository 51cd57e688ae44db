// The FTP service's messages on top of the relay layer's: a command line that
// may need a data connection, the PORT command (read from a client or made by
// the gateway for a server), and a server's reply.
#pragma once
#include <cstdint>

#include "gateways/ftpparse.h"
#include "gateways/telconn.h"

class FTPCMDREQUEST : public TELCMDREQUEST {
  WD_CLASSINFO(FTPCMDREQUEST, "FTPCMDREQUEST", "tfQC")
 public:
  // A client's line (relayed unchanged), or a text the program sends.
  FTPCMDREQUEST(IOBUFFER* received, COMMLINK* link);
  FTPCMDREQUEST(const char* text, DATACONNECTION* target);

  // Sets the data-command word a command-table flag names (1 or 2).
  void MarkDataCommand(int32_t flag);
  int IsDataCommand() const { return dataCommand[0] || dataCommand[1]; }
  // Queues the line on the client's server connection; a data command first
  // gets its two data connections (the server's, made for the last PORT, and
  // one to the client's PORT address) relaying to each other.
  int Execute(APPINSTANCE* instance) override;
};

class FTPPORTREQUEST : public TELOPENREQUEST {
  WD_CLASSINFO(FTPPORTREQUEST, "FTPPORTREQUEST", "tfQP")
 public:
  // A client's PORT line: its arguments are parsed by ParseArguments.
  FTPPORTREQUEST(IOBUFFER* received, COMMLINK* link);
  // The gateway's own PORT for a server: listen on the local address; the port
  // is known once the listening link is open.
  FTPPORTREQUEST(const char* serverAddress, const char* localAddress);

  // Six numbers: the address becomes clientAddress and host, the port its
  // number and port text. 0 when they do not parse.
  int ParseArguments(const char* cursor) override;
  int32_t FormatCommand(TEXTSPAN* buffer, int withLineEnd) override;
  char* GetCommandWord(TEXTSPAN* buffer, int ignored = 0) override;
  char* GetCommand(TEXTSPAN* buffer) override;
  // The port the data connection's link was given.
  void SetPortNumber(uint16_t number);
  // A client's PORT: the earlier transfer's data connections go, the gateway
  // opens a data port of its own and announces it to the server, whose reply
  // the client gets.
  int Execute(APPINSTANCE* instance) override;

  char clientAddress[16] = {};
  uint16_t portNumber = 0;
  int32_t fromClient = 0;
  DATACONNECTION* dataConnection = nullptr;  // not counted; the data connection opened for it
};

class FTPRESPONSE : public TELSTDRESPONSE {
  WD_CLASSINFO(FTPRESPONSE, "FTPRESPONSE", "tfRS")
 public:
  // noParse: the receiving connection carries data, not replies.
  FTPRESPONSE(DATAREQUEST* request, IOBUFFER* buffer, int noParse)
      : TELSTDRESPONSE(request, buffer, noParse) {}
};
