// Texts placed into XML signature documents. File names, paths and certificate names come from
// outside (a web page can name the file it has signed), so they are escaped exactly as Canonical
// XML escapes them: the document stays well formed, nothing in a name can add markup to what the
// card signs, and the escaped text is its own canonical form.
#pragma once

#include <string>
#include <string_view>

namespace velmora::XMLEscaping {

// Character data: & < > and CR as &amp; &lt; &gt; &#xD;. A character XML cannot carry becomes
// U+FFFD (names are refused before they get here; this keeps texts read from CRLs and OCSP
// answers from breaking the document).
std::string text(std::string_view value);
// Attribute values in double quotes: & < " TAB LF CR as &amp; &lt; &quot; &#x9; &#xA; &#xD;, and
// the same replacement as text.
std::string attribute(std::string_view value);
// Undoes exactly the escapes of attribute; any other "&" stays as it is.
std::string unescapeAttribute(std::string_view value);

// Valid UTF-8 without a character that XML 1.0 cannot carry (U+0000-U+0008, U+000B, U+000C,
// U+000E-U+001F, U+FFFE, U+FFFF).
bool canCarry(std::string_view value);

}  // namespace velmora::XMLEscaping
