/*
 * Parses XML text with libxml2 into a tree the object owns and looks up elements in it by name. A
 * load drops the earlier tree first and keeps the new one only after every check, so a lookup sees
 * an accepted document or none.
 */
#include "HMarkup.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "HJournal.h"

namespace {

// Goes depth first, children before later siblings: if b holds a c and another c follows b, the
// inner one is found.
xmlNode* FindFirst(xmlNode* node, const xmlChar* name) {
  for (xmlNode* n = node; n; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && xmlStrEqual(n->name, name)) return n;
    if (xmlNode* c = FindFirst(n->children, name)) return c;
  }
  return nullptr;
}

}  // namespace

HMarkup::HMarkup() = default;

HMarkup::~HMarkup() {
  if (doc_) xmlFreeDoc(static_cast<xmlDoc*>(doc_));
}

bool HMarkup::LoadXmlContent(const std::string& text) {
  if (doc_) xmlFreeDoc(static_cast<xmlDoc*>(doc_));
  doc_ = nullptr;
  // The 64 MiB cap also keeps the size in range for the int cast below.
  if (text.empty() || text.size() > 64u * 1024 * 1024) return false;
  xmlDoc* doc = xmlReadMemory(text.data(), int(text.size()), "noname.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) {
    HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HMarkup] ", "", HLOG_ERROR,
                                 "not well-formed XML (%zu bytes)", text.size());
    return false;
  }
  // Element texts expand entity references on reading; a document that declares
  // entities could blow up to any size (nested expansion), so it is refused.
  if (doc->intSubset && doc->intSubset->entities) {
    HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HMarkup] ", "", HLOG_ERROR,
                                 "XML declaring entities refused (%zu bytes)", text.size());
    xmlFreeDoc(doc);
    return false;
  }
  doc_ = doc;
  return true;
}

std::string HMarkup::GetXmlContent(const std::string& element) const {
  if (!doc_ || element.empty()) return std::string();
  xmlNode* n = FindFirst(xmlDocGetRootElement(static_cast<xmlDoc*>(doc_)),
                         reinterpret_cast<const xmlChar*>(element.c_str()));
  if (!n) return std::string();
  // Joins the text of all descendants: x followed by a child holding y gives xy. The result is a
  // new allocation, so it is copied into s before being freed.
  xmlChar* content = xmlNodeGetContent(n);
  std::string s = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return s;
}
