#include "server/cfgwrite.h"

#include "server/svrcfg.h"

const MISCSETTING MiscSettings[32] = {
    {"Server Configuration", "Auto Restart", "Automatic Restart Time", MISC_INTEGER, 0, 9999, 5201, 60, 0},
    {"Server Communications", "Connect Speed Check", "Check Modem Connect Speed", MISC_YESNO, 0, 0, 5237, 1, 0},
    {"Server Communications", "TCP/IP Use Asynchronous DNS", "DNS Asynchronous Lookup", MISC_YESNO, 0, 0, 5229, 1, 0},
    {"HTTP Cache", "Saved Empty Sites", "DNS Cache for Empty Sites", MISC_INTEGER, 0, 9999, 5228, 16, 0},
    {"HTTP Configuration", "DNS Cache Timeout", "DNS Cache Timeout", MISC_INTEGER, 0, 999999, 5241, 1800, 0},
    {"Server Communications", "Default Activity Timeout", "Default Activity Timeout", MISC_INTEGER, 0, 9999, 5205, 60, 0},
    {"Server Communications", "Default Connection Retries", "Default Connection Retries", MISC_INTEGER, 0, 9999, 5209, 3, 0},
    {"Server Communications", "Default Connection Timeout", "Default Connection Timeout", MISC_INTEGER, 0, 9999, 5207, 180, 0},
    {"Server Communications", "Default Shutdown Timeout", "Default Shutdown Timeout", MISC_INTEGER, 0, 9999, 5208, 60, 0},
    {"Server Communications", "Default Password Saved", "Dial-Up Save Password Checkbox", MISC_YESNO, 0, 0, 5212, 1, 0},
    {"FTP Configuration", "Use Estimated Size", "FTP Estimated File Size", MISC_YESNO, 0, 0, 5220, 1, 0},
    {"FTP Configuration", "Persistant Connections", "FTP Persistant Connections", MISC_INTEGER, 0, 99, 5218, 1, 0},
    {"FTP Configuration", "Persistant Timeout", "FTP Persistant Timeout", MISC_INTEGER, 1, 9999, 5219, 60, 0},
    {"FTP Configuration", "Secure Listen", "FTP Security Checking", MISC_YESNO, 0, 0, 5221, 1, 0},
    {"HTTP Configuration", "Maximum Retry Count", "Stedfast Retry Count", MISC_INTEGER, 1, 99, 5222, 5, 0},
    {"HTTP Configuration", "Retry Delay", "Stedfast Retry Delay", MISC_INTEGER, 0, 99, 5223, 1, 0},
    {"HTTP Configuration", "Retry Receive Threshold", "Stedfast Reset Threshold", MISC_INTEGER, 0, 999999, 5224, 40000, 0},
    {"HTTP Splitting", "Try All Servers", "HTTP Always Use Download Quillet", MISC_YESNO, 0, 0, 5246, 1, 0},
    {"HTTP Configuration", "Authorization in URL", "HTTP Authorization Accepted in URL", MISC_YESNO, 0, 0, 5225, 1, 0},
    {"HTTP Configuration", "Host Separator", "HTTP Userid Separator", MISC_CHAR, 1, 2, 0, '@', 0},
    {"Server Communications", "Line Utilization Factor", "Line Balancing Utilization Rate", MISC_INTEGER, 0, 999999, 5214, 1400, 0},
    // The dialog's default 0 lies outside 3..99; "Set Default" clamps it into the range.
    {"Server Configuration", "Startup Dialog Time", "Startup Dialog Time", MISC_INTEGER, 3, 99, 5234, 0, 0},
    {"Server Configuration", "Technical Support", "Support Mode Always", MISC_YESNO, 0, 0, 5233, 0, 0},
    {"Server Communications", "Adaptive TCP/IP Receive Window", "TCP/IP Adaptive Receive Window", MISC_YESNO, 0, 0, 5238, 0, 0},
    {"Server Communications", "TCP/IP Block On Shutdown", "TCP/IP Block During Shutdown", MISC_YESNO, 0, 0, 5260, 1, 0},
    {"Server Communications", "TCP/IP Dynamic Routing Update", "TCP/IP Dynamic Routing Update", MISC_YESNO, 0, 0, 5247, 1, 0},
    {"Server Communications", "Default TCP/IP Receive Window Size", "TCP/IP Receive Window Size", MISC_INTEGER, 0, 65535, 5235, 0, 0},
    {"Server Communications", "TCP/IP Fixed Routing Metric", "TCP/IP Routing Metric", MISC_INTEGER, 0, 99, 5261, 0, 0},
    {"Server Communications", "TCP/IP Send Limiting", "TCP/IP Send Limiting", MISC_YESNO, 0, 0, 5259, 1, 0},
    {"Server Communications", "Default TCP/IP Send Window Size", "TCP/IP Send Window Size", MISC_INTEGER, 0, 65535, 5236, 0, 0},
    {"Server Communications", "TCP/IP Use Keep-Alive", "TCP/IP Use Keep-Alives", MISC_YESNO, 0, 0, 5213, 0, 0},
    {nullptr, nullptr, nullptr, 0, 0, 0, 0, 0, 0},
};

void SVRCFG::WriteLogOptions() {
  // to be built
}

void SVRCFG::WriteAdminOptions() {
  // to be built
}

void SVRCFG::WriteSecurityOptions() {
  // to be built
}

void SVRCFG::WriteRatingSystems() {
  // to be built
}

void SVRCFG::WriteServerNames() {
  // to be built
}

void SVRCFG::WriteConnectSpeedCheck() {
  // to be built
}

void SVRCFG::WriteLocalUserName(const char* userName) {
  // to be built
  (void)userName;
}

void SVRCFG::WriteMessageCenterText(const char* text) {
  // to be built
  (void)text;
}

void SVRCFG::WriteLines(NETWORKINTERFACE* lines) {
  // to be built
  (void)lines;
}

void SVRCFG::WriteRequestOptions(int simultaneous, int maximum) {
  // to be built
  (void)simultaneous;
  (void)maximum;
}

void SVRCFG::WriteDisplaySettings() {
  // to be built
}

int TransferConfiguration(char* fileName, int fileNameSize, int type, int addDefaultExtension) {
  // to be built
  (void)fileName;
  (void)fileNameSize;
  (void)type;
  (void)addDefaultExtension;
  return 0;
}
