#include "agent/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/text/utf8.h"

namespace vanto_ai::agent {

namespace {

// Appends the text with every control character written as an escape (\n,
// \r, \t, \xHH; \u0085 and the like for C1 controls and the Unicode line and
// paragraph separators), and each byte that is not UTF-8 as \xHH: texts from
// the service, such as call ids, must not start a line of their own or steer
// the terminal.
void append_escaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto hex_byte = [&](unsigned char b) {
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 15];
    };
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x80) {
            if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else {
                hex_byte(c);
            }
            ++i;
        } else {
            std::size_t bad = 0;
            const std::size_t n = text::utf8_sequence(text, i, bad);
            if (n == 0) {
                for (std::size_t k = 0; k < bad; ++k) hex_byte(static_cast<unsigned char>(text[i + k]));
                i += bad;
                continue;
            }
            std::size_t length = 0;
            const char32_t cp = text::decode_at(text, i, length);
            if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 15];
            } else {
                out.append(text.substr(i, n));
            }
            i += n;
        }
    }
}

// One write per line, so lines of different threads never interleave.
void write_line(std::string_view text) {
    std::string line = "[vanto-ai] ";
    append_escaped(line, text);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void log_diagnostic(std::string_view text) {
    if (std::getenv("VANTO_AI_LOG") == nullptr) return;
    write_line(text);
}

void log_always(std::string_view text) { write_line(text); }

std::string escape_for_line(std::string_view text) {
    std::string out;
    append_escaped(out, text);
    return out;
}

}  // namespace vanto_ai::agent
