// Shell tests: a server root with no services, the main window on the offscreen
// platform, and a script port that keeps what the window posts and asks.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kit/kitport.h"
#include "kit/kittest.h"
#include "server/svrsys.h"
#include "shell/formapp.h"
#include "support/configdir.h"

class ShellTest : public KitTest {
 protected:
  void SetUp() override {
    root = new SVRSYSTEM;
    root->AddRef();
    m_previous = ServerSystem;
    ServerSystem = root;
    CopyText(root->configDirectory, config.dir.Path().c_str(), sizeof root->configDirectory);
    FORMAPPSETUP setup;
    setup.title = "Wendrake Jolter";
    setup.placement = {0, 0, 345, 143};
    form = new FORMAPP(setup, &port);
    // The status line in the frame, as the first display places it.
    form->PlaceStatusLine(1, nullptr, 0);
  }
  void TearDown() override {
    delete form;
    root->Release();
    ServerSystem = m_previous;
  }
  // The commands posted, in order.
  std::vector<uint32_t> Posted() const {
    std::vector<uint32_t> out;
    for (const KITSCRIPTPORT::POSTED& p : port.posted) out.push_back(p.command);
    return out;
  }
  int CountPosted(uint32_t command) const {
    const std::vector<uint32_t> all = Posted();
    return int(std::count(all.begin(), all.end(), command));
  }
  // Runs every command the window posted to itself, oldest first, until none is
  // left (at most `limit`).
  void RunPosted(int limit = 50) {
    for (int i = 0; i < limit && !port.posted.empty(); ++i) {
      const KITSCRIPTPORT::POSTED p = port.posted.front();
      port.posted.erase(port.posted.begin());
      handled.push_back(p.command);
      form->OnCommand(p.command, p.data);
    }
  }

  CONFIGDIR config;
  KITSCRIPTPORT port;
  SVRSYSTEM* root = nullptr;
  FORMAPP* form = nullptr;
  std::vector<uint32_t> handled;

 private:
  SVRSYSTEM* m_previous = nullptr;
};
