/*
 * Builds a property list in one growing string and converts text to and from XML entities. The
 * constructor writes the header and opens the root dictionary, and finish closes both, so callers
 * add only the entries between. depth_ sets the tabs of the indented layout and the line breaks of
 * the compact one.
 */
#include "common/text/plist.hpp"

#include <utility>

namespace tvx {

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xmlUnescape(std::string_view text) {
  static constexpr std::pair<std::string_view, char> entities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& [entity, c] : entities) {
        // The whole entity is passed over and its result is not read again: "&amp;lt;" becomes
        // "&lt;", not "<".
        if (text.substr(i).starts_with(entity)) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

PlistWriter::PlistWriter(Layout layout) : layout_(layout) {
  out_ =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">";
  if (layout_ == Layout::indented) out_ += "\n";
  beginDict();
}

void PlistWriter::element(std::string_view text, bool value) {
  if (layout_ == Layout::indented) {
    out_.append(static_cast<std::size_t>(depth_), '\t');
    (out_ += text) += '\n';
    return;
  }
  out_ += text;
  // Compact: a line ends after each value of the root dictionary.
  if (depth_ == 1 && value) out_ += '\n';
}

PlistWriter& PlistWriter::key(std::string_view name) {
  element("<key>" + xmlEscape(name) + "</key>", false);
  return *this;
}

PlistWriter& PlistWriter::string(std::string_view value) {
  element("<string>" + xmlEscape(value) + "</string>", true);
  return *this;
}

PlistWriter& PlistWriter::boolean(bool value) {
  element(value ? "<true/>" : "<false/>", true);
  return *this;
}

PlistWriter& PlistWriter::beginArray() {
  element("<array>", false);
  ++depth_;
  return *this;
}

PlistWriter& PlistWriter::endArray() {
  // Lowered before the tag is written, so that it lines up with its opening tag and an array
  // directly in the root dictionary ends at depth 1, where compact breaks the line.
  --depth_;
  element("</array>", true);
  return *this;
}

PlistWriter& PlistWriter::beginDict() {
  // at is the depth outside the new dictionary: 0 for the root alone, whose opening tag gets its
  // own line in compact too.
  const int at = depth_++;
  if (layout_ == Layout::indented) {
    out_.append(static_cast<std::size_t>(at), '\t');
    out_ += "<dict>\n";
  } else {
    out_ += "<dict>";
    if (at == 0) out_ += '\n';
  }
  return *this;
}

PlistWriter& PlistWriter::endDict() {
  --depth_;
  element("</dict>", true);
  return *this;
}

std::string PlistWriter::finish() {
  endDict();
  out_ += layout_ == Layout::indented ? "</plist>\n" : "</plist>";
  // The text is moved out, so finish is the last call on a writer.
  return std::move(out_);
}

}  // namespace tvx
