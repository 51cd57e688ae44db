// The phonebook of dial-up entries: an INI file in the configuration directory,
// one section per entry. Passwords are kept scrambled and the file is readable by
// its owner only. Keys of a section:
//   "Backend"            "command" or "simulated" (default "command")
//   "Device Type", "Device Name", "Phone Number", "User Name", "Domain"
//   "Password"           the stored form of a password (quoted, scrambled)
//   "Entry Type"         1 phone line (default), 2 VPN, 3 direct
//   "DNS Server", "Second DNS Server"   dotted addresses
//   "Specific Name Servers", "Remote Default Gateway", "Disable LCP Extensions"
//                        booleans
// Every other key is handed to the backend as it stands ("Connect Command",
// "Disconnect Command", "Interface", "Connect Timeout", "Connect Speed",
// "Simulated Delay", "Simulated Result", "Simulated Speed", "Simulated Address",
// "Simulated Drop After", "Simulated Projection").
#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "os/osras.h"

inline constexpr const char* kPhonebookFile = "PHONEBK.INI";

class PROFILEPHONEBOOK : public RASPHONEBOOK {
 public:
  // The phonebook file at that path (empty: "PHONEBK.INI" in the configuration
  // directory of the moment); it is read again at every call, so that an entry
  // edited by hand is seen at the next dial.
  explicit PROFILEPHONEBOOK(std::string path);

  bool ReadEntry(const std::string& name, RASPBENTRY* out) override;
  // Rewrites the entry's section (made when missing), keeping the other lines.
  bool WriteEntry(const RASPBENTRY& entry) override;
  std::vector<std::string> EntryNames() override;

  std::string Path() const;

 private:
  std::mutex m_mutex;
  std::string m_path;
};

// Installs the phonebook of that directory (null: of the configuration directory
// of the moment) as the one remote access uses, kept until the program ends.
PROFILEPHONEBOOK* InstallPhonebook(const char* directory);
