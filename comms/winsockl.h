// WINSOCKLINK: the socket link over the sockets library. It fills the socket
// primitives of TCPSOCKLINK with calls through its control's copy of the library's
// entry points, and adds the two ways a listener learns of socket events: a poll
// (select) over the listener and its children when asynchronous select is off,
// and the asynchronous events the library posts to the event window when it is on.
#pragma once
#include <cstdint>

#include "comms/tcpsockl.h"
#include "comms/winsockc.h"
#include "comms/winsockd.h"

// The socket layer's special values of the sockets library, as its links carry them.
SOCKETVALUES WinsockSocketValues();

class WINSOCKLINK : public TCPSOCKLINK, public LOOKUPWAITER {
  WD_CLASSINFO(WINSOCKLINK, "WINSOCKLINK", "TWSL")
 public:
  // Lookups answering "try again" are started at most this often for one host.
  static constexpr int32_t kLookupTries = 3;

  // A new link: starts a session of its own on the control. A listener that polls
  // (asynchronous select off) gets the socket arrays; a port text sets the port.
  WINSOCKLINK(WINSOCKCONTROL* control, const char* portText, int32_t kind, int32_t limit);
  // An accepted child of a listener.
  WINSOCKLINK(WINSOCKLINK* listener, int32_t kind);
  ~WINSOCKLINK() override;

  int Open(const char* host, BUFFERGROUP* bufferPool, int32_t limit) override;
  int Close(int discard) override;
  // The host name; asked for a mail address, "a.b.c" becomes "a@b.c".
  int GetLocalHostName(char* buffer, int32_t length, int asMailAddress) override;
  // With asynchronous select: an empty event for the link through the event window.
  void Wake() override;
  // On the library's event thread (the thread of its event window).
  int OnEventThread() const override;

  TCPSOCKLINK* NewLink(int32_t kind, int32_t limit) override;
  TCPSOCKLINK* NewAcceptedLink(int32_t kind) override;
  TCPSOCKLINK* PollLinks(int32_t timeoutSeconds, int clear) override;
  uint32_t HostToNetLong(uint32_t value) override;
  uint16_t HostToNetShort(uint16_t value) override;
  uint32_t NetToHostLong(uint32_t value) override;
  uint16_t NetToHostShort(uint16_t value) override;
  char* AddressToText(uint32_t address, TEXTSPAN buffer) override;
  uint32_t ResolveHost(const char* host, int asynchronous) override;
  char* TCPGetHostName(uint32_t address, TEXTSPAN buffer) override;
  int32_t TCPGetLastError() override;
  char* GetLocalAddressText(TEXTSPAN buffer) override;
  uint32_t TCPGetLocalAddress(int connectedOnly) override;
  uint16_t GetLocalPort() override;
  char* GetPeerAddressText(TEXTSPAN buffer) override;
  uint16_t GetServicePort(const char* name) override;
  int TCPSetBlockingMode(int blockingMode) override;
  int TCPSocketAccept() override;
  int TCPSocketBind(uint16_t bindPort, uint32_t address) override;
  int TCPSocketClose(TCPSOCKET s) override;
  int TCPSocketConnect(uint32_t address) override;
  int TCPSocketListen() override;
  TCPSOCKET TCPSocketOpen(int listening, int32_t bufferSize) override;
  int32_t TCPrecv(char* buffer, int32_t length, int peek) override;
  int32_t TCPsendGathered(IOBUFFER* const* buffers, int count, int32_t most) override;
  int32_t TCPsendBatch(const SENDSLICE* slices, int count) override;
  int OffersBatchSend() override;
  int32_t TCPsend(const char* buffer, int32_t length, uint32_t address, uint16_t toPort) override;
  int TCPSocketShutdown(TCPSOCKET s, int closingForm) override;
  int32_t TCPSocketStatus() override;
  int32_t TCPSocketError() override;

  // An asynchronous event for the listener or one of its children (event window).
  // The link is handed to the control's monitor with its own lock held (a
  // child's, not the listener's); an event for a socket that is no longer the
  // listener's or a child's is dropped.
  void OnAsyncEvent(TCPSOCKET s, LPARAM event);
  // The lookup the link waited on ended.
  BASEITEM* WaiterItem() override { return this; }
  void OnLookupDone(WINSOCKREQUEST* request, const char* host, uint32_t address,
                    int error) override;
  // Leaves the lookup the link waits on, if any.
  void DropLookup();

  WINSOCKCONTROL* wsControl = nullptr;
  WINSOCKREQUEST* lookup = nullptr;
  int32_t started = 0;
  int32_t lookupTries = 0;
  winsock::SOCKETARRAY* readSet = nullptr;
  winsock::SOCKETARRAY* writeSet = nullptr;
  winsock::SOCKETARRAY* errorSet = nullptr;

 private:
  const WINSOCKFUNCTIONS& F() const { return wsControl->functions; }
  int Loaded() const { return wsControl && wsControl->loaded; }
  // The socket's pending error (SO_ERROR), taken from it; 0 when none or unreadable.
  int32_t PendingError();
  int StartLookup(const char* host);
  void SetBufferSizes();

  MSEMAPHORE m_lookupMutex;
  int32_t m_pollStart = 0;  // the child the next poll starts its look at
};

// The select-message handler of a control: runs the event on its listening link.
void WinsockControlEvent(BASEITEM* control, winsock::SOCKET s, LPARAM event);
