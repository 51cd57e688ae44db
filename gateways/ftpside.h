// The server side of the FTP client over the FTP service's real connections:
// a control connection opened through the service's outbound side (or taken
// from the pool of parked ones), the data port the gateway listens on for each
// transfer, and the bytes of a retrieval stored into the request's object.
// What happens on those connections (a reply, the data's end, a failure)
// becomes an event of the request's conversation and restarts its request;
// the request's instance thread takes the events in order.
#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gateways/ftpclient.h"

class APPINSTANCE;
class APPREQUEST;
class COMMLINK;
class DATACONNECTION;
class DATAOBJECT;
class DATARESULT;
class FTPAPPINSTANCE;
class FTPCONNECTION;

// The data connections held for the browser with that key (null: every one)
// are read on: it has sent what it had waiting.
void ResumeHeldFtpData(const void* consumer);

class FTPLINKSIDE : public FTPSERVERSIDE {
 public:
  explicit FTPLINKSIDE(FTPAPPINSTANCE* instance);
  ~FTPLINKSIDE() override;
  FTPLINKSIDE(const FTPLINKSIDE&) = delete;
  FTPLINKSIDE& operator=(const FTPLINKSIDE&) = delete;

  int32_t TakePooled(FTPFILEREQUEST* request) override;
  FTPSTEPCONTEXT Context(FTPFILEREQUEST* request) override;
  int NextEvent(FTPFILEREQUEST* request, FTPSTEPINPUT* input) override;
  void Carry(FTPFILEREQUEST* request, const std::vector<FTPSTEPACTION>& actions) override;

  // An event from the connections, taken by the next NextEvent.
  void Post(const FTPSTEPINPUT& input, const std::string& reply);
  void SplitChanged(FTPFILEREQUEST* request) override;

  // What AddData did with the bytes it was given.
  struct TAKEN {
    size_t added = 0;  // went into the object
    size_t used = 0;   // were dealt with (added, or left out); the rest waits
    int atSplit = 0;   // the split point stopped them (the proxy is told)
  };
  // Bytes of a retrieval go into the request's object as they come (the
  // link's buffer pool gives the pieces), into its second piece for a
  // split's tail; 0 once a range asked for is full (bytes past its end are
  // left out). While the object is split, bytes up to the split point go in
  // and the rest waits for the proxy's word there; past the point they are
  // left out. Nothing goes in once the proxy has its answer. A second piece
  // is filled with the filler's name (none: nothing goes in).
  int AddData(DATAOBJECT* object, COMMLINK* link, const char* bytes, size_t length, int secondPiece,
              APPREQUEST* filler, TAKEN* taken);
  // Bytes that came on the data connection: into the request's object (the
  // proxy told when its answer streams), and the control connection's idle
  // time-out starts again; a full range closes the link in order, and once
  // every expected byte came the end-of-data timer runs when the service ends
  // transfers by their size.
  void TakeData(FTPCONNECTION* data, FTPFILEREQUEST* request, const char* bytes, size_t length);
  // The proxy gives the request up: the event is taken on the request's
  // own thread, which drops the data connection.
  void Abort(FTPFILEREQUEST* request, int32_t reason) override;
  // The conversation ended: the connections let go of the request.
  void Detach(FTPFILEREQUEST* request);

  FTPCONNECTION* Control() const { return m_control; }

 private:
  struct EVENT {
    FTPSTEPINPUT input;
    std::string reply;
  };
  void Connect(FTPFILEREQUEST* request);
  void SendOnControl(const std::string& text);
  void OpenDataPort(FTPFILEREQUEST* request);
  void DropData();
  void Upload(FTPFILEREQUEST* request);
  void Finished(FTPFILEREQUEST* request, int64_t how);
  void GiveProxy(FTPFILEREQUEST* request);
  void PostNow(int32_t event, int32_t code, int32_t connected);
  // Every expected byte came: the end-of-data timer runs when the service
  // ends transfers by their size (not at a split point).
  void ArmEndTimer(FTPCONNECTION* data);
  // The data connection's expected size follows the split point.
  void ShowSplit(FTPCONNECTION* data);

  FTPAPPINSTANCE* m_instance;
  FTPCONNECTION* m_control = nullptr;  // counted
  FTPCONNECTION* m_data = nullptr;     // counted
  FTPPORTREQUEST* m_port = nullptr;    // counted
  std::mutex m_lock;
  std::deque<EVENT> m_events;
  std::string m_current;  // the reply NextEvent last gave
  std::string m_proxyText;
  int32_t m_given = 0;     // the proxy has its answer (under m_lock)
  int32_t m_upload = 0;    // an upload waits for its data connection
  std::string m_hostMail;  // once the control link could name the host
  std::string m_userMail;  // the accounting user's "Mail Address"
  std::string m_defaultMail;  // the default "Mail Address"
  std::string m_peer;      // the server's address, for the context
  int64_t m_kept = 0;      // the bytes of this transfer put into the object
  int64_t m_limit = -1;    // the bytes a range asks for (-1 to the end)
  int64_t m_split = -1;    // the bytes before the split point while split (-1: not split)
  int32_t m_splitTold = 0; // the proxy was told the split point was reached
  int32_t m_splitShown = 0;      // the data connection shows the split point as its size
  int32_t m_sizeBeforeSplit = 0; // its expected size before that
};

// Entry points of the FTP monitor and the server-side connection events for
// the connections an FTP client request runs on: 1 when the result or event
// belonged to such a request (and was taken), 0 for every other connection.
int DeliverFtpClientResult(DATARESULT* result, FTPCONNECTION* connection);
int FtpClientConnectionEvent(FTPCONNECTION* connection, int event);
// Ties a connection to the request it serves (null unties it); the
// connection holds a reference to the request while tied.
void TieFtpConnection(FTPCONNECTION* connection, FTPFILEREQUEST* request);
// The instance stops: every conversation still under way ends on the calling
// thread as if its server connection had dropped (the proxy is told, the
// connections are closed, nothing is parked), and every request that comes to
// the instance from now on ends the same way at once.
void EndFtpClientConversations(FTPAPPINSTANCE* instance);
// The proxy lets go of the request: its answer restarts nobody from now on.
void ForgetFtpOrigin(FTPFILEREQUEST* request);
// How far the request's answer is for the proxy (FTPANSWERSTATE); the header
// reply offered before the end goes into *head when given.
int32_t FtpAnswerState(FTPFILEREQUEST* request, std::string* head);
// The instance's dispatch of an FTP client request: its server side is made on
// the first run; 1 while the request goes on, 0 once it has ended (its
// process is then freed unless a restart brings it back once more). A
// cancelled request, or any once the instance stopped, ends at once as if its
// server connection had dropped.
int RunFtpFileRequest(FTPAPPINSTANCE* instance, APPREQUEST* process, FTPFILEREQUEST* request);
