// gen_config CONFIG_FILE OUTPUT_CPP: the build step of the generated configuration.
// Exits non-zero with a message naming the file and the problem when the
// configuration or its front-end folder is not usable.
#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "app_version.h"
#include "gen_config.h"
#include "platform/os/profile.h"

int main(int argc, char** argv) {
    namespace gc = vanto_ai::gen_config;
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_config CONFIG_FILE OUTPUT_CPP\n");
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "gen_config: libsodium failed to initialise\n");
        return 1;
    }
    const auto& profile = vanto_ai::os::kProfile;
    gc::Environment env{std::string(profile.ipc_scheme), std::string(profile.ipc_http_host.value_or("")),
                        std::string(vanto_ai::kAppVersion)};
    auto model = gc::build_model(argv[1], env);
    if (!model) {
        std::fprintf(stderr, "gen_config: %s\n", model.error().c_str());
        return 1;
    }
    std::string source = gc::emit_source(model.value());
    // Leave an unchanged output alone so nothing that depends on it rebuilds.
    {
        std::ifstream old(argv[2], std::ios::binary);
        std::ostringstream s;
        s << old.rdbuf();
        if (old && s.str() == source) return 0;
    }
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << source;
        if (!out.flush()) {
            std::fprintf(stderr, "gen_config: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "gen_config: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
