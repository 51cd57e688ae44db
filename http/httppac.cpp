#include "http/httppac.h"

HTTPOBJECT* MakeProxyAutoConfig(HTTPAPPINSTANCE*, APPREQUEST*) { return nullptr; }
int FormatProxyTemplate(std::string_view, std::string_view, std::string*) { return 0; }
