// A parameterised case's name from its text: letters and digits, each run
// of anything else one '_', behind the case's index, which keeps apart two
// texts that differ only in what is dropped.
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace qtrak::test {

inline std::string param_name(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index) + "_";
    for (const char ch : text) {
        const unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x80 && std::isalnum(u)) {
            name += ch;
        } else if (name.back() != '_') {
            name += '_';
        }
    }
    return name;
}

}  // namespace qtrak::test
