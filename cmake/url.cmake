# The URL parser's IDNA step needs Unicode properties beyond libidn2's table:
# GLib (normalisation, general categories) and FriBidi (bidi and joining types).
pkg_check_modules(URL_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
pkg_check_modules(URL_FRIBIDI REQUIRED IMPORTED_TARGET fribidi)
target_link_libraries(vanto_core PUBLIC PkgConfig::URL_GLIB PkgConfig::URL_FRIBIDI)

