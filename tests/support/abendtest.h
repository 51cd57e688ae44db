// Test support: observe a fatal error without ending the test process.
// While an ABENDTRAP is alive, Abend throws ABENDERROR carrying its code.
// Fatal errors raised inside destructors still end the process: test those
// with EXPECT_DEATH.
#pragma once
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "platform/abend.h"

struct ABENDERROR : std::runtime_error {
  explicit ABENDERROR(const char* code) : std::runtime_error(code) {}
  std::string Code() const { return what(); }
};

class ABENDTRAP {
 public:
  ABENDTRAP() { m_prev = SetAbendHook(&Throw); }
  ~ABENDTRAP() { SetAbendHook(m_prev); }

 private:
  static void Throw(const char* code, uintptr_t) { throw ABENDERROR(code); }
  ABENDHOOK m_prev;
};

#define EXPECT_ABEND(statement, code)                                        \
  do {                                                                       \
    ABENDTRAP wd_trap_;                                                      \
    try {                                                                    \
      statement;                                                             \
      ADD_FAILURE() << "expected fatal error " << (code);                   \
    } catch (const ABENDERROR& e) {                                          \
      EXPECT_EQ(e.Code(), std::string(code));                                \
    }                                                                        \
  } while (0)
