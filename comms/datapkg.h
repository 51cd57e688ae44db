// Data packages: a named container of labelled objects written to and read from
// an object stream as one unit. Each member is preceded by a label {class tag,
// name}; on reading, each member is made by the factory registered for its tag
// in DataClasses. Packages that ask for it are listed by name in SystemPackage.
#pragma once
#include <cstdint>

#include "comms/commlink.h"
#include "platform/allocato.h"
#include "platform/baseitem.h"
#include "platform/chain.h"
#include "platform/objstrea.h"
#include "platform/spsystem.h"

// Makes a new object of the class with that tag (null when it cannot).
using DATAFACTORY = STORABLE* (*)(uint32_t tag);
// Disposes of a member when its package is cleared.
using DATARELEASE = void (*)(STREAMABLE* object, uint32_t tag);

// One registered serialisable class.
class DATACLASS : public STORABLE {
  WD_CLASSINFO(DATACLASS, "DATACLASS", "CLSa")
 public:
  DATACLASS(uint32_t tag, DATAFACTORY make, DATARELEASE drop)
      : classTag(tag), factory(make), release(drop) {}

  uint32_t classTag;
  DATAFACTORY factory;
  DATARELEASE release;
};

// Label stream flags: the record carries its class tag.
inline constexpr uint32_t kLabelStreamFlags = kStreamHasTag;
// Package stream flags: tagged, and the body may span records.
inline constexpr uint32_t kPackageStreamFlags = kStreamHasTag | kStreamMaySpan;
// A member whose stream part carries this flag is not released by Clear.
inline constexpr uint32_t kMemberKeptOnClear = 0x00000002;

class DATALABEL : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(DATALABEL, "DATALABEL", "LBLa")
 public:
  static constexpr int kNameSize = 64;  // 63 characters and the NUL

  DATALABEL() : STREAMABLE(kLabelStreamFlags, 0) {}
  DATALABEL(uint32_t tag, const char* name);

  // Copies the name, cut to 63 characters (none gives an empty name).
  void SetName(const char* name);

  // Body: the 32-bit tag, then the name and its NUL.
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;
  uint32_t BodySize(int forHeader) override;

  uint32_t tag = 0;
  char name[kNameSize] = {};
};

// A label that is also the chain node through which a package holds its
// object; it lives in an entry of the package's label allocator.
template <class T>
class LABEL : public DATALABEL, public bSPOINTER, public BLOCKED {
  WD_CLASSINFO(LABEL, "DATALABEL", "LBLa")
 public:
  LABEL() = default;
  LABEL(T* held, const char* labelName) : DATALABEL(held ? held->ClassTag() : 0, labelName) {
    object = held;
  }

  T* Held() const { return StorableCast<T>(object); }
  // The label a member node belongs to (every node of a package is one).
  static LABEL* FromNode(bSPOINTER* node) { return static_cast<LABEL*>(node); }

  // Both roots declare these; a label is freed only through its allocator.
  static void operator delete(void* p) { BASEITEM::operator delete(p); }
  static void operator delete(void* p, ALLOCATOR* allocator) {
    BASEITEM::operator delete(p, allocator);
  }
};
using MEMBERLABEL = LABEL<STORABLE>;

// The label lookups answer when nothing is found: tag 0, empty name.
MEMBERLABEL& NullLabel();

class DATAPACKAGE : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(DATAPACKAGE, "DATAPACKAGE", "PKGa")
 public:
  // Label entries: 150 bytes, or a label's size where that is larger.
  static constexpr size_t kLabelEntrySize = sizeof(MEMBERLABEL) > 150 ? sizeof(MEMBERLABEL) : 150;
  // Packages nested inside packages are read this deep at most.
  static constexpr int kMaxReadDepth = 16;

  // With registerName and a non-empty name the package is listed in SystemPackage.
  explicit DATAPACKAGE(const char* name = nullptr, int registerName = 0);
  ~DATAPACKAGE() override;

  // Adds the object under the name; the null label when no entry is left.
  MEMBERLABEL* AddLabel(STORABLE* object, const char* name);
  // The first member of that exact name whose tag matches (tag 0 matches any);
  // the null label otherwise.
  MEMBERLABEL* FindLabel(uint32_t tag, const char* name);
  // Takes the member out and frees its label; answers its object or null.
  STORABLE* RemoveLabel(MEMBERLABEL* label);
  STORABLE* RemoveByName(uint32_t tag, const char* name) { return RemoveLabel(FindLabel(tag, name)); }
  // Removes every member, releasing those of registered classes through the
  // class's release function; 1 when there were members.
  int Clear();
  // Calls fn with each member's label; answers the count.
  int32_t ForEach(void (*fn)(MEMBERLABEL* label, void* user), void* user);

  // Body: own label, a nested record with the member count, then each member's
  // label and object. Reading answers 0 for a malformed or truncated body; the
  // members read by that call are then taken out again.
  int ReadBody(STREAMBUF* buffer) override;
  int WriteBody(STREAMBUF* buffer) override;

  const char* Name() const { return m_label.name; }
  int32_t Count() const { return m_members.Count(); }
  int IsRegistered() const { return m_registration != nullptr; }
  DATALABEL& OwnLabel() { return m_label; }
  ALLOCATOR& LabelAllocator() { return m_labels; }

 private:
  MEMBERLABEL* NewLabel();
  void FreeLabel(MEMBERLABEL* label);
  void Register();
  void Unregister();
  // Takes out the members from `from` on, freeing their labels; with release
  // each object of a registered class goes to that class's release function
  // (unless its stream part asks to be kept).
  void TakeOut(bSPOINTER* from, int release);

  DATALABEL m_label;
  [[maybe_unused]] void* m_reserved = nullptr;
  ALLOCATOR m_labels;
  MEMBERLABEL* m_registration = nullptr;
  CHAIN<STORABLE> m_members;
  bCITERATOR m_iterator;
};

// 1 when registered; 0 (nothing kept) when the entry could not be appended.
int RegisterClass(uint32_t tag, DATAFACTORY factory, DATARELEASE release);
DATACLASS* FindClass(uint32_t tag);

extern CHAIN<DATACLASS>* DataClasses;
extern DATAPACKAGE* SystemPackage;

// The package module's initialisation: the first instance creates DataClasses
// and SystemPackage, the last one releases them.
class DPACKAGE_INIT {
 public:
  DPACKAGE_INIT();
  ~DPACKAGE_INIT();
};
static DPACKAGE_INIT dpackage_init;
