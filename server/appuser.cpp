/*
 * Holds the user accounts: their stored form, the memory store that finds them, the disk store
 * that keeps them, and their transfer from and to INI files and text lists. USEROPTIONS makes the
 * memory store on first use, and Open attaches the disk store and reads the accounts into it.
 * Changes go through AddUser and RemoveUser, which alter the stores under the user store mutex and
 * send the notices outside it. Setters mark an account with definitionChanged, and SaveUsers
 * writes the marked ones. ReadUsers moves accounts out of the INI and drops their section only
 * after that save succeeds.
 */
#include "server/appuser.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/abend.h"
#include "platform/diskstor.h"
#include "platform/index.h"
#include "platform/strutil.h"
#include "platform/sysserv.h"
#include "server/appcfg.h"
#include "server/appdef.h"
#include "server/appmgr.h"
#include "server/appsvc.h"
#include "server/svrcfg.h"
#include "server/svrsys.h"

// Gets 1 for an account that leaves the store and 0 after one was added or saved. AddUser and
// RemoveUser call it after letting go of their own lock on the store.
USERCHANGEFN UserChangeHook = nullptr;

namespace {

constexpr const char kLocalAddress[] = "127.0.0.1";
constexpr size_t kStoredTextLimit = 4096;  // longest text a stored user body holds

void WriteText(STREAMBUF* buffer, const char* text) {
  // A null text still writes its NUL, because the fields have no tags and the reader finds them by
  // order alone.
  if (!text) text = "";
  buffer->Write(text, std::strlen(text) + 1);
}

// A NUL-terminated text of the body, cut to the field; a missing text is empty.
void ReadText(STREAMBUF* buffer, char* field, size_t size) {
  size_t n = 0;
  char c = 1;
  // Bytes that do not fit are still read up to the NUL, so the next field starts at the right
  // place. With a size of 64, a text of 70 characters keeps 63 and uses up 71 bytes.
  for (size_t guard = 0; guard < kStoredTextLimit && buffer->Read(&c, 1) == 1 && c != '\0'; ++guard)
    if (n + 1 < size) field[n++] = c;
  field[n] = '\0';
}

uint8_t ReadByte(STREAMBUF* buffer) {
  uint8_t b = 0;
  // A body that ends early reads as zero, so flags missing at its end come out as off.
  return buffer->Read(&b, 1) == 1 ? b : 0;
}

uint32_t ReadWordOrZero(STREAMBUF* buffer) {
  uint32_t w = 0;
  return buffer->ReadWord(&w) ? w : 0;
}

void WritePassword(STREAMBUF* buffer, const PASSWORD& password) {
  // The zeroed buffer means that an encoding that writes nothing is stored as an empty text, which
  // ReadPassword turns into a default password.
  char stored[PASSWORD_ENCODED_SIZE] = {};
  password.Encode(TEXTSPAN(stored, int32_t(sizeof(stored))));
  WriteText(buffer, stored);
}

void ReadPassword(STREAMBUF* buffer, PASSWORD* password) {
  char stored[PASSWORD_ENCODED_SIZE] = {};
  ReadText(buffer, stored, sizeof(stored));
  // The old password never survives a failed read: a missing or undecodable text replaces it with
  // a default one.
  if (!stored[0] || !password->Decode(stored)) *password = PASSWORD();
}

// The text fields of a servers record in their stored order.
char* ServerText(APPSERVERS* servers, int index) {
  // The index is part of the stored format: WriteBody and ReadBody loop from 0 to 6 over it, and
  // kServerKeys refers to it. Reordering the cases would put old texts into the wrong fields.
  switch (index) {
    case 0: return servers->assignedAddress;
    case 1: return servers->hardwareAddress;
    case 2: return servers->telnetServer;
    case 3: return servers->mailAddress;
    case 4: return servers->nntpServer;
    case 5: return servers->pop3Server;
    default: return servers->smtpServer;
  }
}
// Must match the arrays in APPSERVERS: 0 and 1 are the two 64-byte addresses, the rest hold 256
// bytes.
size_t ServerTextSize(int index) { return index < 2 ? 64 : 256; }

void TellUserChanged(APPUSER* user, int removed) {
  // The round with a null user is finished for the definitions before the round that names the
  // user begins.
  TellEachDefinition([removed](APPDEFINITION* definition) { definition->UserChanged(nullptr, nullptr, removed); });
  TellEachDefinition([user, removed](APPDEFINITION* definition) { definition->UserChanged(user, nullptr, removed); });
}

void CallUserChangeHook(APPUSER* user, int removed) {
  if (UserChangeHook) UserChangeHook(user, removed);
}

// Local midnight of today.
uint32_t TodayMidnight() {
  TIMEVALUE midnight;
  return midnight.SetSpecial(4);
}

// The disk store's reader of user accounts.
class USERREADER : public DISKREADER {
 public:
  USERREADER(USEROPTIONS* options, DISKACCESS* access)
      : DISKREADER(options, access, 0, 1), m_options(options) {}

  DATAOBJECT* CreateObject(void*, const std::string& objectName, uint32_t number, int) override {
    // The preset number gives the account the number it has on disk. Its other fields stay at
    // their defaults until the body is read.
    APPUSER* user = new APPUSER(m_options->Store(), objectName.c_str(), number);
    user->noDataFile = 1;
    user->AddRef();  // the reader's
    return user;
  }
  // Accounts have no separate owners here, so finding and creating one both answer with the single
  // USEROPTIONS.
  void* FindOwner(const std::string&, uint32_t) override { return m_options; }
  void* CreateOwner(const std::string&, const std::string&, uint32_t, int) override { return m_options; }
  uint32_t GetOwnerNumber(void*) override { return m_options->Store()->Number(); }
  DATAOBJECT* FindObject(void*, const std::string& objectName, int) override {
    return m_options->Store()->FindObject(objectName);
  }
  void ObjectRead(DATAOBJECT* object, int accepted, int) override {
    // An object that was not accepted gets no store reference, so it lives only as long as the
    // reader's own reference.
    if (!accepted) return;
    object->AddRef();  // the data store's
    m_options->Store()->AddObject(object, object->added);
  }

 private:
  USEROPTIONS* m_options;
};

// Writes the index entries of every user the disk store holds.
int WriteUserIndex(DISKACCESS* access, STREAMDEST* stream, uintptr_t data) {
  // Open put this pointer into indexUserData, so the USEROPTIONS must outlive the disk store's use
  // of the hook.
  auto* options = reinterpret_cast<USEROPTIONS*>(data);
  int count = 0;
  for (APPUSER* user : options->HeldUsers()) {
    int error = 0;
    // Accounts the disk store does not hold, or that cannot be prepared, are passed over and not
    // counted. The result is the number of entries written, or the negated error of the first
    // failure.
    if (options->diskStore && options->diskStore->Holds(user) && access->PrepareForIndex(user)) {
      error = access->entryReaderWriter(access, stream, user, 2, nullptr);
      if (!error) ++count;
    }
    user->Release();
    if (error) return -error;
  }
  return count;
}

}  // namespace

// ---- APPUSER ------------------------------------------------------------------------

APPUSER::APPUSER(const char* addressArg, const char* nameArg, const char* passwordArg,
                 int temporaryArg, DATASTORE* storeArg)
    : DATAOBJECT(storeArg, nameArg, temporaryArg ? 0 : 1, 0), password(passwordArg) {
  temporary = temporaryArg ? 1 : 0;
  // Without an address the field keeps its initial value; NewUser relies on this when the store is
  // still empty.
  if (addressArg && *addressArg) CopyText(address, addressArg, sizeof(address));
  CopyText(name, nameArg, sizeof(name));
  noDataFile = 1;
}

APPUSER::APPUSER(DATASTORE* storeArg, const char* nameArg, uint32_t presetNumber)
    : DATAOBJECT(storeArg, nameArg, 0, 0, presetNumber) {
  CopyText(name, nameArg, sizeof(name));
  noDataFile = 1;
}

APPUSER::APPUSER(const APPUSER& model, const char* nameArg, int copyServers)
    : BASEITEM(), DATAOBJECT(model.store, nameArg, 1, 0), password(model.password),
      mailboxPassword(model.mailboxPassword) {
  // The servers record is copied, not shared, so editing one account leaves the other alone. With
  // copyServers 0 the new account has no record. The time of last access is not taken over either.
  if (copyServers && model.servers) {
    servers = new APPSERVERS(*model.servers);
    servers->AddRef();
  }
  std::memcpy(address, model.address, sizeof(address));
  CopyText(name, nameArg, sizeof(name));
  automaticallyAdded = model.automaticallyAdded;
  dynamicAddress = model.dynamicAddress;
  dynamicName = model.dynamicName;
  accessMask = model.accessMask;
  hasMailbox = model.hasMailbox;
  internalMailOnly = model.internalMailOnly;
  restrictMailbox = model.restrictMailbox;
  std::memcpy(mailboxName, model.mailboxName, sizeof(mailboxName));
  noDataFile = 1;
}

APPUSER::~APPUSER() {
  if (servers) servers->Release();
  servers = nullptr;
}

const char* APPUSER::LinkAddress() { return ""; }

void APPUSER::RecordAccess(const char* target, const char* via) {
  if (!target) return;
  {
    // The lock covers only the compare and the store, so a slow log never holds up other
    // connections of this user.
    std::lock_guard<std::mutex> guard(accessLock);
    // Repeats in a row are recorded once: targets a, a, b, a pass this test three times. The
    // target is remembered even when the log level keeps it from being written.
    if (lastTarget == target) return;
    lastTarget = target;
  }
  APPTYPE* type = currentDefinition ? currentDefinition->type : nullptr;
  APPLOG* log = type ? type->log : nullptr;
  if (!log || log->level != LOG_SITES) return;
  std::string line = std::string("USER ") + name + " accessed " + target;
  if (via && *via) line += std::string(" using ") + via;
  log->Write(line.c_str());
}

uint32_t APPUSER::BodySize(int forHeader) { return forHeader ? 0 : kPinnedBodyMedium; }

// The order of the writes is the format, and ReadBody must mirror it: the account block, then the
// base class body, then the servers block if there is one.
int APPUSER::WriteBody(STREAMBUF* buffer) {
  STREAMHEADER header;  // expected 1024: the 6-byte form whatever the build
  buffer->BeginWrite(header);
  WriteText(buffer, name);
  WriteText(buffer, address);
  WritePassword(buffer, password);
  uint8_t flags[3] = {uint8_t(automaticallyAdded ? 1 : 0), uint8_t(dynamicAddress ? 1 : 0),
                      uint8_t(dynamicName ? 1 : 0)};
  buffer->Write(flags, sizeof(flags));
  buffer->WriteWord(accessMask);
  buffer->WriteWord(lastAccess.value);
  // The first byte tells ReadBody whether a servers block follows. hasMailbox may be -1, which is
  // stored as 0xFF and comes back as -1 through int8_t.
  uint8_t more[4] = {uint8_t(servers ? 1 : 0), uint8_t(int8_t(hasMailbox)),
                     uint8_t(internalMailOnly ? 1 : 0), uint8_t(restrictMailbox ? 1 : 0)};
  buffer->Write(more, sizeof(more));
  WriteText(buffer, mailboxName);
  WritePassword(buffer, mailboxPassword);
  WriteText(buffer, LinkAddress());
  buffer->EndWrite();
  int result = DATAOBJECT::WriteBody(buffer);
  if (servers) {
    STREAMHEADER serversHeader;
    buffer->BeginWrite(serversHeader);
    buffer->WriteWord(servers->leaseStart.value);
    buffer->WriteWord(servers->leaseEnd.value);
    for (int i = 0; i < 7; ++i) WriteText(buffer, ServerText(servers, i));
    buffer->EndWrite();
  }
  return result;
}

int APPUSER::ReadBody(STREAMBUF* buffer) {
  STREAMHEADER header;
  buffer->BeginRead(&header);
  ReadText(buffer, name, sizeof(name));
  ReadText(buffer, address, sizeof(address));
  // "?" stands for an unknown address; FindUserByAddress refuses to search for it.
  if (!address[0]) CopyText(address, "?", sizeof(address));
  ReadPassword(buffer, &password);
  automaticallyAdded = ReadByte(buffer) ? 1 : 0;
  dynamicAddress = ReadByte(buffer) ? 1 : 0;
  dynamicName = ReadByte(buffer) ? 1 : 0;
  accessMask = ReadWordOrZero(buffer);
  lastAccess.value = ReadWordOrZero(buffer);
  // Kept until the base class body has been read, since the servers block lies behind it.
  int hasServers = ReadByte(buffer) ? 1 : 0;
  int8_t mailbox = int8_t(ReadByte(buffer));
  // Brings whatever byte was stored back to the three values -1, 0 and 1.
  hasMailbox = mailbox == 0 ? 0 : (mailbox < 0 ? -1 : 1);
  internalMailOnly = ReadByte(buffer) ? 1 : 0;
  restrictMailbox = ReadByte(buffer) ? 1 : 0;
  ReadText(buffer, mailboxName, sizeof(mailboxName));
  ReadPassword(buffer, &mailboxPassword);
  char link[kAddressSize] = {};
  ReadText(buffer, link, sizeof(link));
  SetLinkAddress(link);
  buffer->EndRead();
  int result = DATAOBJECT::ReadBody(buffer);
  if (hasServers) {
    // An account that is read again reuses its record, so no second reference is taken.
    if (!servers) {
      servers = new APPSERVERS;
      servers->AddRef();
    }
    STREAMHEADER serversHeader;
    buffer->BeginRead(&serversHeader);
    servers->leaseStart.value = ReadWordOrZero(buffer);
    servers->leaseEnd.value = ReadWordOrZero(buffer);
    for (int i = 0; i < 7; ++i) ReadText(buffer, ServerText(servers, i), ServerTextSize(i));
    buffer->EndRead();
  } else if (servers) {
    // The stored account has no record, so one left from an earlier state must go.
    servers->Release();
    servers = nullptr;
  }
  return result;
}

void APPUSER::SetName(const char* newName) {
  CopyText(name, newName, sizeof(name));
  // The name is held twice: in the array, which hides the base member of the same name, and in the
  // base FIELD, which the name index works with. Both must change together.
  FIELD* stored = DATAOBJECT::name;
  if (stored && stored->Value() != name) {
    INDEX* index = store && indexNode ? store->NameIndex() : nullptr;
    if (index) {
      MSEMLOCK lock(store->Mutex());
      // The row has to leave the index while the FIELD still holds the old name; changing it in
      // place would leave the row filed under the wrong key.
      index->RemoveRow(this);
      stored->SetValue(std::string_view(name));
      bSPOINTER* node = index->AddRow(this);
      // The end node means that the row was not indexed. It is turned into null, because a set
      // indexNode is what sends the next rename through the index.
      indexNode = node == EndNode() ? nullptr : node;
    } else {
      stored->SetValue(std::string_view(name));
    }
  }
  definitionChanged = 1;
}

void APPUSER::SetMailbox(int hasMailboxArg, const char* mailboxNameArg,
                         const char* mailboxPasswordArg, int restrict, int internalOnly) {
  hasMailbox = hasMailboxArg < 0 ? -1 : (hasMailboxArg ? 1 : 0);
  CopyText(mailboxName, mailboxNameArg, sizeof(mailboxName));
  // Takes the password as text, not in its encoded form, so a caller with a stored password
  // decodes it first, as ReadUserSection does.
  mailboxPassword = PASSWORD(mailboxPasswordArg);
  restrictMailbox = restrict ? 1 : 0;
  internalMailOnly = internalOnly ? 1 : 0;
  definitionChanged = 1;
}

void APPUSER::SetLastAccess(const TIMEVALUE* time) {
  // Must run before lastAccess is overwritten. Last access yesterday at 23:50 and now 00:10 sets
  // the flag; another access at 00:20 leaves it set until FirstAccessToday clears it. A time
  // passed in, such as one from an INI, does not touch the flag.
  if (!time && !firstAccessToday) firstAccessToday = lastAccess.value < TodayMidnight() ? 1 : 0;
  if (time) {
    lastAccess = *time;
  } else {
    lastAccess.SetSpecial(3);
  }
  definitionChanged = 1;
}

int APPUSER::FirstAccessToday(int clear) {
  // A linked account uses the flag of its entry, so accounts linked to the same entry share one
  // first access.
  int32_t& flag = linkedEntry ? linkedEntry->firstAccessToday : firstAccessToday;
  // Workers serving two connections of one user at once: only one of them
  // takes the first access.
  std::atomic_ref<int32_t> word(flag);
  // The exchange reads and clears in one step, so of two callers that clear at once only one gets
  // the 1.
  return clear ? word.exchange(0) : word.load();
}

int APPUSER::IsLocalPC() const { return strcasecmp(address, kLocalAddress) == 0; }

// ---- USEROPTIONS ----------------------------------------------------------------

USEROPTIONS::USEROPTIONS() = default;

USEROPTIONS::~USEROPTIONS() {
  // Close goes over the accounts in the memory store, so it has to come before that store is
  // released.
  Close(0);
  if (users) users->Release();
  users = nullptr;
}

DATASTORE* USEROPTIONS::Store() {
  // Made on the first call, with the name index set up before any account can be added. The
  // reference taken here is the one the destructor releases.
  if (!users) {
    users = new DATASTORE(1, "Wendrake", kStoreName, nullptr, nullptr, 0, &ids);
    users->AddRef();
    users->CreateNameIndex();
    ownerStore = users;
  }
  return users;
}

// A snapshot that lets callers work on the accounts after the store lock is gone. Each entry
// carries a reference that the caller must release; rows that are not accounts are left out.
std::vector<APPUSER*> USEROPTIONS::HeldUsers() {
  std::vector<APPUSER*> held;
  DATASTORE* store = Store();
  MSEMLOCK lock(store->Mutex());
  CITERATOR<ROW> walk;
  for (ROW* row = walk.First(&store->Rows()); row; row = walk.Next()) {
    if (APPUSER* user = dynamic_cast<APPUSER*>(row)) {
      user->AddRef();
      held.push_back(user);
    }
  }
  return held;
}

int USEROPTIONS::Open(const char* directory) {
  // A second Open while a disk store is attached answers 0 and changes nothing.
  if (diskStore || !directory || !*directory) return 0;
  Store();
  MakeDirectory(directory, 0);
  DISKSTORE* store = new DISKSTORE(directory, kDefinitionExtension, kDataExtension);
  store->AddRef();
  store->removeOnWriteFailure = 0;  // an account is never dropped for a failed write
  store->dropAfterWrite = 0;
  store->ownerOnlyFiles = 1;  // account files hold passwords
  store->diskFullHandler = &DiskFullCallback;
  store->indexHook = &WriteUserIndex;
  store->indexUserData = reinterpret_cast<uintptr_t>(this);
  // Set before reading starts, because Close finds the store through this member and would do
  // nothing on the failure path below.
  diskStore = store;
  USERREADER reader(this, store);
  int answer = reader.ReadStore(directory, nullptr, 0, 1);
  // Negative answers with bad entries counted are tolerated, so a few damaged accounts do not keep
  // the rest from loading. Positive answers, or negative ones with no bad entry to explain them,
  // fail the whole Open.
  int unreadable = answer > 0 || (answer < 0 && reader.badEntries == 0);
  if (unreadable || !store->Open(nullptr, 1)) {
    Close(1);
    return 0;
  }
  return 1;
}

void USEROPTIONS::Close(int discard) {
  DISKSTORE* store = diskStore;
  if (!store) return;
  store->Close(discard);
  // Only the tie to the disk store is cut; the accounts stay in the memory store and can still be
  // found.
  for (APPUSER* user : HeldUsers()) {
    store->Unlink(user, 1);
    user->Release();
  }
  diskStore = nullptr;
  store->Release();
}

// The store changes under the user store mutex; the services and the users view
// are told afterwards, so that neither of their locks is ever taken inside it.
int USEROPTIONS::AddUser(APPUSER* user, int removeOnly, int quiet) {
  if (!user) return 0;
  DATASTORE* store = Store();
  // An account made for another store is refused, since its nodes and number belong there.
  if (user->store != store) return 0;
  APPUSER* replaced = nullptr;  // held until the hook heard of it
  int removedItself = 0;
  user->AddRef();  // over the notices
  {
    MSEMLOCK lock(store->Mutex());
    // A name copied straight into the array leaves the base FIELD and the index behind; SetName
    // brings them into line before the store is changed.
    if (user->DATAOBJECT::name && user->DATAOBJECT::name->Value() != user->name) user->SetName(user->name);
    APPUSER* stored = FindUser(user->name);
    if (stored && stored != user) {
      replaced = stored;
      // Taken before the removal, which gives up the store's reference and could otherwise destroy
      // the account before the hook hears of it.
      replaced->AddRef();
      store->RemoveObject(stored, 1);  // the data store's reference
    } else if (stored == user && removeOnly) {
      store->RemoveObject(user, 1);
      removedItself = 1;
    }
    if (!removeOnly) {
      if (stored != user) {
        // Clearing isNew is how ImportUserList can tell afterwards that the account was stored.
        user->isNew = 0;
        user->complete = user->prepared = user->storable = 1;
        user->definitionChanged = 1;
        user->AddRef();  // the data store's
        store->AddObject(user, TIMEVALUE(TIMEVALUE().SetSpecial(3)));
        if (diskStore) diskStore->Add(user);
      } else if (diskStore) {
        // The same object is already stored, so only its disk copy is brought up to date.
        diskStore->Save(user);
      }
    }
  }
  // The hook learns that the old account is gone before it hears of the new one of the same name.
  if (replaced) {
    CallUserChangeHook(replaced, 1);
    replaced->Release();
  }
  if (removedItself) CallUserChangeHook(user, 1);
  // quiet silences only the definitions; the hook is called in either case.
  if (!quiet) TellUserChanged(user, removeOnly ? 1 : 0);
  if (!removeOnly) CallUserChangeHook(user, 0);
  user->Release();
  return 1;
}

void USEROPTIONS::RemoveUser(APPUSER* user) {
  if (!user) return;
  DATASTORE* store = Store();
  {
    MSEMLOCK lock(store->Mutex());
    if (user->store != store || !user->storeNode) return;
  }
  user->AddRef();  // over the notices
  // Unlike AddUser with removeOnly, the notices go out while the account is still in the store, so
  // listeners can still look it up.
  CallUserChangeHook(user, 1);
  TellUserChanged(user, 1);
  {
    MSEMLOCK lock(store->Mutex());
    // Tested again because the lock was free during the notices and another thread may have
    // removed the account meanwhile.
    if (user->storeNode) store->RemoveObject(user, 1);
  }
  user->Release();
}

APPUSER* USEROPTIONS::FindUser(const char* userName) {
  if (!userName) return nullptr;
  // Compares exactly, with case. The callers here that go on using the result take their own
  // reference.
  return FindFirst([userName](APPUSER* user) { return std::strcmp(user->name, userName) == 0; });
}

APPUSER* USEROPTIONS::FindUserByAddress(const char* addressArg) {
  // Any number of accounts may have "?" as address, so a search for it must not pick one of them.
  if (!addressArg || std::strcmp(addressArg, "?") == 0) return nullptr;
  return FindFirst([addressArg](APPUSER* user) { return std::strcmp(user->address, addressArg) == 0; });
}

APPUSER* USEROPTIONS::NewUser() {
  DATASTORE* store = Store();
  APPUSER* user = nullptr;
  {
    // Held until the copy is made, so the model cannot be removed while it is read.
    MSEMLOCK lock(store->Mutex());
    // The predicate accepts anything, so the first account found serves as the model, servers
    // record included. The new one gets an empty name.
    APPUSER* model = FindFirst([](APPUSER*) { return true; });
    user = model ? new APPUSER(*model, "", 1) : new APPUSER(nullptr, nullptr, nullptr, 0, store);
  }
  if (!user) Abend("STG101", this, 0);
  // The account is not in the store yet and no reference was taken; that is left to the caller and
  // AddUser.
  user->isNew = 1;
  return user;
}

int USEROPTIONS::SaveUsers(int touchedSinceStart) {
  uint32_t since = ServerSystem ? ServerSystem->startTime.value : 0;
  int ok = 1;
  for (APPUSER* user : HeldUsers()) {
    // With touchedSinceStart, accounts used since the server started are written too. The
    // comparison includes the start itself: a start of 1000 and a last access of 1000 count.
    if (touchedSinceStart && since && user->lastAccess.value >= since) user->definitionChanged = 1;
    if (user->definitionChanged) {
      // A failure does not stop the loop, so the other accounts still get written. A changed
      // account without a place on disk counts as a failure too, which makes ReadUsers keep the
      // INI section.
      if (!diskStore || !diskStore->Holds(user) || diskStore->WriteObject(user, 0, 0, 1) != 0) ok = 0;
    }
    user->Release();
  }
  return ok;
}

void USEROPTIONS::SetLocalUserName(const char* userName) {
  // Copied first because the buffer is overwritten below, while the definitions need the old name
  // to find what to rename.
  std::string old = localUserName;
  const char* now = userName ? userName : "";
  TellEachDefinition([&old, now](APPDEFINITION* definition) { definition->RenameUser(old.c_str(), now); });
  CopyText(localUserName, now, sizeof(localUserName));
  if (ServerSystem) ServerSystem->configuration.WriteLocalUserName(localUserName);
}

int IsValidUserName(const char* text) {
  if (!text || !*text) return 0;
  size_t length = std::strlen(text);
  // The longest name is kNameSize - 1 characters, which leaves room for the NUL.
  if (length >= size_t(APPUSER::kNameSize)) return 0;
  if (text[0] == ' ' || text[length - 1] == ' ') return 0;
  for (const char* p = text; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Names become INI keys and section names, where several of these characters are syntax. Bytes
    // from 0x80 up are allowed.
    if (c < 0x20 || c == 0x7F || std::strchr(",=[];", c)) return 0;
  }
  // Refused anywhere in the name, with case: "Ann tolman" contains " to" and fails, "Ann Tolman"
  // passes. RecordAccess writes " accessed" right behind the name, so a name holding it would make
  // that log line ambiguous.
  static const char* const kPhrases[] = {" to", " for", " accessed", " sent", " (ID="};
  for (const char* phrase : kPhrases)
    if (std::strstr(text, phrase)) return 0;
  return 1;
}

// ---- user sections of an INI file --------------------------------------------------

namespace {

int32_t BoolKey(PROFILE& profile, const char* section, const char* key) {
  int32_t value = 0;
  return profile.GetBool(section, key, &value) == 0 ? value : 0;
}

// A time key of an HTTP date; 0 when absent or unreadable.
uint32_t DateKey(PROFILE& profile, const char* section, const char* key) {
  int found = 0;
  std::string text = profile.Get(section, key, &found);
  if (found <= 0) return 0;
  TIMEVALUE time;
  return time.Parse(text.c_str(), 0);
}

void SetDateKey(PROFILE& profile, const char* section, const char* key, TIMEVALUE time) {
  // Deleting the key keeps an old date from coming back on the next read.
  if (!time.IsSet()) {
    profile.Delete(section, key);
    return;
  }
  char text[kTimeTextSize];
  time.Format(text, 0, 1);
  profile.SetString(section, key, text);
}

// The keys of a user's servers record: INI key, field index of ServerText.
struct SERVERKEY {
  const char* key;  // null: the application-servers row of `row`
  const char* row;
  int index;
};
// Reading and writing both walk this table, so a key added here works both ways. The index has to
// fit ServerText. Entries without a key get theirs from ServerKeyName.
const SERVERKEY kServerKeys[] = {
    {"TELNET Server", nullptr, 2}, {"Mail Address", nullptr, 3}, {nullptr, "NNTP", 4},
    {nullptr, "POP", 5},           {nullptr, "SMTP", 6},         {"Assigned IP Address", nullptr, 0},
    {"Hardware Address", nullptr, 1},
};

std::string ServerKey(const SERVERKEY& k) {
  if (k.key) return k.key;
  char key[128];
  ServerKeyName(k.row, key, sizeof(key));
  return key;
}

void ReadUserSection(PROFILE& profile, const char* section, APPUSER* user) {
  if (user->servers) user->servers->Release();
  user->servers = ServerSystem ? new APPSERVERS(ServerSystem->options.servers) : new APPSERVERS;
  user->servers->AddRef();
  for (const SERVERKEY& k : kServerKeys) {
    std::string value = profile.Get(section, ServerKey(k).c_str());
    // A key that is absent gives an empty text, which clears the field.
    CopyText(ServerText(user->servers, k.index), value.c_str(), ServerTextSize(k.index));
  }
  user->servers->leaseStart.value = DateKey(profile, section, "Assigned IP Start Time");
  user->servers->leaseEnd.value = DateKey(profile, section, "Assigned IP Stop Time");
  user->automaticallyAdded = BoolKey(profile, section, "Automatically Added");
  user->dynamicAddress = BoolKey(profile, section, "Dynamic Address");
  user->dynamicName = BoolKey(profile, section, "Dynamic Name");
  int found = 0;
  std::string mask = profile.Get(section, "Access Mask", &found);
  if (found > 0) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(mask.c_str(), &end, 0);
    // The mask changes only if the whole text is a number of at most 32 bits. Base 0 takes the
    // form WriteUserSection writes, so "0x0000000F" gives 15, while "15 x" leaves the mask as it
    // was.
    if (end && *end == '\0' && value <= 0xFFFFFFFFull) user->accessMask = uint32_t(value);
  }
  int32_t hasMailbox = 0;
  if (profile.GetInt(section, "Has MailBox", &hasMailbox) != 0) hasMailbox = 0;
  PASSWORD mailboxPassword;
  std::string stored = profile.Get(section, "MailBox Password", &found);
  // SetMailbox takes text, so the stored form is decoded here; if that fails, a default password
  // is used.
  if (found > 0 && !mailboxPassword.Decode(stored.c_str())) mailboxPassword = PASSWORD();
  user->SetMailbox(hasMailbox, profile.Get(section, "MailBox Name").c_str(), mailboxPassword.Text(),
                   BoolKey(profile, section, "Restrict MailBox"),
                   BoolKey(profile, section, "Internal Mail Only"));
  TIMEVALUE last(DateKey(profile, section, "Last Access Time"));
  if (last.IsSet()) user->SetLastAccess(&last);
}

void WriteUserSection(PROFILE& profile, APPUSER* user) {
  // The account takes two places: a key with its address in [Authorized Users], and a section of
  // its own for the rest.
  std::string section = std::string(kUserSectionPrefix) + user->name;
  const char* s = section.c_str();
  profile.SetString(kSecAuthorizedUsers, user->name, user->address);
  profile.SetString(s, "Automatically Added", ProfileYesNo(user->automaticallyAdded));
  profile.SetString(s, "Dynamic Address", ProfileYesNo(user->dynamicAddress));
  profile.SetString(s, "Dynamic Name", ProfileYesNo(user->dynamicName));
  profile.SetString(s, "Internal Mail Only", ProfileYesNo(user->internalMailOnly));
  profile.SetString(s, "Restrict MailBox", ProfileYesNo(user->restrictMailbox));
  char mask[16];
  std::snprintf(mask, sizeof(mask), "0x%08lX", static_cast<unsigned long>(user->accessMask));
  profile.SetString(s, "Access Mask", mask);
  profile.SetString(s, "Has MailBox", std::to_string(user->hasMailbox).c_str());
  profile.SetString(s, "MailBox Name", user->mailboxName);
  char stored[PASSWORD_ENCODED_SIZE] = {};
  if (user->mailboxPassword.Encode(TEXTSPAN(stored, int32_t(sizeof(stored)))))
    profile.SetString(s, "MailBox Password", stored);
  if (user->lastAccess.IsSet()) SetDateKey(profile, s, "Last Access Time", user->lastAccess);
  for (const SERVERKEY& k : kServerKeys) {
    std::string key = ServerKey(k);
    const char* text = user->servers ? ServerText(user->servers, k.index) : "";
    // Empty texts delete their key, so an account without a servers record leaves none of these
    // behind.
    if (*text)
      profile.SetString(s, key.c_str(), text);
    else
      profile.Delete(s, key.c_str());
  }
  SetDateKey(profile, s, "Assigned IP Start Time", user->servers ? user->servers->leaseStart : TIMEVALUE());
  SetDateKey(profile, s, "Assigned IP Stop Time", user->servers ? user->servers->leaseEnd : TIMEVALUE());
}

// A file name of the configuration: relative names beside the program INI.
std::string BesideProgramIni(const SVRCFG& cfg, const std::string& name) {
  if (name.empty() || name[0] == '/') return name;
  std::string ini = cfg.FileName();
  size_t slash = ini.rfind('/');
  // With the INI at /srv/main.ini, "users.ini" becomes "/srv/users.ini". An INI name without a
  // slash leaves the name as it is.
  return slash == std::string::npos ? name : ini.substr(0, slash + 1) + name;
}

void LogSystem(const std::string& text) {
  if (ServerSystem) ServerSystem->systemLog.WriteLine(text.c_str());
}

}  // namespace

int SVRCFG::ReadUsers(const char* fileName) {
  if (!ServerSystem) return 0;
  USEROPTIONS& store = ServerSystem->options.users;
  std::string profileName;
  int separate = 0;
  // A file passed in comes first, then the one named by "User Profile", and last this INI itself.
  // separate records which it was, and so what has to be cleaned up after the import.
  if (fileName && *fileName) {
    profileName = fileName;
    separate = 1;
  } else if (loaded) {
    profileName = Get(kSecServerConfiguration, "User Profile");
    separate = !profileName.empty();
    if (separate) profileName = BesideProgramIni(*this, profileName);
  }
  PROFILE other(nullptr, 0);
  if (separate && other.Read(profileName.c_str(), 1) != 0) return 0;
  if (!separate && !loaded) return 0;
  PROFILE& source = separate ? other : *this;

  int changed = 0;
  int read = 0;
  for (const std::string& key : ProfileKeyNames(&source, kSecAuthorizedUsers)) {
    if (errorKey) break;
    char userAddress[256] = {};
    CopyText(userAddress, source.Get(kSecAuthorizedUsers, key.c_str()).c_str(), sizeof(userAddress));
    // A name without an address is skipped and does not count as read.
    if (!userAddress[0]) continue;
    if (!IsValidUserName(key.c_str())) {
      LogSystem("User name refused: " + key);
      continue;
    }
    // Users are one account per name: an INI entry never takes over another account.
    APPUSER* user = store.FindUser(key.c_str());
    APPUSER* clash = store.FindUserByAddress(userAddress);
    if (clash && clash != user)
      LogSystem("Users " + key + " and " + clash->name + " have the same address " + userAddress);
    if (user) {
      user->AddRef();
      // A known account is updated in place, so its password, which is not read here, is kept.
      CopyText(user->address, userAddress, sizeof(user->address));
      user->definitionChanged = 1;
    } else {
      user = new APPUSER(userAddress, key.c_str(), nullptr, 0, store.Store());
      user->AddRef();
    }
    std::string section = std::string(kUserSectionPrefix) + key;
    // An account without a section of its own keeps its present settings.
    if (source.FindRow(section.c_str(), nullptr)) ReadUserSection(source, section.c_str(), user);
    // Quiet, so the definitions are not told about each account of a long list.
    store.AddUser(user, 0, 1);
    user->Release();
    ++read;
  }

  if (!errorKey && read > 0) {
    // The section goes only once every account it held is on disk.
    if (store.SaveUsers(0)) {
      if (separate) {
        // Emptying the key keeps the separate file from being imported again by name; the file
        // itself is not touched.
        if (CanWrite()) changed |= SetString(kSecServerConfiguration, "User Profile", "");
      } else {
        changed |= Delete(kSecAuthorizedUsers, nullptr) > 0;
      }
    } else {
      LogSystem("The user accounts could not be saved: [Authorized Users] is kept.");
    }
  }
  if (!errorKey && addLocalUser) {
    // An existing account for the local address makes a second one needless. Either way the switch
    // is turned off and stored as "NO", so this runs once.
    if (!store.FindUserByAddress(kLocalAddress)) {
      const char* localName = store.localUserName[0] ? store.localUserName : "Local User";
      APPUSER* local = new APPUSER(kLocalAddress, localName, nullptr, 0, store.Store());
      local->AddRef();
      local->automaticallyAdded = 1;
      store.AddUser(local, 0, 1);
      local->Release();
    }
    addLocalUser = 0;
    changed |= SetString(kSecServerStartup, "Add Local User", "NO");
  }
  // The changes above are gathered so that the INI is written once at the end.
  if (changed && CanWrite()) Write();
  return errorKey ? 0 : 1;
}

int SVRCFG::WriteUsers(const char* fileName, int append) {
  if (!ServerSystem) return 0;
  USEROPTIONS& store = ServerSystem->options.users;
  std::string target;
  if (fileName && *fileName) {
    target = fileName;
  } else if (loaded) {
    target = Get(kSecServerConfiguration, "User Profile");
    if (!target.empty()) target = BesideProgramIni(*this, target);
  }
  PROFILE fresh(nullptr, 0, 1);
  // Only the owner may read the file, since the sections carry stored mailbox passwords.
  fresh.SetFileMode(0600);
  PROFILE& profile = target.empty() ? static_cast<PROFILE&>(*this) : fresh;
  // This limit concerns the program INI alone; a separate target is written even when the INI may
  // not be.
  if (target.empty() && !CanWrite()) return 0;
  {
    // Keeps accounts from joining or leaving the store while the sections are made up.
    MSEMLOCK lock(store.Store()->Mutex());
    for (APPUSER* user : store.HeldUsers()) {
      WriteUserSection(profile, user);
      user->Release();
    }
  }
  int answer = target.empty() ? Write() : fresh.Write(target.c_str(), append);
  if (answer == 0 && !target.empty() && !append) MakeOwnerOnly(target.c_str());
  // Write answers 0 for success, and this function answers 1.
  return answer == 0 ? 1 : 0;
}

// ---- text import of user lists ---------------------------------------------------

namespace {

// A dotted IP address, or an address pattern of three numbers and ".*" (or "*.*")
// as the client admission matches them.
int IsDottedAddress(const char* text) {
  if (std::strcmp(text, "*.*") == 0) return 1;
  int parts = 0;
  const char* p = text;
  while (parts < 4) {
    // Only the fourth part may be a star: "10.1.2.*" is accepted and "10.1.*" is not.
    if (parts == 3 && std::strcmp(p, "*") == 0) return 1;
    if (!std::isdigit(static_cast<unsigned char>(*p))) return 0;
    char* end = nullptr;
    long value = std::strtol(p, &end, 10);
    // Rejects 256 by its value and 0001 by its length.
    if (value > 255 || end - p > 3) return 0;
    p = end;
    ++parts;
    if (*p == '\0') return parts == 4;
    if (*p != '.') return 0;
    ++p;
  }
  // Reached when a dot follows the fourth number, as in "1.2.3.4.".
  return 0;
}

int IsNoName(const char* text) {
  return !*text || std::strcmp(text, ".") == 0 || strcasecmp(text, "no") == 0 ||
         strcasecmp(text, "none") == 0;
}

}  // namespace

// Each line holds a name and up to three more words, and their number decides what they mean.
// Known names are updated, unknown ones are added if addUsers is set, and the others count as
// refused.
int ImportUserList(const char* fileName, int addUsers, USERIMPORT* counts) {
  USERIMPORT tally;
  // Clears the caller's counts before anything can fail, so an early return leaves zeros.
  if (counts) *counts = tally;
  if (!fileName || !ServerSystem) return 0;
  FILE* in = std::fopen(fileName, "rb");
  if (!in) return 0;
  USEROPTIONS& store = ServerSystem->options.users;
  char* buffer = nullptr;
  size_t capacity = 0;
  for (;;) {
    ssize_t n = getline(&buffer, &capacity, in);
    if (n < 0) break;
    std::string line(buffer, size_t(n));
    // Byte 26 at the start of a line ends the import; whatever follows is not read.
    if (!line.empty() && line[0] == 26) break;
    if (line.find('\0') != std::string::npos) {
      ++tally.refused;  // binary: no text line
      continue;
    }
    const char* cursor = line.c_str();
    while (*cursor == ' ' || *cursor == '\t') ++cursor;
    if (*cursor == ';' || *cursor == '*' || *cursor == '\0' || *cursor == '\r' || *cursor == '\n') continue;
    char words[4][256] = {};
    const int sizes[4] = {256, 256, 256, 256};  // a longer name is refused, not cut
    int count = 0;
    for (; count < 4; ++count)
      if (ScanWord(&cursor, words[count], sizes[count], 1, 0, " \t\r\n", " \t\r\n") < 0) break;
    const char* userName = words[0];
    const char* userAddress = words[1];
    const char* mailbox = words[2];
    const char* mailboxPassword = words[3];
    if (count == 3) {
      userAddress = "?";
      mailbox = words[1];
      mailboxPassword = words[2];
    } else if (count == 2 && std::strcmp(words[1], "?") != 0 && !IsDottedAddress(words[1])) {
      userAddress = "?";
      mailbox = words[0];
      mailboxPassword = words[1];
    }
    if (!*userAddress) userAddress = "?";
    int named = !IsNoName(userName);
    if (named && !IsValidUserName(userName)) {
      ++tally.refused;
      continue;
    }
    // For a known account the line changes only the mailbox; an address on it is not taken over.
    APPUSER* user = named ? store.FindUser(userName) : nullptr;
    if (user) {
      user->AddRef();
      ++tally.updated;
    } else {
      user = new APPUSER(userAddress, named ? userName : nullptr, nullptr, 0, store.Store());
      user->AddRef();
      user->isNew = 1;
      if (addUsers && named && store.AddUser(user, 0, 0)) ++tally.added;
    }
    if (*mailbox) {
      char lower[64];
      CopyText(lower, mailbox, sizeof(lower));
      MakeLower(lower);
      // SetMailbox overwrites both restriction flags, so the present ones are passed back in to
      // keep them.
      user->SetMailbox(1, lower, mailboxPassword, user->restrictMailbox, user->internalMailOnly);
    }
    // Still new means that AddUser did not take it: the line had no name, addUsers was off, or the
    // add failed. The release below then ends the account.
    if (user->isNew) ++tally.refused;  // not stored: nothing to keep it in
    user->Release();
  }
  // getline reuses and enlarges one buffer for the whole file, so it is freed once, after the
  // loop.
  std::free(buffer);
  int closed = std::fclose(in) == 0;
  if (counts) *counts = tally;
  return closed ? 1 : 0;
}
