// The status views of the main window: communication activity ("SSPC"), users
// ("SSPU"), lines ("SSPN") and the Message Center ("SSMC"), and the picture pane
// shown when no view is chosen.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/kittimer.h"
#include "shell/listpane.h"
#include "shell/markup.h"
#include "shell/panes.h"

class APPUSER;
class APPCONNSTATUS;
class DATACONNECTION;
class LINEINTERFACE;
class LINKINTERFACE;
struct CONNROWCOPY;

// The pane shown when no view is: it draws nothing of its own; a press opens the
// dialing control (unless the gate refuses 299).
class BMPSHOWPANE {
 public:
  explicit BMPSHOWPANE(FORMAPP* owner);
  KITPANEL& Panel() { return m_panel; }
  int MousePress(int button, int x, int y);

 private:
  FORMAPP* m_owner;
  KITPANEL m_panel;
  int m_guard = 0;
};

// A view whose rows are a LISTPANE, read again by a timer while the rows are live.
class LISTVIEW : public STATUSPANE {
 public:
  static constexpr int kPollMs = 250;
  LISTVIEW(FORMAPP* owner, int32_t code, int columns);
  ~LISTVIEW() override;
  KITPANEL* DataPanel() override { return m_list ? &m_list->Panel() : nullptr; }
  LISTPANE* List() const { return m_list.get(); }
  void SetRowsLive(int on) override;
  void Show(int on) override;

 protected:
  void CreateDataPane(int show) override;
  // The row menu at a point of the data pane: the chosen command goes to the view.
  virtual void FillRowMenu(KITMENU& menu) = 0;
  virtual void FillPaneMenu(KITMENU& menu) { (void)menu; }
  void RowMenu(int x, int y);
  void PaneMenuOrDial(int x, int y);

  std::unique_ptr<LISTPANE> m_list;
  std::unique_ptr<KITTIMER> m_poll;
  std::unique_ptr<KITBITMAP> m_background;  // tiled behind the rows, when there is one
};

// ---- communication activity ----------------------------------------------------------

// The result column of a connection row: the count (" sent", " of " and the total),
// or the result text (else the state text) while nothing was counted.
std::string ConnectionResultText(const CONNROWCOPY& row);
// The count line of the detail window, with ", stops at " and the estimated size.
std::string ConnectionCountText(const CONNROWCOPY& row);

class CONNECTIONPANE : public LISTVIEW {
 public:
  explicit CONNECTIONPANE(FORMAPP* owner);
  int OnCommand(uint32_t id, LPARAM data) override;
  // Event 3202 (a connection row changed): the rows are read at once.
  int HandleEvent(uint32_t code, LPARAM data) override;
  void Poll() override;
  // The selected row's connection, with a reference the caller releases; null
  // when the row shows no connection now.
  DATACONNECTION* HoldSelectedConnection();

 protected:
  void CreateColumns() override;
  void CreateDataPane(int show) override;
  void FillRowMenu(KITMENU& menu) override;

 private:
  uint64_t m_generation = ~uint64_t(0);
  std::vector<CONNROWCOPY> m_copies;  // what each line shows, by line key
  std::vector<const void*> m_keys;
};

// ---- users -------------------------------------------------------------------------

// The user store tells the users view of every user added, changed (0) or removed (1):
// installed as the store's user-change hook. Runs on any thread; takes only the
// view's own list lock, never waits for the window.
void UserRowHook(APPUSER* user, int removed);

class USERPANE : public LISTVIEW {
 public:
  explicit USERPANE(FORMAPP* owner);
  ~USERPANE() override;
  int OnCommand(uint32_t id, LPARAM data) override;
  void Poll() override;
  void SetRowsLive(int on) override;
  // The selected user (no reference), null when none.
  APPUSER* SelectedUser() const;
  void SelectUserRow(APPUSER* user);
  // The users in the order the view lists them.
  const std::vector<APPUSER*>& Order() const { return m_order; }

 protected:
  void CreateColumns() override;
  void FillRowMenu(KITMENU& menu) override;
  void FillPaneMenu(KITMENU& menu) override;

 private:
  void Fill();
  void EditUser(APPUSER* user, int isNew);
  void DeleteUser(APPUSER* user);
  void Forget(APPUSER* user);
  std::vector<APPUSER*> m_order;  // one reference each
};

// ---- lines -------------------------------------------------------------------------

// "Online" at rate 0, "Online at 28800bps", "Online at 100Kbps" above 100000.
std::string LineOnlineText(int64_t rate);
// A network line's name up to its first '(' (without the blank before it); the
// dynamic-address line's own text; a dial-up line's whole name.
std::string LineShownName(const char* name, int dialUp);

class NETWORKPANE : public LISTVIEW {
 public:
  explicit NETWORKPANE(FORMAPP* owner);
  int OnCommand(uint32_t id, LPARAM data) override;
  void Poll() override;
  LINEINTERFACE* SelectedLine() const;

 protected:
  void CreateColumns() override;
  void FillRowMenu(KITMENU& menu) override;
};

// ---- Message Center ---------------------------------------------------------------------

class MESSAGEPANE : public STATUSPANE {
 public:
  static constexpr size_t kTextSize = 1024;
  explicit MESSAGEPANE(FORMAPP* owner);
  ~MESSAGEPANE() override;
  void Build(int show) override;
  KITPANEL* DataPanel() override { return &m_panel; }
  void SetMessage(const char* text, int needsAcknowledgement) override;
  // Sets or rebuilds the message (null: the status text, or the stored message).
  void BuildText(const char* text, int acknowledge);
  // The acknowledge button was pressed.
  void Acknowledge();

  const std::string& Text() const { return m_text; }
  int WaitsForAcknowledgement() const { return m_ackState; }
  int ButtonShown() const { return m_buttonShown; }
  // The panel's geometry: the text panel, the button (empty when none).
  KITRECT TextRect() const;
  KITRECT ButtonRect() const;
  int MousePress(int button, int x, int y);
  void Paint(KITSURFACE& s, const KITRECT& update);
  // The lines as last laid out (tests look at the wrap and the colours).
  std::vector<MESSAGELINE> laidOut;

 protected:
  void CreateDataPane(int) override {}
  void CreateHeadPane(int) override {}

 private:
  KITPANEL m_panel;
  std::string m_text;
  int m_ackState = 0;
  int m_buttonShown = 0;
  int m_buttonHeight = 17, m_buttonWidth = -1;
  std::string m_buttonCaption = "Press to Acknowledge";
  int m_buttonPoints = 0;      // the button's font size (0: the default font)
  std::string m_buttonFace;
};
