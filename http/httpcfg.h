// The HTTP service's settings that its messages read. The service's settings
// object fills these from the program INI; a message reads them through its
// request (or, for AddVia, through the HTTP type's settings).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct HTTPCFG {
  int32_t supportHttp11 = 1;                 // "Support HTTP 1.1"
  int32_t useGatewayIdentification = 0;      // "Use Gateway Identification"
  char gatewayIdentification[128] = {};      // "Gateway Identification"
  int32_t allCachedRetrieves = 0;            // "All Cached Retrieves"
  int32_t cacheQueryResponses = 0;           // "Cache Query Responses"
  int32_t persistentClientConnections = 0;   // "Persistent Client Connections"
  int32_t persistentServerConnections = 0;   // "Persistent Server Connections"
  int32_t http10Persistence = 0;             // "HTTP 1.0 Persistence"
  std::vector<std::string> bannerUserAgents; // "Banner User Agents", in list order
};

// The HTTP type's settings (null until the service module sets them).
HTTPCFG* HttpTypeSettings();
void SetHttpTypeSettings(HTTPCFG* settings);
