// The proxy auto-configuration script: the template "proxy.pas" with the
// address and port on which the browser reached the gateway.
#pragma once
#include <string>
#include <string_view>

class APPREQUEST;
class HTTPAPPINSTANCE;
class HTTPOBJECT;

// The script for the request as the reply object of the request, or null (no
// address, no template, a template with other than up to six "%s").
HTTPOBJECT* MakeProxyAutoConfig(HTTPAPPINSTANCE* instance, APPREQUEST* process);

// The template with each "%s" replaced by the address; 0 when the template
// holds more than six "%" or a "%" that does not begin "%s".
int FormatProxyTemplate(std::string_view pattern, std::string_view address, std::string* script);
