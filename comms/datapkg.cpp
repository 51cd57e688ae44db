/*
 * Keeps named packages of labelled objects and streams each package as one unit. A member's label
 * is both its name record and its chain node, placed in an entry of the package's own allocator,
 * so adding, removing and clearing all pair a chain step with a label step. Reading goes label by
 * label: the tag finds a class, its factory makes the object, and the object reads its own record.
 * Clearing uses the same class table to dispose of members. The table and the system package exist
 * only between the first DPACKAGE_INIT and the last.
 */
#include "comms/datapkg.h"

#include <cstring>
#include <new>

#include "platform/abend.h"

CHAIN<DATACLASS>* DataClasses = nullptr;
DATAPACKAGE* SystemPackage = nullptr;

namespace {
// Live DPACKAGE_INIT instances; the header defines a static one in each source file that includes
// it.
int g_packageModules = 0;

// Consumes what is left of the current record.
void SkipRest(STREAMBUF* buffer) {
  uint8_t sink[256];
  // The pass limit ends the loop even if Remaining never falls: 16,777,216 passes of 256 bytes
  // cover 4 GiB.
  for (int i = 0; i < (1 << 24) && buffer->Remaining() > 0; ++i) buffer->Read(sink, sizeof sink);
}

// Package bodies open on this thread; a nested package re-enters ReadBody through ReadObject, so
// the count is shared across instances.
thread_local int t_readDepth = 0;

// Reads a record and throws its body away, so that a member nobody can make
// still leaves the stream in step.
class SKIPRECORD : public STREAMABLE {
  WD_CLASSINFO(SKIPRECORD, "SKIPRECORD", "SKPa")
 public:
  int ReadBody(STREAMBUF* buffer) override {
    SkipRest(buffer);
    return 1;
  }
};
}  // namespace

// Callers recognise "not found" by comparing addresses with this one shared object, so nothing
// should be written into it.
MEMBERLABEL& NullLabel() {
  static MEMBERLABEL label;
  return label;
}

// ---- labels ----------------------------------------------------------------

DATALABEL::DATALABEL(uint32_t labelTag, const char* labelName)
    : STREAMABLE(kLabelStreamFlags, 0), tag(labelTag) {
  SetName(labelName);
}

void DATALABEL::SetName(const char* text) {
  size_t n = 0;
  if (text)
    while (n < sizeof name - 1 && text[n]) ++n;
  if (n) std::memcpy(name, text, n);
  name[n] = 0;
}

int DATALABEL::ReadBody(STREAMBUF* buffer) {
  // A short record still answers 1: the label reads as tag 0 with an empty name and the caller
  // carries on.
  if (!buffer->ReadWord(&tag)) {
    tag = 0;
    name[0] = 0;
    // A record too short for its tag is consumed whole.
    if (!(buffer->HeaderFlags() & kStreamOpenLength)) SkipRest(buffer);
    return 1;
  }
  size_t n = 0;
  bool ended = false;
  // Characters past the 63rd are read but not stored. A 70-character name keeps 63, and the loop
  // still consumes the other 7 and the NUL.
  while (buffer->Remaining() > 0) {
    char c = 0;
    buffer->Read(&c, 1);
    if (c == 0) {
      ended = true;
      break;
    }
    if (n < sizeof name - 1) name[n++] = c;
  }
  name[n] = 0;
  // Bytes after the NUL belong to this record, not to the next one.
  if (ended && !(buffer->HeaderFlags() & kStreamOpenLength)) SkipRest(buffer);
  return 1;
}

int DATALABEL::WriteBody(STREAMBUF* buffer) {
  buffer->WriteWord(tag);
  buffer->Write(name, std::strlen(name) + 1);
  return 1;
}

uint32_t DATALABEL::BodySize(int) { return (m_headerFlags & kStreamMaySpan) ? 0 : 116; }

// ---- classes ---------------------------------------------------------------

int RegisterClass(uint32_t tag, DATAFACTORY factory, DATARELEASE release) {
  if (!DataClasses) return 0;
  DATACLASS* entry = new DATACLASS(tag, factory, release);
  // This reference keeps the entry alive through Append; when that fails, giving it back disposes
  // of the entry.
  entry->AddRef();
  if (DataClasses->Append(entry) == EndNode()) {
    entry->Release();
    return 0;
  }
  return 1;
}

// Tags are not checked for duplicates on registration, so the first match in chain order wins. The
// entry is answered without an added reference.
DATACLASS* FindClass(uint32_t tag) {
  if (!DataClasses) return nullptr;
  CITERATOR<DATACLASS> it;
  for (DATACLASS* c = it.First(DataClasses); c; c = it.Next()) {
    if (c->classTag == tag) {
      it.End();
      return c;
    }
  }
  return nullptr;
}

// ---- packages --------------------------------------------------------------

DATAPACKAGE::DATAPACKAGE(const char* name, int registerName)
    : STREAMABLE(kPackageStreamFlags, 0),
      m_label(MakeTag("PKGa"), name),
      m_labels(MakeTag("LBLa"), kLabelEntrySize, 4096, 1),
      m_members(1) {
  if (registerName && m_label.name[0]) {
    // The flag also lets ReadBody retry the registration if it does not succeed here.
    m_headerFlags |= kStreamOpenLength;
    Register();
  }
}

DATAPACKAGE::~DATAPACKAGE() {
  // With release 0 the labels are freed but no class release function runs; an owner who wants
  // that calls Clear first.
  TakeOut(m_members.First(), 0);
  Unregister();
}

MEMBERLABEL* DATAPACKAGE::NewLabel() {
  void* entry = m_labels.AllocEntry();
  if (!entry) return nullptr;
  return ::new (entry) MEMBERLABEL();
}

void DATAPACKAGE::FreeLabel(MEMBERLABEL* label) {
  // RemoveLabel refuses a label whose object is null.
  label->object = nullptr;
  label->ReleaseToAllocator(&m_labels);
}

void DATAPACKAGE::Register() {
  if (m_registration || !SystemPackage || SystemPackage == this || !m_label.name[0]) return;
  MEMBERLABEL* label = SystemPackage->AddLabel(this, m_label.name);
  if (label != &NullLabel()) m_registration = label;
}

void DATAPACKAGE::Unregister() {
  if (!m_registration) return;
  // Once the last DPACKAGE_INIT has nulled SystemPackage, that package frees its labels itself, so
  // only the pointer is dropped here.
  if (SystemPackage) SystemPackage->RemoveLabel(m_registration);
  m_registration = nullptr;
}

MEMBERLABEL* DATAPACKAGE::AddLabel(STORABLE* object, const char* name) {
  if (!object) return &NullLabel();
  MEMBERLABEL* label = NewLabel();
  if (!label) return &NullLabel();
  label->tag = object->ClassTag();
  label->SetName(name);
  label->object = object;
  // Linked last, so a walk of the chain meets only labels with tag, name and object filled in.
  m_members.AppendNode(label);
  return label;
}

MEMBERLABEL* DATAPACKAGE::FindLabel(uint32_t tag, const char* name) {
  const char* wanted = name ? name : "";
  MEMBERLABEL* found = &NullLabel();
  for (bSPOINTER* node = m_iterator.First(&m_members); node != EndNode(); node = m_iterator.Next()) {
    MEMBERLABEL* label = MEMBERLABEL::FromNode(node);
    if (std::strcmp(label->name, wanted) == 0) {
      // The first member with the name decides: if its tag differs, the search stops with the null
      // label.
      if (tag == 0 || tag == label->tag) found = label;
      break;
    }
  }
  m_iterator.End();
  return found;
}

STORABLE* DATAPACKAGE::RemoveLabel(MEMBERLABEL* label) {
  if (!label || label == &NullLabel() || !label->object || !label->IsLinked()) return nullptr;
  // The label is the chain node itself, so it must be unlinked before its entry is freed.
  STORABLE* object = m_members.Remove(label, 0);
  FreeLabel(label);
  return object;
}

void DATAPACKAGE::TakeOut(bSPOINTER* from, int release) {
  // Clear already holds this mutex when it calls here, so the same thread enters it twice.
  MSEMLOCK lock(m_members.Mutex());
  bSPOINTER* node = from;
  while (node != EndNode()) {
    // The next node and, below, the tag are copied out first because FreeLabel gives up the memory
    // holding both.
    bSPOINTER* next = node->next;
    MEMBERLABEL* label = MEMBERLABEL::FromNode(node);
    STORABLE* object = m_members.Remove(node, 0);
    uint32_t tag = label->tag;
    FreeLabel(label);
    node = next;
    STREAMABLE* part = object ? object->GetStreamable() : nullptr;
    if (!release || !part || (part->m_headerFlags & kMemberKeptOnClear)) continue;
    DATACLASS* cls = FindClass(tag);
    if (cls && cls->release) cls->release(part, tag);
  }
}

int DATAPACKAGE::Clear() {
  MSEMLOCK lock(m_members.Mutex());
  int had = m_members.IsEmpty() ? 0 : 1;
  TakeOut(m_members.First(), 1);
  return had;
}

int32_t DATAPACKAGE::ForEach(void (*fn)(MEMBERLABEL* label, void* user), void* user) {
  int32_t count = 0;
  for (bSPOINTER* node = m_iterator.First(&m_members); node != EndNode(); node = m_iterator.Next()) {
    // FindLabel and ForEach share m_iterator, so fn should call neither on this package during the
    // walk.
    fn(MEMBERLABEL::FromNode(node), user);
    ++count;
  }
  m_iterator.End();
  return count;
}

int DATAPACKAGE::WriteBody(STREAMBUF* buffer) {
  // Held over both passes, so the count written matches the members that follow.
  MSEMLOCK lock(m_members.Mutex());
  int ok = buffer->WriteObject(&m_label);
  // Members without a stream part are left out of both count and body: five members, one of them
  // unstreamable, give a count of 4 and four label and object pairs.
  STREAMCOUNT count(0);
  for (bSPOINTER* node = m_members.First(); node != EndNode(); node = node->next)
    if (node->object->GetStreamable()) ++count.count;
  if (ok) ok = buffer->WriteObject(&count);
  for (bSPOINTER* node = m_members.First(); ok && node != EndNode(); node = node->next) {
    STREAMABLE* part = node->object->GetStreamable();
    if (!part) continue;
    ok = buffer->WriteObject(MEMBERLABEL::FromNode(node)) && buffer->WriteObject(part);
  }
  return ok ? 1 : 0;
}

int DATAPACKAGE::ReadBody(STREAMBUF* buffer) {
  // Depths 0 to 15 pass, so sixteen bodies can be open at once and a seventeenth is refused before
  // it reads anything.
  if (t_readDepth >= kMaxReadDepth) return 0;
  struct DEPTH {
    DEPTH() { ++t_readDepth; }
    ~DEPTH() { --t_readDepth; }
  } depth;

  // Reading the label overwrites its tag, so the package's own is put back afterwards.
  uint32_t ownTag = m_label.tag;
  if (!buffer->ReadObject(&m_label)) return 0;
  m_label.tag = ownTag;
  STREAMCOUNT count;
  if (!buffer->ReadObject(&count)) return 0;
  if ((m_headerFlags & kStreamOpenLength) && m_label.name[0] && !m_registration) Register();

  // Marks where this read's additions begin. If two members were held and three are added before a
  // failure, the rollback starts after the second and removes three.
  bSPOINTER* before = m_members.Last();
  int ok = 1;
  for (uint32_t i = 0; ok && i < count.count; ++i) {
    // Every member is at least two record headers: a count larger than the
    // bytes left is a truncated body.
    if (buffer->Remaining() == 0) {
      ok = 0;
      break;
    }
    MEMBERLABEL* label = NewLabel();
    if (!label) {
      ok = 0;
      break;
    }
    if (!buffer->ReadObject(label) || buffer->Remaining() == 0) {
      FreeLabel(label);
      ok = 0;
      break;
    }
    DATACLASS* cls = FindClass(label->tag);
    STORABLE* object = cls && cls->factory ? cls->factory(label->tag) : nullptr;
    STREAMABLE* part = object ? object->GetStreamable() : nullptr;
    if (!part) {
      // No class for the tag (or none that streams): the member is skipped.
      if (object && !object->IsBlocked()) object->Release();
      FreeLabel(label);
      SKIPRECORD skip;
      // A skipped member still uses up one of the counted places; a failed skip ends the loop
      // through ok.
      ok = buffer->ReadObject(&skip);
      continue;
    }
    if (!buffer->ReadObject(part)) {
      // This object is not in the chain yet, so the rollback below would miss it and it is
      // released here.
      uint32_t tag = label->tag;
      FreeLabel(label);
      if (cls->release) cls->release(part, tag);
      ok = 0;
      break;
    }
    // A member this read made belongs to the package, whatever its record says.
    part->m_headerFlags &= ~kMemberKeptOnClear;
    // Taken from the object, as in AddLabel, because Clear looks up the release function by this
    // tag.
    label->tag = object->ClassTag();
    label->object = object;
    m_members.AppendNode(label);
  }
  if (!ok) {
    // Take out what this read added; the members held before stay.
    TakeOut(before == EndNode() ? m_members.First() : before->next, 1);
    // An error code already set is kept.
    m_errorCode = m_errorCode ? m_errorCode : 9996;
    return 0;
  }
  return 1;
}

// ---- module ----------------------------------------------------------------

DPACKAGE_INIT::DPACKAGE_INIT() {
  if (g_packageModules++ != 0) return;
  // Built before this constructor finishes, so the static label is destroyed after this instance,
  // whose shutdown still compares against it.
  NullLabel();
  DataClasses = new CHAIN<DATACLASS>(1, 1);
  DataClasses->AddRef();
  SystemPackage = new DATAPACKAGE("SystemPackage", 0);
  SystemPackage->AddRef();
}

DPACKAGE_INIT::~DPACKAGE_INIT() {
  if (--g_packageModules != 0) return;
  DATAPACKAGE* system = SystemPackage;
  // Nulled before Clear, so a package released by it does not try to remove its label from the
  // chain being emptied.
  SystemPackage = nullptr;
  system->Clear();
  system->Release();
  // The class table goes last because Clear finds the release functions in it.
  CHAIN<DATACLASS>* classes = DataClasses;
  DataClasses = nullptr;
  classes->Release();
}
