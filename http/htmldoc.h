// Pages the gateway writes itself: a document bound to one HTTP object writes
// its HTML straight into the object's data. Every page is built twice, first
// counting its length, then writing into one buffer of exactly that length, so
// the body length is known before a byte is written.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/baseitem.h"
#include "platform/textspan.h"

class HTTPOBJECT;

// The root of generated documents. A document reads and writes no stored body.
class HTTPDOC : public STREAMABLE {
  WD_CLASSINFO(HTTPDOC, "HTTPDOC", "HTTD")
 public:
  // Binds the document and the object to each other.
  explicit HTTPDOC(HTTPOBJECT* object);
  ~HTTPDOC() override = default;

  int ReadBody(STREAMBUF*) override { return 1; }
  int WriteBody(STREAMBUF*) override { return 1; }
  uint32_t BodySize(int) override { return 0; }
  virtual const char* GetDescription() { return "HTTP Document"; }

  int32_t words[2] = {0, 0};  // left at 0 by the built-in pages
  HTTPOBJECT* object = nullptr;
};

class HTMLDOC : public HTTPDOC {
  WD_CLASSINFO(HTMLDOC, "HTMLDOC", "HTMD")
 public:
  explicit HTMLDOC(HTTPOBJECT* object);
  const char* GetDescription() override { return "HTML Document"; }

  // The object's HTML document (its own one reused, another kind released), built
  // with the title when one is given; null when none could be made or built.
  static HTMLDOC* Create(HTTPOBJECT* object, const char* title, const char* heading,
                         const char* text1, const char* text2);

  // Sizing pass, buffer, writing pass; 1 when the page is in the object.
  int Build(const char* title, const char* heading, const char* text1, const char* text2);
  // The one output primitive: counts in the sizing pass, copies in the writing pass.
  void Emit(std::string_view text);
  // Emit of an outside text (a URL, a host or file name, a header value), escaped.
  void EmitText(std::string_view text);
  // The skeleton; title and heading are plain texts and go out escaped, text1
  // and text2 are HTML made by the caller (outside values in it escaped there).
  int WriteHead(const char* title, const char* heading, const char* text1, const char* text2);
  int WriteTail();
  int PrepareBuffer();
  // After the writing pass: the page into the object's data.
  int StoreBuffer();

  int32_t size = 0;
  int32_t sizing = 0;
  TEXTSPAN output;

 private:
  std::string m_page;  // the one buffer of the writing pass
};

// The length of a generated page without the zero byte that ends its data.
uint32_t GeneratedPageLength(HTTPOBJECT* object);
