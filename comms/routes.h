// What completes the dialer: the connect rate of a line that came up, the routes
// through the connected dial-up lines, and the record of the current connection
// in the registry, where helper programs of the dialer find it.
#pragma once
#include <cstdint>

#include "os/osras.h"

class PROFILE;
class WINSOCKINTERFACE;

// HKEY_LOCAL_MACHINE key of the connection record.
inline constexpr const char* kConnectionKey =
    "SOFTWARE\\Halvorn Software\\Wendrake Gateway\\Current Connection";

// The program INI whose "Dialer Interface" flags are copied into the record; none
// until the configuration is read.
extern PROFILE* DialerProfile;

// Makes the record's key when it is missing; 1 when it exists afterwards.
int PrepareConnectionRecord();
// Writes the record of a dial that starts: entry, line access, user, port, status
// "Dialing", speed "0", the phone number when given, and the dialer flags.
void WriteConnectionRecord(WINSOCKINTERFACE* line, const char* phoneNumber);
// Sets "Status".
void SetConnectionStatus(const char* status);
// A counted dial ends ("Complete" or "Failed"); a connected line gets its speed.
void UpdateConnectionStatus(WINSOCKINTERFACE* line, int connected);

// The line manager's figures of a line that connected are reset through this hook.
using LINEFIGURESFN = void (*)(WINSOCKINTERFACE* line);
extern LINEFIGURESFN LineFiguresResetHook;

// Bits per second of a connection, or 0.
uint32_t GetConnectSpeed(const char* entry, HRASCONN connection);
// Through the telephony library's call information; 0 without the library.
uint32_t TapiConnectSpeed(const char* deviceType, const char* deviceName);
void TapiCallbackProc(uint32_t device, uint32_t message, uintptr_t instance, uintptr_t p1,
                      uintptr_t p2, uintptr_t p3);
int32_t TapiLineDevices();

// Runs the route program's command line; its exit code. The default carries the
// command out through the host's route table.
using ROUTERUNNERFN = uint32_t (*)(const char* arguments);
extern ROUTERUNNERFN RouteRunner;

// Sets a route through the line (mask 0: the default route); 1 on success.
int SetRoute(WINSOCKINTERFACE* line, uint32_t mask, uint32_t metric);
// Sets the routes after a line connected or disconnected (once per change).
void UpdateRoutes(WINSOCKINTERFACE* line, int connected);
// Clears the routes-set mark: the next change updates the routes.
void MarkRoutesForUpdate();
int RoutesSet();
