/*
 * Builds a generated page with two runs of the same writing calls: Emit first only adds up
 * lengths, PrepareBuffer then allocates that many bytes plus one, and the second run copies the
 * text. StoreBuffer hands the finished buffer to the HTTP object. Derived pages go through the
 * same steps with their own body writers, so sizing must be set before the first run and cleared
 * before the second.
 */
#include "http/htmldoc.h"

#include <cstring>

#include "http/httpobj.h"
#include "http/httpresp.h"

HTTPDOC::HTTPDOC(HTTPOBJECT* objectArg) : object(objectArg) {
  if (object) object->SetDocument(this);
}

HTMLDOC::HTMLDOC(HTTPOBJECT* objectArg) : HTTPDOC(objectArg) {}

HTMLDOC* HTMLDOC::Create(HTTPOBJECT* target, const char* title, const char* heading,
                         const char* text1, const char* text2) {
  if (!target) return nullptr;
  HTMLDOC* document = nullptr;
  if (target->document && target->document->ClassTag() == MakeTag("HTMD")) {
    document = static_cast<HTMLDOC*>(target->document);
  } else {
    target->SetDocument(nullptr);
    document = new HTMLDOC(target);
    document->AddRef();  // the object's reference
  }
  target->generated = 1;
  if (title && !document->Build(title, heading, text1, text2)) {
    target->SetDocument(nullptr);
    return nullptr;
  }
  return document;
}

int HTMLDOC::Build(const char* title, const char* heading, const char* text1, const char* text2) {
  sizing = 1;
  if (!WriteHead(title, heading, text1, text2) || !WriteTail() || !PrepareBuffer()) {
    sizing = 0;
    return 0;
  }
  sizing = 0;
  if (!WriteHead(title, heading, text1, text2) || !WriteTail()) return 0;
  return StoreBuffer();
}

void HTMLDOC::Emit(std::string_view text) {
  if (sizing) {
    size += int32_t(text.size());
    return;
  }
  if (!output.text || output.length < 1) return;
  // One byte stays reserved for the ending zero. For a page of 100 characters the length starts at
  // 101 and falls to 1, so room reaches 0 and text beyond the counted size is cut instead of
  // overrunning the buffer.
  const size_t room = size_t(output.length - 1);
  const size_t n = text.size() < room ? text.size() : room;
  std::memcpy(output.text, text.data(), n);
  output.text += n;
  output.length -= int32_t(n);
  *output.text = '\0';
}

void HTMLDOC::EmitText(std::string_view text) { Emit(HtmlEscape(text)); }

int HTMLDOC::WriteHead(const char* title, const char* heading, const char* text1, const char* text2) {
  Emit("<HTML>");
  Emit("<HEAD>");
  Emit("<TITLE>");
  if (title) EmitText(title);
  Emit("</TITLE>");
  Emit("</HEAD>");
  Emit("\r\n");
  Emit("<BODY>");
  if (heading) {
    Emit("<H1>");
    EmitText(heading);
    Emit("</H1>");
  }
  if (text1) Emit(text1);
  if (text2) Emit(text2);
  return 1;
}

int HTMLDOC::WriteTail() {
  Emit("</BODY>");
  Emit("</HTML>");
  return 1;
}

int HTMLDOC::PrepareBuffer() {
  if (output.text || size <= 0 || !object) return 0;
  size += 1;  // the final zero byte
  m_page.assign(size_t(size), '\0');
  output = TEXTSPAN(m_page.data(), size);
  object->AddHeader("Content-Type", "text/html");
  return 1;
}

int HTMLDOC::StoreBuffer() {
  if (!object || m_page.size() != size_t(size)) return 0;
  // A store of any other length empties the object's data, so no partial page is left.
  if (object->SetData(std::string_view(m_page), 1) != size) {
    object->SetData(std::string_view(), 1);
    return 0;
  }
  return 1;
}

uint32_t GeneratedPageLength(HTTPOBJECT* object) {
  if (!object) return 0;
  const uint32_t length = object->DataLength();
  // A page of 100 characters is stored as 101 bytes and reported as 100; data not marked as
  // generated keeps its full length.
  return object->generated && length > 0 ? length - 1 : length;
}
