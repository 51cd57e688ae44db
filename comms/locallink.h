// Local links: in-process links paired by name. A listening link waits under
// its name; a connecting link opens with the name of the listener it wants and
// is paired with it at once. Buffers change hands without a copy: a writer's
// flush moves its send chain to the end of the peer's receive chain.
#pragma once
#include <cstdint>

#include "comms/commlink.h"
#include "platform/chain.h"
#include "platform/spsystem.h"

class LOCALLINK : public COMMLINK {
  WD_CLASSINFO(LOCALLINK, "LOCALLINK", "LLNK")
 public:
  static constexpr int kNameSize = 64;

  // The name the link can be found by (cut to 63 characters; none: empty).
  LOCALLINK(int32_t kind, const char* linkName);
  ~LOCALLINK() override;

  // With a partner name: pairs with the link of that name, 9999 when there is
  // none or it is already paired. Without one: the link listens. 9999 as well
  // when this link is already paired.
  int Open(const char* partner, BUFFERGROUP* bufferPool, int32_t limit) override;
  // Unpairs both sides (the peer is woken) and leaves LocalLinks.
  int Close(int discard) override;
  int IsConnected(STORABLE* request = nullptr) override;
  // Connected, and the peer's receive chain below the peer's send queue limit.
  int SendPending(int force) override;
  // Moves the send chain to the peer's receive chain; 0 without a peer.
  int Flush() override;

  const char* Name() const { return name; }
  LOCALLINK* Peer();

  char name[kNameSize] = {};
  LOCALLINK* peer = nullptr;
  bSPOINTER* registration = nullptr;
};

// The links opened and not yet closed; its mutex also guards pairing and the
// buffer chains of every local link, and is never held while another lock is taken.
extern CHAIN<LOCALLINK>* LocalLinks;

// The first link of exactly that name, or null.
LOCALLINK* FindLocalLink(const char* linkName);

class DLOCLINK_INIT {
 public:
  DLOCLINK_INIT();
  ~DLOCLINK_INIT();
};
static DLOCLINK_INIT dloclink_init;
