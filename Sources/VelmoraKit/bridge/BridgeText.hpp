// Text rules shared by the bridge's readers of headers and properties.
#pragma once

#include <string>
#include <string_view>

namespace velmora::bridgetext {

// Without leading and trailing horizontal white space (space, tab and the Unicode space
// separators, read as UTF-8); line breaks stay.
std::string_view trimHorizontal(std::string_view text);

// ASCII lower case; other bytes unchanged.
std::string asciiLower(std::string_view text);

// ASCII upper case; other bytes unchanged.
std::string asciiUpper(std::string_view text);

// Case-insensitive comparison of ASCII letters; other bytes compare exactly.
bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b);

// Every control character (C0, DEL and C1) as a space, so no log line can steer a terminal; bytes
// that are not UTF-8 as U+FFFD.
std::string withoutControls(std::string_view text);

}  // namespace velmora::bridgetext
