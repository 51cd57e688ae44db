// Text dumps of a data store for diagnostics: the store with its allocator and
// objects, and the listings of the web cache (detailed, and one URL a line).
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/allocato.h"
#include "platform/dataobj.h"
#include "platform/timevalu.h"

namespace {

// The state words of an object, in listing order.
std::string StateWords(DATAOBJECT* object) {
  std::string words;
  // Each word brings its own leading blank, so the words can be joined in any combination without
  // a separator check.
  if (object->complete) words += " Complete";
  if (object->prepared) words += " Prepared";
  // One nonzero level, memory or disk, is enough to leave this word out.
  if (!object->memoryLevel && !object->diskLevel) words += " NotCached";
  if (object->IsExternal()) words += " External";
  if (object->provisional) words += " Provisional";
  if (object->shareable) words += " Shareable";
  if (object->storable) words += " Storable";
  if (object->altData) words += " Split";
  if (object->partial) {
    // The ranges held, each from its first byte to the offset after its last.
    char text[80];
    // With 100 bytes of data, altStart 500 and 50 bytes of alternate data this gives "
    // Partial=0-100,500-550".
    if (object->altData)
      std::snprintf(text, sizeof text, " Partial=0-%ld,%ld-%ld", long(object->DataLength()),
                    long(object->altStart), long(object->altStart) + long(object->AltDataLength()));
    else
      std::snprintf(text, sizeof text, " Partial=0-%ld", long(object->DataLength()));
    words += text;
  }
  object->DescribeState(words);
  return words;
}

// The stream's error mark stays set once a write has failed, so an earlier failure is noticed here
// even when this call answered a count.
bool Wrote(int answer, FILE* file) { return answer >= 0 && !std::ferror(file); }

}  // namespace

// Walks the rows once and answers the sum of the listed sizes, or -1 for a null file or a failed
// write. The short form lists and sums only storable objects; the detailed form takes every data
// object. The first failed write clears ok, which ends both the row loop and the shadow loop.
int32_t DATASTORE::ListObjects(FILE* file, int detailed) {
  if (!file) return -1;
  std::string storeName = StoreName();
  int64_t total = 0;
  bool ok = true;
  CITERATOR<ROW> walk;
  for (ROW* row = walk.First(&Rows()); row && ok; row = walk.Next()) {
    DATAOBJECT* object = dynamic_cast<DATAOBJECT*>(row);
    if (!object) continue;
    std::string name = object->Name();
    if (!detailed) {
      if (!object->storable) continue;
      const char* prefix = "";
      if (name.compare(0, 4, "ftp:") == 0) {
        prefix = "ftp://";
        name.erase(0, 4);
      }
      const char* slash = !name.empty() && name[0] == '/' ? "" : "/";
      ok = Wrote(std::fprintf(file, "%s%s%s%s\n", prefix, storeName.c_str(), slash, name.c_str()),
                 file);
      // The expected total counts when it is not 0, otherwise the bytes held so far.
      total += object->expectedTotal ? object->expectedTotal : int64_t(object->DataLength());
      continue;
    }
    long size = object->expectedTotal ? long(object->expectedTotal) : long(object->DataLength());
    // An external object that is not prepared gets no progress note although it is incomplete; any
    // other incomplete object does.
    const char* progress =
        object->complete || (!object->prepared && object->IsExternal()) ? "" : "(Receive in Progress)";
    char id[16];
    std::snprintf(id, sizeof id, "%08" PRIX32, object->Number());
    ok = Wrote(std::fprintf(file, " %-40s Size=%ld %s  ID=%s %s\n", name.c_str(), size, progress, id,
                            StateWords(object).c_str()),
               file);
    char when[kTimeTextSize];
    if (ok && object->modified.value)
      ok = Wrote(std::fprintf(file, " %-40s Time=%s\n", "", object->modified.Format(when, 0, 1)), file);
    if (ok && object->expiry.value)
      ok = Wrote(std::fprintf(file, " %-40s Expires=%s\n", "", object->expiry.Format(when, 0, 1)),
                 file);
    if (ok && object->primary)
      ok = Wrote(std::fprintf(file, " %-40s Primary IDs=%lX,%08lX\n", "", long(object->primaryStore),
                              long(object->primaryNumber)),
                 file);
    CITERATOR<ROW> shadows;
    for (ROW* s = shadows.First(&object->shadows); s && ok; s = shadows.Next()) {
      DATAOBJECT* shadow = dynamic_cast<DATAOBJECT*>(s);
      if (!shadow) continue;
      ok = Wrote(std::fprintf(file, " %-40s Shadow IDs=%lX,%08lX\n", "",
                              long(shadow->store ? shadow->store->Number() : 0),
                              long(shadow->Number())),
                 file);
    }
    shadows.End();
    total += size;
  }
  walk.End();
  // Text may still sit in the stream's buffer, so a full disk can show up only at this flush.
  if (ok && std::fflush(file) != 0) ok = false;
  return ok ? int32_t(total) : -1;
}

int DATASTORE::WriteDump(const char* fileName, int append) {
  FILE* file = fileName ? std::fopen(fileName, append ? "a" : "w") : nullptr;
  if (!file) return 0;
  std::fprintf(file, "%s\n", std::string(127, '=').c_str());
  std::fprintf(file, "DATASTORE at %lX\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(this)));
  std::fprintf(file, "        DATAVALUE Allocator ...\n");
  if (ValueAllocator()) WriteAllocatorStatistics(ValueAllocator(), file);
  std::fprintf(file, "DATAOBJECT List ...\n");
  {
    // ListObjects does not take the store's mutex itself, so it is held here for the whole walk.
    // The block ends before the file is closed, which keeps the close outside the lock.
    MSEMLOCK lock(Mutex());
    ListObjects(file, 1);
  }
  std::fclose(file);
  return 1;
}
