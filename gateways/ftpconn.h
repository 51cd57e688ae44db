// The FTP service's connections: a control connection (to a client, or to a
// server) and a data connection, which point at each other while a transfer
// runs; and the pool of server control connections parked for reuse between
// retrievals of the FTP client.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>

#include "gateways/ftpcfg.h"
#include "gateways/telconn.h"
#include "platform/chain.h"
#include "platform/sharedword.h"

class FTPPORTREQUEST;
class FTPCMDREQUEST;

class FTPFILEREQUEST;

class FTPCONNECTION : public TELCONNECTION {
  WD_CLASSINFO(FTPCONNECTION, "FTPCONNECTION", "tfCN")
 public:
  // A listening or template connection; data chooses a data connection.
  FTPCONNECTION(LINKCONTROL* linkControl, const char* name, const char* hostText,
                const char* portText, int data);
  // A copy of the model (accepted, outbound, or a data connection copied from a
  // control connection's model); data chooses the kind.
  FTPCONNECTION(APPCONNECTION& model, int32_t first, int32_t deliver, int data);
  ~FTPCONNECTION() override;

  // What the status rows show; all 0 while the connection is parked.
  uint32_t ReceivedBytes() override;
  uint32_t EstimatedSize() override;
  uint32_t TotalSize() override;
  int32_t BytesRemaining() override;
  // With the end-of-data timer armed the data link is closed in order;
  // otherwise the connection's own time-out handling.
  void OnTimer() override;
  // Closes the link in order (the peer sees the end after what was sent),
  // unless it is closing already.
  void CloseInOrder();

  // Control and data connection point at each other (each holds the other);
  // null unpairs. UnpairData clears both sides.
  static void PairData(FTPCONNECTION* control, FTPCONNECTION* data);
  void UnpairData();
  // The paired connection with a reference taken, or null.
  FTPCONNECTION* HoldPaired();

  // The log-in a server connection carries, for matching parked connections.
  void RememberLogin(const char* user, const char* passwordText);
  FTPPOOLKEY PoolKey();
  // Makes a reused control connection look new: counters, sizes, end timer,
  // transfer mark and reply framing state.
  void ResetForReuse();

  int IsData() const { return rawData; }

  int32_t rawData = 0;         // every buffer is one message (data connections)
  int32_t replyCodes = 0;      // replies framed by status code
  SHAREDWORD expectedSize;
  SHAREDWORD totalSize;
  SHAREDWORD estimatedSize;
  SHAREDWORD endTimerArmed;
  SHAREDWORD clean;
  SHAREDWORD limitReached;
  SHAREDWORD resumePending;
  FTPPORTREQUEST* portRequest = nullptr;     // counted
  FTPCMDREQUEST* transferRequest = nullptr;  // counted
  bSPOINTER* poolNode = nullptr;
  SHAREDWORD dataBytes;       // data bytes received on a data connection
  SHAREDWORD startPosition;   // where the data of a range begins in the file
  int32_t serverPort = 0;      // the server's port, part of the pooling key
  int32_t multiLine = 0;       // the reply framer's state: a multi-line reply is open
  SHAREDWORD quitSent;        // a client's QUIT went to the server: its answer ends both sides
  char closingPrefix[4] = {};
  // The FTP client request the connection serves (counted; see TieFtpConnection).
  FTPFILEREQUEST* fileRequest = nullptr;

 private:
  std::mutex m_pairGuard;
  FTPCONNECTION* m_paired = nullptr;  // counted
  std::string m_user;
  std::string m_password;
  int32_t m_hasUser = 0;
  int32_t m_hasPassword = 0;
};

// Server control connections parked after a transfer, most recently parked
// first. The pool holds a reference to each.
class FTPPOOL {
 public:
  FTPPOOL() = default;
  ~FTPPOOL();
  FTPPOOL(const FTPPOOL&) = delete;
  FTPPOOL& operator=(const FTPPOOL&) = delete;

  // Parks the connection: marked idle, its user's byte counts settled, its
  // timer started with the time-out. notClean: the transfer did not complete,
  // so the server's final reply must come first (resumePending). Beyond the
  // count the oldest are disconnected. With nothing to keep the connection is
  // disconnected instead. 1 when parked.
  int Park(FTPCONNECTION* connection, int notClean, const FTPSETTINGS& settings);
  // The first parked connection the key serves, taken out of the pool and reset
  // for reuse (one reference for the caller), or null.
  FTPCONNECTION* FindPooled(const FTPPOOLKEY& wanted);
  // Takes the connection out (its timer cancelled, idle mark cleared).
  void Unpool(FTPCONNECTION* connection);
  // Lets every parked connection go (those still attached are disconnected).
  void Empty();
  int32_t Count();
  // Parked connections that may serve now (none still owes a final reply).
  int32_t CountReady();

 private:
  CHAIN<DATACONNECTION> m_chain{1};
};
