// Kit tests share one application object per test program, on the offscreen
// platform, and bounded waits that keep the GUI loop running.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "kit/kitapp.h"

class KitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!KITAPP::Instance()) s_app = new KITAPP(s_argc, s_argv);
  }
  static void TearDownTestSuite() {
    delete s_app;
    s_app = nullptr;
  }
  static KITAPP* App() { return KITAPP::Instance(); }
  // Runs the GUI loop until the condition holds or 10 s pass; the condition's answer.
  static bool RunUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      App()->ProcessEvents(20);
    }
    return true;
  }

 private:
  static inline KITAPP* s_app = nullptr;
  static inline int s_argc = 1;
  static inline char s_name[] = "kit_tests";
  static inline char* s_argv[] = {s_name, nullptr};
};
