// Reading element texts of a small XML document.
#ifndef HMARKUP_H
#define HMARKUP_H

#include <string>

#define HMARKUP_API __attribute__((visibility("default")))

class HMARKUP_API HMarkup {
public:
  HMarkup();
  ~HMarkup();
  HMarkup(const HMarkup&) = delete;
  HMarkup& operator=(const HMarkup&) = delete;

  // Parses the whole document text (no network); false when it is not
  // well-formed XML or declares entities, which leaves nothing loaded.
  bool LoadXmlContent(const std::string& text);
  // The text of the first element of that name in document order; empty when
  // nothing is loaded or no such element exists.
  std::string GetXmlContent(const std::string& element) const;

private:
  void* doc_ = nullptr;
};

#endif
