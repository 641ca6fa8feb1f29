#include "agent/log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/text/utf8.h"

namespace vanto_ai::agent {

namespace {

// One write per line, so lines of different threads never interleave.
void write_line(std::string_view text) {
    std::string line = "[vanto-ai] ";
    text::append_escaped(line, text);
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

}  // namespace vanto_ai::agent
