// ASCII lower case for names that compare without regard to case: host names, file names, the
// operator's search text. Bytes above 127 stay as they are.
#pragma once

#include <string>

inline std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}
