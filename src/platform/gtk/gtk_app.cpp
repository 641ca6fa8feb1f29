#include "platform/gtk/gtk_app.h"

namespace vanto_ai::gtk {

Result<shell::App> build_app(shell::AppBuilder) { return make_error("the GTK shell is not built in yet"); }

}  // namespace vanto_ai::gtk
