// XML property lists, the one writer behind the agent's LaunchAgent file and
// the menu-bar application's login item on the systems without a property-list
// writer of their own; and the XML escaping of the text they hold. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace tvx {

// text with "&", "<" and ">" written as XML entities.
std::string xmlEscape(std::string_view text);

// XML character data read back: the five predefined entities become their
// characters (what property-list writers write); anything else stays as written.
std::string xmlUnescape(std::string_view text);

// Writes one property list whose root is a dictionary, element by element.
// Layout::indented puts every element on a line of its own, indented with
// tabs by depth (as Apple's tools write them); Layout::compact gives each
// entry of the root dictionary one line. The caller keeps the elements
// balanced (a key before each value of a dictionary, every begin ended).
class PlistWriter {
 public:
  enum class Layout { compact, indented };
  explicit PlistWriter(Layout layout);

  PlistWriter& key(std::string_view name);
  PlistWriter& string(std::string_view value);
  PlistWriter& boolean(bool value);
  PlistWriter& beginArray();
  PlistWriter& endArray();
  PlistWriter& beginDict();
  PlistWriter& endDict();

  // The whole document, the root dictionary closed.
  std::string finish();

 private:
  // One element at the current depth; value tells a finished value from a
  // key or an opening tag.
  void element(std::string_view text, bool value);

  Layout layout_;
  int depth_ = 0;  // containers open, the root dictionary included
  std::string out_;
};

}  // namespace tvx
