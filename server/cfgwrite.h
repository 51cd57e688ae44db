// Configuration writers' tables and the ".cfg" export and import.
#pragma once
#include <cstdint>

// Value types of the miscellaneous-settings table.
enum MISCTYPE : uint32_t { MISC_CHAR = 3, MISC_TEXT = 4, MISC_INTEGER = 6, MISC_YESNO = 31 };

// One row of the miscellaneous-settings table the options dialog edits.
struct MISCSETTING {
  const char* section;
  const char* key;
  const char* label;
  uint32_t type;
  int32_t minimum;
  int32_t maximum;
  uint32_t helpId;
  uintptr_t defaultValue;  // number, character code or text pointer by type
  uint32_t flags;          // 0 in every row
};
// 31 rows and an end row of zeros; the defaults are the dialog's (for "Set Default").
extern const MISCSETTING MiscSettings[32];

// Blocks of a ".cfg" transfer file.
inline constexpr const char* kBlockSystem = "SYSTEM";
inline constexpr const char* kBlockUsers = "USERS";
inline constexpr const char* kBlockDhcp = "DHCP";
inline constexpr const char* kBlockNat = "NAT";
inline constexpr const char* kBlockMailboxes = "MAILBOXES";
inline constexpr const char* kUsersImportFile = "TMPUSER.INI";
inline constexpr const char* kMailImportFile = "TMPMAIL.INI";
inline constexpr const char* kDhcpFile = "DHCP.INI";
inline constexpr const char* kNatFile = "NAT.INI";

enum TRANSFERTYPE : int { TRANSFER_IMPORT = 1, TRANSFER_EXPORT = 2 };
// Export writes SYSTEM, USERS and MAILBOXES; import takes lines of any length and
// replaces each target through a temp file and rename, then sets restart after shutdown.
// With no extension in the name's last part, ".cfg" is appended (when it fits);
// 1 when appended.
int AddDefaultExtension(char* fileName, int fileNameSize);
int TransferConfiguration(char* fileName, int fileNameSize, int type, int addDefaultExtension);
