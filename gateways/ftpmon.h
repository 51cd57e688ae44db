// The FTP service's request monitor: a client's line becomes the gateway's own
// request (OPEN, PORT, a first USER, a data command) or is relayed to the
// server as it came; a server's reply goes back to the client, or to the
// request that waits for it on a connection the program opened itself.
#pragma once
#include <string>

#include "gateways/ftpconn.h"
#include "gateways/ftpmsg.h"

class FTPREQMONITOR : public TELREQMONITOR {
  WD_CLASSINFO(FTPREQMONITOR, "FTPREQMONITOR", "tfMN")
 public:
  FTPREQMONITOR(LINKCONTROL* linkControl, int32_t loopDirection)
      : TELREQMONITOR(linkControl, loopDirection) {}

  // A copy of the model of the same kind (control or data).
  DATACONNECTION* CreateConnection(DATACONNECTION* model, int rememberModel,
                                   int32_t userValue) override;
  DATAREQUEST* CreateRequest(IOBUFFER* buffer, DATACONNECTION* connection) override;
  DATARESULT* CreateResult(IOBUFFER* buffer, DATACONNECTION* connection) override;
  // A relayed line is passed on, then the client's next line is read.
  int ProcessRequest(DATAREQUEST* request) override;
  // Replies on a relay connection go to the client like any data.
  int ProcessResult(DATARESULT* result) override;
  REQUESTMONITOR* CreateMonitor(int32_t loopDirection) override;
  // A command that carries an object, queued on a data connection an FTP
  // client request runs on (an upload): the object's bytes are written to the
  // data link, shared rather than copied, and the command is sent. A link that
  // cannot take them all is closed at once, so the server never takes a short
  // file for a whole one. Every other request is the relay's to send.
  int SendRequest(DATAREQUEST* request, DATACONNECTION* connection) override;
  // Replies and data on a connection an FTP client request runs on go to it.
  int DeliverResult(DATARESULT* result) override;

 private:
  // A client's line on a control connection: the request, or none after the
  // reply that refuses it has been queued.
  DATAREQUEST* CreateClientRequest(IOBUFFER* buffer, FTPCONNECTION* client);
};

// The framing hook of the FTP service. A data connection the program opened
// for itself counts the bytes and hands on a buffer once it is nearly full,
// all expected bytes came or the link closes; a server's control connection
// hands on one whole reply at a time, multi-line replies included, the bytes
// after it carried over; the rest
// frames as every relay does (lines from clients, data passed through).
int FrameFtpData(COMMLINK* link, IOBUFFER* buffer);
// A data connection's link is read no further ahead of the request monitor
// than a plain byte stream: its framing never keeps a received buffer back.
int HoldsFtpDataReadAhead(COMMLINK* link);

// The reply a parked connection owes for a transfer cut short: 1 when taken
// (the connection may serve again), 0 when it was not the awaited answer.
int TakeOwedReply(DATARESULT* result, FTPCONNECTION* connection);

// The address a connection's link has at its far end ("" when it has none).
std::string PeerAddressOf(DATACONNECTION* connection);
// Queues one of the service's texts on the connection (no prompt, no prefix).
int SendFtpText(DATACONNECTION* connection, uint32_t textId);
