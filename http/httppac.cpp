/*
 * Fills the script template with the address and port this request came in on and returns the
 * result as a local reply object. The template is loaded as a local file, its text is replaced
 * inside that same object, and the object is then marked generated, given its type and finished. A
 * failure after the load releases the object before null is returned.
 */
#include "http/httppac.h"

#include <string>

#include "http/httpappl.h"
#include "http/httpcmds.h"
#include "http/httpobj.h"

namespace {

constexpr int kMostPlaceholders = 6;
constexpr const char kTemplate[] = "proxy.pas";
constexpr const char kScriptName[] = "proxy.pac";
constexpr size_t kAddressSize = 63;

}  // namespace

int FormatProxyTemplate(std::string_view pattern, std::string_view address, std::string* script) {
  if (!script) return 0;
  script->clear();
  int count = 0;
  for (char c : pattern) count += c == '%';
  if (count > kMostPlaceholders) return 0;
  for (size_t at = 0; at < pattern.size(); ++at) {
    if (pattern[at] != '%') {
      *script += pattern[at];
      continue;
    }
    // Only "%s" stands for the address; any other directive refuses the template.
    if (at + 1 >= pattern.size() || pattern[at + 1] != 's') {
      script->clear();
      return 0;
    }
    *script += address;
    // Steps over the "s"; the loop's own increment passes the "%".
    ++at;
  }
  return 1;
}

HTTPOBJECT* MakeProxyAutoConfig(HTTPAPPINSTANCE* instance, APPREQUEST* process) {
  LOCALPEER peer;
  if (!LocalPeerOf(process, &peer) || peer.localAddress.empty()) return nullptr;
  const std::string address =
      peer.localAddress.substr(0, kAddressSize) + ":" + std::to_string(unsigned(peer.localPort));
  std::string path;
  std::string mimeType;
  if (!ResolveLocalPath(instance, kTemplate, 0, 0, 0, &path, &mimeType)) return nullptr;
  HTTPOBJECT* object = LoadLocalFile(instance, path.c_str(), nullptr, nullptr);
  if (!object) return nullptr;
  std::string script;
  if (!FormatProxyTemplate(object->Data(), address, &script)) {
    object->Release();
    return nullptr;
  }
  // The script and one zero byte, as every page the gateway makes.
  script += '\0';
  // A count other than the script's size, zero byte included, gives the object up.
  if (object->SetData(std::string_view(script)) != int32_t(script.size())) {
    object->Release();
    return nullptr;
  }
  object->generated = 1;
  std::string type;
  std::string unused;
  // The type is looked up under the script's name, since the template's name ends differently.
  ResolveLocalPath(instance, kScriptName, 1, 0, 0, &unused, &type);
  object->AddHeader("Content-Type", type.c_str());
  return FinishLocalObject(object);
}
