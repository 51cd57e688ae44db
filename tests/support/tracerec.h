// Test support: the platform trace switched on for one category while the
// object lives; Text() answers the trace log written so far.
#pragma once
#include <cstdint>
#include <string>

#include "platform/trace.h"
#include "support/tempdir.h"

class TRACEREC {
 public:
  explicit TRACEREC(uint32_t category) { PlatformTraceTable()->Enable(category, 0); }
  ~TRACEREC() { PlatformTraceTable()->Disable(); }
  TRACEREC(const TRACEREC&) = delete;
  TRACEREC& operator=(const TRACEREC&) = delete;

  std::string Text() const {
    const std::string path = m_dir / "TRACE.LOG";
    if (WriteTraceLog(PlatformTraceTable(), path.c_str()) != 1) return std::string();
    return m_dir.Read("TRACE.LOG");
  }
  bool Has(const std::string& event) const { return Text().find(event) != std::string::npos; }

 private:
  TEMPDIR m_dir;
};
