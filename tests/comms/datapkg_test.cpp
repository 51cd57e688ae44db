#include "comms/datapkg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A member class: a number and a text.
class NOTE : public STORABLE, public STREAMABLE {
  WD_CLASSINFO(NOTE, "NOTE", "NOTa")
 public:
  NOTE() = default;
  NOTE(uint32_t v, const char* t) : value(v) { std::strncpy(text, t, sizeof text - 1); }
  int ReadBody(STREAMBUF* b) override {
    if (!b->ReadWord(&value)) return 0;
    b->Read(text, sizeof text);
    text[sizeof text - 1] = 0;
    return 1;
  }
  int WriteBody(STREAMBUF* b) override {
    b->WriteWord(value);
    b->Write(text, sizeof text);
    return 1;
  }
  uint32_t BodySize(int) override { return kPinnedBodyShort; }

  uint32_t value = 0;
  char text[16] = {};
};
constexpr uint32_t kNoteTag = MakeTag("NOTa");

int g_made = 0;
int g_released = 0;
STORABLE* MakeNote(uint32_t) {
  ++g_made;
  return new NOTE();
}
void DropNote(STREAMABLE* part, uint32_t tag) {
  EXPECT_EQ(tag, kNoteTag);
  ++g_released;
  part->Release();
}

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!FindClass(kNoteTag)) {
      ASSERT_EQ(RegisterClass(kNoteTag, &MakeNote, &DropNote), 1);
    }
  }
  void SetUp() override {
    g_made = g_released = 0;
    ASSERT_TRUE(out.Alloc(4096));
  }

  DATAPACKAGE* NewPackage(const char* name, int reg = 0) {
    DATAPACKAGE* p = new DATAPACKAGE(name, reg);
    p->AddRef();
    return p;
  }
  // Writes the package and answers the bytes.
  std::string Write(DATAPACKAGE* p) {
    out.StartWrite();
    EXPECT_EQ(out.WriteObject(p), 1);
    return std::string(reinterpret_cast<char*>(out.Start()), out.Used());
  }
  // Reads a package from the bytes; the read's answer goes to *result.
  DATAPACKAGE* Read(const std::string& bytes, int* result, size_t* left = nullptr) {
    in.Attach(const_cast<char*>(bytes.data()), bytes.size());
    in.StartRead(bytes.size());
    DATAPACKAGE* p = NewPackage(nullptr);
    *result = in.ReadObject(p);
    if (left) *left = in.Remaining();
    return p;
  }
  void Discard(DATAPACKAGE* p) {
    p->Clear();
    p->Release();
  }

  STREAMBUF out;
  STREAMBUF in;
};

TEST_F(PackageTest, MembersComeBackByClassTagAndName) {
  DATAPACKAGE* p = NewPackage("settings");
  NOTE* a = new NOTE(7, "alpha");
  NOTE* b = new NOTE(9, "beta");
  ASSERT_NE(p->AddLabel(a, "first"), &NullLabel());
  ASSERT_NE(p->AddLabel(b, "second"), &NullLabel());
  EXPECT_EQ(p->Count(), 2);
  std::string bytes = Write(p);

  int ok = 0;
  size_t left = 99;
  DATAPACKAGE* copy = Read(bytes, &ok, &left);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(left, 0u);
  EXPECT_STREQ(copy->Name(), "settings");
  ASSERT_EQ(copy->Count(), 2);
  EXPECT_EQ(g_made, 2);
  MEMBERLABEL* second = copy->FindLabel(kNoteTag, "second");
  ASSERT_NE(second, &NullLabel());
  NOTE* nb = dynamic_cast<NOTE*>(second->Held());
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->value, 9u);
  EXPECT_STREQ(nb->text, "beta");
  EXPECT_EQ(second->tag, kNoteTag);

  // Clearing releases what the read made through the class's release function.
  EXPECT_EQ(copy->Clear(), 1);
  EXPECT_EQ(g_released, 2);
  EXPECT_EQ(copy->Clear(), 0);
  copy->Release();

  // Members the caller added are the caller's once taken out.
  EXPECT_EQ(p->RemoveByName(0, "first"), a);
  EXPECT_EQ(p->RemoveLabel(p->FindLabel(kNoteTag, "second")), b);
  EXPECT_EQ(p->RemoveLabel(&NullLabel()), nullptr);
  EXPECT_EQ(p->Count(), 0);
  a->Release();
  b->Release();
  p->Release();
}

// A member whose record carries the "kept on clear" bit still belongs to the
// package that read it: Clear releases it.
TEST_F(PackageTest, MembersAReadMakesBelongToThePackageWhateverTheirRecordSays) {
  DATAPACKAGE* p = NewPackage("kept");
  NOTE* n = new NOTE(3, "held");
  n->m_headerFlags |= kMemberKeptOnClear;
  p->AddLabel(n, "member");
  std::string bytes = Write(p);
  int ok = 0;
  DATAPACKAGE* copy = Read(bytes, &ok);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(copy->Count(), 1);
  EXPECT_EQ(copy->Clear(), 1);
  EXPECT_EQ(g_released, 1);  // nothing leaks
  copy->Release();
  p->Clear();  // the caller's member stays the caller's
  EXPECT_EQ(g_released, 1);
  n->Release();
  p->Release();
}

TEST_F(PackageTest, FindLabelMatchesNameExactlyAndTagWhenGiven) {
  DATAPACKAGE* p = NewPackage("find");
  NOTE* n = new NOTE(1, "x");
  p->AddLabel(n, "Item");
  EXPECT_EQ(p->FindLabel(0, "Item")->Held(), n);
  EXPECT_EQ(p->FindLabel(kNoteTag, "Item")->Held(), n);
  EXPECT_EQ(p->FindLabel(MakeTag("ZZZa"), "Item"), &NullLabel());
  EXPECT_EQ(p->FindLabel(0, "item"), &NullLabel());
  EXPECT_EQ(p->FindLabel(0, "Ite"), &NullLabel());
  EXPECT_EQ(NullLabel().tag, 0u);
  EXPECT_STREQ(NullLabel().name, "");

  int visits = 0;
  EXPECT_EQ(p->ForEach([](MEMBERLABEL* l, void* user) {
    EXPECT_STREQ(l->name, "Item");
    ++*static_cast<int*>(user);
  }, &visits), 1);
  EXPECT_EQ(visits, 1);

  // A member whose stream part asks to be kept is not released by Clear.
  n->m_headerFlags |= kMemberKeptOnClear;
  EXPECT_EQ(p->Clear(), 1);
  EXPECT_EQ(g_released, 0);
  n->Release();
  p->Release();
}

TEST_F(PackageTest, LongLabelNamesAreCutTo63Characters) {
  DATAPACKAGE* p = NewPackage("names");
  NOTE* n = new NOTE(2, "y");
  std::string longName(100, 'L');
  MEMBERLABEL* label = p->AddLabel(n, longName.c_str());
  EXPECT_EQ(std::string(label->name), longName.substr(0, 63));
  std::string bytes = Write(p);
  int ok = 0;
  DATAPACKAGE* copy = Read(bytes, &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_NE(copy->FindLabel(0, longName.substr(0, 63).c_str()), &NullLabel());
  Discard(copy);
  p->Clear();  // releases the note: its class is registered
  EXPECT_EQ(g_released, 2);
  p->Release();
}

TEST_F(PackageTest, LabelRecordsShortOrWithoutTerminatorReadSafely) {
  struct CASE {
    std::string body;
    uint32_t tag;
    std::string name;
  };
  std::string tagBytes = "LBLa";
  std::string longName(300, 'z');
  const CASE cases[] = {
      {"abc", 0, ""},                          // too short for a tag
      {"", 0, ""},
      {"NOTa", kNoteTag, ""},                  // a tag and nothing after it
      {"NOTaname", kNoteTag, "name"},          // no NUL: up to the end of the record
      {std::string("NOTaab\0zz", 9), kNoteTag, "ab"},
      {"NOTa" + longName, kNoteTag, longName.substr(0, 63)},
  };
  for (const CASE& c : cases) {
    SCOPED_TRACE(c.body.size());
    // The record, then a count record that must still read in step.
    uint8_t header[12];
    size_t h = STREAMBUF::StreamHeaderEncode(header, sizeof header, kLabelStreamFlags, 0,
                                             uint32_t(c.body.size()), nullptr);
    ASSERT_GT(h, 0u);
    std::string bytes(reinterpret_cast<char*>(header), h);
    bytes += tagBytes + c.body;
    STREAMBUF tail;
    ASSERT_TRUE(tail.Alloc(16));
    tail.StartWrite();
    STREAMCOUNT count(4242);
    ASSERT_EQ(tail.WriteObject(&count), 1);
    bytes.append(reinterpret_cast<char*>(tail.Start()), tail.Used());

    in.Attach(bytes.data(), bytes.size());
    in.StartRead(bytes.size());
    DATALABEL* label = new DATALABEL(99, "old");
    label->AddRef();
    EXPECT_EQ(in.ReadObject(label), 1);
    EXPECT_EQ(label->tag, c.tag);
    EXPECT_EQ(std::string(label->name), c.name);
    STREAMCOUNT after;
    EXPECT_EQ(in.ReadObject(&after), 1);
    EXPECT_EQ(after.count, 4242u);
    label->Release();
  }
}

TEST_F(PackageTest, MembersOfUnknownClassesAreSkippedWhole) {
  // A member class only the writer knows.
  class SECRET : public STORABLE, public STREAMABLE {
    WD_CLASSINFO(SECRET, "SECRET", "SECa")
   public:
    int WriteBody(STREAMBUF* b) override {
      b->Write("0123456789", 10);
      return 1;
    }
  };
  DATAPACKAGE* p = NewPackage("mixed");
  SECRET* s1 = new SECRET();
  SECRET* s2 = new SECRET();
  NOTE* n = new NOTE(5, "known");
  p->AddLabel(s1, "s1");
  p->AddLabel(n, "n");
  p->AddLabel(s2, "s2");
  std::string bytes = Write(p);
  // Something after the package shows that the read stays in step.
  STREAMCOUNT marker(77);
  out.StartWrite();
  out.WriteObject(&marker);
  bytes.append(reinterpret_cast<char*>(out.Start()), out.Used());

  int ok = 0;
  size_t left = 0;
  DATAPACKAGE* copy = Read(bytes, &ok, &left);
  EXPECT_EQ(ok, 1);
  ASSERT_EQ(copy->Count(), 1);
  EXPECT_NE(copy->FindLabel(kNoteTag, "n"), &NullLabel());
  STREAMCOUNT after;
  EXPECT_EQ(in.ReadObject(&after), 1);
  EXPECT_EQ(after.count, 77u);
  Discard(copy);

  p->Clear();  // the note goes through its class; the others stay the caller's
  s1->Release();
  s2->Release();
  p->Release();
}

TEST_F(PackageTest, TruncatedOrMalformedPackagesFailClearly) {
  DATAPACKAGE* p = NewPackage("whole");
  std::vector<NOTE*> notes;
  for (int i = 0; i < 3; ++i) {
    notes.push_back(new NOTE(uint32_t(i), "member"));
    p->AddLabel(notes.back(), ("m" + std::to_string(i)).c_str());
  }
  const std::string bytes = Write(p);

  // The package record with its body cut to every shorter length (and its header
  // saying so): each read fails, and nothing read stays in the package.
  uint32_t flags = 0, id = 0, length = 0;
  size_t h = STREAMBUF::StreamHeaderDecode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                           &flags, &id, &length);
  ASSERT_EQ(flags & kStreamInvalid, 0u);
  const std::string tag = bytes.substr(h, 4);
  const std::string body = bytes.substr(h + 4);
  ASSERT_EQ(body.size(), length);
  for (size_t cut = 0; cut < body.size(); ++cut) {
    SCOPED_TRACE(cut);
    uint8_t header[12];
    size_t n = STREAMBUF::StreamHeaderEncode(header, sizeof header, flags & ~kStreamFormMask, id,
                                             uint32_t(cut), nullptr);
    ASSERT_GT(n, 0u);
    std::string part = std::string(reinterpret_cast<char*>(header), n) + tag + body.substr(0, cut);
    int ok = 1;
    DATAPACKAGE* copy = Read(part, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(copy->Count(), 0);
    Discard(copy);
  }
  EXPECT_GT(g_made, 0);
  EXPECT_EQ(g_made, g_released);
  // Cut before its header says: the header itself is refused.
  for (size_t cut = 0; cut < bytes.size(); cut += 7) {
    int ok = 1;
    DATAPACKAGE* copy = Read(bytes.substr(0, cut), &ok);
    EXPECT_EQ(ok, 0);
    Discard(copy);
  }

  // A member count far beyond what follows.
  {
    DATAPACKAGE* empty = NewPackage("liar");
    std::string lie = Write(empty);
    empty->Release();
    // The count record is the last record: 3-byte header and the word.
    ASSERT_GE(lie.size(), 7u);
    std::memset(&lie[lie.size() - 4], 0xFF, 4);
    int ok = 1;
    DATAPACKAGE* copy = Read(lie, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(copy->Count(), 0);
    Discard(copy);
  }

  // Noise.
  for (int seed = 0; seed < 64; ++seed) {
    std::string noise(64, '\0');
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 131 + size_t(seed) * 17 + 3) & 0xFF);
    int ok = 1;
    DATAPACKAGE* copy = Read(noise, &ok);
    EXPECT_LE(copy->Count(), 64);
    Discard(copy);
  }
  EXPECT_EQ(g_made, g_released);

  g_released = 0;
  p->Clear();
  EXPECT_EQ(g_released, 3);
  p->Release();
}

TEST_F(PackageTest, NamedPackagesListThemselvesInTheSystemPackage) {
  ASSERT_NE(SystemPackage, nullptr);
  EXPECT_STREQ(SystemPackage->Name(), "SystemPackage");
  DATAPACKAGE* listed = NewPackage("listed", 1);
  DATAPACKAGE* quiet = NewPackage("quiet", 0);
  DATAPACKAGE* nameless = NewPackage(nullptr, 1);
  EXPECT_TRUE(listed->IsRegistered());
  EXPECT_FALSE(quiet->IsRegistered());
  EXPECT_FALSE(nameless->IsRegistered());
  EXPECT_EQ(SystemPackage->FindLabel(MakeTag("PKGa"), "listed")->Held(), listed);
  EXPECT_EQ(SystemPackage->FindLabel(0, "quiet"), &NullLabel());

  // Written and read back: the length is patched and the record reads whole.
  NOTE* n = new NOTE(3, "z");
  listed->AddLabel(n, "n");
  std::string bytes = Write(listed);
  int ok = 0;
  DATAPACKAGE* copy = Read(bytes, &ok);
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(copy->Count(), 1);
  Discard(copy);

  listed->Clear();
  listed->Release();
  EXPECT_EQ(SystemPackage->FindLabel(0, "listed"), &NullLabel());
  quiet->Release();
  nameless->Release();
}

TEST_F(PackageTest, NoLabelEntryLeftAnswersTheNullLabel) {
  DATAPACKAGE* p = NewPackage("full");
  p->LabelAllocator().SetNoGrow(p);
  NOTE* n = new NOTE(4, "w");
  EXPECT_EQ(p->AddLabel(n, "n"), &NullLabel());
  EXPECT_EQ(p->Count(), 0);
  EXPECT_EQ(n->ContainerCount(), 0);
  n->Release();
  p->Release();
}

TEST(DataClasses, RegisteredClassesAreFoundByTag) {
  ASSERT_NE(DataClasses, nullptr);
  EXPECT_EQ(FindClass(MakeTag("NONa")), nullptr);
  ASSERT_EQ(RegisterClass(MakeTag("ONEa"), &MakeNote, nullptr), 1);
  ASSERT_EQ(RegisterClass(MakeTag("ONEa"), nullptr, nullptr), 1);
  DATACLASS* c = FindClass(MakeTag("ONEa"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->factory, &MakeNote);  // the first registration wins
  EXPECT_EQ(c->ClassTag(), MakeTag("CLSa"));
}

}  // namespace
