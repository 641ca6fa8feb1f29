// Placeholder until the updater is built: checks do nothing.
#include "updates/updates.h"

namespace vanto_ai::updates {

void register_updater(shell::AppBuilder&) {}
void check_for_updates(const shell::AppHandle&) {}
void start_update_timer(const shell::AppHandle&) {}

}  // namespace vanto_ai::updates
